// Header section, media type and subject/body extraction of received mail.
#include "smtp/message.h"

#include "smtp/multipart.h"

#include <cctype>

namespace vx::smtp {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Trims space, tab, CR and LF from both ends; an all-blank input becomes empty.
std::string_view trimAscii(std::string_view s) {
    while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
    return s;
}

// One physical line without its "\n" or "\r\n"; advances `position`.
std::string_view nextLine(std::string_view text, size_t& position) {
    // A final line without '\n' runs to the text's end and leaves position at text.size(). Only
    // one trailing '\r' is dropped, so "a\r\r\n" gives "a\r".
    size_t end = text.find('\n', position);
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(position, (end == std::string_view::npos ? text.size() : end) - position);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    position = next;
    return line;
}

// RFC 7230 section 3.2.6 token characters.
bool isTokenChar(unsigned char c) {
    static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
    return std::isalnum(c) || kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
}

// Accepts visible ASCII, tab and any byte from 0x80 up, so UTF-8 passes; other control bytes and
// DEL fail.
bool isValidValueByte(unsigned char c) { return c >= 0x80 || (c >= 0x20 && c < 0x7f) || c == '\t'; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// Linear scan on lowered names, so the first of several fields with the same name wins.
std::optional<std::string> HeaderSection::get(std::string_view name) const {
    std::string wanted = lower(name);
    for (auto& [key, value] : fields)
        if (lower(key) == wanted) return value;
    return std::nullopt;
}

std::optional<HeaderSection> readHeaderSection(std::string_view text, size_t& position) {
    HeaderSection section;
    // A blank at the very start would continue a field that does not exist. The line is consumed
    // before failing, so position moves past it.
    if (position < text.size() && isBlank(text[position])) {
        nextLine(text, position);
        return std::nullopt;
    }
    while (true) {
        // A text that ends right after a field, with no empty line, still yields a section whose
        // bodyOffset is the text size, so the body is empty.
        if (position >= text.size()) {
            section.reachedEnd = true;
            section.bodyOffset = text.size();
            return section;
        }
        std::string_view first = nextLine(text, position);
        // The empty line ends the header, and bodyOffset is the byte after it; e.g. "A:
        // b\r\n\r\nhi" gives offset 8.
        if (first.empty()) {
            section.bodyOffset = position;
            return section;
        }
        std::string logical(trimAscii(first));
        // Folding: each following line that starts with a blank is trimmed and appended after one
        // space, so "Subject: a" then "  b" becomes "Subject: a b".
        while (position < text.size() && isBlank(text[position])) {
            logical += ' ';
            logical += trimAscii(nextLine(text, position));
        }
        auto colon = logical.find(':');
        if (colon == std::string::npos) return std::nullopt;
        // The name is everything before the first colon and is not trimmed, so "Subject : x" fails
        // the token check on the space.
        std::string_view name = std::string_view(logical).substr(0, colon);
        std::string_view value = std::string_view(logical).substr(colon + 1);
        for (unsigned char c : name)
            if (!isTokenChar(c)) return std::nullopt;
        for (unsigned char c : value)
            if (!isValidValueByte(c)) return std::nullopt;
        while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
        if (name.empty()) continue;  // liberal: a field without a name is skipped
        section.fields.emplace_back(std::string(name), std::string(value));
    }
}

namespace {

// RFC 2045 section 5.1 tspecials.
bool isMediaTokenChar(char c) {
    static constexpr std::string_view kTspecials = "()<>@,;:\\\"/[]?=";
    return c > 0x20 && c < 0x7f && kTspecials.find(c) == std::string_view::npos;
}

std::string_view consumeToken(std::string_view& s) {
    size_t n = 0;
    while (n < s.size() && isMediaTokenChar(s[n])) ++n;
    std::string_view token = s.substr(0, n);
    s.remove_prefix(n);
    return token;
}

void skipSpace(std::string_view& s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
}

// A token or a quoted string; nullopt when neither is there.
std::optional<std::string> consumeValue(std::string_view& s) {
    if (s.empty()) return std::nullopt;
    if (s.front() != '"') {
        auto token = consumeToken(s);
        if (token.empty()) return std::nullopt;
        return std::string(token);
    }
    std::string out;
    for (size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            s.remove_prefix(i + 1);
            return out;
        }
        // A backslash escapes only a printable non-token character such as '"'. Before a token
        // character it stays, and the backslash and that character are both kept.
        if (c == '\\' && i + 1 < s.size() && !isMediaTokenChar(s[i + 1]) && s[i + 1] > 0x20 && s[i + 1] < 0x7f) {
            out += s[++i];
            continue;
        }
        // A line break inside the quotes fails, and so does reaching the end of the text without a
        // closing quote.
        if (c == '\r' || c == '\n') return std::nullopt;
        out += c;
    }
    return std::nullopt;
}

// Accepts "major" alone or "major/minor" with nothing after it; "text/" and "/plain" both fail.
bool checkTypeSyntax(std::string_view type) {
    auto major = consumeToken(type);
    if (major.empty()) return false;
    if (type.empty()) return true;
    if (type.front() != '/') return false;
    type.remove_prefix(1);
    auto minor = consumeToken(type);
    return !minor.empty() && type.empty();
}

std::optional<std::string> percentDecode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Each '%' needs two hex digits after it, so "%4" or "%zz" fails the whole value, while
        // "%41" decodes to 'A'.
        if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
            return std::nullopt;
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
    }
    return out;
}

// RFC 2231 section 4: charset'language'percent-encoded.
std::optional<std::string> decodeExtendedValue(std::string_view v) {
    // Needs exactly two apostrophes. The language between them is ignored and only the us-ascii
    // and utf-8 charsets are accepted, so "utf-8''a%20b" gives "a b".
    auto first = v.find('\'');
    auto second = first == std::string_view::npos ? first : v.find('\'', first + 1);
    if (second == std::string_view::npos || v.find('\'', second + 1) != std::string_view::npos) return std::nullopt;
    std::string charset = lower(v.substr(0, first));
    if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
    return percentDecode(v.substr(second + 1));
}

// RFC 2231 section 3: name*0, name*1*, ... or name*.
void stitchContinuations(const std::map<std::string, std::map<std::string, std::string>>& pieces,
                         std::map<std::string, std::string>& parameters) {
    for (auto& [name, map] : pieces) {
        // A lone name* takes precedence over numbered pieces of the same name, and one that fails
        // to decode leaves the parameter unset.
        if (auto single = map.find(name + "*"); single != map.end()) {
            if (auto decoded = decodeExtendedValue(single->second)) parameters[name] = *decoded;
            continue;
        }
        std::string value;
        bool valid = false;
        // Pieces are joined from *0 upward and stop at the first missing number, so a gap drops
        // every later piece. Only *0* carries the charset prefix; later starred pieces are only
        // percent-decoded, and one that fails to decode is silently left out.
        for (int n = 0;; ++n) {
            std::string simple = name + "*" + std::to_string(n);
            if (auto it = map.find(simple); it != map.end()) {
                valid = true;
                value += it->second;
                continue;
            }
            auto it = map.find(simple + "*");
            if (it == map.end()) break;
            valid = true;
            auto decoded = n == 0 ? decodeExtendedValue(it->second) : percentDecode(it->second);
            if (decoded) value += *decoded;
        }
        // The stitched value overwrites a plain parameter of the same name.
        if (valid) parameters[name] = value;
    }
}

}  // namespace

std::optional<MediaType> parseMediaType(std::string_view value) {
    auto semicolon = value.find(';');
    std::string_view base = value.substr(0, semicolon);
    // The base is lowered and then trimmed, so " Text/HTML " becomes "text/html".
    MediaType result{std::string(trimAscii(lower(base))), {}};
    if (!checkTypeSyntax(result.type)) return std::nullopt;
    std::string_view rest = semicolon == std::string_view::npos ? std::string_view{} : value.substr(semicolon);
    std::map<std::string, std::map<std::string, std::string>> pieces;
    while (true) {
        skipSpace(rest);
        if (rest.empty()) break;
        if (rest.front() != ';') return std::nullopt;
        std::string_view cursor = rest.substr(1);
        skipSpace(cursor);
        if (cursor.empty()) break;  // a trailing semicolon is not an error
        std::string name = lower(consumeToken(cursor));
        skipSpace(cursor);
        if (name.empty() || cursor.empty() || cursor.front() != '=') return std::nullopt;
        cursor.remove_prefix(1);
        skipSpace(cursor);
        auto parameterValue = consumeValue(cursor);
        if (!parameterValue) return std::nullopt;
        auto star = name.find('*');
        // Names without '*' go straight to the parameters; starred ones are grouped under the text
        // before the first '*', so "title*1*" goes under "title".
        auto& target = star == std::string::npos ? result.parameters : pieces[name.substr(0, star)];
        // A repeated name is allowed only with the same value; a differing duplicate fails the
        // whole type.
        if (auto it = target.find(name); it != target.end() && it->second != *parameterValue) return std::nullopt;
        target[name] = *parameterValue;
        rest = cursor;
    }
    stitchContinuations(pieces, result.parameters);
    return result;
}

ReceivedMessage parseReceivedMessage(std::string_view raw) {
    size_t position = 0;
    auto header = readHeaderSection(raw, position);
    // An unreadable header, or a text that ends with no field and no empty line (an empty message,
    // for instance), keeps the whole text as body.
    if (!header || (header->reachedEnd && header->fields.empty())) return {"", std::string(raw)};
    ReceivedMessage message;
    message.subject = header->get("Subject").value_or("");
    std::string_view body = raw.substr(header->bodyOffset);
    auto contentType = header->get("Content-Type");
    auto media = contentType ? parseMediaType(*contentType) : std::nullopt;
    // A missing, invalid or non-multipart Content-Type keeps the body bytes as sent, with no
    // transfer decoding. A multipart type without a boundary passes "", and getBestPart then
    // returns an empty body.
    if (media && media->type.starts_with("multipart/")) {
        auto boundary = media->parameters.find("boundary");
        message.body = getBestPart(body, boundary == media->parameters.end() ? "" : boundary->second);
    } else {
        message.body = std::string(body);
    }
    return message;
}

}  // namespace vx::smtp
