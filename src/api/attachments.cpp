// Stored attachment files. The stored name is built from the upload's base
// name only, so no upload can place a file outside the attachments directory.
#include "api/attachments.h"

#include "outbound/outbox.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vx::api {
namespace {
// How often a taken name moves the time stamp on before giving up.
constexpr int kMaxNameAttempts = 64;

// mkdir -p with an explicit mode for every directory it creates.
void makeDirectories(const std::filesystem::path& directory) {
    std::filesystem::path partial;
    for (const auto& element : directory) {
        partial /= element;
        if (::mkdir(partial.c_str(), kAttachmentDirMode) != 0 && errno != EEXIST) return;
    }
}

int64_t nowNanoseconds() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

// Writes everything; a short write is not reported (the file stays listed).
void writeAll(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        content.remove_prefix(static_cast<size_t>(written));
    }
}
}  // namespace

std::string_view baseName(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> storedAttachmentPaths(const std::optional<std::string>& column) {
    if (!column) return {};
    return outbound::decodeAttachmentPaths(*column);
}

std::optional<std::filesystem::path> storeAttachment(const FileLayout& layout, std::string_view uploadName,
                                                     std::string_view content) {
    auto directory = layout.attachmentsDir();
    makeDirectories(directory);
    std::string base(baseName(uploadName));
    int64_t stamp = nowNanoseconds();
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt, ++stamp) {
        auto path = directory / (std::to_string(stamp) + "_" + base);
        // O_EXCL and O_NOFOLLOW: never reuse or follow what is already there.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kAttachmentFileMode);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::nullopt;
        }
        writeAll(fd, content);
        ::close(fd);
        return path;
    }
    return std::nullopt;
}

}  // namespace vx::api
