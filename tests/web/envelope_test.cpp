// The JSON envelope text, the plain-text and redirect answers, parameters.
#include "web/http.h"

#include <gtest/gtest.h>

namespace vx::web {
namespace {
using Json = nlohmann::ordered_json;

TEST(Envelope, Table) {
    struct Case {
        const char* status;
        const char* message;
        Json data;
        const char* text;
    };
    const Case cases[] = {
        {"success", "OK", nullptr, "{\"data\":null,\"message\":\"OK\",\"status\":\"success\"}\n"},
        {"success", "OK", Json::array(), "{\"data\":null,\"message\":\"OK\",\"status\":\"success\"}\n"},
        {"success", "OK", Json::object(), "{\"data\":{},\"message\":\"OK\",\"status\":\"success\"}\n"},
        {"success", "OK", Json{{"z", 1}, {"a", 2}}, "{\"data\":{\"z\":1,\"a\":2},\"message\":\"OK\",\"status\":\"success\"}\n"},
        {"error", "a <b> & c", Json::array({"<i>"}),
         "{\"data\":[\"\\u003ci\\u003e\"],\"message\":\"a \\u003cb\\u003e \\u0026 c\",\"status\":\"error\"}\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(envelopeText(c.status, c.message, c.data), c.text) << c.message;
}

TEST(Envelope, SendJSONSetsTypeAndKeeps200) {
    HttpResponse response;
    // The envelope carries the error in its status field. The HTTP status stays 200 even for
    // "error".
    sendJSON(response, "error", "Invalid request");
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.header("content-type"), "application/json");
    EXPECT_EQ(response.body, "{\"data\":null,\"message\":\"Invalid request\",\"status\":\"error\"}\n");
}

TEST(PlainAnswers, ErrorAndRedirect) {
    HttpResponse error;
    // The plain error uses the given status and the message plus a newline as body, with nosniff
    // set.
    sendPlainError(error, 401, "Unauthorized");
    EXPECT_EQ(error.status, 401u);
    EXPECT_EQ(error.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(error.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(error.body, "Unauthorized\n");

    // Targets are resolved against the directory of the request path. For example, "c" from "/a/b"
    // becomes "/a/c", "../x" from "/a/b/" climbs to "/a/x", and "./" from "/sso-login" becomes
    // "/". An absolute target, query included, passes through unchanged, and the status is 303 in
    // every case here.
    const std::tuple<const char*, const char*, const char*> redirects[] = {
        {"/sso-login", "./", "/"},
        {"/a/b", "c", "/a/c"},
        {"/a/b/", "../x", "/a/x"},
        {"/x", "/login?error=System+error", "/login?error=System+error"},
    };
    for (const auto& [path, target, location] : redirects) {
        HttpRequest request;
        request.path = path;
        HttpResponse response;
        redirect(request, response, target);
        EXPECT_EQ(response.status, 303u);
        EXPECT_EQ(response.header("Location"), location) << path << " " << target;
    }
}

TEST(Parameters, FirstValueWinsAndBodyBeforeQuery) {
    HttpRequest request;
    request.query = "k=1&k=2&k=3&x=a+b%21";
    // With k repeated three times, the first value is returned. In x, "+" decodes to a space and
    // "%21" to "!". A missing key gives "".
    EXPECT_EQ(queryValue(request, "k"), "1");
    EXPECT_EQ(queryValue(request, "x"), "a b!");
    EXPECT_EQ(queryValue(request, "missing"), "");
    // The content type carries a charset parameter and is still recognised as a form. formValue
    // takes k from the body ahead of the query, and falls back to the query for x, which the body
    // lacks.
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"}};
    request.body = "k=body1&k=body2";
    EXPECT_EQ(formValue(request, "k"), "body1");
    EXPECT_EQ(formValue(request, "x"), "a b!");
}

}  // namespace
}  // namespace vx::web
