// Whole-file reads for outbound delivery (attachments, DKIM key files).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vx::outbound {

// The file's bytes, or none when it cannot be opened or read (a directory
// included).
std::optional<std::string> readWholeFile(const std::filesystem::path& path);

}  // namespace vx::outbound
