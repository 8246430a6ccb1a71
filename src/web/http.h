// Plain HTTP request and response values shared by the web front and the
// Mail API. Handlers read an HttpRequest and fill an HttpResponse; they never
// touch a socket, so they are tested without one. The Beast server in
// server.cpp converts to and from these values and streams file answers.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx::web {

// The web session: "authenticated" and "user" (present exactly when
// authenticated is true).
struct WebSession {
    bool authenticated = false;
    std::string user;
};

struct HttpRequest {
    std::string method;  // "GET", "POST", ...
    std::string target;  // as received: path and query
    std::string path;    // percent-decoded path, without the query
    std::string query;   // raw query string, without "?"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // First header of that name (case-insensitive), or "".
    std::string header(std::string_view name) const;

    // The session read for this request; filled on first use (see
    // sessionOf) so every read in one request sees the same session. Tests
    // may set it directly.
    mutable std::optional<WebSession> session;
};

// A file to stream as the response body: bytes [offset, offset + length).
struct FileBody {
    std::filesystem::path path;
    uint64_t offset = 0;
    uint64_t length = 0;
};

struct HttpResponse {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<FileBody> file;  // when set, streamed instead of `body`

    // Replaces every header of that name.
    void setHeader(std::string_view name, std::string value);
    // Adds a header line (Set-Cookie may repeat).
    void addHeader(std::string_view name, std::string value);
    // First header of that name (case-insensitive), or "".
    std::string header(std::string_view name) const;
};

using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

// --- Answers -------------------------------------------------------------

// The JSON envelope: {"data":..,"message":..,"status":..} + "\n", HTTP 200,
// "Content-Type: application/json"; an empty array payload is written as null;
// "<", ">", "&" as \u003c, \u003e, \u0026.
void sendJSON(HttpResponse& response, std::string_view status, std::string_view message,
              const nlohmann::ordered_json& data = nullptr);

// The envelope's exact text, pure (unit tests, benchmarks).
std::string envelopeText(std::string_view status, std::string_view message,
                         const nlohmann::ordered_json& data);

// The same envelope with the data written in place, for large answers: the
// data is appended straight after the envelope's opening, so no document is
// built and the text is never copied.
class JsonEnvelope {
public:
    explicit JsonEnvelope(size_t reserveBytes = 0);
    // Where the data goes: exactly one value in the form JsonWriter writes
    // (compact, HTML-safe, invalid UTF-8 replaced); "[]" is sent as null.
    std::string& data() { return text_; }
    // Closes the envelope; the data must be complete.
    std::string text(std::string_view status, std::string_view message) &&;
    // sendJSON's answer with this text.
    void send(HttpResponse& response, std::string_view status, std::string_view message) &&;

private:
    std::string text_;
};

// Plain-text error: the status, "text/plain; charset=utf-8", nosniff, and
// the message followed by a line feed.
void sendPlainError(HttpResponse& response, unsigned status, std::string_view message);

// 303 See Other. A target not starting with "/" is made absolute against the
// directory of the request path ("./" from "/sso-login" gives "/").
void redirect(const HttpRequest& request, HttpResponse& response, std::string_view target);

// Static file serving of one file by path: content type from the extension
// (else sniffed from the first bytes), Last-Modified / If-Modified-Since,
// Range (206 with one range, 416 when unsatisfiable, suffix and open ranges),
// 404 "404 page not found" when the file does not exist. The body is streamed
// from the file, never read whole.
void serveFile(const HttpRequest& request, HttpResponse& response, const std::filesystem::path& path);

// --- Parameters ----------------------------------------------------------

// Decodes "%XX" and, when plusAsSpace, "+" as a blank. Malformed escapes
// are kept as they stand.
std::string urlDecode(std::string_view text, bool plusAsSpace = true);

// Parses "a=1&b=2" (URL-encoded); a repeated key keeps every value in order.
std::multimap<std::string, std::string> parseQuery(std::string_view query);

// First value of `name` in the query string, or "".
std::string queryValue(const HttpRequest& request, std::string_view name);

// First value of `name` from a URL-encoded form body, else from the query.
std::string formValue(const HttpRequest& request, std::string_view name);

// --- Sessions ------------------------------------------------------------

// How the web front reads the session cookie; installed by the session
// module at start. Without one every request has an empty session.
using SessionReader = std::function<WebSession(const HttpRequest&)>;
void setSessionReader(SessionReader reader);

// The request's session, read once and then cached in the request.
const WebSession& sessionOf(const HttpRequest& request);

// True when the session is authenticated; otherwise answers the plain-text
// "Unauthorized" with status 401 and returns false.
bool checkAuth(HttpResponse& response, const HttpRequest& request);

}  // namespace vx::web
