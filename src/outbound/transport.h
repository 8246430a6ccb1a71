// SMTP transport: one transaction with one server (`sendMail4`) and direct
// delivery through a recipient domain's MX hosts (`sendDirect`). Every call
// opens and closes its own connection; nothing is kept between calls. Errors
// are texts: a failing reply as "<code> <text>", connection, TLS and resolver
// errors in the platform's words, and the fixed texts below.
#pragma once

#include "core/layout.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vx::outbound {

// An error text, or none for success.
using DeliveryError = std::optional<std::string>;

// RFC 5321 section 4.5.3.2 asks clients for generous waits (5 minutes for
// most replies, 10 for the end of DATA); these bound a silent server while
// keeping to that advice, since the outbox task delivers one message at a time.
inline constexpr std::chrono::seconds kConnectTimeout{30};
inline constexpr std::chrono::seconds kReplyTimeout{300};
inline constexpr std::chrono::seconds kDataEndTimeout{600};
inline constexpr std::chrono::seconds kWriteTimeout{180};

struct SmtpTimeouts {
    std::chrono::milliseconds connect = kConnectTimeout;  // name resolution and TCP connect
    std::chrono::milliseconds reply = kReplyTimeout;      // each reply, greeting included
    std::chrono::milliseconds dataEnd = kDataEndTimeout;  // the reply to the final "."
    std::chrono::milliseconds write = kWriteTimeout;      // each command or the message block
};

struct TransportOptions {
    vx::FileLayout layout;       // for the hello name (getHostname)
    uint16_t mxPort = 25;        // port of direct delivery
    SmtpTimeouts timeouts;
};

struct RelayCredentials {
    std::string username;
    std::string password;
    std::string host;  // the relay host the credentials may be sent to
};

// One SMTP transaction (RFC 5321, STARTTLS per RFC 3207, AUTH PLAIN per RFC
// 4954/4616) with the server at "host:port". Success once the server has
// accepted the message (250 after DATA); QUIT is sent but its outcome no
// longer decides, because the message is already delivered.
DeliveryError sendMail4(const TransportOptions& options, const std::string& serverAddress,
                        const std::optional<RelayCredentials>& credentials, const std::string& sender,
                        const std::vector<std::string>& recipients, const std::string& message);

// Delivers to one recipient through the MX hosts of its domain, in preference
// order, until one accepts. "invalid recipient address", "failed to lookup MX
// for <domain>: <error>", "direct delivery failed after trying all MX: <last>".
DeliveryError sendDirect(const TransportOptions& options, const std::string& sender,
                         const std::string& recipient, const std::string& message);

}  // namespace vx::outbound
