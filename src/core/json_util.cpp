/*
 * Makes compact JSON text safe to place inside HTML. Both dumpJsonHtmlSafe overloads serialise
 * with invalid UTF-8 replaced, then escapeJsonForHtml rewrites the risky characters byte by byte.
 */
#include "core/json_util.h"

namespace vx {

std::string escapeJsonForHtml(const std::string& json) {
    std::string out;
    out.reserve(json.size() + 16);
    for (size_t i = 0; i < json.size(); ++i) {
        char c = json[i];
        if (c == '<') out += "\\u003c";
        else if (c == '>') out += "\\u003e";
        else if (c == '&') out += "\\u0026";
        else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
                 (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
            out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            // U+2028 is the three bytes E2 80 A8. This skip and the loop's ++i together consume
            // all three, so none of them is copied raw.
            i += 2;
        } else out += c;
    }
    return out;
}

std::string dumpJsonHtmlSafe(const nlohmann::ordered_json& value) {
    return escapeJsonForHtml(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string dumpJsonHtmlSafe(const nlohmann::json& value) {
    return escapeJsonForHtml(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace vx
