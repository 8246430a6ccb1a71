// One SMTP connection: a thin coroutine that moves bytes between the socket
// (plain or under TLS after STARTTLS) and the protocol Engine, with the read
// and write time-outs. Never throws to its caller.
#pragma once

#include "smtp/engine.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>

namespace vx::smtp {

// Each read of a command line, and each single read while a message is
// being received, must complete within this time.
inline constexpr std::chrono::seconds kReadTimeout{10};
inline constexpr std::chrono::seconds kWriteTimeout{10};
// Bound on one whole DATA text or BDAT chunk. Per-read deadlines alone would
// let a peer trickle forever; one deadline over the whole text (instead of
// per read) would refuse any 10 MiB message from a peer below ~1 MB/s.
// 10 minutes is RFC 5321 section 4.5.3.2.6's DATA termination time-out and
// accepts 10 MiB at about 17 KB/s.
inline constexpr std::chrono::minutes kMessageTransferTimeout{10};

struct ConnectionSettings {
    EngineSettings engine;
    std::chrono::milliseconds readTimeout = kReadTimeout;
    std::chrono::milliseconds writeTimeout = kWriteTimeout;
    std::chrono::milliseconds transferTimeout = kMessageTransferTimeout;
};

// Serves the connection until it closes. The socket's executor must be a
// strand of its own (the time-out timer shares it).
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
                                             Backend& backend, ConnectionSettings settings);

}  // namespace vx::smtp
