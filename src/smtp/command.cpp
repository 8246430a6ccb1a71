// SMTP command-line and argument parsing. Never throws; malformed input gives
// std::nullopt and the engine answers with its syntax reply.
#include "smtp/command.h"

#include <array>
#include <cctype>

namespace vx::smtp {

std::string toUpper(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char keeps std::toupper defined for bytes above 127.
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

namespace {
// A fixed set of blanks, independent of the current locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
}  // namespace

std::string_view trimSpace(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<CommandLine> parseCommandLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    // Tested before the length rules, because "STARTTLS" has 'T' as its fifth character and would
    // fail the blank test. Everything after the eighth character is dropped: "starttls foo" gives
    // STARTTLS with no argument.
    if (toUpper(line.substr(0, 8)) == "STARTTLS") return CommandLine{"STARTTLS", ""};
    if (line.empty()) return CommandLine{};
    // Lines of 1-3 characters are rejected, as are lines of exactly 5, such as "QUIT " with its
    // trailing blank.
    if (line.size() < 4 || line.size() == 5) return std::nullopt;
    if (line.size() == 4) return CommandLine{toUpper(line), ""};
    if (line[4] != ' ') return std::nullopt;
    // "MAIL FROM:<a@b>" gives {"MAIL", "FROM:<a@b>"}. A verb longer than four letters, such as
    // "HELOX y", fails the blank test above.
    return CommandLine{toUpper(line.substr(0, 4)), std::string(trimSpace(line.substr(5)))};
}

std::optional<std::string> parseHelloArgument(std::string_view argument) {
    // Only a blank splits the argument, so "mx.example extra" gives "mx.example"; a tab stays part
    // of the domain.
    auto blank = argument.find(' ');
    std::string_view domain = argument.substr(0, blank);
    if (domain.empty()) return std::nullopt;
    return std::string(domain);
}

std::optional<std::string_view> cutPrefixFold(std::string_view text, std::string_view prefix) {
    // Only `text` is upper-cased, so `prefix` must already be upper case, or it never matches.
    if (text.size() < prefix.size() || toUpper(text.substr(0, prefix.size())) != prefix) return std::nullopt;
    return text.substr(prefix.size());
}

namespace {

// RFC 5321 section 4.1.2: Local-part = Dot-string / Quoted-string.
std::optional<std::string> parseLocalPart(std::string_view& s) {
    std::string out;
    // Quoted form: a backslash takes the next character literally and the next unescaped quote
    // ends the part. "\"a\\\"b\"" yields a"b. An unterminated quote or a trailing backslash fails.
    // The result may hold '@' or blanks.
    if (!s.empty() && s.front() == '"') {
        s.remove_prefix(1);
        while (!s.empty()) {
            char c = s.front();
            s.remove_prefix(1);
            if (c == '"') return out;
            if (c == '\\') {
                if (s.empty()) return std::nullopt;
                c = s.front();
                s.remove_prefix(1);
            }
            out += c;
        }
        return std::nullopt;
    }
    // Unquoted form: runs to the first '@' and fails on any listed special character. Dots are not
    // checked.
    static constexpr std::string_view kStops = "()<>[]:;\\,\" \t";
    while (!s.empty() && s.front() != '@') {
        if (kStops.find(s.front()) != std::string_view::npos) return std::nullopt;
        out += s.front();
        s.remove_prefix(1);
    }
    return out;
}

std::optional<std::string> parseMailbox(std::string_view& s) {
    auto local = parseLocalPart(s);
    // An empty local part fails, the quoted "\"\"" included, and so does one not followed by '@'.
    if (!local || local->empty() || s.empty() || s.front() != '@') return std::nullopt;
    s.remove_prefix(1);
    std::string address = *local + "@";
    size_t domainLength = 0;
    // The domain is not checked beyond being non-empty; it ends at a blank, a tab or '>'.
    while (domainLength < s.size() && s[domainLength] != ' ' && s[domainLength] != '\t' &&
           s[domainLength] != '>')
        ++domainLength;
    if (domainLength == 0) return std::nullopt;
    address.append(s.substr(0, domainLength));
    // Leaves `s` just past the domain so the caller sees what follows it.
    s.remove_prefix(domainLength);
    return address;
}

}  // namespace

std::optional<ParsedPath> parsePath(std::string_view s) {
    // The angle bracket is optional, but when the path opens with one it must also close with one.
    bool bracket = !s.empty() && s.front() == '<';
    if (bracket) s.remove_prefix(1);
    // Everything up to the first colon is skipped without being checked.
    if (!s.empty() && s.front() == '@') {  // obsolete source route, ignored (RFC 5321 section 4.1.2)
        auto colon = s.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        s.remove_prefix(colon + 1);
    }
    auto mailbox = parseMailbox(s);
    if (!mailbox) return std::nullopt;
    if (bracket) {
        if (s.empty() || s.front() != '>') return std::nullopt;
        s.remove_prefix(1);
    }
    // `rest` keeps its leading blank, as in " SIZE=100"; parseParameters trims it.
    return ParsedPath{*mailbox, std::string(s)};
}

std::optional<ParsedPath> parseReversePath(std::string_view s) {
    // The null reverse path: the address is empty and the rest follows the "<>".
    if (s.substr(0, 2) == "<>") return ParsedPath{"", std::string(s.substr(2))};
    return parsePath(s);
}

std::optional<std::vector<std::pair<std::string, std::string>>> parseParameters(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    while (true) {
        text = trimSpace(text);
        if (text.empty()) return out;
        size_t end = 0;
        while (end < text.size() && !isSpace(text[end])) ++end;
        std::string_view word = text.substr(0, end);
        text.remove_prefix(end);
        auto equals = word.find('=');
        if (equals == std::string_view::npos) {
            // A bare keyword gets an empty value, so "BODY" and "BODY=" give the same pair.
            out.emplace_back(toUpper(word), "");
        } else {
            // The value may be empty, but a second '=' in the same word fails the whole list.
            if (word.find('=', equals + 1) != std::string_view::npos) return std::nullopt;
            out.emplace_back(toUpper(word.substr(0, equals)), std::string(word.substr(equals + 1)));
        }
    }
}

namespace {
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for any character outside the alphabet, '=' included.
int base64Value(char c) {
    auto at = kBase64Alphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}
}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
    std::string clean;
    for (char c : text)
        if (c != '\r' && c != '\n') clean += c;
    // After CR and LF are removed, the length must be a multiple of 4. Empty input decodes to an
    // empty string.
    if (clean.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < clean.size(); i += 4) {
        bool last = i + 4 == clean.size();
        // "xx==" counts 2, "xxx=" counts 1. In "xx=x" the '=' is not padding and fails the lookup
        // below. Padding is allowed only in the last group.
        int padding = (clean[i + 3] == '=') + (clean[i + 2] == '=' && clean[i + 3] == '=');
        if (padding > 0 && !last) return std::nullopt;
        std::array<int, 4> values{};
        for (int k = 0; k < 4 - padding; ++k) {
            values[k] = base64Value(clean[i + k]);
            if (values[k] < 0) return std::nullopt;
        }
        // Padded positions stay 0 from the value-initialised array. The four 6-bit values form one
        // 24-bit group.
        uint32_t group = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
        out += static_cast<char>(group >> 16);
        // Padding 2 yields 1 byte, padding 1 yields 2 bytes, no padding 3 bytes.
        if (padding < 2) out += static_cast<char>((group >> 8) & 0xff);
        if (padding < 1) out += static_cast<char>(group & 0xff);
    }
    return out;
}

std::string encodeBase64(std::string_view bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // "Ma" gives group 0x4D6100, whose 6-bit values 19, 22 and 4 encode as "TWE", followed by
        // '=' for the missing third byte.
        uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
        out += kBase64Alphabet[(group >> 18) & 63];
        out += kBase64Alphabet[(group >> 12) & 63];
        out += i + 1 < bytes.size() ? kBase64Alphabet[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kBase64Alphabet[group & 63] : '=';
    }
    return out;
}

}  // namespace vx::smtp
