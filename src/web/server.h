// The HTTP/1.1 front on Asio coroutines and Beast's parser/serializer: one
// accept loop and one coroutine per connection on the shared io_context,
// keep-alive, bounded header and body, read, idle and write time-outs. Beast
// lives in server.cpp only; handlers see HttpRequest/HttpResponse.
#pragma once

#include "web/router.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace vx::web {

// Request line and header fields together; a cookie is at most 4096 chars.
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;
// Request body: 32 MiB of uploaded files plus the multipart framing and text
// fields around them. Larger bodies get 413 and the connection is closed.
inline constexpr uint64_t kMaxBodyBytes = 40ull * 1024 * 1024;
// Waiting for the first byte of a request on an open connection.
inline constexpr std::chrono::seconds kIdleTimeout{60};
// From the first byte of a request to the end of its header.
inline constexpr std::chrono::seconds kHeaderReadTimeout{10};
// Reading the whole body, once the header is in.
inline constexpr std::chrono::seconds kBodyReadTimeout{120};
// Each write of an answer (a file is written in chunks, each with this bound).
inline constexpr std::chrono::seconds kWriteTimeout{60};

struct HttpListener {
    uint16_t port = 0;  // the bound port (useful when 0 was asked for)
    std::string error;  // empty on success
};

// Binds address:port and starts the accept loop on `ioContext`; connections
// are served once the context runs. On failure `error` holds the text, e.g.
// "listen tcp 127.0.0.1:4031: bind: Address already in use". If the accept
// loop ever ends, the process logs "[HTTP] Fatal error: ..." and exits with
// status 1.
HttpListener startHttpServer(boost::asio::io_context& ioContext, const std::string& address, uint16_t port,
                             std::shared_ptr<const Router> router);

}  // namespace vx::web
