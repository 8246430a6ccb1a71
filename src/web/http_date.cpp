// Formats and parses HTTP dates, always in GMT, independent of the locale's
// time zone.
#include "web/http_date.h"

#include <array>
#include <cstring>

namespace vx::web {

std::string formatHttpDate(std::time_t time) {
    std::tm utc{};
    gmtime_r(&time, &utc);
    std::array<char, 64> text{};
    size_t length = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return std::string(text.data(), length);
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
    static constexpr const char* kFormats[] = {
        "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
        "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
        "%a %b %e %H:%M:%S %Y",       // asctime
    };
    std::string copy(text);
    for (const char* format : kFormats) {
        std::tm utc{};
        const char* end = strptime(copy.c_str(), format, &utc);
        if (end && *end == '\0') return timegm(&utc);
    }
    return std::nullopt;
}

}  // namespace vx::web
