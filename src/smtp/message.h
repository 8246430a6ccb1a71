// Reading a received message: the RFC 5322 header section, media types with
// parameters (RFC 2045, RFC 2231 continuations) and the subject and body
// text that the mail store keeps (`parseReceivedMessage`). Pure functions
// over the message text; failures are values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx::smtp {

struct HeaderSection {
    std::vector<std::pair<std::string, std::string>> fields;  // name as sent, unfolded value
    size_t bodyOffset = 0;  // first byte after the empty line (or the text's end)
    bool reachedEnd = false;  // the text ended before an empty line
    // First value whose name matches without regard to case, or nullopt.
    std::optional<std::string> get(std::string_view name) const;
};

// Reads header fields from `text` starting at `position`. Folded lines are
// joined with one blank and trimmed. Fails (nullopt) on a first line that
// begins with a blank, a line without a colon, a field name that is not a
// token or a value with control characters; `position` then points past the
// lines consumed. A section that runs to the end of the text without an empty
// line is returned with reachedEnd set.
std::optional<HeaderSection> readHeaderSection(std::string_view text, size_t& position);

struct MediaType {
    std::string type;  // lower case, e.g. "multipart/alternative"
    std::map<std::string, std::string> parameters;  // names lower case
};

// "type/subtype; name=value; ..."; nullopt on any error, also one that
// concerns a parameter.
std::optional<MediaType> parseMediaType(std::string_view value);

struct ReceivedMessage {
    std::string subject;
    std::string body;
};

// Subject and body text of a received message: the first Subject field and,
// for multipart messages, the best text part (getBestPart); otherwise the
// text after the header section unchanged. A message whose header section
// cannot be read has an empty subject and the whole text as body.
ReceivedMessage parseReceivedMessage(std::string_view raw);

}  // namespace vx::smtp
