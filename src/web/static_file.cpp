// Serves one file by path for attachment downloads: content type, Range,
// Last-Modified / If-Modified-Since. Answers 404 "404 page not found" for a
// missing file and 403 when it cannot be opened; the body is a FileBody slice
// that the server streams from disk.
#include "web/static_file.h"

#include "web/content_type.h"
#include "web/http.h"
#include "web/http_date.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <string>

namespace vx::web {
namespace {
std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Decimal digits only; values beyond 64 bits saturate (they lie past any file).
std::optional<uint64_t> parsePosition(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (end != digits.data() + digits.size()) return std::nullopt;
    return error == std::errc::result_out_of_range ? UINT64_MAX : value;
}

bool sameLetters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string readFirstBytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::string bytes(kSniffBytes, '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(file.gcount()));
    return bytes;
}

// True when If-Modified-Since says the client's copy is current. Compared in
// whole seconds, the resolution of Last-Modified.
bool notModified(const HttpRequest& request, std::time_t modified) {
    if (request.method != "GET" && request.method != "HEAD") return false;
    std::string since = request.header("If-Modified-Since");
    if (since.empty() || !request.header("If-None-Match").empty()) return false;
    auto time = parseHttpDate(since);
    return time && modified <= *time;
}

// Range belongs to GET (RFC 9110 section 14.2); with If-Range (a date) it
// applies only when that is the file's time.
bool rangeApplies(const HttpRequest& request, std::time_t modified) {
    if (request.method != "GET" && request.method != "HEAD") return false;
    std::string ifRange = request.header("If-Range");
    if (ifRange.empty()) return true;
    auto time = parseHttpDate(ifRange);
    return time && *time == modified;
}
}  // namespace

RangeRequest parseRange(std::string_view header, uint64_t size) {
    header = trimBlanks(header);
    size_t equals = header.find('=');
    if (equals == std::string_view::npos || !sameLetters(trimBlanks(header.substr(0, equals)), "bytes")) return {};
    std::string_view rangeText = trimBlanks(header.substr(equals + 1));
    if (rangeText.find(',') != std::string_view::npos || size == 0) return {};
    size_t dash = rangeText.find('-');
    if (dash == std::string_view::npos) return {};
    std::string_view firstText = trimBlanks(rangeText.substr(0, dash));
    std::string_view lastText = trimBlanks(rangeText.substr(dash + 1));
    if (firstText.empty()) {
        auto suffix = parsePosition(lastText);
        if (!suffix) return {};
        if (*suffix == 0) return {RangeRequest::Kind::Unsatisfiable};
        uint64_t length = std::min(*suffix, size);
        return {RangeRequest::Kind::Partial, size - length, length};
    }
    auto first = parsePosition(firstText);
    auto last = lastText.empty() ? std::optional<uint64_t>(UINT64_MAX) : parsePosition(lastText);
    if (!first || !last || *first > *last) return {};
    if (*first >= size) return {RangeRequest::Kind::Unsatisfiable};
    uint64_t end = std::min(*last, size - 1);
    return {RangeRequest::Kind::Partial, *first, end - *first + 1};
}

void serveFile(const HttpRequest& request, HttpResponse& response, const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        sendPlainError(response, 404, "404 page not found");
        return;
    }
    if (::access(path.c_str(), R_OK) != 0) {
        sendPlainError(response, errno == EACCES ? 403 : 404, errno == EACCES ? "403 Forbidden" : "404 page not found");
        return;
    }
    std::time_t modified = info.st_mtime;
    uint64_t size = static_cast<uint64_t>(info.st_size);
    response.setHeader("Last-Modified", formatHttpDate(modified));
    if (notModified(request, modified)) {
        response.status = 304;
        return;
    }
    // A served file is whatever a user uploaded: never let it run as a page
    // of this origin, and never let the browser guess a more active type.
    response.setHeader("X-Content-Type-Options", "nosniff");
    response.setHeader("Content-Security-Policy", "sandbox");
    auto type = contentTypeForExtension(path.extension().string());
    response.setHeader("Content-Type", type ? *type : sniffContentType(readFirstBytes(path)));
    response.setHeader("Accept-Ranges", "bytes");
    RangeRequest range;
    if (rangeApplies(request, modified)) range = parseRange(request.header("Range"), size);
    switch (range.kind) {
        case RangeRequest::Kind::Whole: response.file = FileBody{path, 0, size}; break;
        case RangeRequest::Kind::Partial:
            response.status = 206;
            response.setHeader("Content-Range", "bytes " + std::to_string(range.offset) + "-" +
                                                    std::to_string(range.offset + range.length - 1) + "/" +
                                                    std::to_string(size));
            response.file = FileBody{path, range.offset, range.length};
            break;
        case RangeRequest::Kind::Unsatisfiable:
            sendPlainError(response, 416, "invalid range: failed to overlap");
            response.setHeader("Content-Range", "bytes */" + std::to_string(size));
            break;
    }
}

}  // namespace vx::web
