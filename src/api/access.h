// The access tests of the Mail API for users other than the administrator.
// Each is one SQL statement against mail_addresses, run at the moment of the
// request; a statement that fails counts as a refusal. Callers skip these for
// the administrator (isAdministrator).
#pragma once

#include "core/db.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vx::api {

// WHERE-clause condition on an `emails` row: its recipient matches an owned
// address, or its sender matches one or comes from the domain of one. Binds
// the user name twice.
inline constexpr const char* kVisibleEmailCondition =
    "( EXISTS (SELECT 1 FROM mail_addresses WHERE owner = ? AND (recipient = address OR "
    "recipient LIKE '%<' || address || '>')) OR EXISTS (SELECT 1 FROM mail_addresses WHERE "
    "owner = ? AND ( sender = address OR sender LIKE '%<' || address || '>' OR sender LIKE "
    "'%@' || domain OR sender LIKE '%@' || domain || '>' )) )";

// The single integer of a COUNT statement; nullopt when it cannot be read.
std::optional<int64_t> countOf(db::Connection& connection, std::string_view sql, db::Params params);

// The sender equals an address that `user` owns (queued items).
bool ownsAddress(db::Connection& connection, const std::string& user, const std::string& address);

// Reading a stored email: the sender matches an owned address or comes from
// its domain, or the recipient matches an owned address.
bool mayReadEmail(db::Connection& connection, const std::string& user, const std::string& sender,
                  const std::string& recipient);

// Marking unread: the recipient matches an owned address.
bool recipientMatches(db::Connection& connection, const std::string& user, const std::string& recipient);

enum class MoveAccess { Granted, NotFound, Denied };

// Moving one row of `outbox` (queue) or `emails`: the row exists and its
// sender or recipient matches an owned address (no domain test).
MoveAccess mayMove(db::Connection& connection, const std::string& user, bool queue, int64_t id);

// The sender of queue row `id` (an integer, or the text of a query value,
// which SQLite compares with the integer column by value); nullopt when there
// is no readable row.
std::optional<std::string> queueSender(db::Connection& connection, const db::Param& id);

}  // namespace vx::api
