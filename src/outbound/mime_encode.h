// Transfer encodings and date text for outgoing messages: base64 (RFC 2045
// section 6.8), quoted-printable (section 6.7) and the RFC 5322 date form.
// Pure functions without errors.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace vx::outbound {

// RFC 5322 section 2.1.1: a line must not exceed 998 octets without CRLF.
inline constexpr size_t kMaxLineOctets = 998;

// Standard base64 with padding, no line breaks.
std::string base64(std::string_view bytes);

// Standard base64 cut into lines of 76 characters, each followed by CRLF.
std::string base64Lines(std::string_view bytes);

// True when some line of `text` (lines end at LF; a CR before it does not
// count) is longer than kMaxLineOctets.
bool hasOverlongLine(std::string_view text);

// Quoted-printable with CRLF line ends: LF and CRLF in the input are hard
// line breaks, lines are soft-broken to at most 76 characters.
std::string quotedPrintable(std::string_view text);

// "Mon, 02 Jan 2006 15:04:05 -0700" in the server's local time zone.
std::string formatMessageDate(std::time_t when);

}  // namespace vx::outbound
