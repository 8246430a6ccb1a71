// The send endpoint: a multipart form (with attachments) or a JSON object,
// stored as a pending outbox row plus a read copy in "sent". Errors:
// "Failed to parse form: " with the multipart error, "You do not own the
// address '...'", "Failed to queue email: " with the database's text.
#include "api/attachments.h"
#include "api/frame.h"
#include "api/handlers.h"
#include "api/multipart.h"

namespace vx::api {
namespace {
constexpr std::string_view kAttachmentField = "attachments";
constexpr const char* kSentFolder = "sent";

struct MailSubmission {
    std::string from, to, cc, bcc, subject, body;
    std::vector<std::string> attachmentPaths;
};

// The first plain (non-file) part of that name, else the query value.
std::string formField(const web::HttpRequest& request, const MultipartForm& form, std::string_view name) {
    for (const MultipartPart& part : form.parts)
        if (part.name == name && part.filename.empty()) return std::string(part.content);
    return web::queryValue(request, name);
}

// Stores every file part named "attachments" in request order; uploads that
// cannot be stored are left out.
std::vector<std::string> storeUploads(const FileLayout& layout, const MultipartForm& form) {
    std::vector<std::string> paths;
    for (const MultipartPart& part : form.parts) {
        if (part.name != kAttachmentField || part.filename.empty()) continue;
        if (auto path = storeAttachment(layout, part.filename, part.content)) paths.push_back(path->string());
    }
    return paths;
}

std::string displaySender(db::Connection& connection, const std::string& address) {
    std::string fullName;
    connection.query("SELECT full_name FROM mail_addresses WHERE address = ?", {address},
                     [&](const db::Row& row) { fullName = row.text(0).value_or(""); });
    return fullName.empty() ? address : "\"" + fullName + "\" <" + address + ">";
}

// Checks the sender's owner, queues the message and files the sent copy.
void processMailSend(web::HttpResponse& response, const ServiceContext& context, const std::string& user,
                     const MailSubmission& mail) {
    auto connection = context.db->acquire();
    std::string owner;
    connection->query("SELECT owner FROM mail_addresses WHERE address = ?", {mail.from},
                      [&](const db::Row& row) { owner = row.text(0).value_or(""); });
    if (!isAdministrator(user) && owner != user)
        return sendError(response, "You do not own the address '" + mail.from + "'");

    std::string sender = displaySender(*connection, mail.from);
    nlohmann::json paths = nullptr;
    for (const auto& path : mail.attachmentPaths) paths.push_back(path);
    std::string pathsText = paths.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto status = connection->exec(
        "INSERT INTO outbox (sender, recipient, cc, bcc, subject, body, attachment_paths) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {mail.from, mail.to, mail.cc, mail.bcc, mail.subject, mail.body, pathsText});
    if (!status) return sendError(response, "Failed to queue email: " + status.message);
    // The copy in "sent" is a courtesy; the queued row is what gets delivered.
    connection->exec(
        "INSERT INTO emails (sender, recipient, subject, body, raw_content, folder, file_path, is_read) VALUES (?, ?, "
        "?, ?, ?, ?, ?, ?)",
        {sender, mail.to, mail.subject, mail.body, "", kSentFolder, "", 1});
    sendSuccess(response, "Email queued for delivery");
}
}  // namespace

void apiMailSend(const ServiceContext& context, const web::HttpRequest& request, web::HttpResponse& response) {
    if (!web::checkAuth(response, request)) return;
    const std::string& user = web::sessionOf(request).user;
    MultipartForm form = parseMultipartForm(request.header("Content-Type"), request.body);
    MailSubmission mail;
    if (!form.error.empty()) {
        if (!decodeRequest(request.body, {{"from", &mail.from}, {"to", &mail.to}, {"subject", &mail.subject},
                                          {"body", &mail.body}}))
            return sendError(response, "Failed to parse form: " + form.error);
        return processMailSend(response, context, user, mail);
    }
    mail.from = formField(request, form, "from");
    mail.to = formField(request, form, "to");
    mail.cc = formField(request, form, "cc");
    mail.bcc = formField(request, form, "bcc");
    mail.subject = formField(request, form, "subject");
    mail.body = formField(request, form, "body");
    mail.attachmentPaths = storeUploads(context.layout, form);
    processMailSend(response, context, user, mail);
}

}  // namespace vx::api
