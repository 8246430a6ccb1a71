// The Beast side of the web front: accepting, reading requests into
// HttpRequest, dispatching, writing HttpResponse (streaming file bodies).
// Client mistakes are answered (400, 413, 431) and end the connection; I/O
// errors and time-outs end it silently; nothing here ends the process except
// the accept loop itself stopping.
#include "web/server.h"

#include "core/log.h"
#include "web/content_type.h"
#include "web/http_date.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cstdlib>
#include <ctime>
#include <tuple>

namespace vx::web {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Makes each awaited operation yield an (error, result) tuple instead of throwing, so every I/O
// failure is handled as a value.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Size of each raw read, both when waiting for a request's first bytes and when draining refused
// input.
constexpr size_t kReadChunkBytes = 16 * 1024;
// Chunk size for streaming a file body, held in one stack buffer per file write.
constexpr size_t kFileChunkBytes = 64 * 1024;
constexpr auto kAcceptRetryDelay = 100ms;
// After refusing a request whose body is still arriving, how long and how
// much of it is read and dropped, so the client sees the answer rather than
// a connection reset (RFC 9112 section 9.6).
constexpr auto kDrainTimeout = 5s;
// Twice the body limit. With the 40 MiB limit, at most 80 MiB are read and dropped before the
// connection closes.
constexpr size_t kMaxDrainBytes = 2 * kMaxBodyBytes;

using Parser = http::request_parser<http::string_body>;

HttpRequest toHttpRequest(http::request<http::string_body>&& message) {
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    std::string_view target = request.target;
    if (size_t scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with("/")) {
        size_t pathStart = target.find('/', scheme + 3);
        target = pathStart == std::string_view::npos ? "/" : target.substr(pathStart);
    }
    size_t question = target.find('?');
    // Only the path is percent-decoded, and "+" stays literal in it. The query is stored
    // undecoded.
    request.path = urlDecode(target.substr(0, question), /*plusAsSpace=*/false);
    if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
    // Header fields keep their order and duplicates, with each name as the parser reports it.
    for (const auto& field : message)
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(message.body());
    return request;
}

// Waits, up to kIdleTimeout, for the first bytes of the next request.
asio::awaitable<bool> awaitRequestStart(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
    // Leftover bytes from a pipelined request mean the next request has already started, so there
    // is no idle wait.
    if (buffer.size() > 0) co_return true;
    // The idle limit applies only until the first byte arrives; readRequest then switches the
    // deadline to the header time-out.
    stream.expires_after(kIdleTimeout);
    auto [error, bytes] = co_await stream.async_read_some(buffer.prepare(kReadChunkBytes), kUseTuple);
    buffer.commit(bytes);
    // False on error, time-out or end of stream, which ends the keep-alive loop in runConnection.
    co_return !error && bytes > 0;
}

asio::awaitable<void> drainInput(beast::tcp_stream& stream) {
    // One deadline covers the whole drain, so a slow trickle cannot hold the connection past
    // kDrainTimeout.
    stream.expires_after(kDrainTimeout);
    std::array<char, kReadChunkBytes> sink{};
    // The drain stops at the first read error or once kMaxDrainBytes have been counted. A peer
    // closing the connection and the time-out both arrive as read errors.
    for (size_t drained = 0; drained < kMaxDrainBytes;) {
        auto [error, bytes] = co_await stream.async_read_some(asio::buffer(sink), kUseTuple);
        if (error) break;
        drained += bytes;
    }
}

// The answer to a request that could not be read, or nullopt for none
// (time-out, reset, end of stream).
std::optional<HttpResponse> readErrorAnswer(const beast::error_code& error) {
    HttpResponse response;
    // Only limit overruns and malformed input from Beast's HTTP error category get an answer.
    // end_of_stream and partial_message mean the peer stopped mid-request, and errors of other
    // categories (time-outs, resets) get no answer.
    if (error == http::error::body_limit) sendPlainError(response, 413, "Request body too large");
    else if (error == http::error::header_limit) sendPlainError(response, 431, "Request Header Fields Too Large");
    else if (error.category() == http::make_error_code(http::error::bad_target).category() &&
             error != http::error::end_of_stream && error != http::error::partial_message)
        sendPlainError(response, 400, "Bad Request");
    else return std::nullopt;
    return response;
}

// Status 1xx, 204 and 304 carry neither a body nor a Content-Length.
bool bodyAllowed(unsigned status) { return status / 100 != 1 && status != 204 && status != 304; }

// The header of an answer; the string body only when it is sent at once.
http::response<http::string_body> toMessage(HttpResponse& response, bool keepAlive, bool headOnly) {
    http::response<http::string_body> message;
    message.version(11);
    message.result(response.status);
    for (auto& [name, value] : response.headers) message.insert(name, value);
    // A Date header is added only when the handler did not set one itself.
    if (message.find(http::field::date) == message.end())
        message.set(http::field::date, formatHttpDate(std::time(nullptr)));
    bool withBody = bodyAllowed(response.status);
    // The content type is sniffed only for a non-empty in-memory body that has no Content-Type
    // yet. File answers are left as the handler typed them.
    if (withBody && !response.file && !response.body.empty() &&
        message.find(http::field::content_type) == message.end())
        message.set(http::field::content_type, sniffContentType(response.body));
    // Content-Length is set even for HEAD, so the client learns the size it would get. For a file
    // it is the slice length, not the size of the whole file.
    if (withBody) message.content_length(response.file ? response.file->length : response.body.size());
    // The body is moved into the message only when it is sent right now. HEAD answers and file
    // answers leave it out; a file body is streamed later by writeFileBody.
    if (withBody && !headOnly && !response.file) message.body() = std::move(response.body);
    message.keep_alive(keepAlive);
    return message;
}

// Streams the file slice after its header; false when the connection must
// close (write error, or the file shrank under us).
asio::awaitable<bool> writeFileBody(beast::tcp_stream& stream, beast::file& file, const FileBody& slice) {
    // Reads and writes alternate chunk by chunk. A 150 KiB slice goes out as 64, 64 and 22 KiB,
    // and each write gets its own kWriteTimeout.
    std::array<char, kFileChunkBytes> chunk{};
    beast::error_code error;
    // A failed seek leaves error set, so the loop never runs and the final return reports false.
    file.seek(slice.offset, error);
    for (uint64_t remaining = slice.length; remaining > 0 && !error;) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, chunk.size()));
        size_t got = file.read(chunk.data(), want, error);
        // A read that returns 0 bytes before the slice is done ends the connection: the header has
        // already promised slice.length bytes.
        if (error || got == 0) co_return false;
        stream.expires_after(kWriteTimeout);
        auto [writeError, written] = co_await asio::async_write(stream, asio::buffer(chunk.data(), got), kUseTuple);
        if (writeError) co_return false;
        remaining -= got;
    }
    co_return !error;
}

asio::awaitable<bool> writeResponse(beast::tcp_stream& stream, HttpResponse response, bool keepAlive,
                                    bool headOnly) {
    // If the file cannot be opened, the answer becomes a plain 404 before any header is written.
    beast::file file;
    if (response.file) {
        beast::error_code error;
        file.open(response.file->path.c_str(), beast::file_mode::scan, error);
        if (error) {
            response = HttpResponse{};
            sendPlainError(response, 404, "404 page not found");
        }
    }
    auto message = toMessage(response, keepAlive, headOnly);
    stream.expires_after(kWriteTimeout);
    // Any answer without a streamed file body goes out in a single write. HEAD gets only the
    // header, which still carries the Content-Length set in toMessage.
    if (!response.file || headOnly || !bodyAllowed(response.status)) {
        if (headOnly) {
            http::response_serializer<http::string_body> serializer(message);
            auto [error, bytes] = co_await http::async_write_header(stream, serializer, kUseTuple);
            co_return !error;
        }
        auto [error, bytes] = co_await http::async_write(stream, message, kUseTuple);
        co_return !error;
    }
    // For a file answer, the header goes out through the serializer first, then the raw chunks
    // follow. The Content-Length from toMessage marks where the body ends.
    http::response_serializer<http::string_body> serializer(message);
    auto [error, bytes] = co_await http::async_write_header(stream, serializer, kUseTuple);
    if (error) co_return false;
    co_return co_await writeFileBody(stream, file, *response.file);
}

// Reads one request; on failure answers the client's mistake (if any) and
// returns nullopt, after which the connection closes.
asio::awaitable<std::optional<http::request<http::string_body>>> readRequest(beast::tcp_stream& stream,
                                                                              beast::flat_buffer& buffer) {
    Parser parser;
    // Past these limits Beast fails with header_limit or body_limit, which readErrorAnswer turns
    // into 431 or 413.
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    // The header deadline starts only now, after awaitRequestStart has seen the first bytes.
    stream.expires_after(kHeaderReadTimeout);
    beast::error_code error;
    std::tie(error, std::ignore) = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
    // is_done is already true when the header declares no body, so the body read is skipped.
    if (!error && !parser.is_done()) {
        // A client sending Expect: 100-continue gets the interim 100 before its body is read. The
        // result of that write is not kept, so a broken connection shows up in the body read that
        // follows.
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            http::response<http::empty_body> proceed{http::status::continue_, 11};
            stream.expires_after(kWriteTimeout);
            co_await http::async_write(stream, proceed, kUseTuple);
        }
        stream.expires_after(kBodyReadTimeout);
        std::tie(error, std::ignore) = co_await http::async_read(stream, buffer, parser, kUseTuple);
    }
    // The parser is local to this call, so each request starts with fresh limits and parser state.
    if (!error) co_return parser.release();
    if (auto answer = readErrorAnswer(error)) {
        // The error answer is written, then the send side is shut so the client sees the answer
        // followed by end of stream. Unread input is drained so that closing does not reset the
        // connection and lose the answer.
        co_await writeResponse(stream, std::move(*answer), /*keepAlive=*/false, /*headOnly=*/false);
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_await drainInput(stream);
    }
    co_return std::nullopt;
}

asio::awaitable<void> runConnection(tcp::socket socket, std::shared_ptr<const Router> router) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    try {
        // Requests are handled one at a time: read, dispatch, answer. The shared buffer carries
        // any bytes of a pipelined next request into the next turn.
        while (co_await awaitRequestStart(stream, buffer)) {
            auto message = co_await readRequest(stream, buffer);
            if (!message) break;
            // keep_alive and HEAD are read from the Beast message before it is moved into
            // HttpRequest.
            bool keepAlive = message->keep_alive();
            bool headOnly = message->method() == http::verb::head;
            HttpRequest request = toHttpRequest(std::move(*message));
            HttpResponse response;
            router->dispatch(request, response);
            // The connection ends after a failed write, or after any request that did not keep the
            // connection alive.
            if (!co_await writeResponse(stream, std::move(response), keepAlive, headOnly) || !keepAlive) break;
        }
    } catch (const std::exception& error) {
        logf("[HTTP] Connection error: {}", error.what());
    }
    beast::error_code ignored;
    // Shuts the send side before the stream is destroyed at the end of scope.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, std::shared_ptr<const Router> router) {
    asio::steady_timer retryTimer(acceptor.get_executor());
    for (;;) {
        // Each connection runs on its own strand: the stream's time-out
        // timer and the coroutine never touch the socket at the same time.
        auto [error, socket] = co_await acceptor.async_accept(
            asio::make_strand(acceptor.get_executor()), kUseTuple);
        // operation_aborted means the acceptor was closed or cancelled. The loop then returns, and
        // the completion handler in startHttpServer exits the process.
        if (error == asio::error::operation_aborted) co_return;
        if (error) {
            // Out of descriptors or a connection gone before accept: wait,
            // then go on accepting.
            logf("[HTTP] Accept error: {}", error.message());
            // The pause keeps a lasting accept error from turning the loop into a busy spin.
            retryTimer.expires_after(kAcceptRetryDelay);
            co_await retryTimer.async_wait(kUseTuple);
            continue;
        }
        beast::error_code ignored;
        // Disables Nagle's algorithm so small answers are not held back waiting for more data. A
        // failure to set it is ignored.
        socket.set_option(tcp::no_delay(true), ignored);
        auto executor = socket.get_executor();
        // The socket's executor is the strand it was accepted on. Every connection holds its own
        // copy of the shared router pointer, which keeps the router alive.
        asio::co_spawn(executor, runConnection(std::move(socket), router), asio::detached);
    }
}
}  // namespace

HttpListener startHttpServer(asio::io_context& ioContext, const std::string& address, uint16_t port,
                             std::shared_ptr<const Router> router) {
    std::string where = "listen tcp " + address + ":" + std::to_string(port) + ": ";
    beast::error_code error;
    auto ip = asio::ip::make_address(address, error);
    if (error) return {0, where + "address: " + error.message()};
    tcp::endpoint endpoint(ip, port);
    tcp::acceptor acceptor(ioContext);
    if (acceptor.open(endpoint.protocol(), error); error) return {0, where + "socket: " + error.message()};
    // The error from SO_REUSEADDR is not acted on; the bind that follows overwrites it and
    // decides.
    acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (acceptor.bind(endpoint, error); error) return {0, where + "bind: " + error.message()};
    if (acceptor.listen(asio::socket_base::max_listen_connections, error); error)
        return {0, where + "listen: " + error.message()};
    // When port 0 was asked for, the system picks one; local_endpoint reports the port actually
    // bound.
    uint16_t boundPort = acceptor.local_endpoint(error).port();
    // The handler runs only once the accept loop ends, by exception or by return. Either way it
    // logs the reason and exits with failure status.
    asio::co_spawn(ioContext, acceptLoop(std::move(acceptor), std::move(router)), [](std::exception_ptr failure) {
        std::string reason = "accept loop ended";
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const std::exception& exception) {
            reason = exception.what();
        }
        logf("[HTTP] Fatal error: {}", reason);
        std::exit(EXIT_FAILURE);
    });
    return {boundPort, ""};
}

}  // namespace vx::web
