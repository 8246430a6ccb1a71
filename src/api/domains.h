// Which domains a user may use: for new addresses (the host panel's domains
// database) and for asking a domain's DKIM record. Reads the panel's file
// anew on each call; an unusable file gives no domains.
#pragma once

#include "core/db.h"
#include "core/layout.h"

#include <string>
#include <vector>

namespace vx::api {

// The non-subdomain domains of the panel that `user` owns, every one of them
// for the administrator, in the database's order.
std::vector<std::string> getUserDomains(const FileLayout& layout, const std::string& user);

// A domain (ASCII case ignored) of one of the user's mail addresses, or one
// that the panel assigns to him (subdomains included); the administrator may
// use any.
bool mayUseDomain(const FileLayout& layout, db::Connection& connection, const std::string& user,
                  const std::string& domain);

}  // namespace vx::api
