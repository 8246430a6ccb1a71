// Multipart walk and quoted-printable decoding for the stored body text.
#include "smtp/multipart.h"

#include "smtp/message.h"

#include <cctype>
#include <optional>

namespace vx::smtp {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string_view skipLinearWhiteSpace(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// Reads the parts of one multipart body in order. Lines end with CRLF unless
// the first delimiter line ends with a bare LF, which switches to LF.
class PartReader {
public:
    // `content` views into the reader's text and is valid only while that text lives.
    struct Part {
        HeaderSection header;
        std::string_view content;
    };
    enum class Outcome { Part, End, Rejected };

    PartReader(std::string_view text, std::string_view boundary)
        : text_(text), dashBoundary_("--" + std::string(boundary)), boundaryEmpty_(boundary.empty()) {
        // nl_ starts as CRLF; isDelimiterLine may switch it to LF, and it rebuilds this search
        // string when it does.
        nlDashBoundary_ = nl_ + dashBoundary_;
    }

    Outcome next(Part& part);

private:
    bool isDelimiterLine(std::string_view line);
    bool isFinalBoundary(std::string_view line) const;
    // +1 the boundary matches, -1 it does not (RFC 2046: delimiter followed
    // by white space, line end, "--" or the end of the text).
    static int matchAfterPrefix(std::string_view rest, size_t prefixLength);
    size_t findContentEnd(size_t start) const;

    std::string_view text_;
    size_t position_ = 0;
    std::string dashBoundary_;
    bool boundaryEmpty_;
    std::string nl_ = "\r\n";
    std::string nlDashBoundary_;
    // Counts the delimiter lines seen. While it is zero, lines are preamble and the line-end style
    // may still change.
    int partsRead_ = 0;
};

bool PartReader::isDelimiterLine(std::string_view line) {
    if (!startsWith(line, dashBoundary_)) return false;
    std::string_view rest = skipLinearWhiteSpace(line.substr(dashBoundary_.size()));
    // Only the first delimiter can choose LF, so later parts must use the same line ends. Blanks
    // after the boundary are allowed, as in "--b  \n".
    if (partsRead_ == 0 && rest == "\n") {
        nl_ = "\n";
        nlDashBoundary_ = nl_ + dashBoundary_;
    }
    return rest == nl_;
}

bool PartReader::isFinalBoundary(std::string_view line) const {
    if (!startsWith(line, dashBoundary_ + "--")) return false;
    std::string_view rest = skipLinearWhiteSpace(line.substr(dashBoundary_.size() + 2));
    // The closing "--boundary--" may also be the text's last line, with no line end.
    return rest.empty() || rest == nl_;
}

int PartReader::matchAfterPrefix(std::string_view rest, size_t prefixLength) {
    if (rest.size() == prefixLength) return +1;
    char c = rest[prefixLength];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return +1;
    if (c == '-' && rest.size() > prefixLength + 1 && rest[prefixLength + 1] == '-') return +1;
    return -1;
}

size_t PartReader::findContentEnd(size_t start) const {
    std::string_view body = text_.substr(start);
    size_t from = 0;
    // Content that begins right at a delimiter is empty. A boundary-like prefix followed by other
    // characters is skipped, so the search cannot match inside it.
    if (startsWith(body, dashBoundary_)) {
        if (matchAfterPrefix(body, dashBoundary_.size()) > 0) return start;
        from = dashBoundary_.size();
    } else if (startsWith(dashBoundary_, body)) {
        return start;
    }
    for (size_t at = body.find(nlDashBoundary_, from); at != std::string_view::npos;
         at = body.find(nlDashBoundary_, at + nlDashBoundary_.size())) {
        // Content ends before the line end that precedes the delimiter, so "hi\r\n--b" gives "hi".
        if (matchAfterPrefix(body.substr(at), nlDashBoundary_.size()) > 0) return start + at;
    }
    // No delimiter before the end: a trailing fragment that could begin one
    // (typically the last line end) is not content.
    size_t last = body.find_last_of(nlDashBoundary_[0]);
    if (last != std::string_view::npos && last >= from && startsWith(nlDashBoundary_, body.substr(last)))
        return start + last;
    return text_.size();
}

PartReader::Outcome PartReader::next(Part& part) {
    if (boundaryEmpty_) return Outcome::End;  // no delimiter can ever match
    bool expectNewPart = false;
    while (true) {
        if (position_ >= text_.size()) return Outcome::End;
        size_t end = text_.find('\n', position_);
        bool lastLine = end == std::string_view::npos;
        // A final line without '\n' is consumed and ends the walk without being checked as a
        // delimiter.
        std::string_view line = text_.substr(position_, lastLine ? std::string_view::npos : end + 1 - position_);
        position_ += line.size();
        if (lastLine) return Outcome::End;
        if (isDelimiterLine(line)) {
            ++partsRead_;
            // The part's header is read in place after the delimiter; a header that runs to the
            // end of the text ends the walk and drops that part.
            auto header = readHeaderSection(text_, position_);
            if (!header) return Outcome::Rejected;
            if (header->reachedEnd) return Outcome::End;
            part.header = std::move(*header);
            size_t contentEnd = findContentEnd(position_);
            part.content = text_.substr(position_, contentEnd - position_);
            // position_ stays at the line end before the next delimiter, so the next call reads it
            // as an empty line (expectNewPart) and then reads the delimiter.
            position_ = contentEnd;
            return Outcome::Part;
        }
        if (isFinalBoundary(line)) return Outcome::End;
        // After that empty line only a delimiter or the closing boundary may follow; text between
        // parts rejects.
        if (expectNewPart) return Outcome::Rejected;
        if (partsRead_ == 0) continue;  // preamble
        if (line == nl_) {
            expectNewPart = true;
            continue;
        }
        return Outcome::Rejected;
    }
}

std::optional<int> hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return std::nullopt;
}

bool isDiscardable(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Decodes one line (already stripped of trailing white space, line end
// restored); false at an undecodable byte.
bool decodeQuotedLine(std::string_view line, std::string& out) {
    for (size_t i = 0; i < line.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c == '=') {
            // Two hex digits in either case decode to one byte, so "=3D" gives '='.
            auto high = i + 1 < line.size() ? hexValue(line[i + 1]) : std::nullopt;
            auto low = i + 2 < line.size() ? hexValue(line[i + 2]) : std::nullopt;
            if (high && low) {
                out += static_cast<char>(*high * 16 + *low);
                i += 2;
                continue;
            }
            // An '=' that is followed by something other than a line end, but not by two hex
            // digits, is kept literally. An '=' last on the line or right before the line end
            // stops decoding.
            if (i + 1 < line.size() && line[i + 1] != '\r' && line[i + 1] != '\n') {
                out += '=';
                continue;
            }
            return false;
        }
        // Control bytes other than tab, CR and LF, and DEL, stop decoding; bytes 0x80 and up pass
        // unchanged.
        if (c != '\t' && c != '\r' && c != '\n' && c < 0x80 && (c < ' ' || c > '~')) return false;
        out += static_cast<char>(c);
    }
    return true;
}

}  // namespace

std::string decodeQuotedPrintable(std::string_view text) {
    std::string out;
    size_t position = 0;
    while (position < text.size()) {
        size_t end = text.find('\n', position);
        std::string_view whole = text.substr(position, end == std::string_view::npos ? end : end + 1 - position);
        position += whole.size();
        std::string_view trimmed = whole;
        while (!trimmed.empty() && isDiscardable(trimmed.back())) trimmed.remove_suffix(1);
        if (!trimmed.empty() && trimmed.back() == '=') {
            std::string_view after = whole.substr(trimmed.size());
            trimmed.remove_suffix(1);
            // The trailing '=' is dropped. It is a soft break only when a line end follows it
            // directly, or when it ends the text after other content. So "ab=\r\ncd" gives "abcd",
            // while "ab= \r\n" decodes "ab" and stops.
            bool softBreak = startsWith(after, "\n") || startsWith(after, "\r\n") ||
                             (after.empty() && !trimmed.empty());
            if (!decodeQuotedLine(trimmed, out) || !softBreak) return out;
            continue;
        }
        std::string line(trimmed);
        if (whole.ends_with("\r\n")) {
            line += "\r\n";
        } else if (whole.ends_with("\n")) {
            line += "\n";
        }
        if (!decodeQuotedLine(line, out)) return out;
    }
    return out;
}

namespace {
std::string lowerCopy(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}
}  // namespace

// A later part of the same type replaces an earlier one, so of two text/plain parts the second is
// kept. A part without a valid Content-Type is ignored rather than taken as plain text.
std::string getBestPart(std::string_view body, std::string_view boundary) {
    PartReader reader(body, boundary);
    std::string plain, html;
    PartReader::Part part;
    while (true) {
        auto outcome = reader.next(part);
        if (outcome == PartReader::Outcome::End) break;
        // Rejected is not final: the reader resumes after the offending line, so later parts can
        // still be read.
        if (outcome == PartReader::Outcome::Rejected) continue;
        auto contentType = part.header.get("Content-Type");
        auto media = contentType ? parseMediaType(*contentType) : std::nullopt;
        std::string type = media ? media->type : "";
        if (type != "text/plain" && type != "text/html") continue;
        bool quoted = lowerCopy(part.header.get("Content-Transfer-Encoding").value_or("")) == "quoted-printable";
        std::string content = quoted ? decodeQuotedPrintable(part.content) : std::string(part.content);
        (type == "text/plain" ? plain : html) = std::move(content);
    }
    // HTML wins only when its content is not empty; an empty HTML part falls back to plain.
    return html.empty() ? plain : html;
}

}  // namespace vx::smtp
