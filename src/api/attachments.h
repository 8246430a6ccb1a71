// Attachment files of queued messages: storing an upload in the attachments
// directory, and naming stored files by their base names. Storing reports
// failure as nullopt; the caller leaves the upload out.
#pragma once

#include "core/layout.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::api {

// Owner-only: attachments of every user share one directory.
inline constexpr unsigned kAttachmentDirMode = 0700;
inline constexpr unsigned kAttachmentFileMode = 0600;

// The part after the last "/" (the whole text when there is none).
std::string_view baseName(std::string_view path);

// The paths of an `attachment_paths` value: a JSON array of texts. NULL, the
// JSON null, invalid JSON or anything but an array of texts gives none.
std::vector<std::string> storedAttachmentPaths(const std::optional<std::string>& column);

// Writes `content` to "<nanoseconds>_<base name of uploadName>" directly in
// the attachments directory (created with its parents, mode 0700), file
// mode 0600. Never replaces an existing file: a taken name moves the time
// stamp on. nullopt when the file cannot be created.
std::optional<std::filesystem::path> storeAttachment(const FileLayout& layout, std::string_view uploadName,
                                                     std::string_view content);

}  // namespace vx::api
