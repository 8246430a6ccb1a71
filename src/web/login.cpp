// Sign-in by panel password or one-time token, and sign-out. Every answer is
// a redirect (303) or a plain-text error; nothing is logged.
#include "core/panel.h"
#include "web/pages.h"
#include "web/session.h"
#include "web/templates.h"

namespace vx::web {
namespace {
// Unknown users and refused passwords both redirect here, so the answer never tells which of the
// two failed. The "+" characters are spaces in the query form.
constexpr std::string_view kInvalidLogin = "/login?error=Invalid+username+or+password";
constexpr std::string_view kSystemError = "/login?error=System+error";

// Only writes the signed session cookie through saveSession. Callers send the redirect afterwards,
// so the Set-Cookie header goes out with the 303.
void signIn(const HttpRequest& request, HttpResponse& response, const std::string& user) {
    saveSession(request, response, WebSession{true, user});
}

void showLoginPage(const HttpRequest& request, HttpResponse& response) {
    // A visitor who is already signed in skips the form and goes straight to the mailbox page.
    if (sessionOf(request).authenticated) {
        redirect(request, response, "/");
        return;
    }
    // No Content-Type here: the server's content detection names the page
    // "text/html; charset=utf-8".
    TemplateData data{{"Title", "Login"}, {"Error", queryValue(request, "error")}};
    // The error text is not used here; whatever renderTemplate leaves in the body is sent with the
    // default status.
    std::string error;
    renderTemplate("login.html", data, response.body, error);
}

void checkLogin(const ServiceContext& context, const HttpRequest& request, HttpResponse& response) {
    // The submitted username is kept so that the same string becomes the session user. The
    // password is passed straight to the check and is not held.
    std::string user = formValue(request, "username");
    switch (checkPanelPassword(context.layout, user, formValue(request, "password"))) {
        case PasswordCheck::Ok:
            signIn(request, response, user);
            redirect(request, response, "/");
            return;
        // BadRecord points to the stored password record rather than to the visitor's input, so it
        // gets the system-error message instead of the invalid-login one.
        case PasswordCheck::BadRecord: redirect(request, response, kSystemError); return;
        case PasswordCheck::UnknownUser:
        case PasswordCheck::Refused: redirect(request, response, kInvalidLogin); return;
    }
}
}  // namespace

void loginHandler(const ServiceContext& context, const HttpRequest& request, HttpResponse& response) {
    // Any other method matches neither branch, so the response stays as the router passed it in.
    if (request.method == "GET") showLoginPage(request, response);
    else if (request.method == "POST") checkLogin(context, request, response);
}

void logoutHandler(const ServiceContext&, const HttpRequest& request, HttpResponse& response) {
    // Signing out saves an unauthenticated session instead of clearing the cookie, so later
    // requests read authenticated=false from a validly signed value.
    saveSession(request, response, WebSession{false, ""});
    redirect(request, response, "/login");
}

void ssoLoginHandler(const ServiceContext& context, const HttpRequest& request, HttpResponse& response) {
    std::string token = queryValue(request, "token");
    // An absent or empty token is refused before redeemSsoToken touches the token store.
    if (token.empty()) {
        sendPlainError(response, 400, "Token is required");
        return;
    }
    SsoRedemption redemption = redeemSsoToken(context.layout, token);
    switch (redemption.outcome) {
        // NoTokenFile and UnknownToken both answer 401; only the message text differs.
        case SsoRedemption::Outcome::NoTokenFile:
            sendPlainError(response, 401, "Invalid or expired token (no token file)");
            return;
        case SsoRedemption::Outcome::UnknownToken: sendPlainError(response, 401, "Invalid or expired token"); return;
        case SsoRedemption::Outcome::Redeemed:
            signIn(request, response, redemption.user);
            // The target is relative, so the client resolves it against /sso-login and lands on
            // "/".
            redirect(request, response, "./");
            return;
    }
}

}  // namespace vx::web
