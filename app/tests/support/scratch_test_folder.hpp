#pragma once
// A fresh, empty folder of one test's own under the system's temporary folder, removed with all it
// holds when its holder goes.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace corv::test {

class ScratchTestFolder {
public:
    // Named `prefix` and six random characters, so tests running side by side never share one.
    explicit ScratchTestFolder(std::string_view prefix) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
        path_ = pattern;
    }
    ~ScratchTestFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchTestFolder(const ScratchTestFolder&) = delete;
    ScratchTestFolder& operator=(const ScratchTestFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace corv::test
