// Socket, TLS and time-out handling of one SMTP client connection. Every wait
// is bounded by a deadline that a watchdog enforces by closing the socket;
// an operation cut off that way reports "i/o timeout after <n> ms".
#include "outbound/smtp_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

namespace vx::outbound {
namespace asio = boost::asio;
namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// A reply longer than this is not SMTP (RFC 5321 4.5.3.1.5 allows 512 octets
// per line); stop reading rather than grow without bound.
constexpr size_t kMaxReplyBytes = 64 * 1024;
constexpr size_t kReadChunkBytes = 4096;

}  // namespace

SmtpConnection::SmtpConnection(asio::io_context& io) : socket_(io), resolver_(io), timer_(io) {}

void SmtpConnection::arm(Duration timeout) {
    armedFor_ = timeout;
    deadline_ = std::chrono::steady_clock::now() + timeout;
    timer_.expires_at(deadline_);  // wakes the watchdog, which re-reads the deadline
}

asio::awaitable<void> SmtpConnection::watchdog() {
    while (!closed_) {
        timer_.expires_at(deadline_);
        co_await timer_.async_wait(kAsTuple);
        if (!closed_ && deadline_ <= std::chrono::steady_clock::now()) {
            timedOut_ = true;
            resolver_.cancel();
            boost::system::error_code ignored;
            socket_.close(ignored);
            co_return;
        }
    }
}

void SmtpConnection::close() {
    closed_ = true;
    timer_.cancel();
    resolver_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
}

std::string SmtpConnection::failureText(const boost::system::error_code& error) const {
    if (timedOut_) return fmt::format("i/o timeout after {} ms", armedFor_.count());
    return error.message();
}

asio::awaitable<std::string> SmtpConnection::connect(const HostPort& server, Duration timeout) {
    arm(timeout);
    auto [resolveError, endpoints] =
        co_await resolver_.async_resolve(asio::ip::tcp::v4(), server.host, server.port, kAsTuple);
    if (resolveError) co_return failureText(resolveError);
    auto [connectError, endpoint] = co_await asio::async_connect(socket_, endpoints, kAsTuple);
    if (connectError) co_return failureText(connectError);
    // Each write is a whole command or the whole message; Nagle's algorithm
    // would only hold back its last segment until the peer's delayed ACK.
    boost::system::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    co_return "";
}

asio::awaitable<std::string> SmtpConnection::write(std::string_view bytes, Duration timeout) {
    arm(timeout);
    auto buffer = asio::buffer(bytes.data(), bytes.size());
    auto [error, written] = tls_ ? co_await asio::async_write(*tls_, buffer, kAsTuple)
                                 : co_await asio::async_write(socket_, buffer, kAsTuple);
    if (error) co_return failureText(error);
    co_return "";
}

asio::awaitable<ReplyResult> SmtpConnection::readReply(Duration timeout) {
    arm(timeout);
    std::vector<std::string> lines;
    for (;;) {
        size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end > 0 && buffer_[end - 1] == '\r' ? end - 1 : end);
            buffer_.erase(0, end + 1);
            lines.push_back(std::move(line));
            if (isFinalReplyLine(lines.back())) co_return ReplyResult{parseReply(lines), ""};
            continue;
        }
        if (buffer_.size() > kMaxReplyBytes) co_return ReplyResult{{}, "reply line too long"};
        char chunk[kReadChunkBytes];
        auto [error, count] = tls_ ? co_await tls_->async_read_some(asio::buffer(chunk), kAsTuple)
                                   : co_await socket_.async_read_some(asio::buffer(chunk), kAsTuple);
        if (error) co_return ReplyResult{{}, failureText(error)};
        buffer_.append(chunk, count);
    }
}

asio::awaitable<ReplyResult> SmtpConnection::exchange(std::string_view command, Duration writeTimeout,
                                                      Duration replyTimeout) {
    std::string line = std::string(command) + "\r\n";
    if (auto error = co_await write(line, writeTimeout); !error.empty()) co_return ReplyResult{{}, error};
    co_return co_await readReply(replyTimeout);
}

asio::awaitable<std::string> SmtpConnection::startTls(asio::ssl::context& context, const std::string& host,
                                                      bool verify, Duration timeout) {
    buffer_.clear();  // RFC 3207 section 4.2: nothing sent before TLS counts
    tls_.emplace(socket_, context);
    boost::system::error_code notAnAddress;
    asio::ip::make_address(host, notAnAddress);
    // RFC 6066 section 3: server name indication carries host names only.
    if (notAnAddress) SSL_set_tlsext_host_name(tls_->native_handle(), host.c_str());
    if (verify) {
        tls_->set_verify_mode(asio::ssl::verify_peer);
        tls_->set_verify_callback(asio::ssl::host_name_verification(host));
    } else {
        tls_->set_verify_mode(asio::ssl::verify_none);
    }
    arm(timeout);
    auto [error] = co_await tls_->async_handshake(asio::ssl::stream_base::client, kAsTuple);
    if (!error) co_return "";
    std::string text = failureText(error);
    long verifyResult = SSL_get_verify_result(tls_->native_handle());
    if (verify && verifyResult != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(verifyResult));
    co_return text;
}

}  // namespace vx::outbound
