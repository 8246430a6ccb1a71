// The mailbox page: rendered from "mailbox.html" for a signed-in session.
#include "core/log.h"
#include "web/pages.h"
#include "web/templates.h"

namespace vx::web {

void mailboxHandler(const ServiceContext&, const HttpRequest& request, HttpResponse& response) {
    const WebSession& session = sessionOf(request);
    // A session that is not authenticated goes to the login page before any template work is done.
    if (!session.authenticated) {
        redirect(request, response, "/login");
        return;
    }
    response.setHeader("Content-Type", "text/html");
    TemplateData data{{"User", session.user}, {"Title", "Mailbox"}, {"Version", kVersion}};
    std::string error;
    // If rendering fails, the cause is only logged on the server and the client gets a plain 500
    // "Template error".
    if (!renderTemplate("mailbox.html", data, response.body, error)) {
        logf("[HTTP] Template error: {}", error);
        sendPlainError(response, 500, "Template error");
    }
}

}  // namespace vx::web
