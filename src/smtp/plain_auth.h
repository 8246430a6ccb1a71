// The SASL PLAIN server exchange (RFC 4616): one response of authorization
// identity, NUL, user name, NUL, password, checked by a callback.
#pragma once

#include "smtp/session_api.h"

#include <functional>
#include <memory>

namespace vx::smtp {

using CredentialCheck = std::function<OpResult(const std::string& user, const std::string& password)>;

inline constexpr const char* kBadPlainResponse = "Malformed PLAIN response";

std::unique_ptr<SaslServer> makePlainServer(CredentialCheck check);

}  // namespace vx::smtp
