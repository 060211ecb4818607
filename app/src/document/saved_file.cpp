#include "document/saved_file.hpp"

#include <sys/stat.h>

#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace corv {
namespace {

// The stamp of `path` from what the file system said of it; nothing when there is no memory for the
// record: a save or an open must not fail for it.
std::optional<SavedFileStamp> stamp_from(const std::filesystem::path& path, const struct stat& info) noexcept {
    try {
        return SavedFileStamp{path.string(), static_cast<std::uint64_t>(info.st_dev),
                              static_cast<std::uint64_t>(info.st_ino), static_cast<std::uint64_t>(info.st_size),
                              static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<SavedFileStamp> file_stamp_of(const std::filesystem::path& path) noexcept {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return stamp_from(path, info);
}

std::optional<SavedFileStamp> file_stamp_of(const UniqueFd& file, const std::filesystem::path& path) noexcept {
    struct stat info {};
    if (path.empty() || ::fstat(file.get(), &info) != 0) return std::nullopt;
    return stamp_from(path, info);
}

bool saved_file_changed(const SavedFileStamp& saved) noexcept {
    const std::optional<SavedFileStamp> now = file_stamp_of(saved.path);
    return !now || *now != saved;
}

bool saved_files_may_have_changed(std::span<const SavedFileStamp> files, std::chrono::milliseconds limit) noexcept {
    if (files.empty()) return false;
    try {
        // The look owns its copies and its answer: a look that outlasts the wait ends on its own.
        auto answer = std::make_shared<std::promise<bool>>();
        std::future<bool> answered = answer->get_future();
        std::thread([looked = std::vector<SavedFileStamp>(files.begin(), files.end()), answer] {
            bool changed = false;
            for (const SavedFileStamp& file : looked) changed = changed || saved_file_changed(file);
            answer->set_value(changed);
        }).detach();
        if (answered.wait_for(limit) != std::future_status::ready) return true;
        return answered.get();
    } catch (...) {
        return true;
    }
}

}  // namespace corv
