// Access-test statements. Unreadable rows and failed statements are refusals.
#include "api/access.h"

namespace vx::api {

// count stays nullopt when no row comes back or its column is NULL, and a failed statement also
// gives nullopt; the callers' value_or(0) turns both into a refusal.
std::optional<int64_t> countOf(db::Connection& connection, std::string_view sql, db::Params params) {
    std::optional<int64_t> count;
    auto status = connection.query(sql, params, [&](const db::Row& row) {
        if (!row.isNull(0)) count = row.integer(0);
    });
    if (!status) return std::nullopt;
    return count;
}

bool ownsAddress(db::Connection& connection, const std::string& user, const std::string& address) {
    auto count = countOf(connection, "SELECT COUNT(*) FROM mail_addresses WHERE owner = ? AND address = ?",
                         {user, address});
    return count.value_or(0) > 0;
}

bool mayReadEmail(db::Connection& connection, const std::string& user, const std::string& sender,
                  const std::string& recipient) {
    auto count = countOf(connection,
                         "SELECT COUNT(*) FROM mail_addresses WHERE owner = ? AND ( address = ? OR ? "
                         "LIKE '%<' || address || '>' OR ? LIKE '%@' || domain OR ? LIKE '%@' || domain "
                         "|| '>' OR address = ? OR ? LIKE '%<' || address || '>' )",
                         {user, sender, sender, sender, sender, recipient, recipient});
    return count.value_or(0) > 0;
}

// Only the recipient tests of mayReadEmail: an exact match or a trailing "<address>".
bool recipientMatches(db::Connection& connection, const std::string& user, const std::string& recipient) {
    auto count = countOf(connection,
                         "SELECT COUNT(*) FROM mail_addresses WHERE owner = ? AND ( address = ? OR ? "
                         "LIKE '%<' || address || '>' )",
                         {user, recipient, recipient});
    return count.value_or(0) > 0;
}

MoveAccess mayMove(db::Connection& connection, const std::string& user, bool queue, int64_t id) {
    // Two fixed statement texts: the table name never comes from the request.
    const char* sql = queue ? "SELECT sender, recipient FROM outbox WHERE id = ?"
                            : "SELECT sender, recipient FROM emails WHERE id = ?";
    std::optional<std::string> sender, recipient;
    auto status = connection.query(sql, {id}, [&](const db::Row& row) {
        sender = row.text(0);
        recipient = row.text(1);
    });
    // A failed statement, a missing row or a NULL sender or recipient all give NotFound, not
    // Denied.
    if (!status || !sender || !recipient) return MoveAccess::NotFound;
    // The exact and trailing "<address>" tests, applied to both the sender and the recipient.
    auto count = countOf(connection,
                         "SELECT COUNT(*) FROM mail_addresses WHERE owner = ? AND ( address = ? OR ? "
                         "LIKE '%<' || address || '>' OR address = ? OR ? LIKE '%<' || address || '>' )",
                         {user, *sender, *sender, *recipient, *recipient});
    return count.value_or(0) > 0 ? MoveAccess::Granted : MoveAccess::Denied;
}

std::optional<std::string> queueSender(db::Connection& connection, const db::Param& id) {
    std::optional<std::string> sender;
    auto status = connection.query("SELECT sender FROM outbox WHERE id = ?", {id},
                                   [&](const db::Row& row) { sender = row.text(0); });
    // A failed statement gives nullopt, as does a missing row, which never sets sender.
    if (!status) return std::nullopt;
    return sender;
}

}  // namespace vx::api
