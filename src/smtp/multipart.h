// The body text of a multipart message (RFC 2046 section 5.1): one walk over
// the parts, keeping the last text/plain and text/html part, with
// quoted-printable (RFC 2045 section 6.7) undone. Pure.
#pragma once

#include <string>
#include <string_view>

namespace vx::smtp {

// The HTML candidate if not empty, else the plain one. Parts the reader
// cannot read are skipped; nested multiparts are passed over; the walk ends
// at the closing boundary or at the end of the text.
std::string getBestPart(std::string_view body, std::string_view boundary);

// Quoted-printable decoding as lenient readers do it: "=\n" is also a soft
// break, a "=" not followed by two hex digits mid-line stays literal, bytes
// of 0x80 and above pass. Stops at the first undecodable byte and returns
// what was decoded before it.
std::string decodeQuotedPrintable(std::string_view text);

}  // namespace vx::smtp
