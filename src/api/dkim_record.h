// The API's access to a domain's DKIM public key (made on first use by the
// outbound DKIM module). Error text empty on success.
#pragma once

#include "core/layout.h"

#include <string>

namespace vx::api {

struct DkimKeyLookup {
    std::string publicKeyBase64;
    std::string error;
};

DkimKeyLookup lookupDkimPublicKey(const FileLayout& layout, const std::string& domain);

}  // namespace vx::api
