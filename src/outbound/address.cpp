// Address list splitting, sender domain, RFC 5322 mailbox parsing (section
// 3.4) and header value flattening. No errors: see address.h for fallbacks.
#include "outbound/address.h"

#include <algorithm>

namespace vx::outbound {
namespace {

// The characters trimmed from both ends of a piece; other whitespace, such as a form feed, stays
// in the text.
constexpr std::string_view kBlanks = " \t\r\n";

// Returns a view into the same text, so the result lives only as long as `text`; an all-blank
// input gives an empty view, e.g. " a b\t" gives "a b".
std::string_view trimmed(std::string_view text) {
    auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// Empty pieces are kept, so n separators always give n+1 pieces: "a,,b" gives "a", "", "b", and ""
// gives one empty piece, which is why parseRecipients checks for the empty list first.
std::vector<std::string_view> splitAll(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        pieces.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) return pieces;
        start = at + 1;
    }
}

// atext of RFC 5322 section 3.2.3.
bool isAtext(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // Any byte of 0x80 or above passes, so UTF-8 local parts and domains are accepted without
    // checking that the sequence is well formed.
    if (static_cast<unsigned char>(c) >= 0x80) return true;  // UTF-8 (RFC 6532)
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool isDotAtom(std::string_view text) {
    // Rejects a leading or trailing dot and two dots in a row: "a.b" passes, ".a" and "a..b" fail.
    if (text.empty() || text.front() == '.' || text.back() == '.') return false;
    if (text.find("..") != std::string_view::npos) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c == '.' || isAtext(c); });
}

bool isQuotedString(std::string_view text) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
    for (size_t i = 1; i + 1 < text.size(); ++i) {
        if (text[i] == '\\') {
            // A backslash takes the next character, which must not be the closing quote: for the
            // 4-character text "a\" with quotes, the backslash at index 2 escapes index 3 and the
            // check fails.
            if (++i + 1 >= text.size()) return false;
        } else if (text[i] == '"' || text[i] == '\r' || text[i] == '\n') {
            return false;
        }
    }
    return true;
}

bool isDomainLiteral(std::string_view text) {
    if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
    // Only the brackets and the characters inside are checked; the content is not parsed as an IP
    // address.
    return text.substr(1, text.size() - 2).find_first_of("[]\\ \r\n") == std::string_view::npos;
}

bool isAddrSpec(std::string_view text) {
    // The last "@" splits, so a quoted local part may itself hold "@": "\"a@b\"@c.example" gives
    // local "\"a@b\"" and domain "c.example".
    size_t at = text.rfind('@');
    if (at == std::string_view::npos) return false;
    std::string_view local = text.substr(0, at), domain = text.substr(at + 1);
    return (isDotAtom(local) || isQuotedString(local)) && (isDotAtom(domain) || isDomainLiteral(domain));
}

}  // namespace

std::vector<std::string> parseRecipients(const std::string& list) {
    std::vector<std::string> recipients;
    if (list.empty()) return recipients;
    for (auto piece : splitAll(list, ',')) recipients.emplace_back(trimmed(piece));
    return recipients;
}

std::string fromDomainFromAddress(const std::string& address) {
    auto pieces = splitAll(address, '@');
    // "a@b@c" splits into three pieces and "a" into one, so both give "localhost".
    return pieces.size() == 2 ? std::string(pieces[1]) : "localhost";
}

std::string parseMailboxAddress(std::string_view text) {
    text = trimmed(text);
    if (!text.empty() && text.back() == '>') {
        size_t open = text.rfind('<');
        if (open == std::string_view::npos) return {};
        std::string_view name = trimmed(text.substr(0, open));
        if (name.find_first_of("<>\r\n") != std::string_view::npos) return {};
        // The length drops both the "<" and the final ">".
        text = trimmed(text.substr(open + 1, text.size() - open - 2));
    }
    return isAddrSpec(text) ? std::string(text) : std::string();
}

std::string singleLineHeaderValue(std::string_view value) {
    std::string line;
    line.reserve(value.size());
    for (size_t i = 0; i < value.size();) {
        if (value[i] != '\r' && value[i] != '\n') {
            line += value[i++];
            continue;
        }
        while (i < value.size() && (value[i] == '\r' || value[i] == '\n')) ++i;
        line += ' ';
    }
    return line;
}

}  // namespace vx::outbound
