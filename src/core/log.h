// The one logger of the service: every line goes to standard error as
// "YYYY/MM/DD hh:mm:ss " (local time) followed by the message, with a line
// break added unless the message already ends with one. One mutex guards the
// writer, so lines from concurrent tasks never interleave.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace vx {

// Writes one message through the shared logger.
void logLine(std::string_view message);

// Formats with fmt and logs: logf("[DB] Database initialized at {}", path).
template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

// The whole line as the logger would write it, for a given local time stamp
// prefix; pure, so the format is tested without a clock.
std::string formatLogLine(std::string_view timestamp, std::string_view message);

// Local time as "YYYY/MM/DD hh:mm:ss".
std::string localTimestamp();

// Local time in a strftime format.
std::string formatLocalTime(const char* strftimeFormat);

// Redirects the logger (tests); nullptr restores standard error.
void setLogStream(std::FILE* stream);

}  // namespace vx
