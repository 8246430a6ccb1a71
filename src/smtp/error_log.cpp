// "smtp/server " error log.
#include "smtp/error_log.h"

#include "core/log.h"

#include <cstdio>

namespace vx::smtp {

// Joins the prefix, the timestamp, one blank and the message, and appends a newline only when the
// message lacks one, so "boom\n" gains none.
std::string formatServerErrorLine(std::string_view timestamp, std::string_view message) {
    std::string line = "smtp/server ";
    line.append(timestamp).append(" ").append(message);
    if (line.empty() || line.back() != '\n') line += '\n';
    return line;
}

void logServerError(std::string_view message) {
    std::string line = formatServerErrorLine(localTimestamp(), message);
    std::fwrite(line.data(), 1, line.size(), stderr);
    // Flushes so the line appears at once even if stderr is buffered.
    std::fflush(stderr);
}

}  // namespace vx::smtp
