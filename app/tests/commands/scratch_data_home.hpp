#pragma once
// A fresh scratch folder as a test's data home (XDG_DATA_HOME), the earlier value put back after.

#include <stdlib.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "common/test_file_support.hpp"

namespace corv::testing {

struct ScratchDataHome {
    std::filesystem::path path;

    // The folder's name starts with `prefix`; false when it cannot be made.
    bool enter(const std::string& prefix) {
        try {
            path = folder_.emplace(prefix).path();
        } catch (const std::exception&) {
            return false;
        }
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
        folder_.reset();
    }

private:
    std::optional<test::ScratchTestFolder> folder_;
    bool had_saved_ = false;
    std::string kept_;
};

}  // namespace corv::testing
