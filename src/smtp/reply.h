// SMTP reply values and their wire form (RFC 5321 section 4.2, enhanced
// status codes of RFC 3463). Pure: no I/O.
#pragma once

#include <string>
#include <vector>

namespace vx::smtp {

// class.subject.detail; `none` marks replies sent without an enhanced code
// (greeting, EHLO, 354, 334); `unset` takes class.0.0 from the reply code.
struct EnhancedCode {
    int klass = 0, subject = 0, detail = 0;
    static constexpr EnhancedCode none() { return {-1, -1, -1}; }
    static constexpr EnhancedCode unset() { return {0, 0, 0}; }
    bool operator==(const EnhancedCode&) const = default;
};

// One reply: a code, its enhanced code and one or more text lines.
struct Reply {
    int code = 0;
    EnhancedCode enhanced;
    std::vector<std::string> lines;
};

// "250-first\r\n...250 2.0.0 last\r\n": every line but the last has a hyphen
// after the code; only the last carries the enhanced code.
std::string formatReply(const Reply& reply);

}  // namespace vx::smtp
