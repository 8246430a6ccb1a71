// The route table: a path matches only itself, exactly (no prefix matching, a
// trailing "/" is another path, the query plays no part); "/" answers every
// path that no other entry matches. Methods are the handlers' business.
#pragma once

#include "web/http.h"

#include <string>
#include <string_view>
#include <unordered_map>

namespace vx::web {

class Router {
public:
    // Binds `path` to `handler`; false when the path is already bound (the
    // first binding stays).
    bool handle(std::string path, Handler handler);

    // Runs the handler of request.path, else of "/", else answers 404
    // "404 page not found". A handler that throws costs its request only:
    // the answer becomes 500 "Internal Server Error" and the error is logged.
    void dispatch(const HttpRequest& request, HttpResponse& response) const;

    // The handler that dispatch would run, or nullptr.
    const Handler* find(std::string_view path) const;

private:
    std::unordered_map<std::string, Handler> routes_;
};

}  // namespace vx::web
