// Reading one stored email or queued item, downloading a queued item's
// attachment, and marking an email unread. Errors: "Email not found",
// "Outbox item not found", "Permission denied", "Failed to update: ...";
// the download answers 400/404 in plain text.
#include "api/access.h"
#include "api/attachments.h"
#include "api/frame.h"
#include "api/handlers.h"
#include "api/records.h"

#include "core/log.h"

#include <optional>

namespace vx::api {
namespace {
using Ordered = nlohmann::ordered_json;

// A request folder equal to this selects the outbox table, and queued items report it as their
// folder.
constexpr const char* kQueueFolder = "outbox";

// Attachment paths are kept out of the email object so that only their base names reach the
// client, through answerRead.
struct ReadAnswer {
    Ordered email;
    std::vector<std::string> attachmentPaths;
};

// The queued item as the reader shows it, with its sender for the access test.
std::optional<ReadAnswer> readQueued(db::Connection& connection, int64_t id, std::string& sender) {
    // The answer stays empty when there is no row, when the scan fails, or when the statement
    // itself fails, since its status is not looked at; the caller treats all three as not found.
    std::optional<ReadAnswer> answer;
    connection.query(
        "SELECT id, sender, recipient, subject, body, status, last_error, datetime(created_at), "
        "attachment_paths FROM outbox WHERE id = ?",
        {id}, [&](const db::Row& row) {
            RowScan scan(row);
            ReadAnswer read;
            scanMessageHead(scan, read.email);
            sender = read.email["sender"];
            // The creation time goes under "received_at" so that queued and stored items share one
            // member name.
            read.email["received_at"] = scan.text(7, "datetime(created_at)");
            read.email["folder"] = kQueueFolder;
            read.email["status"] = scan.text(5, "status");
            read.email["last_error"] = scan.optionalText(6);
            // The paths are read from the row directly, so they play no part in scan.ok().
            read.attachmentPaths = storedAttachmentPaths(row.text(8));
            if (scan.ok()) answer = std::move(read);
        });
    return answer;
}

struct StoredEmail {
    Ordered email;
    std::string sender, recipient;
    int64_t isRead = 0;
};

// Sender and recipient are kept for the access test, and is_read decides whether reading marks the
// email.
std::optional<StoredEmail> readStored(db::Connection& connection, int64_t id) {
    std::optional<StoredEmail> answer;
    connection.query(
        "SELECT id, sender, recipient, subject, body, datetime(received_at), is_read, folder, "
        "IFNULL(file_path,'') FROM emails WHERE id = ?",
        {id}, [&](const db::Row& row) {
            RowScan scan(row);
            StoredEmail stored;
            scanMessageHead(scan, stored.email);
            stored.sender = stored.email["sender"];
            stored.recipient = stored.email["recipient"];
            stored.email["received_at"] = scan.text(5, "datetime(received_at)");
            stored.isRead = scan.integer(6, "is_read");
            stored.email["folder"] = scan.text(7, "folder");
            if (scan.ok()) answer = std::move(stored);
        });
    return answer;
}

void answerRead(web::HttpResponse& response, Ordered email, const std::vector<std::string>& paths) {
    // The list starts as null and push_back turns it into an array, so with no paths the answer
    // carries "attachments": null.
    Ordered attachments = nullptr;
    for (const auto& path : paths) attachments.push_back(std::string(baseName(path)));
    Ordered data;
    data["email"] = std::move(email);
    data["attachments"] = std::move(attachments);
    sendOk(response, data);
}

void readQueuedItem(db::Connection& connection, const std::string& user, int64_t id,
                    web::HttpResponse& response) {
    std::string sender;
    // An item that does not exist is answered before the access test is tried.
    auto item = readQueued(connection, id, sender);
    if (!item) {
        logf("[MAIL] Outbox item {} not found", id);
        return sendError(response, "Outbox item not found");
    }
    if (!isAdministrator(user) && !ownsAddress(connection, user, sender)) {
        logf("[MAIL] Permission denied for user {} on sender {}", user, sender);
        return sendError(response, kPermissionDenied);
    }
    answerRead(response, std::move(item->email), item->attachmentPaths);
}

void readStoredEmail(db::Connection& connection, const std::string& user, int64_t id,
                     web::HttpResponse& response) {
    auto stored = readStored(connection, id);
    if (!stored) {
        logf("[MAIL] Email item {} not found", id);
        return sendError(response, "Email not found");
    }
    // The email is marked read only after access is granted.
    if (!isAdministrator(user) && !mayReadEmail(connection, user, stored->sender, stored->recipient))
        return sendError(response, kPermissionDenied);
    // A failed update leaves the email unread; the reader still gets it.
    if (stored->isRead == 0) connection.exec("UPDATE emails SET is_read = 1 WHERE id = ?", {id});
    answerRead(response, std::move(stored->email), {});
}

// The stored path whose base name is `file` (the first of several), if any.
std::optional<std::string> findAttachment(db::Connection& connection, const std::string& idText,
                                          const std::string& file) {
    // With no row the column stays empty; the first path whose base name equals `file` is
    // returned.
    std::optional<std::string> column;
    connection.query("SELECT attachment_paths FROM outbox WHERE id = ?", {idText},
                     [&](const db::Row& row) { column = row.text(0); });
    for (const auto& path : storedAttachmentPaths(column))
        if (baseName(path) == file) return path;
    return std::nullopt;
}
}  // namespace

void apiMailRead(const ServiceContext& context, const web::HttpRequest& request, web::HttpResponse& response) {
    if (!web::checkAuth(response, request)) return;
    const std::string& user = web::sessionOf(request).user;
    int64_t id = 0;
    std::string folder;
    // A request without "folder" leaves it empty and so reads from emails; the folder is used only
    // to choose the table and for the log.
    if (!decodeRequest(request.body, {{"id", &id}, {"folder", &folder}})) return sendError(response, kInvalidRequest);
    logf("[MAIL] Reading {} item ID {} (User: {})", folder, id, user);
    auto connection = context.db->acquire();
    // For example {"id":7} reads stored email 7, and {"id":7,"folder":"outbox"} reads queued item
    // 7.
    if (folder == kQueueFolder) readQueuedItem(*connection, user, id, response);
    else readStoredEmail(*connection, user, id, response);
}

void apiMailAttachment(const ServiceContext& context, const web::HttpRequest& request,
                       web::HttpResponse& response) {
    if (!web::checkAuth(response, request)) return;
    const std::string& user = web::sessionOf(request).user;
    // The id stays text from the query string and is passed to both lookups as is.
    std::string idText = web::queryValue(request, "id");
    std::string file = web::queryValue(request, "file");
    if (idText.empty() || file.empty()) return web::sendPlainError(response, 400, "Missing params");

    std::optional<std::string> path;
    {
        auto connection = context.db->acquire();
        if (!isAdministrator(user)) {
            auto sender = queueSender(*connection, idText);
            // For a non-administrator, an id with no queued item is refused here, while an
            // administrator gets the plain 404. This refusal is the JSON envelope, not plain text.
            if (!sender || !ownsAddress(*connection, user, *sender)) return sendError(response, kPermissionDenied);
        }
        path = findAttachment(*connection, idText, file);
    }
    if (!path) return web::sendPlainError(response, 404, "Attachment not found");
    web::serveFile(request, response, *path);
}

void apiMailUnread(const ServiceContext& context, const web::HttpRequest& request, web::HttpResponse& response) {
    if (!web::checkAuth(response, request)) return;
    const std::string& user = web::sessionOf(request).user;
    int64_t id = 0;
    if (!decodeRequest(request.body, {{"id", &id}})) return sendError(response, kInvalidRequest);
    auto connection = context.db->acquire();
    if (!isAdministrator(user)) {
        // Stays "" when no email has this id; recipientMatches then decides.
        std::string recipient;
        connection->query("SELECT recipient FROM emails WHERE id = ?", {id},
                          [&](const db::Row& row) { recipient = row.text(0).value_or(""); });
        if (!recipientMatches(*connection, user, recipient)) return sendError(response, kPermissionDenied);
    }
    // For the administrator no existence check runs before the update.
    auto status = connection->exec("UPDATE emails SET is_read = 0 WHERE id = ?", {id});
    if (!status) return sendError(response, "Failed to update: " + status.message);
    sendOk(response);
}

}  // namespace vx::api
