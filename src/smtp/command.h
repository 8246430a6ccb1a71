// Parsing of SMTP command lines and their arguments (RFC 5321 sections 4.1.1
// and 4.1.2, ESMTP parameters of RFC 1869, base64 of RFC 4648 for SASL).
// Pure functions; errors are returned as std::nullopt.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx::smtp {

struct CommandLine {
    std::string verb;      // upper case; empty for an empty line
    std::string argument;  // trimmed
};

// Splits "VERB argument". A line of 1-3 or exactly 5 characters, or one whose
// fifth character is not a blank, is malformed. Any line that begins with
// "STARTTLS" (any case) is STARTTLS without argument.
std::optional<CommandLine> parseCommandLine(std::string_view line);

// The domain of HELO/EHLO: the argument up to its first blank; nullopt if empty.
std::optional<std::string> parseHelloArgument(std::string_view argument);

// A path and the text that follows it.
struct ParsedPath {
    std::string address;  // local part (unquoted), "@", domain
    std::string rest;
};

// "<local@domain>" or "local@domain" with an optional source route "@a,@b:";
// a quoted local part is unquoted. The domain runs to a blank or ">".
std::optional<ParsedPath> parsePath(std::string_view text);
// As parsePath, and "<>" gives the empty address.
std::optional<ParsedPath> parseReversePath(std::string_view text);

// ESMTP parameters "KEY=VALUE KEY2": keys upper-cased, in order. A word with
// two "=" is malformed.
std::optional<std::vector<std::pair<std::string, std::string>>> parseParameters(std::string_view text);

// Case-insensitive prefix removal ("FROM:", "TO:").
std::optional<std::string_view> cutPrefixFold(std::string_view text, std::string_view prefix);

// Standard base64 with padding; CR and LF are ignored. nullopt when invalid.
std::optional<std::string> decodeBase64(std::string_view text);
std::string encodeBase64(std::string_view bytes);

std::string toUpper(std::string_view text);
std::string_view trimSpace(std::string_view text);

}  // namespace vx::smtp
