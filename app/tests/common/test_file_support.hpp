#pragma once
// The tests' own file handling: a whole file read back as bytes, and a fresh folder of one test's
// own under the system's temporary folder, removed with all it holds when its holder goes.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace corv::test {

// The file's bytes as stored (binary, no newline translation), or nothing when it cannot be opened:
// for a caller to whom a missing file is a failure of its own.
inline std::optional<std::string> read_existing_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file's bytes as stored, or an empty string when it cannot be opened: a missing file reads
// as one that holds nothing, which is what a test comparing stored bytes wants.
inline std::string read_file(const std::filesystem::path& path) {
    return read_existing_file(path).value_or(std::string());
}

class ScratchTestFolder {
public:
    // Named `prefix` and six random characters, made in one step by mkdtemp, so tests running
    // side by side, in this process or another, never share one.
    explicit ScratchTestFolder(std::string_view prefix) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
        path_ = pattern;
    }
    // Removes the folder made above and what it holds; a link inside is removed, never followed.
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
