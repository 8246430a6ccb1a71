// Relay rule and SMTP authentication. Refusals are SMTP errors (554 5.7.1);
// credential failures are plain errors that the engine sends as 454 4.7.0.
#include "smtp/session.h"

#include "core/log.h"
#include "core/panel.h"
#include "smtp/intake.h"
#include "smtp/owner.h"
#include "smtp/plain_auth.h"

namespace vx::smtp {

// A success sets Authenticated and User, which Rcpt later relies on for relaying. UnknownUser and
// BadRecord both return kAuthError. Refused, and any value the switch does not list, falls through
// to kBadCredentials.
OpResult MailSession::Auth(const std::string& user, const std::string& password) {
    switch (checkPanelPassword(context_.layout, user, password)) {
    case PasswordCheck::Ok:
        Authenticated = true;
        User = user;
        logf("[SMTP-AUTH] User {} authenticated successfully", user);
        return std::nullopt;
    case PasswordCheck::UnknownUser:
        logf("[SMTP-AUTH] User not found: {}", user);
        return SessionError::plain(kAuthError);
    case PasswordCheck::BadRecord:
        return SessionError::plain(kAuthError);
    case PasswordCheck::Refused:
        break;
    }
    logf("[SMTP-AUTH] Auth failed for user {}", user);
    return SessionError::plain(kBadCredentials);
}

std::unique_ptr<SaslServer> MailSession::AuthMech(const std::string& mechanism, OpResult& error) {
    if (mechanism != "PLAIN") {
        error = SessionError::smtp(504, {5, 7, 4}, "Unsupported authentication mechanism");
        return nullptr;
    }
    return makePlainServer([this](const std::string& user, const std::string& password) {
        return Auth(user, password);
    });
}

std::vector<std::string> MailSession::AuthMechanisms() { return {"PLAIN"}; }

OpResult MailSession::Mail(const std::string& from, const Parameters&) {
    logf("[SMTP] Mail from: {}", from);
    From = from;
    return std::nullopt;
}

OpResult MailSession::Rcpt(const std::string& to, const Parameters&) {
    logf("[SMTP] Rcpt to: {}", to);
    // A recipient with a local owner is accepted from anyone. For an outside recipient, user alice
    // passes when From is exactly owned by alice; if From belongs to bob, the reply is 554 5.7.1.
    if (!getOwner(*context_.db, to).empty()) {
        To.push_back(to);
        return std::nullopt;
    }
    if (Authenticated) {
        // An outside recipient: only from an address the user owns (root: any).
        if (User == "root" || getExactOwner(*context_.db, From) == User) {
            To.push_back(to);
            return std::nullopt;
        }
        return SessionError::smtp(554, {5, 7, 1}, "You do not own the address '" + From + "'");
    }
    logf("[SMTP] Denied unauthenticated relay attempt to {}", to);
    return SessionError::smtp(554, {5, 7, 1}, "Relay access denied. Please authenticate.");
}

// Only the transaction is cleared; Authenticated and User persist across transactions.
void MailSession::Reset() {
    From.clear();
    To.clear();
}

void MailSession::Data(std::shared_ptr<const std::string> text, DataDone done) {
    // The envelope is copied at this moment, so a later Reset does not affect the delivery. The
    // intake decides when `done` runs.
    intake_.deliver(Envelope{From, To, Authenticated, User}, std::move(text), std::move(done));
}

}  // namespace vx::smtp
