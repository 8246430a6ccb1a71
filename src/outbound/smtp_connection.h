// One SMTP client connection on Asio coroutines: connect, line-based replies,
// writes and STARTTLS, each bounded by a deadline. The only Asio header of
// outbound delivery; include it only from the transport's .cpp files.
// Errors are texts (the platform's, or a time-out text).
#pragma once

#include "outbound/smtp_protocol.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace vx::outbound {

struct ReplyResult {
    SmtpReply reply;
    std::string error;  // connection error or time-out; reply is empty then
};

class SmtpConnection {
public:
    using Duration = std::chrono::milliseconds;

    explicit SmtpConnection(boost::asio::io_context& io);

    // Resolves `host` (IPv4 only) and connects; "" on success.
    boost::asio::awaitable<std::string> connect(const HostPort& server, Duration timeout);
    // Writes `bytes` whole; "" on success.
    boost::asio::awaitable<std::string> write(std::string_view bytes, Duration timeout);
    // Reads one complete (possibly multi-line) reply.
    boost::asio::awaitable<ReplyResult> readReply(Duration timeout);
    // Writes `command` and CRLF, then reads the reply.
    boost::asio::awaitable<ReplyResult> exchange(std::string_view command, Duration writeTimeout,
                                                 Duration replyTimeout);
    // TLS handshake as client (RFC 3207); drops anything buffered in clear
    // text before it. With `verify`, the chain must verify against the
    // system roots and be valid for `host`.
    boost::asio::awaitable<std::string> startTls(boost::asio::ssl::context& context, const std::string& host,
                                                 bool verify, Duration timeout);
    bool secure() const { return tls_.has_value(); }

    // Closes the watchdog when the deadline passes; runs until close().
    boost::asio::awaitable<void> watchdog();
    void close();

private:
    void arm(Duration timeout);
    std::string failureText(const boost::system::error_code& error) const;

    boost::asio::ip::tcp::socket socket_;
    boost::asio::ip::tcp::resolver resolver_;
    boost::asio::steady_timer timer_;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    Duration armedFor_{0};
    bool timedOut_ = false;
    bool closed_ = false;
    std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
    std::string buffer_;
};

}  // namespace vx::outbound
