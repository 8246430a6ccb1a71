// SMTP reply parsing, EHLO keywords and DATA encoding (RFC 5321). No errors
// beyond the `malformed` flag of a reply.
#include "outbound/smtp_protocol.h"

#include <algorithm>
#include <cctype>

namespace vx::outbound {
namespace {

// Accepts a line whose first three characters are digits and whose fourth, if there is one, is a
// blank or a hyphen: "250-SIZE" and "250" pass, "25" and "2500" fail.
bool hasCode(std::string_view line) {
    return line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
           std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2])) &&
           (line.size() == 3 || line[3] == ' ' || line[3] == '-');
}

}  // namespace

std::string SmtpReply::errorText() const {
    return std::to_string(code) + " " + text;
}

// Any line shorter than four characters counts as final, so "250" and even an empty line end a
// reply. Only a hyphen at index 3 announces more lines.
bool isFinalReplyLine(std::string_view line) {
    return line.size() < 4 || line[3] != '-';
}

SmtpReply parseReply(const std::vector<std::string>& lines) {
    SmtpReply reply;
    // With no lines, or a first line without a code, the reply keeps code 0 and carries the raw
    // first line as its text.
    if (lines.empty() || !hasCode(lines.front())) {
        reply.malformed = true;
        reply.text = lines.empty() ? "" : lines.front();
        return reply;
    }
    reply.code = std::stoi(lines.front().substr(0, 3));
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto& line = lines[i];
        // Every line must repeat the first line's code. A mismatch marks the reply malformed, but
        // the text is still gathered: "250-a", "251 b" gives code 250, text "a\nb", malformed.
        if (!hasCode(line) || line.compare(0, 3, lines.front(), 0, 3) != 0) reply.malformed = true;
        if (i > 0) reply.text += "\n";
        if (line.size() > 4) reply.text += line.substr(4);
    }
    return reply;
}

std::map<std::string, std::string> parseEhloKeywords(const SmtpReply& reply) {
    std::map<std::string, std::string> keywords;
    // Each pass takes the text between one "\n" and the next. "hi\nSIZE 1000\n8BITMIME" gives
    // {"SIZE": "1000", "8BITMIME": ""}.
    size_t start = reply.text.find('\n');  // the first line is the greeting
    while (start != std::string::npos) {
        size_t end = reply.text.find('\n', start + 1);
        std::string line = reply.text.substr(start + 1, end == std::string::npos ? end : end - start - 1);
        size_t blank = line.find(' ');
        std::string keyword = line.substr(0, blank);
        std::transform(keyword.begin(), keyword.end(), keyword.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        // An empty keyword (a blank line or a leading blank) is skipped, and a repeated keyword
        // keeps its last parameters.
        if (!keyword.empty()) keywords[keyword] = blank == std::string::npos ? "" : line.substr(blank + 1);
        start = end;
    }
    return keywords;
}

std::string encodeDataBlock(std::string_view message) {
    std::string out;
    out.reserve(message.size() + message.size() / 64 + 8);
    bool lineStart = true;
    for (size_t i = 0; i < message.size(); ++i) {
        char c = message[i];
        // Doubles a dot at the start of every line, the message's very first character included.
        if (lineStart && c == '.') out += '.';
        // Only a bare LF gets a CR; a lone CR is copied unchanged.
        if (c == '\n' && (i == 0 || message[i - 1] != '\r')) out += '\r';
        out += c;
        lineStart = c == '\n';
    }
    // Ends an unterminated last line so the closing dot stands on its own line. An empty message
    // becomes just ".\r\n".
    if (!lineStart) out += "\r\n";
    out += ".\r\n";
    return out;
}

HostPort splitHostPort(std::string_view address) {
    // Splits at the last colon, so "[::1]:25" gives host "::1" and port "25". The port is not
    // checked, and "host:" gives ok with an empty port.
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return {};
    std::string_view host = address.substr(0, colon);
    if (!host.empty() && host.front() == '[') {
        // An opening bracket without a closing one is rejected.
        if (host.back() != ']') return {};
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return {};  // an IPv6 address needs brackets
    }
    return {std::string(host), std::string(address.substr(colon + 1)), true};
}

}  // namespace vx::outbound
