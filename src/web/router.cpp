// Exact-path dispatch with the "/" catch-all; contains handler exceptions.
#include "web/router.h"

#include "core/log.h"

#include <exception>

namespace vx::web {

bool Router::handle(std::string path, Handler handler) {
    // emplace leaves an existing entry untouched, and .second reports whether the path was new.
    // That is why the first binding wins.
    return routes_.emplace(std::move(path), std::move(handler)).second;
}

const Handler* Router::find(std::string_view path) const {
    // The map has a plain std::string key without a transparent hash, so the view is copied for
    // the lookup. A miss then falls back to the "/" entry.
    auto it = routes_.find(std::string(path));
    if (it == routes_.end()) it = routes_.find("/");
    return it == routes_.end() ? nullptr : &it->second;
}

void Router::dispatch(const HttpRequest& request, HttpResponse& response) const {
    const Handler* handler = find(request.path);
    if (!handler) {
        sendPlainError(response, 404, "404 page not found");
        return;
    }
    try {
        (*handler)(request, response);
    } catch (const std::exception& error) {
        logf("[HTTP] Handler error on {}: {}", request.path, error.what());
        // The response is reset so that any headers or body the handler set before throwing do not
        // leak into the 500 answer.
        response = HttpResponse{};
        sendPlainError(response, 500, "Internal Server Error");
    }
}

}  // namespace vx::web
