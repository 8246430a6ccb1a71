// Folder listing, queue listing and counters (read-only). Statement failures
// answer "Query error: "; unreadable rows are logged and left out.
#include "api/access.h"
#include "api/frame.h"
#include "api/handlers.h"
#include "api/records.h"

#include "core/log.h"

#include <fmt/format.h>

#include <array>

namespace vx::api {
namespace {
using Ordered = nlohmann::ordered_json;

constexpr const char* kDefaultFolder = "inbox";

constexpr const char* kListColumns =
    "SELECT id, sender, recipient, subject, body, datetime(received_at) as received_at, is_read, "
    "folder, IFNULL(file_path,'') FROM emails WHERE folder = ?";
// Newest first, at most 100 rows; there is no paging.
constexpr const char* kListOrder = " ORDER BY received_at DESC LIMIT 100";
// Room for 100 records with bodies of a few kilobytes, reserved once.
constexpr size_t kListAnswerReserveBytes = 256 * 1024;

constexpr const char* kQueueColumns =
    "SELECT id, sender, recipient, subject, body, status, attempts, IFNULL(last_error, ''), "
    "datetime(created_at) FROM outbox WHERE status != 'sent'";
constexpr const char* kQueueOwned = " AND sender IN (SELECT address FROM mail_addresses WHERE owner = ?)";
constexpr const char* kQueueOrder = " ORDER BY created_at DESC LIMIT 100";

// The folders counted, in answer order; the flag marks "unread only".
constexpr std::array<std::pair<const char*, bool>, 7> kCountedFolders = {{
    {"inbox", true}, {"starred", false}, {"sent", false}, {"autosend", true},
    {"archive", false}, {"trash", false}, {"drafts", false},
}};

void emailRecord(RowScan& scan, JsonWriter& record) {
    record.beginObject();
    writeMessageHead(scan, record);
    record.member("received_at", scan.text(5, "received_at"));
    record.member("is_read", scan.integer(6, "is_read"));
    record.member("folder", scan.text(7, "folder"));
    record.member("file_path", scan.optionalText(8));
    record.endObject();
}

void outboxRecord(RowScan& scan, JsonWriter& record) {
    record.beginObject();
    writeMessageHead(scan, record);
    record.member("status", scan.text(5, "status"));
    record.member("attempts", scan.integer(6, "attempts"));
    record.member("last_error", scan.optionalText(7));
    record.member("created_at", scan.text(8, "datetime(created_at)"));
    record.endObject();
}

// Runs a listing statement and answers its rows as records. The records are
// written straight into the answer's text: building a document of 100 mail
// bodies, dumping and escaping it cost three times the statement itself.
void answerRows(web::HttpResponse& response, db::Connection& connection, const std::string& sql,
                db::Params params, void (*build)(RowScan&, JsonWriter&), const char* scanLog) {
    web::JsonEnvelope envelope(kListAnswerReserveBytes);
    JsonWriter list(envelope.data());
    list.beginArray();
    auto status = connection.query(sql, params, [&](const db::Row& row) {
        RowScan scan(row);
        auto beforeRecord = list.mark();
        build(scan, list);
        if (scan.ok()) return;
        list.rewind(beforeRecord);
        logf("{}{}", scanLog, scan.error());
    });
    if (!status) return sendError(response, "Query error: " + status.message);
    list.endArray();
    sendOk(response, std::move(envelope));
}

int64_t countOrZero(db::Connection& connection, const std::string& sql, db::Params params) {
    return countOf(connection, sql, params).value_or(0);
}
}  // namespace

void apiMailList(const ServiceContext& context, const web::HttpRequest& request, web::HttpResponse& response) {
    if (!web::checkAuth(response, request)) return;
    const std::string& user = web::sessionOf(request).user;
    std::string folder = web::queryValue(request, "folder");
    if (folder.empty()) folder = kDefaultFolder;

    auto connection = context.db->acquire();
    if (isAdministrator(user)) {
        answerRows(response, *connection, std::string(kListColumns) + kListOrder, {folder}, emailRecord,
                   "[MAIL] Row scan error: ");
        return;
    }
    static const std::string ownerSql =
        std::string(kListColumns) + " AND " + kVisibleEmailCondition + kListOrder;
    answerRows(response, *connection, ownerSql, {folder, user, user}, emailRecord, "[MAIL] Row scan error: ");
}

void apiMailOutbox(const ServiceContext& context, const web::HttpRequest& request, web::HttpResponse& response) {
    if (!web::checkAuth(response, request)) return;
    const std::string& user = web::sessionOf(request).user;
    auto connection = context.db->acquire();
    if (isAdministrator(user)) {
        answerRows(response, *connection, std::string(kQueueColumns) + kQueueOrder, {}, outboxRecord,
                   "[MAIL] Outbox scan error: ");
        return;
    }
    answerRows(response, *connection, std::string(kQueueColumns) + kQueueOwned + kQueueOrder, {user},
               outboxRecord, "[MAIL] Outbox scan error: ");
}

// Counters never fail: a statement that fails leaves its member at 0.
void apiMailCounts(const ServiceContext& context, const web::HttpRequest& request, web::HttpResponse& response) {
    if (!web::checkAuth(response, request)) return;
    const std::string& user = web::sessionOf(request).user;
    bool admin = isAdministrator(user);
    auto connection = context.db->acquire();
    Ordered counts = Ordered::object();
    for (const auto& [folder, unreadOnly] : kCountedFolders) {
        // The folder name put into the text is a constant of this table.
        std::string sql = fmt::format("SELECT COUNT(*) FROM emails WHERE folder = '{}'", folder);
        if (!admin) sql += std::string(" AND ") + kVisibleEmailCondition;
        if (unreadOnly) sql += " AND is_read = 0";
        counts[folder] = admin ? countOrZero(*connection, sql, {}) : countOrZero(*connection, sql, {user, user});
    }
    counts["outbox"] =
        admin ? countOrZero(*connection, "SELECT COUNT(*) FROM outbox WHERE status IN ('pending', 'failed')", {})
              : countOrZero(*connection,
                            "SELECT COUNT(*) FROM outbox WHERE status IN ('pending', 'failed') AND sender IN "
                            "(SELECT address FROM mail_addresses WHERE owner = ?)",
                            {user});
    sendOk(response, counts);
}

}  // namespace vx::api
