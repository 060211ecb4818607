#pragma once
// A fresh scratch folder as a test's data home (XDG_DATA_HOME), the earlier value put back after.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace corv::testing {

struct ScratchDataHome {
    std::filesystem::path path;

    // The folder's name starts with `prefix`; false when it cannot be made.
    bool enter(const std::string& prefix) {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) return false;
        path = pattern;
        const char* saved = std::getenv("XDG_DATA_HOME");
        had_saved_ = saved != nullptr;
        if (had_saved_) kept_ = saved;
        ::setenv("XDG_DATA_HOME", path.c_str(), 1);
        return true;
    }
    void leave() {
        if (had_saved_) {
            ::setenv("XDG_DATA_HOME", kept_.c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }

private:
    bool had_saved_ = false;
    std::string kept_;
};

}  // namespace corv::testing
