// multipart/form-data parsing. Accepts CRLF and bare LF line ends, transport
// padding after a delimiter, a preamble and an epilogue (RFC 2046 5.1.1).
// Error texts: "request Content-Type isn't multipart/form-data", "no multipart
// boundary param in Content-Type", "multipart: ..." for a broken body.
#include "api/multipart.h"

#include <algorithm>
#include <cctype>

namespace vx::api {
namespace {
// Compared with the token after parseHeaderParams has lower-cased it, so a header such as
// "Multipart/Form-Data; boundary=x" also matches.
constexpr std::string_view kFormData = "multipart/form-data";

// Each byte goes through unsigned char before std::tolower, which keeps bytes above 127 out of the
// negative range that tolower does not accept.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Only spaces and tabs are stripped; CR and LF stay, so line ends must already be cut off by
// lineAt.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A token or quoted-string (RFC 9110 5.6.4) at the front of `text`.
bool takeValue(std::string_view& text, std::string& value) {
    // Unquoted: the value runs up to the next ';' and `text` is left at that ';' for the caller.
    // For example `b; c=d` gives value "b" and leaves "; c=d".
    value.clear();
    if (text.empty() || text.front() != '"') {
        size_t end = text.find(';');
        value = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end);
        return true;
    }
    // Quoted: a backslash takes the next byte as it is. For example `"a\"b" ; x` gives a"b and
    // leaves "; x" after trimming. A backslash that is the last byte is kept as a literal.
    for (size_t i = 1; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) value += text[++i];
        else if (text[i] == '"') {
            text = trim(text.substr(i + 1));
            return true;
        } else value += text[i];
    }
    return false;  // unterminated quoted string
}

// Where the line that starts at `pos` ends, and where the next one starts.
bool lineAt(std::string_view body, size_t pos, size_t& end, size_t& next) {
    // A line needs a '\n' after it; text left at the end of the body with none counts as no line,
    // and readPartHeaders then reports unexpected end.
    size_t newline = body.find('\n', pos);
    if (newline == std::string_view::npos) return false;
    // The `newline > pos` test keeps an empty line at `pos` from looking at the byte before it.
    end = newline > pos && body[newline - 1] == '\r' ? newline - 1 : newline;
    next = newline + 1;
    return true;
}

// After "--boundary" at `pos`: "--" closes, padding + line end opens a part.
enum class Delimiter { Close, Open, None };
Delimiter delimiterKind(std::string_view body, size_t pos, size_t& next) {
    // "--" is tested before padding is skipped, so only "--boundary--" with nothing between closes
    // the body.
    if (body.substr(pos, 2) == "--") return Delimiter::Close;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    // The comma expression sets `next` to the first byte after the line end. For example "--b
    // \r\n" skips the space and sets next just past "\r\n".
    if (body.substr(pos, 2) == "\r\n") return next = pos + 2, Delimiter::Open;
    if (body.substr(pos, 1) == "\n") return next = pos + 1, Delimiter::Open;
    return Delimiter::None;
}

// Reads header lines from `pos` up to the empty line; `pos` ends after it.
bool readPartHeaders(std::string_view body, size_t& pos, MultipartPart& part, std::string& error) {
    // All lines are gathered first so that a folded line can be joined to its header before any
    // header is read.
    std::vector<std::pair<std::string, std::string>> headers;
    while (true) {
        size_t end = 0, next = 0;
        if (!lineAt(body, pos, end, next)) return error = "multipart: unexpected end of part headers", false;
        std::string_view line = body.substr(pos, end - pos);
        pos = next;
        if (line.empty()) break;
        // A line that starts with blank space and has no header before it falls through to the
        // colon test.
        if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
            headers.back().second += " " + std::string(trim(line));  // folded line
            continue;
        }
        size_t colon = line.find(':');
        // A colon at position 0 means a header with an empty name.
        if (colon == std::string_view::npos || colon == 0) return error = "multipart: malformed part header", false;
        headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    // Headers are read in order, so the last Content-Type wins, and each Content-Disposition sets
    // the name again.
    for (const auto& [name, value] : headers) {
        if (name == "content-type") part.contentType = value;
        if (name != "content-disposition") continue;
        std::string disposition;
        std::map<std::string, std::string> params;
        if (!parseHeaderParams(value, disposition, params))
            return error = "multipart: malformed Content-Disposition", false;
        // operator[] yields "" when the name parameter is absent.
        part.name = params["name"];
        if (auto it = params.find("filename"); it != params.end()) part.filename = it->second, part.hasFilename = true;
    }
    return true;
}

// The next "--boundary" that starts a line at or after `from` and is followed
// by "--" or a line end; npos when there is none.
size_t findDelimiter(std::string_view body, std::string_view delimiter, size_t from, size_t& contentEnd) {
    // Each hit is checked in turn. Boundary text inside content that does not start a line, or
    // that is not followed by "--" or padding and a line end, is skipped.
    for (size_t at = body.find(delimiter, from); at != std::string_view::npos; at = body.find(delimiter, at + 1)) {
        bool lineStart = at == 0 || body[at - 1] == '\n';
        size_t next = 0;
        if (!lineStart || delimiterKind(body, at + delimiter.size(), next) == Delimiter::None) continue;
        // The line break before the delimiter belongs to the delimiter. For "abc\r\n--b" with `at`
        // = 5, contentEnd drops to 4 and then to 3, so the content is "abc".
        contentEnd = at == 0 ? 0 : at - 1;
        if (contentEnd > 0 && body[contentEnd - 1] == '\r') --contentEnd;
        return at;
    }
    return std::string_view::npos;
}
}  // namespace

bool parseHeaderParams(std::string_view value, std::string& token, std::map<std::string, std::string>& params) {
    size_t semicolon = value.find(';');
    // The leading token is everything before the first ';', lower-cased, and it may be empty.
    token = lower(trim(value.substr(0, semicolon)));
    std::string_view rest = semicolon == std::string_view::npos ? std::string_view{} : value.substr(semicolon);
    while (!rest.empty()) {
        // Reached at a ';'; a trailing ';' with nothing after it ends the list without error.
        rest = trim(rest.substr(1));  // past ';'
        if (rest.empty()) break;
        size_t equals = rest.find('=');
        if (equals == std::string_view::npos) return false;
        std::string name = lower(trim(rest.substr(0, equals)));
        rest = trim(rest.substr(equals + 1));
        std::string parameter;
        if (name.empty() || !takeValue(rest, parameter)) return false;
        // After a value only ';' or the end may follow, so `name="a" x` is refused.
        if (!rest.empty() && rest.front() != ';') return false;
        // A repeated parameter name keeps its last value.
        params[name] = parameter;
    }
    return true;
}

MultipartForm parseMultipartForm(std::string_view contentType, std::string_view body) {
    MultipartForm form;
    std::string mediaType;
    std::map<std::string, std::string> params;
    if (!parseHeaderParams(contentType, mediaType, params) || mediaType != kFormData)
        return form.error = "request Content-Type isn't multipart/form-data", form;
    auto boundary = params.find("boundary");
    if (boundary == params.end() || boundary->second.empty())
        return form.error = "no multipart boundary param in Content-Type", form;

    // The boundary keeps its case, since takeValue does not lower-case values.
    const std::string delimiter = "--" + boundary->second;
    size_t ignored = 0;
    // Bytes before the first delimiter are the preamble and are never read.
    size_t at = findDelimiter(body, delimiter, 0, ignored);
    if (at == std::string_view::npos) return form.error = "multipart: no opening boundary", form;
    size_t pos = 0;
    // findDelimiter only returns delimiters that open or close, so the loop ends at the closing
    // one and what follows is the epilogue. A body that starts with "--b--" gives zero parts and
    // no error.
    while (delimiterKind(body, at + delimiter.size(), pos) == Delimiter::Open) {
        MultipartPart part;
        // On failure form.error is set and the parts read so far stay in form.parts.
        if (!readPartHeaders(body, pos, part, form.error)) return form;
        size_t contentEnd = 0;
        at = findDelimiter(body, delimiter, pos, contentEnd);
        if (at == std::string_view::npos) return form.error = "multipart: missing closing boundary", form;
        // Guards empty content. After "\r\n\r\n--b", `pos` points at the delimiter and contentEnd
        // is two bytes before it, so the subtraction would wrap.
        part.content = contentEnd > pos ? body.substr(pos, contentEnd - pos) : std::string_view{};
        form.parts.push_back(std::move(part));
    }
    return form;
}

}  // namespace vx::api
