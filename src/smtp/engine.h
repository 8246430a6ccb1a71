// The ESMTP protocol engine (RFC 5321 with PIPELINING, 8BITMIME,
// ENHANCEDSTATUSCODES, CHUNKING, SIZE, LIMITS, STARTTLS and AUTH PLAIN): a
// state machine from input lines to replies and I/O directives. It owns the
// connection's SMTP state and calls the `Session` operations; it never
// touches a socket, so it is tested without one. Not thread-safe: one
// connection's task drives it.
#pragma once

#include "smtp/reply.h"
#include "smtp/session_api.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vx::smtp {

inline constexpr size_t kMaxMessageBytes = 10485760;  // 10 MiB
inline constexpr size_t kMaxRecipients = 50;
inline constexpr size_t kMaxLineBytes = 2000;  // twice RFC 5321 section 4.5.3.1.6
// Protocol errors tolerated before the connection is closed.
inline constexpr int kMaxProtocolErrors = 3;

struct EngineSettings {
    std::string serverName = "localhost";
    size_t maxMessageBytes = kMaxMessageBytes;
    size_t maxRecipients = kMaxRecipients;
};

// What the I/O layer does after writing Step::output.
enum class Next {
    ReadLine,        // read a command line (or SASL response), call onLine
    ReadData,        // read the DATA text through a DotReader, call onDataRead
    ReadChunk,       // read chunkSize bytes, call onChunk
    DiscardChunk,    // read and drop chunkSize bytes, then ReadLine
    StartTls,        // run the TLS handshake, call onTlsResult
    DeliverMessage,  // call Session::Data with takeMessage(), then onDataResult
    Close,           // close the connection
};

struct Step {
    std::string output;
    Next next = Next::ReadLine;
    size_t chunkSize = 0;
};

enum class ReadFailure { EndOfStream, Timeout, TooLongLine, Broken };

class Engine {
public:
    Engine(Backend& backend, EngineSettings settings);
    ~Engine();

    Step greet();
    Step onLine(std::string_view line);  // without its line terminator
    Step onReadFailure(ReadFailure failure);
    // The DATA text, or tooLarge when it passed the size limit.
    Step onDataRead(std::string text, bool tooLarge);
    Step onChunk(std::string bytes);
    // The DATA text or a BDAT chunk could not be read to its end.
    Step onTransferFailure(ReadFailure failure);
    Step onDataResult(const OpResult& result);
    Step onTlsResult(bool ok);

    std::shared_ptr<const std::string> takeMessage();
    Session* session() { return session_.get(); }
    bool underTls() const { return tls_; }
    size_t maxMessageBytes() const { return settings_.maxMessageBytes; }
    // Ends the session (Logout) when the connection closes.
    void close();

    // Command handlers, one per verb (dispatch table in engine.cpp).
    void handleHello(const std::string& verb, const std::string& argument);
    void handleMail(const std::string& verb, const std::string& argument);
    void handleRcpt(const std::string& verb, const std::string& argument);
    void handleData(const std::string& verb, const std::string& argument);
    void handleBdat(const std::string& verb, const std::string& argument);
    void handleAuth(const std::string& verb, const std::string& argument);
    void handleStartTls(const std::string& verb, const std::string& argument);
    void handleSimple(const std::string& verb, const std::string& argument);

private:
    void reply(int code, EnhancedCode enhanced, std::string text);
    void replyLines(int code, EnhancedCode enhanced, std::vector<std::string> lines);
    void replyError(int code, EnhancedCode enhanced, const SessionError& error);
    void protocolError(int code, EnhancedCode enhanced, std::string text);
    void resetTransaction();
    bool checkMailParameters(const Parameters& parameters);
    bool checkRcptParameters(const Parameters& parameters);
    void continueAuth(const std::optional<std::string>& response);
    void onAuthResponse(std::string_view line);
    Step finish();

    Backend& backend_;
    EngineSettings settings_;
    std::unique_ptr<Session> session_;
    std::string helo_;
    bool tls_ = false;
    bool didAuth_ = false;
    bool fromReceived_ = false;
    size_t recipients_ = 0;
    int errorCount_ = 0;
    bool bdatActive_ = false;
    bool bdatLast_ = false;
    size_t bdatBytes_ = 0;
    std::string bdatBuffer_;
    std::shared_ptr<const std::string> message_;
    std::unique_ptr<SaslServer> sasl_;

    Step step_;  // being built by the current input
};

}  // namespace vx::smtp
