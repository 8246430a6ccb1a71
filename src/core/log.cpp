// Owns the process-wide log writer. Never throws: a failed write is dropped.
#include "core/log.h"

#include <ctime>
#include <mutex>

namespace vx {
namespace {
std::mutex gLogMutex;
// Null means standard error. logLine reads this under gLogMutex, so setLogStream can switch it
// while other threads are logging.
std::FILE* gLogStream = nullptr;
}  // namespace

std::string formatLocalTime(const char* strftimeFormat) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, strftimeFormat, &local);
    return buffer;
}

std::string localTimestamp() { return formatLocalTime("%Y/%m/%d %H:%M:%S"); }

std::string formatLogLine(std::string_view timestamp, std::string_view message) {
    std::string line;
    line.reserve(timestamp.size() + message.size() + 2);
    line.append(timestamp).append(" ").append(message);
    // The timestamp and its space keep line non-empty, so back() is valid even for an empty
    // message, which yields just the stamp and a line break.
    if (line.back() != '\n') line.push_back('\n');
    return line;
}

void logLine(std::string_view message) {
    std::string line = formatLogLine(localTimestamp(), message);
    // The line is formatted before locking, so only the write and flush hold the mutex.
    std::lock_guard lock(gLogMutex);
    std::FILE* out = gLogStream ? gLogStream : stderr;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

void setLogStream(std::FILE* stream) {
    std::lock_guard lock(gLogMutex);
    gLogStream = stream;
}

}  // namespace vx
