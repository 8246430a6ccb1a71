// The host panel's files: user records (password check), the single-sign-on
// token file (the only panel file we write) and the domains database. Every
// call reads the files anew; nothing is cached. Results are values.
#pragma once

#include "core/layout.h"

#include <string>
#include <string_view>
#include <vector>

namespace vx {

// A user name that becomes part of a path must be a plain file name: empty,
// or holding "/" or "..", means an unknown user.
bool isPlainFileName(std::string_view name);

// Byte-for-byte comparison whose time does not depend on where the texts
// differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

enum class PasswordCheck {
    Ok,
    UnknownUser,  // unsafe name, or no readable record
    BadRecord,    // record is not JSON, not an object/null, or "password" is not text/null
    Refused,      // stored password empty, or different
};

// Checks `password` against users/<user>.json's "password", as stored.
PasswordCheck checkPanelPassword(const FileLayout& layout, const std::string& user,
                                 std::string_view password);

struct SsoRedemption {
    enum class Outcome { Redeemed, NoTokenFile, UnknownToken } outcome;
    std::string user;  // set when Redeemed
};

// Looks the token up in sso_tokens.json; when present removes it and writes
// the rest back (compact JSON, keys sorted; temp file + rename, mode 0644 for
// a new file). Serialised process-wide: two redemptions of one token never
// both succeed.
SsoRedemption redeemSsoToken(const FileLayout& layout, const std::string& token);

struct PanelDomain {
    std::string Domain;
    std::string Owner;
    bool IsSubdomain = false;
};

// Every row of domains.db's `Domains` table whose value decodes; a missing
// file or table gives none.
std::vector<PanelDomain> readPanelDomains(const FileLayout& layout);

}  // namespace vx
