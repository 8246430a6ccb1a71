// Who owns an address: `getOwner` looks it up in mail_addresses, by exact
// address, else by its domain. A failed lookup counts as no owner.
#pragma once

#include "core/db.h"

#include <string>

namespace vx::smtp {

// The owner of `address` as the peer gave it (nothing lower-cased or
// trimmed), or "" when none. An address with no "@" or with more than one is
// never matched by domain.
std::string getOwner(db::Database& database, const std::string& address);

// The owner stored for exactly `address`, or "" (also on failure).
std::string getExactOwner(db::Database& database, const std::string& address);

}  // namespace vx::smtp
