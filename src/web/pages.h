// The page handlers of the web front (/, /login, /logout, /sso-login) and
// the route table. Handlers answer every outcome themselves.
#pragma once

#include "core/service.h"
#include "web/http.h"
#include "web/router.h"

#include <string>
#include <utility>
#include <vector>

namespace vx::web {

using RouteList = std::vector<std::pair<std::string, Handler>>;

// The mailbox page for a signed-in session, else 303 to /login.
void mailboxHandler(const ServiceContext& context, const HttpRequest& request, HttpResponse& response);

// GET: the login page (303 to / when signed in); POST: checks the panel
// password and signs in; any other method: empty 200.
void loginHandler(const ServiceContext& context, const HttpRequest& request, HttpResponse& response);

// Signs out (the cookie is rewritten, not deleted) and redirects to /login.
void logoutHandler(const ServiceContext& context, const HttpRequest& request, HttpResponse& response);

// Redeems the one-time token of the query and signs its user in.
void ssoLoginHandler(const ServiceContext& context, const HttpRequest& request, HttpResponse& response);

// The route table: the page routes, "/" as the catch-all, and `apiRoutes`
// (path, handler) of the Mail API. `context` must outlive the router.
Router registerRoutes(const ServiceContext& context, RouteList apiRoutes);

}  // namespace vx::web
