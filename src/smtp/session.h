// The service's SMTP `Session`: transaction state, the relay rule and
// authentication against the panel's user records. Never parses protocol
// lines; message intake is delegated to `Intake`.
#pragma once

#include "core/service.h"
#include "smtp/session_api.h"

#include <string>
#include <vector>

namespace vx::smtp {

class Intake;

inline constexpr const char* kBadCredentials = "invalid username or password";
inline constexpr const char* kAuthError = "auth error";

class MailSession : public Session {
public:
    MailSession(const ServiceContext& context, Intake& intake) : context_(context), intake_(intake) {}

    OpResult Auth(const std::string& user, const std::string& password) override;
    std::unique_ptr<SaslServer> AuthMech(const std::string& mechanism, OpResult& error) override;
    std::vector<std::string> AuthMechanisms() override;
    void Data(std::shared_ptr<const std::string> text, DataDone done) override;
    void Logout() override {}
    OpResult Mail(const std::string& from, const Parameters& options) override;
    OpResult Rcpt(const std::string& to, const Parameters& options) override;
    void Reset() override;

    std::string From;
    std::vector<std::string> To;
    bool Authenticated = false;
    std::string User;

private:
    const ServiceContext& context_;
    Intake& intake_;
};

// One per service, shared by every listener; makes a MailSession per greeting.
class MailBackend : public Backend {
public:
    MailBackend(const ServiceContext& context, Intake& intake) : context_(context), intake_(intake) {}
    std::unique_ptr<Session> NewSession() override { return std::make_unique<MailSession>(context_, intake_); }

private:
    const ServiceContext& context_;
    Intake& intake_;
};

}  // namespace vx::smtp
