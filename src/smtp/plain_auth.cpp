// SASL PLAIN. Errors are plain errors, sent as 454 4.7.0 with their text.
#include "smtp/plain_auth.h"

#include "smtp/session.h"

namespace vx::smtp {

namespace {

class PlainServer : public SaslServer {
public:
    explicit PlainServer(CredentialCheck check) : check_(std::move(check)) {}

    Step next(const std::optional<std::string>& response) override {
        // After one response the exchange is over, so any further response fails.
        if (done_) return {"", false, SessionError::plain("unexpected client response")};
        // With no initial response the server sends an empty challenge and waits, without marking
        // the exchange done.
        if (!response) return {"", false, std::nullopt};  // RFC 4422 section 5: empty challenge
        done_ = true;
        const std::string& text = *response;
        auto first = text.find('\0');
        auto second = first == std::string::npos ? first : text.find('\0', first + 1);
        // Exactly two NULs are required: "\0user\0pw" parses with an empty identity, while
        // "user\0pw" or a third NUL fails as malformed.
        if (second == std::string::npos || text.find('\0', second + 1) != std::string::npos) {
            return {"", false, SessionError::plain(kBadPlainResponse)};
        }
        std::string identity = text.substr(0, first);
        std::string user = text.substr(first + 1, second - first - 1);
        std::string password = text.substr(second + 1);
        // RFC 4616 section 2: acting for another identity is not supported.
        if (!identity.empty() && identity != user) return {"", false, SessionError::plain(kBadCredentials)};
        // Any error the callback returns is passed on unchanged.
        if (auto error = check_(user, password)) return {"", false, error};
        return {"", true, std::nullopt};
    }

private:
    CredentialCheck check_;
    // Set once a response arrives, whatever its outcome, so a malformed response cannot be retried
    // in the same exchange.
    bool done_ = false;
};

}  // namespace

std::unique_ptr<SaslServer> makePlainServer(CredentialCheck check) {
    return std::make_unique<PlainServer>(std::move(check));
}

}  // namespace vx::smtp
