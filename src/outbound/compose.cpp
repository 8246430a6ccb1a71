// Builds outgoing messages by hand (RFC 5322, RFC 2045/2046) and hands them to
// DKIM and the transport. Reading failures of the store and of attachment
// files are not errors: they give the documented fallbacks.
#include "outbound/compose.h"

#include "outbound/address.h"
#include "outbound/dkim.h"
#include "outbound/file_read.h"
#include "outbound/mime_encode.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>

namespace vx::outbound {
namespace {

constexpr const char* kHtmlContentType = "Content-Type: text/html; charset=UTF-8\r\n";
// Used only when a relay host is set and smtp_port is empty.
constexpr const char* kDefaultRelayPort = "587";

int64_t nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// No row or a NULL full_name gives the empty name; with several rows the last one wins, since each
// row overwrites `name`.
std::string lookupDisplayName(db::Database& db, const std::string& address) {
    std::string name;
    db.query("SELECT full_name FROM mail_addresses WHERE address = ?", {address},
             [&](const db::Row& row) { name = row.text(0).value_or(""); });
    return name;
}

// The HTML part's header lines and body. A line over 998 octets would break
// RFC 5322 and invite re-wrapping that voids the DKIM signature, so only then
// is the part sent quoted-printable.
std::string htmlPart(const std::string& body) {
    // Without an overlong line the body goes out unchanged after the header line and the blank
    // line.
    if (!hasOverlongLine(body)) return std::string(kHtmlContentType) + "\r\n" + body;
    return std::string(kHtmlContentType) + "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
           quotedPrintable(body);
}

void appendAttachments(std::string& text, const std::string& boundary, const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        auto content = readWholeFile(path);
        // Unreadable files are skipped without a trace, so the message may carry fewer parts than
        // paths; the header keeps only the file name, not its directory.
        if (!content) continue;
        std::string name = singleLineHeaderValue(std::filesystem::path(path).filename().string());
        text += "--" + boundary + "\r\nContent-Type: application/octet-stream\r\n"
                "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" +
                name + "\"\r\n\r\n";
        text += base64Lines(*content);
        text += "\r\n";
    }
}

std::string headerBlock(const OutgoingMail& mail, const std::string& from, const std::string& domain,
                        const MessageStamp& stamp) {
    std::string text = fmt::format("Message-ID: <{}.{}@{}>\r\nDate: {}\r\nFrom: {}\r\nTo: {}\r\n", stamp.idNanos,
                                   stamp.pid, domain, stamp.date, singleLineHeaderValue(from),
                                   singleLineHeaderValue(mail.to));
    // Cc appears only when set; Bcc is never written as a header and reaches only the envelope.
    if (!mail.cc.empty()) text += "Cc: " + singleLineHeaderValue(mail.cc) + "\r\n";
    text += "Subject: " + singleLineHeaderValue(mail.subject) + "\r\nMIME-Version: 1.0\r\n";
    return text;
}

}  // namespace

RelaySettings readRelaySettings(db::Database& db) {
    std::map<std::string, std::string> values;
    db.query("SELECT key, value FROM mail_config", {}, [&](const db::Row& row) {
        // A key given twice keeps the value of the last row read.
        values[row.text(0).value_or("")] = row.text(1).value_or("");
    });
    // Indexing a missing key inserts and returns the empty text, giving the documented empty
    // fields.
    return {values["smtp_host"], values["smtp_port"], values["smtp_user"], values["smtp_pass"]};
}

MessageStamp currentStamp() {
    MessageStamp stamp;
    stamp.idNanos = nowNanos();
    stamp.pid = static_cast<long>(::getpid());
    stamp.date = formatMessageDate(std::time(nullptr));
    // A second clock read, so the boundary number usually differs from the Message-ID number.
    stamp.boundaryNanos = nowNanos();
    return stamp;
}

ComposedMessage buildMessage(db::Database& db, const OutgoingMail& mail, const MessageStamp& stamp) {
    std::string address = parseMailboxAddress(mail.sender);
    // A sender that is not one mailbox is used as it stands, both for the name lookup and for the
    // domain.
    if (address.empty()) address = mail.sender;
    std::string displayName = lookupDisplayName(db, address);
    std::string from = !displayName.empty() && mail.sender.find('<') == std::string::npos
                           ? fmt::format("\"{}\" <{}>", displayName, address)
                           : mail.sender;
    ComposedMessage composed;
    composed.domain = fromDomainFromAddress(address);
    // Recipients are kept in to, cc, bcc order; duplicates and empty pieces stay in the envelope.
    for (const auto* list : {&mail.to, &mail.cc, &mail.bcc})
        for (auto& recipient : parseRecipients(*list)) composed.envelope.push_back(std::move(recipient));
    std::string& text = composed.text;
    text = headerBlock(mail, from, composed.domain, stamp);
    if (mail.attachmentPaths.empty()) {
        text += htmlPart(mail.body) + "\r\n";
        return composed;
    }
    // The boundary is "np" plus the nanoseconds in hex, e.g. 255 gives "npff".
    std::string boundary = fmt::format("np{:x}", stamp.boundaryNanos);
    text += "Content-Type: multipart/mixed; boundary=" + boundary + "\r\n\r\n";
    text += "--" + boundary + "\r\n" + htmlPart(mail.body) + "\r\n\r\n";
    appendAttachments(text, boundary, mail.attachmentPaths);
    text += "--" + boundary + "--\r\n";
    return composed;
}

DeliveryError sendEmailWithFullDetails(const vx::ServiceContext& context, const OutgoingMail& mail) {
    RelaySettings relay = readRelaySettings(*context.db);
    ComposedMessage composed = buildMessage(*context.db, mail, currentStamp());
    SignResult signed_ = signEmail(context.layout, composed.domain, composed.text);
    // A signer error falls back to the unsigned text, so a failed signature never stops delivery.
    const std::string& message = signed_.error.empty() ? signed_.message : composed.text;
    TransportOptions options{context.layout, context.ports.mxDelivery, {}};
    if (!relay.host.empty()) {
        std::optional<RelayCredentials> credentials;
        // Credentials are sent only when a relay user is set.
        if (!relay.user.empty()) credentials = RelayCredentials{relay.user, relay.pass, relay.host};
        std::string server = relay.host + ":" + (relay.port.empty() ? kDefaultRelayPort : relay.port);
        // Through the relay all envelope recipients share one transaction and one result.
        return sendMail4(options, server, credentials, mail.sender, composed.envelope, message);
    }
    for (const auto& recipient : composed.envelope) {
        // The first failing recipient ends the loop: earlier recipients have already received the
        // message and later ones are not tried.
        if (auto error = sendDirect(options, mail.sender, recipient, message)) return error;
    }
    return std::nullopt;
}

}  // namespace vx::outbound
