// Stand-in until the outbound DKIM key store is part of the build: every
// lookup fails with "not available".
#include "api/dkim_record.h"

namespace vx::api {

DkimKeyLookup lookupDkimPublicKey(const FileLayout&, const std::string&) { return {"", "not available"}; }

}  // namespace vx::api
