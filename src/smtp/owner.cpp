// Address ownership lookups in mail_addresses.
#include "smtp/owner.h"

#include <optional>

namespace vx::smtp {

namespace {
// Keeps the first row's owner. A failed query and a query with no rows both give nullopt.
std::optional<std::string> firstOwner(db::Database& database, std::string_view sql, const std::string& key) {
    std::optional<std::string> owner;
    auto status = database.query(sql, {key}, [&](const db::Row& row) {
        if (!owner) owner = row.text(0);
    });
    if (!status) return std::nullopt;
    return owner;
}
}  // namespace

std::string getExactOwner(db::Database& database, const std::string& address) {
    return firstOwner(database, "SELECT owner FROM mail_addresses WHERE address = ?", address).value_or("");
}

std::string getOwner(db::Database& database, const std::string& address) {
    // A nullopt from the exact lookup, whether there was no row or the query failed, falls through
    // to the domain lookup.
    if (auto owner = firstOwner(database, "SELECT owner FROM mail_addresses WHERE address = ?", address)) {
        return *owner;
    }
    auto at = address.find('@');
    // "a@b@c" and "postmaster", for example, never reach the domain query.
    if (at == std::string::npos || address.find('@', at + 1) != std::string::npos) return "";
    return firstOwner(database, "SELECT owner FROM mail_addresses WHERE domain = ? LIMIT 1", address.substr(at + 1))
        .value_or("");
}

}  // namespace vx::smtp
