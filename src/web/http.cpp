// Request/response helpers, the JSON envelope and the session accessor.
#include "web/http.h"

#include "core/json_util.h"
#include "core/json_writer.h"

#include <strings.h>

namespace vx::web {
namespace {
// text() finds where the data starts by this opening's size.
constexpr std::string_view kEnvelopeOpening = "{\"data\":";
// The opening, ",\"message\":", ",\"status\":", "success", quotes, "}" and
// the line feed; messages longer than that cost one reallocation.
constexpr size_t kEnvelopeFrameBytes = 64;

bool sameName(std::string_view a, std::string_view b) {
    // The sizes are compared first, so strncasecmp reads exactly a.size() bytes of each view and
    // never needs a terminator. Letter case is ignored in the ASCII sense.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

SessionReader& sessionReader() {
    // The reader starts as an empty std::function, which sessionOf treats as "no reader
    // installed".
    static SessionReader reader;
    return reader;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // -1 tells urlDecode that the escape is malformed.
    return -1;
}
// The value given first for `name`: multimap::find may return any of equal
// keys, lower_bound the earliest inserted.
std::optional<std::string> firstValue(const std::multimap<std::string, std::string>& values,
                                      std::string_view name) {
    auto it = values.lower_bound(std::string(name));
    if (it == values.end() || it->first != name) return std::nullopt;
    return it->second;
}
}  // namespace

std::string HttpRequest::header(std::string_view name) const {
    // A linear scan that returns the first match, so a repeated header yields its earliest value.
    for (const auto& [key, value] : headers)
        if (sameName(key, name)) return value;
    return "";
}

void HttpResponse::setHeader(std::string_view name, std::string value) {
    // Every matching name is removed whatever its letter case, and the new header is appended, so
    // it moves to the end of the list.
    std::erase_if(headers, [&](const auto& entry) { return sameName(entry.first, name); });
    headers.emplace_back(std::string(name), std::move(value));
}

void HttpResponse::addHeader(std::string_view name, std::string value) {
    headers.emplace_back(std::string(name), std::move(value));
}

std::string HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (sameName(key, name)) return value;
    return "";
}

JsonEnvelope::JsonEnvelope(size_t reserveBytes) {
    // The opening is assigned into already reserved capacity, so data of up to reserveBytes, plus
    // the frame, fits without reallocating.
    text_.reserve(reserveBytes + kEnvelopeFrameBytes);
    text_ = kEnvelopeOpening;
}

std::string JsonEnvelope::text(std::string_view status, std::string_view message) && {
    constexpr std::string_view kEmptyList = "[]";
    // Only data that is exactly "[]" becomes null; "[ ]" or a non-empty array is kept as written.
    if (std::string_view(text_).substr(kEnvelopeOpening.size()) == kEmptyList) {
        text_.resize(kEnvelopeOpening.size());
        text_ += "null";
    }
    text_ += ",\"message\":";
    appendJsonString(text_, message);
    text_ += ",\"status\":";
    appendJsonString(text_, status);
    text_ += "}\n";
    // The rvalue qualifier marks the envelope as consumed; its text is moved out.
    return std::move(text_);
}

void JsonEnvelope::send(HttpResponse& response, std::string_view status, std::string_view message) && {
    response.setHeader("Content-Type", "application/json");
    // Only the content type and body are set; the status stays as it was, 200 by default.
    response.body = std::move(*this).text(status, message);
}

std::string envelopeText(std::string_view status, std::string_view message,
                         const nlohmann::ordered_json& data) {
    JsonEnvelope envelope;
    // The document is dumped straight after the opening, so the empty-array rule in text() applies
    // here too.
    envelope.data() += dumpJsonHtmlSafe(data);
    return std::move(envelope).text(status, message);
}

void sendJSON(HttpResponse& response, std::string_view status, std::string_view message,
              const nlohmann::ordered_json& data) {
    response.setHeader("Content-Type", "application/json");
    response.body = envelopeText(status, message, data);
}

void sendPlainError(HttpResponse& response, unsigned status, std::string_view message) {
    response.status = status;
    response.setHeader("Content-Type", "text/plain; charset=utf-8");
    // setHeader replaces any Content-Type set earlier, so a handler's earlier type cannot leak
    // into the error.
    response.setHeader("X-Content-Type-Options", "nosniff");
    response.body = std::string(message) + "\n";
}

void redirect(const HttpRequest& request, HttpResponse& response, std::string_view target) {
    std::string location(target);
    if (location.empty() || location[0] != '/') {
        std::string directory = request.path.empty() ? "/" : request.path;
        // Everything after the last '/' of the path is dropped: "/a/b/c" gives the directory
        // "/a/b/".
        directory.erase(directory.rfind('/') + 1);
        std::string joined = directory + location;
        // Resolve "." and ".." segments, keeping a trailing slash.
        std::vector<std::string> segments;
        // Parsing starts at 1 to skip the leading '/'. The loop runs while start <= size, so a
        // final empty segment after a trailing slash is still visited.
        size_t start = 1;
        // For example, with path "/a/b/c" and target "../d", the joined path "/a/b/../d" resolves
        // to "/a/d". A target of "../" gives "/a/", keeping the slash.
        bool trailingSlash = joined.ends_with('/') || joined.ends_with("/.") || joined.ends_with("/..");
        while (start <= joined.size()) {
            size_t end = joined.find('/', start);
            if (end == std::string::npos) end = joined.size();
            std::string segment = joined.substr(start, end - start);
            if (segment == "..") {
                // ".." above the root is ignored, so the result never climbs past "/".
                if (!segments.empty()) segments.pop_back();
            } else if (!segment.empty() && segment != ".") {
                segments.push_back(segment);
            }
            start = end + 1;
        }
        location = "/";
        for (size_t i = 0; i < segments.size(); ++i) {
            location += segments[i];
            if (i + 1 < segments.size() || trailingSlash) location += "/";
        }
    }
    response.status = 303;
    response.setHeader("Location", location);
}

std::string urlDecode(std::string_view text, bool plusAsSpace) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // The escape needs two characters after '%': in "%4" the '%' is kept as it is. Decoded
        // bytes are not decoded again, so "%2541" gives "%41", and "%2B" yields '+' rather than a
        // blank.
        if (c == '%' && i + 2 < text.size()) {
            int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(plusAsSpace && c == '+' ? ' ' : c);
    }
    return out;
}

std::multimap<std::string, std::string> parseQuery(std::string_view query) {
    std::multimap<std::string, std::string> values;
    while (!query.empty()) {
        size_t end = query.find('&');
        std::string_view pair = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
        // Empty pairs, as in "a=1&&b=2", are skipped.
        if (pair.empty()) continue;
        // Only the first '=' splits the pair: "a=b=c" gives key "a" and value "b=c". A pair
        // without '=' gets an empty value.
        size_t equals = pair.find('=');
        std::string_view key = pair.substr(0, equals);
        std::string_view value = equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1);
        values.emplace(urlDecode(key), urlDecode(value));
    }
    return values;
}

std::string queryValue(const HttpRequest& request, std::string_view name) {
    return firstValue(parseQuery(request.query), name).value_or("");
}

std::string formValue(const HttpRequest& request, std::string_view name) {
    std::string type = request.header("Content-Type");
    // starts_with also admits a type with parameters such as "; charset=utf-8", but the comparison
    // is case-sensitive.
    if (type.starts_with("application/x-www-form-urlencoded")) {
        // A name missing from the body falls back to the query, even when the body is a form.
        if (auto value = firstValue(parseQuery(request.body), name)) return *value;
    }
    return queryValue(request, name);
}

void setSessionReader(SessionReader reader) { sessionReader() = std::move(reader); }

const WebSession& sessionOf(const HttpRequest& request) {
    if (!request.session) {
        auto& reader = sessionReader();
        // The reader runs at most once per request; every later call returns the cached session.
        request.session = reader ? reader(request) : WebSession{};
    }
    return *request.session;
}

bool checkAuth(HttpResponse& response, const HttpRequest& request) {
    if (sessionOf(request).authenticated) return true;
    // The caller should stop handling the request when false comes back; the response already
    // holds the 401.
    sendPlainError(response, 401, "Unauthorized");
    return false;
}

}  // namespace vx::web
