// Whole-file reads with POSIX calls, so every failure (EISDIR among them) is
// seen. No errors beyond an empty result.
#include "outbound/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vx::outbound {

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char chunk[65536];
    for (;;) {
        ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (count == 0) break;
        content.append(chunk, static_cast<size_t>(count));
    }
    ::close(fd);
    return content;
}

}  // namespace vx::outbound
