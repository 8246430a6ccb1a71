// Address texts as outbound delivery reads them: recipient lists, the sender's
// domain, the address part of a From text, and header values made safe to
// write. Pure functions; none of them fails (odd input gives a documented
// fallback).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vx::outbound {

// Splits at every ",", trims blanks from each piece; empty pieces and
// duplicates stay. The empty text gives the empty list.
std::vector<std::string> parseRecipients(const std::string& list);

// The part after the "@" when the text has exactly one "@", else "localhost".
std::string fromDomainFromAddress(const std::string& address);

// The bare address of an RFC 5322 mailbox ("a@b.example" or
// "Name <a@b.example>"), or the empty text when `text` is not one mailbox.
std::string parseMailboxAddress(std::string_view text);

// Replaces every run of CR and LF characters by one blank, so stored text can
// never end a header field early or start a new one (RFC 5322 section 2.2).
std::string singleLineHeaderValue(std::string_view value);

}  // namespace vx::outbound
