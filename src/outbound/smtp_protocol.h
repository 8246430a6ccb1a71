// The client side of SMTP as text (RFC 5321): reply parsing, EHLO keywords,
// the DATA transparency rule and the server address split. Pure functions;
// a malformed reply is reported through SmtpReply::malformed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::outbound {

struct SmtpReply {
    int code = 0;
    std::string text;  // the lines' texts joined with "\n"
    bool malformed = false;
    // "<code> <text>", the error form of a reply that fails a step.
    std::string errorText() const;
};

// True when `line` (without CRLF) is the last line of a reply: "250 ok" or
// "250"; "250-..." announces more (RFC 5321 section 4.2.1).
bool isFinalReplyLine(std::string_view line);

// Builds one reply from its lines (without CRLF). Every line must start with
// the same three digits.
SmtpReply parseReply(const std::vector<std::string>& lines);

// EHLO keywords in upper case mapped to their parameters (RFC 5321 4.1.1.1).
std::map<std::string, std::string> parseEhloKeywords(const SmtpReply& reply);

// The message as sent after DATA: bare LF becomes CRLF, a line starting with
// "." gets a second ".", the last line is ended, and ".\r\n" follows
// (RFC 5321 section 4.5.2).
std::string encodeDataBlock(std::string_view message);

struct HostPort {
    std::string host;
    std::string port;
    bool ok = false;
};

// "host:port" or "[v6]:port".
HostPort splitHostPort(std::string_view address);

}  // namespace vx::outbound
