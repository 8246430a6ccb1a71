// The one route table of the service: page routes here, API routes given.
#include "core/log.h"
#include "web/pages.h"

namespace vx::web {

Router registerRoutes(const ServiceContext& context, RouteList apiRoutes) {
    using PageHandler = void (*)(const ServiceContext&, const HttpRequest&, HttpResponse&);
    // Each page handler takes the context as its first argument. Below, each one is wrapped in a
    // lambda that captures context by reference, which is why context must outlive the router.
    const std::pair<const char*, PageHandler> kPages[] = {
        {"/login", loginHandler},
        {"/logout", logoutHandler},
        {"/sso-login", ssoLoginHandler},
        {"/", mailboxHandler},
    };
    Router router;
    // Page routes are bound first. An API route on the same path is then refused by handle and
    // only logged, so a page always keeps its path.
    for (const auto& [path, handler] : kPages)
        router.handle(path, [&context, handler](const HttpRequest& request, HttpResponse& response) {
            handler(context, request, response);
        });
    for (auto& [path, handler] : apiRoutes)
        if (!router.handle(path, std::move(handler))) logf("[HTTP] Duplicate route {} ignored", path);
    return router;
}

}  // namespace vx::web
