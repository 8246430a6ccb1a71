// The connection coroutine: buffered line and chunk reads with deadlines,
// replies batched until the next read (RFC 2920 allows it), STARTTLS, and
// the asynchronous Data completion. Every error ends only this connection.
#include "smtp/connection.h"

#include "smtp/dot_reader.h"
#include "smtp/error_log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <tuple>

namespace vx::smtp {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Size of each socket read. It is also the minimum consumed prefix before consume() compacts the
// buffer.
constexpr size_t kReadChunkBytes = 16 * 1024;
// Completions yield an error code instead of throwing, so cancellations and end of stream can be
// classified.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

class Connection {
public:
    Connection(tcp::socket socket, asio::ssl::context& tls, Backend& backend, ConnectionSettings settings)
        : socket_(std::move(socket)), tlsContext_(tls), timer_(socket_.get_executor()),
          engine_(backend, settings.engine), settings_(settings) {
        // Lets the timer handler cancel the socket. The destructor clears this pointer, so a
        // handler that runs later does nothing.
        watch_->socket = &socket_;
    }
    ~Connection() { watch_->socket = nullptr; }

    asio::awaitable<void> run();

private:
    enum class Status { Ok, EndOfStream, Timeout, TooLong, Broken };

    void arm(std::chrono::milliseconds timeout);
    void disarm();
    Status classify(const boost::system::error_code& error);
    asio::awaitable<Status> readMore();
    asio::awaitable<bool> flush();
    asio::awaitable<Status> readLine(std::string& line, bool keepTerminator);
    asio::awaitable<Status> readExact(size_t count, std::string* sink);
    asio::awaitable<Step> receiveData();
    asio::awaitable<Step> receiveChunk(const Step& step);
    asio::awaitable<Step> startTls();
    asio::awaitable<Step> deliver();
    static ReadFailure failureOf(Status status);

    // The bytes received but not yet consumed.
    std::string_view buffered() const { return std::string_view(input_).substr(inputStart_); }
    void consume(size_t count);

    tcp::socket socket_;
    asio::ssl::context& tlsContext_;
    // Set only after a successful handshake; from then on, all reads and writes go through it.
    std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_;
    asio::steady_timer timer_;
    // Shared with pending timer handlers, which may run after the
    // connection is gone: they only touch this.
    struct Watch {
        uint64_t generation = 0;
        bool timedOut = false;
        tcp::socket* socket = nullptr;
    };
    // Each armed timer handler holds its own copy of this pointer.
    std::shared_ptr<Watch> watch_ = std::make_shared<Watch>();
    // Set only while a DATA or chunk body is read; it caps every read deadline in that transfer.
    std::optional<Clock::time_point> transferDeadline_;
    std::string input_;
    size_t inputStart_ = 0;
    // Replies gathered since the last write. They go out just before the next read, so pipelined
    // commands get their replies in one write.
    std::string output_;
    // Set only by classify() for a Broken status.
    std::string lastError_;
    Engine engine_;
    ConnectionSettings settings_;
};

// The timer cancels the socket's pending operation when the deadline passes;
// the generation keeps a stale expiry from cancelling a later operation.
void Connection::arm(std::chrono::milliseconds timeout) {
    // With a 300 s read time-out and a transfer deadline 10 s away, the timer fires in 10 s.
    auto deadline = Clock::now() + timeout;
    if (transferDeadline_ && *transferDeadline_ < deadline) deadline = *transferDeadline_;
    timer_.expires_at(deadline);
    watch_->timedOut = false;
    uint64_t generation = ++watch_->generation;
    timer_.async_wait([watch = watch_, generation](const boost::system::error_code& error) {
        // Does nothing on cancellation (disarm or re-expiry), on a stale generation, or once the
        // connection is gone.
        if (error || generation != watch->generation || !watch->socket) return;
        watch->timedOut = true;
        boost::system::error_code ignored;
        // The cancel makes the pending read or write complete with operation_aborted. `timedOut`
        // lets classify() tell this apart from other aborts.
        watch->socket->cancel(ignored);
    });
}

void Connection::disarm() {
    // Bumping the generation makes a handler that is already queued ignore itself, even when the
    // cancel comes too late to stop it.
    ++watch_->generation;
    timer_.cancel();
}

Connection::Status Connection::classify(const boost::system::error_code& error) {
    if (!error) return Status::Ok;
    // An abort counts as a time-out only when the timer handler set the flag.
    if (error == asio::error::operation_aborted && watch_->timedOut) return Status::Timeout;
    // A clean close and a TLS stream truncated without close_notify both count as end of stream.
    if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) return Status::EndOfStream;
    lastError_ = error.message();
    return Status::Broken;
}

void Connection::consume(size_t count) {
    inputStart_ += count;
    // Clears the buffer once everything is consumed. Otherwise it drops the consumed prefix only
    // when that prefix exceeds one chunk and half the buffer: with 40000 buffered bytes and 20001
    // consumed, the prefix is erased.
    if (inputStart_ == input_.size()) {
        input_.clear();
        inputStart_ = 0;
    } else if (inputStart_ > kReadChunkBytes && inputStart_ > input_.size() / 2) {
        input_.erase(0, inputStart_);
        inputStart_ = 0;
    }
}

asio::awaitable<Connection::Status> Connection::readMore() {
    // Sends any gathered replies before waiting, so a client waiting for them never deadlocks with
    // the server.
    if (!co_await flush()) co_return Status::Broken;
    size_t old = input_.size();
    // Grows the buffer by one chunk to read into, then shrinks it to the bytes that actually
    // arrived.
    input_.resize(old + kReadChunkBytes);
    auto buffer = asio::buffer(input_.data() + old, kReadChunkBytes);
    arm(settings_.readTimeout);
    boost::system::error_code error;
    size_t n = 0;
    if (tls_) {
        std::tie(error, n) = co_await tls_->async_read_some(buffer, kUseTuple);
    } else {
        std::tie(error, n) = co_await socket_.async_read_some(buffer, kUseTuple);
    }
    disarm();
    input_.resize(old + n);
    // Received bytes count as success even if an error came with them; the error shows up on the
    // next read.
    if (n > 0) co_return Status::Ok;
    // Zero bytes without an error is treated as end of stream.
    co_return classify(error ? error : asio::error::eof);
}

asio::awaitable<bool> Connection::flush() {
    if (output_.empty()) co_return true;
    // Moving the text out lets `output_` collect new replies while this write is in flight.
    std::string pending = std::move(output_);
    output_.clear();
    arm(settings_.writeTimeout);
    auto buffer = asio::buffer(pending);
    boost::system::error_code error;
    if (tls_) {
        std::tie(error, std::ignore) = co_await asio::async_write(*tls_, buffer, kUseTuple);
    } else {
        std::tie(error, std::ignore) = co_await asio::async_write(socket_, buffer, kUseTuple);
    }
    disarm();
    // A failed write only returns false; `lastError_` is not set.
    co_return !error;
}

// A line longer than kMaxLineBytes (terminator not counted) is refused.
asio::awaitable<Connection::Status> Connection::readLine(std::string& line, bool keepTerminator) {
    // Counts the bytes already searched, so each new read is scanned only for its new bytes.
    size_t scanned = 0;
    while (true) {
        auto view = buffered();
        auto newline = view.find('\n', scanned);
        if (newline != std::string_view::npos) {
            size_t length = newline + 1;
            // The length limit excludes a CR before the LF; a bare LF also ends a line.
            size_t content = newline - (newline > 0 && view[newline - 1] == '\r' ? 1 : 0);
            if (content > kMaxLineBytes) co_return Status::TooLong;
            // DATA keeps the terminator so the dot reader sees the original line endings.
            line.assign(view.substr(0, keepTerminator ? length : content));
            consume(length);
            co_return Status::Ok;
        }
        // Without a newline yet, more than kMaxLineBytes plus one byte (room for a CR) already
        // proves the line too long.
        if (view.size() > kMaxLineBytes + 1) co_return Status::TooLong;
        scanned = view.size();
        if (auto status = co_await readMore(); status != Status::Ok) co_return status;
    }
}

asio::awaitable<Connection::Status> Connection::readExact(size_t count, std::string* sink) {
    while (count > 0) {
        // Reads only when nothing is buffered, then takes as much of the buffer as the chunk still
        // needs.
        if (buffered().empty()) {
            if (auto status = co_await readMore(); status != Status::Ok) co_return status;
        }
        size_t take = std::min(count, buffered().size());
        // A null sink discards the bytes, which keeps the stream aligned after a refused chunk.
        if (sink) sink->append(buffered().substr(0, take));
        consume(take);
        count -= take;
    }
    co_return Status::Ok;
}

ReadFailure Connection::failureOf(Status status) {
    switch (status) {
    case Status::Timeout: return ReadFailure::Timeout;
    case Status::TooLong: return ReadFailure::TooLongLine;
    case Status::EndOfStream: return ReadFailure::EndOfStream;
    default: return ReadFailure::Broken;
    }
}

asio::awaitable<Step> Connection::receiveData() {
    // The whole message must arrive within transferTimeout. The deadline is reset afterwards, so
    // later command lines use only readTimeout.
    transferDeadline_ = Clock::now() + settings_.transferTimeout;
    DotReader reader(engine_.maxMessageBytes());
    std::string line;
    Status status;
    while ((status = co_await readLine(line, true)) == Status::Ok) {
        if (reader.feedLine(line)) break;
    }
    transferDeadline_.reset();
    // A read failure is handed to the engine instead of the message.
    if (status != Status::Ok) co_return engine_.onTransferFailure(failureOf(status));
    co_return engine_.onDataRead(reader.take(), reader.tooLarge());
}

asio::awaitable<Step> Connection::receiveChunk(const Step& step) {
    transferDeadline_ = Clock::now() + settings_.transferTimeout;
    std::string chunk;
    // DiscardChunk reads the chunk's bytes and drops them without passing anything to the engine.
    bool keep = step.next == Next::ReadChunk;
    auto status = co_await readExact(step.chunkSize, keep ? &chunk : nullptr);
    transferDeadline_.reset();
    if (status != Status::Ok) co_return engine_.onTransferFailure(failureOf(status));
    if (!keep) co_return Step{};
    co_return engine_.onChunk(std::move(chunk));
}

asio::awaitable<Step> Connection::startTls() {
    // Flushes first so the reply to STARTTLS reaches the client in clear text before the
    // handshake.
    if (!co_await flush()) co_return engine_.onReadFailure(ReadFailure::Broken);
    // RFC 3207 section 4.2: bytes pipelined before the handshake are discarded.
    input_.clear();
    inputStart_ = 0;
    auto stream = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket_, tlsContext_);
    // The handshake is bounded by the read time-out.
    arm(settings_.readTimeout);
    auto [error] = co_await stream->async_handshake(asio::ssl::stream_base::server, kUseTuple);
    disarm();
    // After a failed handshake `tls_` stays empty and the engine decides what follows.
    if (error) co_return engine_.onTlsResult(false);
    tls_ = std::move(stream);
    co_return engine_.onTlsResult(true);
}

// Runs Session::Data and resumes on this connection's strand once the
// message's rows are committed.
asio::awaitable<Step> Connection::deliver() {
    if (!co_await flush()) co_return engine_.onReadFailure(ReadFailure::Broken);
    // The executor is captured here so the completion can resume the coroutine on it.
    auto executor = co_await asio::this_coro::executor;
    Session* session = engine_.session();
    auto text = engine_.takeMessage();
    // Named, not a temporary inside the co_await expression: g++ 12
    // destroyed the captured shared_ptr twice here (found by ASan).
    auto initiation = [session, text, executor](auto handler) {
        // The completion handler is move-only, so it is kept in a shared_ptr to let the callback
        // capture it by copy.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        session->Data(text, [shared, executor](OpResult outcome) {
            // The callback may run on another thread; posting it makes the coroutine resume on
            // this connection's executor.
            asio::post(executor, [shared, outcome = std::move(outcome)]() mutable { (*shared)(std::move(outcome)); });
        });
    };
    // Turns Session::Data's callback into an operation with signature void(OpResult) that can be
    // awaited.
    auto operation =
        asio::async_initiate<decltype(asio::use_awaitable), void(OpResult)>(std::move(initiation), asio::use_awaitable);
    OpResult result = co_await std::move(operation);
    co_return engine_.onDataResult(result);
}

asio::awaitable<void> Connection::run() {
    Step step = engine_.greet();
    while (true) {
        // Replies build up in `output_` and are written only by the next read or an explicit
        // flush.
        output_ += step.output;
        switch (step.next) {
        case Next::Close:
            // A failed final flush is ignored, since the connection closes either way.
            co_await flush();
            engine_.close();
            co_return;
        case Next::ReadLine: {
            std::string line;
            auto status = co_await readLine(line, false);
            // Only a broken read that carries the platform's error text is logged.
            if (status == Status::Broken && !lastError_.empty()) logServerError("handler error: " + lastError_);
            step = status == Status::Ok ? engine_.onLine(line) : engine_.onReadFailure(failureOf(status));
            break;
        }
        case Next::ReadData: step = co_await receiveData(); break;
        case Next::ReadChunk:
        case Next::DiscardChunk: step = co_await receiveChunk(step); break;
        case Next::StartTls: step = co_await startTls(); break;
        case Next::DeliverMessage: step = co_await deliver(); break;
        }
    }
}

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, asio::ssl::context& tls, Backend& backend,
                                      ConnectionSettings settings) {
    // Any exception thrown by the engine or the backend is logged and ends only this connection.
    try {
        Connection connection(std::move(socket), tls, backend, std::move(settings));
        co_await connection.run();
    } catch (const std::exception& error) {
        logServerError(fmt::format("handler error: {}", error.what()));
    }
}

}  // namespace vx::smtp
