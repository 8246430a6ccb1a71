// The route table: exact paths, the "/" catch-all, contained handler errors.
#include "web/router.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vx::web {
namespace {

// Each handler writes its own name into the body, so routeOf can tell which one ran.
Handler answering(std::string name) {
    return [name](const HttpRequest&, HttpResponse& response) { response.body = name; };
}

// Builds a request with only the path set, dispatches it, and returns the body, which names the
// handler chosen.
std::string routeOf(const Router& router, std::string path) {
    HttpRequest request;
    request.path = std::move(path);
    HttpResponse response;
    router.dispatch(request, response);
    return response.body;
}

TEST(Router, ExactPathsAndCatchAll) {
    Router router;
    ASSERT_TRUE(router.handle("/", answering("mailbox")));
    ASSERT_TRUE(router.handle("/api/mail/list", answering("list")));
    ASSERT_TRUE(router.handle("/api/mail/outbox/retry", answering("retry")));
    // Registering a path twice returns false and keeps the first handler, which is why
    // "/api/mail/list" still answers "list".
    EXPECT_FALSE(router.handle("/api/mail/list", answering("second")));
    // Matching is exact and case-sensitive: a trailing slash, a prefix or a different letter case
    // all miss. Every miss lands on the "/" handler.
    const std::pair<const char*, const char*> cases[] = {
        {"/api/mail/list", "list"},
        {"/api/mail/list/", "mailbox"},  // trailing slash is another path
        {"/api/mail/lis", "mailbox"},    // no prefix matching
        {"/API/mail/list", "mailbox"},
        {"/api/mail/outbox/retry", "retry"},
        {"/api/mail/outbox", "mailbox"},
        {"/favicon.ico", "mailbox"},
        {"/", "mailbox"},
    };
    for (const auto& [path, handler] : cases) EXPECT_EQ(routeOf(router, path), handler) << path;
}

// Without a "/" handler, a path that matches nothing gets 404.
TEST(Router, WithoutCatchAllAnswers404) {
    Router router;
    router.handle("/login", answering("login"));
    HttpRequest request;
    request.path = "/other";
    HttpResponse response;
    router.dispatch(request, response);
    EXPECT_EQ(response.status, 404u);
}

// dispatch catches the exception, replaces the body the handler had begun with a fixed text, and
// sets 500.
TEST(Router, ThrowingHandlerCostsOnlyItsRequest) {
    Router router;
    router.handle("/", [](const HttpRequest&, HttpResponse& response) {
        response.body = "partial";
        throw std::runtime_error("boom");
    });
    HttpRequest request;
    request.path = "/";
    HttpResponse response;
    router.dispatch(request, response);
    EXPECT_EQ(response.status, 500u);
    EXPECT_EQ(response.body, "Internal Server Error\n");
}

}  // namespace
}  // namespace vx::web
