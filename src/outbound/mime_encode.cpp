// base64, quoted-printable and date text for composed messages. No errors.
#include "outbound/mime_encode.h"

#include <openssl/evp.h>

#include <cstdio>

namespace vx::outbound {
namespace {

// Base64 body lines hold 76 characters before the CRLF, the RFC 2045 maximum.
constexpr size_t kBase64LineChars = 76;
constexpr size_t kQpLineChars = 76;  // RFC 2045 section 6.7, rule 5
constexpr char kHexDigits[] = "0123456789ABCDEF";

// column counts the characters written since the last break this function made; each call starts a
// fresh line.
void appendQpLine(std::string& out, std::string_view line) {
    size_t column = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        bool last = i + 1 == line.size();
        // Rule 3: blanks at the end of a line must be encoded.
        bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last);
        size_t width = literal ? 1 : 3;
        // Keep room for the "=" of a soft break unless this is the last char.
        if (column + width > (last ? kQpLineChars : kQpLineChars - 1)) {
            out += "=\r\n";
            column = 0;
        }
        if (literal) {
            out += static_cast<char>(c);
        } else {
            out += '=';
            out += kHexDigits[c >> 4];
            out += kHexDigits[c & 0x0F];
        }
        column += width;
    }
}

}  // namespace

std::string base64(std::string_view bytes) {
    // Four characters per started group of three bytes: 5 bytes give 8 characters, the last one an
    // "=" pad.
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(written));
    return text;
}

std::string base64Lines(std::string_view bytes) {
    std::string encoded = base64(bytes);
    std::string lines;
    lines.reserve(encoded.size() + encoded.size() / kBase64LineChars * 2 + 2);
    for (size_t at = 0; at < encoded.size(); at += kBase64LineChars) {
        lines.append(encoded, at, kBase64LineChars);
        lines += "\r\n";
    }
    return lines;
}

bool hasOverlongLine(std::string_view text) {
    size_t start = 0;
    // Uses <= so the text after the last LF, even when empty, is checked as a line of its own.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        size_t length = end - start;
        // A CR is dropped from the length only before a LF; 998 octets plus CRLF pass, 999 do not.
        if (end > start && end < text.size() && text[end - 1] == '\r') --length;
        if (length > kMaxLineOctets) return true;
        start = end + 1;
    }
    return false;
}

std::string quotedPrintable(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    size_t start = 0;
    for (;;) {
        size_t end = text.find('\n', start);
        // LF and CRLF both end a line; a CR anywhere else is encoded as =0D. A final LF leaves an
        // empty last line, so the output then ends in CRLF.
        std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        appendQpLine(out, line);
        if (end == std::string_view::npos) return out;
        out += "\r\n";
        start = end + 1;
    }
}

std::string formatMessageDate(std::time_t when) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm local{};
    localtime_r(&when, &local);
    // tm_gmtoff is seconds east of UTC: -25200 becomes -420 minutes, printed as "-0700" after the
    // sign is split off.
    long offsetMinutes = local.tm_gmtoff / 60;
    char sign = offsetMinutes < 0 ? '-' : '+';
    if (offsetMinutes < 0) offsetMinutes = -offsetMinutes;
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[local.tm_wday],
                  local.tm_mday, kMonths[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min,
                  local.tm_sec, sign, offsetMinutes / 60, offsetMinutes % 60);
    return text;
}

}  // namespace vx::outbound
