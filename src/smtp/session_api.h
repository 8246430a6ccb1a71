// The contract between the ESMTP engine and the service's policy: the engine
// calls these `Session` operations and turns their errors into replies; it
// never looks at storage or panel files itself.
#pragma once

#include "smtp/reply.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vx::smtp {

// An error returned by a session operation. An SMTP error carries its own
// reply; a plain error gets the default code of the step and its text.
struct SessionError {
    std::optional<Reply> reply;  // set: an SMTP error
    std::string text;            // plain error text

    static SessionError smtp(int code, EnhancedCode enhanced, std::string message) {
        return {Reply{code, enhanced, {std::move(message)}}, {}};
    }
    static SessionError plain(std::string message) { return {std::nullopt, std::move(message)}; }
};

using OpResult = std::optional<SessionError>;  // nullopt: success

using Parameters = std::vector<std::pair<std::string, std::string>>;

// One SASL server exchange (RFC 4422): given the client's response (nullopt
// when the client sent none), returns the next challenge or completion.
class SaslServer {
public:
    struct Step {
        std::string challenge;
        bool done = false;
        OpResult error;
    };
    virtual ~SaslServer() = default;
    virtual Step next(const std::optional<std::string>& response) = 0;
};

// Completion of Data: called exactly once, from any thread, after every row
// of the message has been committed (or its failure logged).
using DataDone = std::function<void(OpResult)>;

class Session {
public:
    virtual ~Session() = default;
    virtual OpResult Auth(const std::string& user, const std::string& password) = 0;
    // Mechanism name upper-cased by the engine.
    virtual std::unique_ptr<SaslServer> AuthMech(const std::string& mechanism, OpResult& error) = 0;
    virtual std::vector<std::string> AuthMechanisms() = 0;
    // `text` is the whole message, already read; `done` may run on another thread.
    virtual void Data(std::shared_ptr<const std::string> text, DataDone done) = 0;
    virtual void Logout() = 0;
    virtual OpResult Mail(const std::string& from, const Parameters& options) = 0;
    virtual OpResult Rcpt(const std::string& to, const Parameters& options) = 0;
    virtual void Reset() = 0;
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual std::unique_ptr<Session> NewSession() = 0;
};

}  // namespace vx::smtp
