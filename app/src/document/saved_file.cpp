#include "document/saved_file.hpp"

#include <sys/stat.h>

#include <future>
#include <memory>
#include <thread>
#include <string_view>
#include <utility>
#include <vector>

#include "common/file_digest.hpp"

namespace corv {
namespace {

// The stamp of `path` from what the file system said of it; nothing when there is no memory for the
// record: a save or an open must not fail for it.
std::optional<SavedFileStamp> stamp_from(const std::filesystem::path& path, const struct stat& info) noexcept {
    try {
        return SavedFileStamp{path.string(), static_cast<std::uint64_t>(info.st_dev),
                              static_cast<std::uint64_t>(info.st_ino), static_cast<std::uint64_t>(info.st_size),
                              static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                              std::nullopt};
    } catch (...) {
        return std::nullopt;
    }
}

// Whether the file at `path` holds exactly `size` bytes whose digest is `digest`. Read in pieces,
// so that a large project costs no second copy in memory; opened as a chosen file is (no blocking on
// a FIFO put in its place, a link followed as the description's look follows it).
bool file_holds_digest(const std::filesystem::path& path, std::uint64_t size, const Sha256Digest& digest) noexcept {
    try {
        auto file = open_chosen_file(path, size, ChosenLink::follow);
        if (!file) return false;
        std::vector<char> piece(std::size_t{1} << 16);
        auto now = digest_open_file(file->get(), piece, size);
        return now && now->bytes == size && now->digest == digest;
    } catch (...) {
        return false;  // no memory to read it with: it cannot be vouched for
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

std::optional<Sha256Digest> saved_content_digest(std::string_view bytes) noexcept {
    Sha256Hasher hasher;
    hasher.update(bytes);
    auto digest = hasher.finish();
    if (!digest) return std::nullopt;
    return *digest;
}

bool saved_file_changed(const SavedFileStamp& saved) noexcept {
    std::optional<SavedFileStamp> now = file_stamp_of(saved.path);
    if (!now) return true;
    // Another file in its place (a rename over it, a removal and a new file) holds the project no
    // longer, whatever its bytes; other bytes can never be the same number.
    if (now->device != saved.device || now->inode != saved.inode || now->size != saved.size) return true;
    // The same file, of the same size: touched, written again with what it held, or written with
    // other bytes, within the file system's tick or later. Only its bytes tell these apart.
    if (!saved.content) return now->modified_ns != saved.modified_ns;
    return !file_holds_digest(saved.path, saved.size, *saved.content);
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
