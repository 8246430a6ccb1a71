// UTF-8 trimming and lower-casing for address parts. Lower-casing uses the C
// library's Unicode tables through the "C.UTF-8" locale.
#include "api/address_rules.h"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <vector>

namespace vx::api {
namespace {
// U+FFFD is emitted once for each invalid or truncated sequence.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes UTF-8; each invalid or truncated sequence yields one U+FFFD.
std::vector<char32_t> decodeUtf8(std::string_view text) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx
        // is 4. A continuation byte or 0xF8 and above gives 0, which is invalid.
        int length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
        char32_t code = length == 1 ? byte : length == 2 ? byte & 0x1F : length == 3 ? byte & 0x0F : byte & 0x07;
        // A sequence that would run past the end of the text is invalid.
        bool valid = length > 0 && i + length <= text.size();
        for (int k = 1; valid && k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        // The smallest code point for each length, which rejects overlong forms: C0 80 decodes to
        // 0, below 0x80, so it becomes U+FFFD. Surrogates and values above 0x10FFFF are rejected
        // as well.
        static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
        valid = valid && code >= kMinimum[length] && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
        out.push_back(valid ? code : kReplacement);
        // After an invalid sequence only one byte is skipped, so the next byte is examined again
        // as a possible lead: "\xE2(" gives U+FFFD then "(".
        i += valid ? length : 1;
    }
    return out;
}

// Standard UTF-8 encoding by range; the values passed in are decoded code points or their
// lower-case forms.
void appendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Unicode White_Space.
bool isUnicodeSpace(char32_t code) {
    return (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 || code == 0xA0 || code == 0x1680 ||
           (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 || code == 0x202F ||
           code == 0x205F || code == 0x3000;
}

locale_t utf8Locale() {
    // Created once, on the first call. If "C.UTF-8" is unavailable this is 0, and toLower then
    // leaves non-ASCII code points unchanged.
    static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return locale;
}

char32_t toLower(char32_t code) {
    // ASCII is mapped directly, without the locale.
    if (code < 0x80) return code >= 'A' && code <= 'Z' ? code + 32 : code;
    locale_t locale = utf8Locale();
    return locale ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(code), locale)) : code;
}
}  // namespace

// Trimming works on code points, so white space such as U+3000 is removed; lower-casing happens
// only after the ends are cut.
std::string cleanAddressPart(std::string_view text) {
    auto codes = decodeUtf8(text);
    size_t begin = 0, end = codes.size();
    while (begin < end && isUnicodeSpace(codes[begin])) ++begin;
    while (end > begin && isUnicodeSpace(codes[end - 1])) --end;
    std::string out;
    for (size_t i = begin; i < end; ++i) appendUtf8(out, toLower(codes[i]));
    return out;
}

// Checks byte by byte, so any non-ASCII byte fails. An empty text passes; the create handler
// rejects empty parts before calling this.
bool isValidLocalPart(std::string_view localPart) {
    for (char c : localPart) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

}  // namespace vx::api
