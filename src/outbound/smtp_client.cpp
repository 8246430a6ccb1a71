// `sendMail4`: one SMTP transaction (RFC 5321) with STARTTLS (RFC 3207) and
// AUTH PLAIN (RFC 4954, RFC 4616) on its own io_context. Errors: a failing
// reply as "<code> <text>", connection and TLS errors in the platform's
// words, "unencrypted connection", "wrong host name", and a refusal of
// envelope addresses holding CR or LF.
#include "core/config.h"
#include "outbound/mime_encode.h"
#include "outbound/smtp_connection.h"
#include "outbound/transport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <map>

namespace vx::outbound {
namespace asio = boost::asio;
namespace {

using Keywords = std::map<std::string, std::string>;

// References to sendMail4's arguments; they stay valid because io.run() finishes before sendMail4
// returns.
struct Request {
    const TransportOptions& options;
    HostPort server;
    const std::optional<RelayCredentials>& credentials;
    const std::string& sender;
    const std::vector<std::string>& recipients;
    const std::string& message;
};

// The reply as an error unless it carries `expected` (or, with `anyOf25x`,
// any code from 250 to 259).
DeliveryError unexpected(const ReplyResult& result, int expected, bool anyOf25x = false) {
    // A transport error wins over any reply; an empty result means the reply was accepted.
    if (!result.error.empty()) return result.error;
    const auto& reply = result.reply;
    if (reply.malformed) return "malformed reply: " + reply.text;
    // anyOf25x lets RCPT accept 251 and the other 25x codes, not only 250.
    bool accepted = anyOf25x ? reply.code >= 250 && reply.code <= 259 : reply.code == expected;
    if (!accepted) return reply.errorText();
    return std::nullopt;
}

// Exact matches only; this is what lets AUTH run without TLS.
bool isLocalHost(const std::string& host) {
    return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// A CR or LF would end the command early and let the rest pass as a command
// of its own.
bool isOneLine(const std::string& text) { return text.find_first_of("\r\n") == std::string::npos; }

std::string helloName(const TransportOptions& options) {
    std::string name = getHostname(options.layout);
    return name.empty() ? "localhost" : name;
}

// After HELO the keywords stay empty, so no STARTTLS, AUTH, 8BITMIME or SMTPUTF8 is used.
struct Hello {
    DeliveryError error;
    Keywords keywords;
};

// EHLO, or HELO without extensions when EHLO is refused.
asio::awaitable<Hello> greet(SmtpConnection& connection, const SmtpTimeouts& timeouts, const std::string& name) {
    auto ehlo = co_await connection.exchange("EHLO " + name, timeouts.write, timeouts.reply);
    // Any EHLO failure, a transport error included, falls back to HELO, whose outcome becomes the
    // result.
    if (!unexpected(ehlo, 250)) co_return Hello{std::nullopt, parseEhloKeywords(ehlo.reply)};
    auto helo = co_await connection.exchange("HELO " + name, timeouts.write, timeouts.reply);
    co_return Hello{unexpected(helo, 250), {}};
}

asio::awaitable<Hello> startTls(SmtpConnection& connection, const Request& request, const std::string& name) {
    const auto& timeouts = request.options.timeouts;
    auto reply = co_await connection.exchange("STARTTLS", timeouts.write, timeouts.reply);
    if (auto error = unexpected(reply, 220)) co_return Hello{error, {}};
    // The certificate and host name are checked only when relaying with credentials; otherwise the
    // handshake accepts any certificate.
    bool verify = request.credentials.has_value();
    asio::ssl::context context(asio::ssl::context::tls_client);
    if (verify) context.set_default_verify_paths();
    if (auto error = co_await connection.startTls(context, request.server.host, verify, timeouts.reply);
        !error.empty())
        co_return Hello{error, {}};
    // EHLO is sent again after the handshake and its keywords replace the earlier ones, so AUTH is
    // judged from what the server offers under TLS.
    auto ehlo = co_await connection.exchange("EHLO " + name, timeouts.write, timeouts.reply);
    if (auto error = unexpected(ehlo, 250)) co_return Hello{error, {}};
    co_return Hello{std::nullopt, parseEhloKeywords(ehlo.reply)};
}

asio::awaitable<DeliveryError> authenticate(SmtpConnection& connection, const Request& request) {
    const auto& credentials = *request.credentials;
    // Credentials go only over TLS or to a loopback name, and only to the exact host they were
    // configured for (a case-sensitive string comparison).
    if (!connection.secure() && !isLocalHost(request.server.host)) co_return "unencrypted connection";
    if (request.server.host != credentials.host) co_return "wrong host name";
    // SASL PLAIN initial response: empty authorization identity, NUL, user name, NUL, password;
    // "\0user\0pw" is sent base64-encoded.
    std::string initial = std::string(1, '\0') + credentials.username + '\0' + credentials.password;
    const auto& timeouts = request.options.timeouts;
    auto reply = co_await connection.exchange("AUTH PLAIN " + base64(initial), timeouts.write, timeouts.reply);
    co_return unexpected(reply, 235);
}

// MAIL, every RCPT, DATA and the message; success is the 250 after the dot.
asio::awaitable<DeliveryError> transfer(SmtpConnection& connection, const Request& request,
                                        const Keywords& keywords) {
    const auto& timeouts = request.options.timeouts;
    std::string mail = "MAIL FROM:<" + request.sender + ">";
    // Parameters are added only when the server's EHLO advertised them.
    if (keywords.count("8BITMIME")) mail += " BODY=8BITMIME";
    if (keywords.count("SMTPUTF8")) mail += " SMTPUTF8";
    if (auto error = unexpected(co_await connection.exchange(mail, timeouts.write, timeouts.reply), 250))
        co_return error;
    for (const auto& recipient : request.recipients) {
        auto reply = co_await connection.exchange("RCPT TO:<" + recipient + ">", timeouts.write, timeouts.reply);
        // The first refused recipient aborts the whole transaction; no partial delivery is
        // attempted.
        if (auto error = unexpected(reply, 250, true)) co_return error;
    }
    if (auto error = unexpected(co_await connection.exchange("DATA", timeouts.write, timeouts.reply), 354))
        co_return error;
    if (auto error = co_await connection.write(encodeDataBlock(request.message), timeouts.write); !error.empty())
        co_return error;
    // The final reply after the dot gets the dataEnd time-out, separate from the per-command reply
    // wait.
    co_return unexpected(co_await connection.readReply(timeouts.dataEnd), 250);
}

asio::awaitable<DeliveryError> runTransaction(SmtpConnection& connection, const Request& request) {
    const auto& timeouts = request.options.timeouts;
    // Checked before connecting, so a bad address costs no network traffic.
    if (!isOneLine(request.sender)) co_return "sender address must not contain CR or LF";
    for (const auto& recipient : request.recipients)
        if (!isOneLine(recipient)) co_return "recipient address must not contain CR or LF";
    if (auto error = co_await connection.connect(request.server, timeouts.connect); !error.empty())
        co_return error;
    // The server greeting must be 220 before anything is sent.
    if (auto error = unexpected(co_await connection.readReply(timeouts.reply), 220)) co_return error;
    std::string name = helloName(request.options);
    Hello hello = co_await greet(connection, timeouts, name);
    if (hello.error) co_return hello.error;
    if (hello.keywords.count("STARTTLS")) {
        hello = co_await startTls(connection, request, name);
        if (hello.error) co_return hello.error;
    }
    // Credentials without an advertised AUTH mean the mail is sent unauthenticated rather than
    // failing.
    if (request.credentials && hello.keywords.count("AUTH")) {
        if (auto error = co_await authenticate(connection, request)) co_return error;
    }
    if (auto error = co_await transfer(connection, request, hello.keywords)) co_return error;
    // The message is delivered: a failed QUIT must not make the caller send it
    // again (to the next MX host, or on the next outbox pass).
    co_await connection.exchange("QUIT", timeouts.write, timeouts.reply);
    co_return std::nullopt;
}

}  // namespace

DeliveryError sendMail4(const TransportOptions& options, const std::string& serverAddress,
                        const std::optional<RelayCredentials>& credentials, const std::string& sender,
                        const std::vector<std::string>& recipients, const std::string& message) {
    Request request{options, splitHostPort(serverAddress), credentials, sender, recipients, message};
    // An unparsable address leaves an empty host rather than a partly parsed one.
    if (!request.server.ok) request.server.host.clear();
    asio::io_context io;
    SmtpConnection connection(io);
    // Stays as the result only if the transaction coroutine never assigns one.
    DeliveryError result = "transaction did not complete";
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                result = co_await runTransaction(connection, request);
            } catch (const std::exception& error) {
                // Exceptions thrown inside the coroutine become the error text instead of escaping
                // io.run().
                result = error.what();
            }
            // Closing sets closed_ and cancels the timer, which ends the watchdog's loop, so
            // io.run() returns as soon as the transaction ends rather than at the deadline.
            connection.close();
        },
        asio::detached);
    // Runs beside the transaction on the same io_context and closes the socket when an armed
    // deadline passes.
    asio::co_spawn(io, connection.watchdog(), asio::detached);
    // Blocks until both coroutines have finished.
    io.run();
    return result;
}

}  // namespace vx::outbound
