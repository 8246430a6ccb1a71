// JSON text in the form peers and the host panel expect from us: compact,
// invalid UTF-8 replaced, and "<", ">", "&" written as \u003c, \u003e, \u0026
// (plus U+2028/U+2029 escaped) so the text is safe inside HTML.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace vx {

std::string dumpJsonHtmlSafe(const nlohmann::ordered_json& value);
std::string dumpJsonHtmlSafe(const nlohmann::json& value);

// Escapes the characters above in already-serialised compact JSON. They can
// only occur inside strings there, so a plain replacement is exact.
std::string escapeJsonForHtml(const std::string& json);

}  // namespace vx
