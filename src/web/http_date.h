// HTTP dates (RFC 9110 section 5.6.7): IMF-fixdate out, the three accepted
// forms in. Pure.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace vx::web {

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::time_t time);

// IMF-fixdate, RFC 850 or asctime form; nullopt when none matches.
std::optional<std::time_t> parseHttpDate(std::string_view text);

}  // namespace vx::web
