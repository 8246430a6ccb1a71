// A temporary directory standing for /home, removed when the test ends.
#pragma once

#include "core/layout.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vx::test {

class TempRoot {
public:
    TempRoot() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vx-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
        layout_.home = path_;
    }
    ~TempRoot() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const FileLayout& layout() const { return layout_; }

    void write(const std::filesystem::path& path, const std::string& content) const {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }

private:
    std::filesystem::path path_;
    FileLayout layout_;
};

}  // namespace vx::test
