// The page templates compiled into the program, by file name ("login.html").
// The bytes come from src/templates/*.html at build time (embed.cmake).
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace vx::templates {

struct EmbeddedFile {
    std::string_view name;
    std::string_view content;
};

// Every embedded file, sorted by name.
std::span<const EmbeddedFile> embeddedFiles();

inline std::optional<std::string_view> embeddedFile(std::string_view name) {
    for (const auto& file : embeddedFiles())
        if (file.name == name) return file.content;
    return std::nullopt;
}

}  // namespace vx::templates
