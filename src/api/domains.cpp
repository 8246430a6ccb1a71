// Domain ownership from the host panel's domains database and mail_addresses.
#include "api/domains.h"

#include "api/access.h"
#include "api/frame.h"

#include "core/panel.h"

#include <strings.h>

namespace vx::api {
namespace {
// Compares lengths first, so strncasecmp covers both whole strings, ignoring only ASCII case.
bool sameDomain(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

std::vector<std::string> getUserDomains(const FileLayout& layout, const std::string& user) {
    std::vector<std::string> domains;
    for (const PanelDomain& record : readPanelDomains(layout)) {
        // Subdomains are never listed here, not even for the administrator.
        if (!record.IsSubdomain && (isAdministrator(user) || record.Owner == user)) domains.push_back(record.Domain);
    }
    return domains;
}

bool mayUseDomain(const FileLayout& layout, db::Connection& connection, const std::string& user,
                  const std::string& domain) {
    if (isAdministrator(user)) return true;
    // COLLATE NOCASE makes the domain comparison ignore ASCII case.
    auto owned = countOf(connection,
                         "SELECT COUNT(*) FROM mail_addresses WHERE owner = ? AND domain = ? COLLATE NOCASE",
                         {user, domain});
    if (owned.value_or(0) > 0) return true;
    // The panel file is read only when no owned address matched; here subdomains count too.
    for (const PanelDomain& record : readPanelDomains(layout)) {
        if (record.Owner == user && sameDomain(record.Domain, domain)) return true;
    }
    return false;
}

}  // namespace vx::api
