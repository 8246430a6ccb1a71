// Shared fixtures of the outbound tests: a temporary home (FileLayout root)
// removed afterwards, and file helpers.
#pragma once

#include "core/layout.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vx::outbound::testing {

// Each instance makes its own fresh directory under the system temp directory and points the
// layout's home at it, so every test starts with an empty home; the destructor deletes the whole
// tree.
struct TempHome {
    TempHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vx-outbound-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        layout.home = root;
    }
    ~TempHome() { std::filesystem::remove_all(root); }
    std::filesystem::path root;
    FileLayout layout;
};

// Missing parent directories are created first, so a test can write a nested path in one call;
// binary mode leaves line endings exactly as given.
inline void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

}  // namespace vx::outbound::testing
