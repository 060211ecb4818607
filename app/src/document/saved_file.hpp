#pragma once
// The file that holds a session's project, and how to tell that it no longer does: what the file
// system says of it is kept when the project is read from it or written to it, and compared with
// what it says later. The same file of the same size may still hold the same bytes after another
// program touched it or wrote them again (and a rewrite within one tick of the file system's clock
// leaves its time as it was), so then its content is compared with the digest of what was read or
// written there.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/file_access.hpp"
#include "common/sha256.hpp"

namespace corv {

// The file that holds a session's project: the one it was last saved to, as the file system
// described it right after the save, or until then the one it was opened from, as described before
// it was read. A file replaced or changed since (another window's save, another program) no longer
// holds the project.
struct SavedFileStamp {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    // The digest of the bytes read from the file or written to it (saved_content_digest); none when
    // it could not be taken, and then the description alone is compared.
    std::optional<Sha256Digest> content;
    friend bool operator==(const SavedFileStamp&, const SavedFileStamp&) = default;
};

// The longest the window's own close question waits for the file system to describe the saved
// files (a network share that no longer answers); the files then count as changed.
inline constexpr auto kSavedFileLookLimit = std::chrono::milliseconds(500);

// What the file system says now of the file at `path`, or of `file` opened from `path`: the stamp a
// later look compares with. Nothing when it cannot be read (gone, unreadable, no path) or there is
// no memory for the record.
std::optional<SavedFileStamp> file_stamp_of(const std::filesystem::path& path) noexcept;
std::optional<SavedFileStamp> file_stamp_of(const UniqueFd& file, const std::filesystem::path& path) noexcept;

// The digest a stamp keeps of `bytes`, what was just read from its file or written to it; nothing
// when the digest engine cannot run.
std::optional<Sha256Digest> saved_content_digest(std::string_view bytes) noexcept;

// True when the file no longer holds what was read or written there: it is gone, cannot be
// described or read, another file took its place, its size changed, or it holds other bytes than its
// digest says (without a digest: its time moved on).
bool saved_file_changed(const SavedFileStamp& saved) noexcept;

// saved_file_changed for any of `files`, looked at on a thread of its own and waited for at most
// `limit`: true too when the look has not ended by then, or cannot be started.
bool saved_files_may_have_changed(std::span<const SavedFileStamp> files,
                                  std::chrono::milliseconds limit = kSavedFileLookLimit) noexcept;

}  // namespace corv
