// The string escaper keeps nlohmann's replace rules exactly: a sequence is
// rejected at the first byte that cannot continue it (RFC 3629 section 4:
// no overlong forms, no surrogates, nothing above U+10FFFF); the bytes taken
// so far become one U+FFFD and the rejecting byte is read again as a new
// start unless it was the start itself. A sequence cut off by the end of
// the text is one U+FFFD.
#include "core/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vx {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr char kHexDigits[] = "0123456789abcdef";

// What a byte below 0x80 needs: 0 copied as it is, 1 a two-character
// escape, 2 a \u00XX escape.
constexpr std::array<char, 128> asciiClasses() {
    std::array<char, 128> classes{};
    for (int c = 0; c < 0x20; ++c) classes[c] = 2;
    for (int c : {'\b', '\t', '\n', '\f', '\r', '"', '\\'}) classes[c] = 1;
    for (int c : {'<', '>', '&'}) classes[c] = 2;
    return classes;
}
constexpr std::array<char, 128> kAsciiClass = asciiClasses();

void appendUnicodeEscape(std::string& out, unsigned codepoint) {
    char escape[6] = {'\\', 'u', kHexDigits[(codepoint >> 12) & 0xF], kHexDigits[(codepoint >> 8) & 0xF],
                      kHexDigits[(codepoint >> 4) & 0xF], kHexDigits[codepoint & 0xF]};
    out.append(escape, sizeof escape);
}

void appendAsciiEscape(std::string& out, unsigned char c) {
    switch (c) {
        case '\b': out += "\\b"; return;
        case '\t': out += "\\t"; return;
        case '\n': out += "\\n"; return;
        case '\f': out += "\\f"; return;
        case '\r': out += "\\r"; return;
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        default: appendUnicodeEscape(out, c);
    }
}

// The continuation-byte range allowed right after lead byte `lead`
// (RFC 3629 section 4), and how many continuation bytes follow it; 0 when
// `lead` cannot start a sequence.
int sequenceShape(unsigned char lead, unsigned char& low, unsigned char& high) {
    low = 0x80;
    high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) return 1;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
        return 2;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
        return 3;
    }
    return 0;
}

// Handles the non-ASCII sequence starting at text[i]; returns the index of
// the next byte to read.
size_t appendMultiByte(std::string& out, std::string_view text, size_t i) {
    auto lead = static_cast<unsigned char>(text[i]);
    unsigned char low = 0, high = 0;
    int continuations = sequenceShape(lead, low, high);
    if (continuations == 0) {
        out += kReplacement;
        return i + 1;
    }
    size_t next = i + 1;
    for (int k = 0; k < continuations; ++k, ++next) {
        if (next == text.size()) {
            out += kReplacement;
            return next;
        }
        auto byte = static_cast<unsigned char>(text[next]);
        if (byte < low || byte > high) {
            out += kReplacement;
            return next;  // read again as a start
        }
        low = 0x80;
        high = 0xBF;
    }
    std::string_view sequence = text.substr(i, next - i);
    if (sequence == "\xE2\x80\xA8") appendUnicodeEscape(out, 0x2028);
    else if (sequence == "\xE2\x80\xA9") appendUnicodeEscape(out, 0x2029);
    else out += sequence;
    return next;
}

constexpr size_t kBlockBytes = 16;

// True when one of the kBlockBytes bytes at `bytes` needs more than a copy:
// a control, '"', '\\', '<', '>', '&' or a byte of a non-ASCII sequence.
// Mail text is mostly plain: testing 16 bytes at once cut the escaping of
// 100 bodies of 1.4 KB from 85 to 31 microseconds (the table walk alone).
bool blockNeedsWork(const char* bytes) {
#if defined(__SSE2__)
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    // Signed compare: bytes from 0x80 up are negative, so below 0x20 too.
    __m128i found = _mm_cmplt_epi8(block, _mm_set1_epi8(0x20));
    for (char special : {'"', '\\', '<', '>', '&'})
        found = _mm_or_si128(found, _mm_cmpeq_epi8(block, _mm_set1_epi8(special)));
    return _mm_movemask_epi8(found) != 0;
#else
    (void)bytes;
    return true;  // every byte goes through the table
#endif
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    size_t runStart = 0;
    for (size_t i = 0; i < text.size();) {
        if (i + kBlockBytes <= text.size() && !blockNeedsWork(text.data() + i)) {
            i += kBlockBytes;
            continue;
        }
        for (size_t blockEnd = std::min(i + kBlockBytes, text.size()); i < blockEnd;) {
            auto c = static_cast<unsigned char>(text[i]);
            if (c < 0x80 && kAsciiClass[c] == 0) {
                ++i;
                continue;
            }
            out.append(text.data() + runStart, i - runStart);
            if (c < 0x80) {
                appendAsciiEscape(out, c);
                ++i;
            } else {
                i = appendMultiByte(out, text, i);
            }
            runStart = i;
        }
    }
    out.append(text.data() + runStart, text.size() - runStart);
    out += '"';
}

void JsonWriter::separate() {
    if (needComma_) out_ += ',';
    needComma_ = true;
}

void JsonWriter::open(char bracket) {
    separate();
    out_ += bracket;
    needComma_ = false;
}

void JsonWriter::close(char bracket) {
    out_ += bracket;
    needComma_ = true;
}

void JsonWriter::key(std::string_view name) {
    separate();
    appendJsonString(out_, name);
    out_ += ':';
    needComma_ = false;
}

void JsonWriter::string(std::string_view text) {
    separate();
    appendJsonString(out_, text);
}

void JsonWriter::integer(int64_t number) {
    separate();
    char digits[24];
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, number);
    out_.append(digits, end);
}

void JsonWriter::null() {
    separate();
    out_ += "null";
}

void JsonWriter::raw(std::string_view json) {
    separate();
    out_ += json;
}

void JsonWriter::rewind(Mark mark) {
    out_.resize(mark.size);
    needComma_ = mark.needComma;
}

}  // namespace vx
