#pragma once
// The thumbnail store: one PNG per content digest in root/thumbs, shared by every item with that
// content, each at most 524,288 bytes, the folder kept between 48 and 64 MiB by dropping the
// oldest. A missing thumbnail is an ordinary state: the readers rebuild it from the stored content.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "library/library_storage.hpp"

namespace corv {

inline constexpr std::string_view kThumbnailsFolder = "thumbs";
inline constexpr std::uint64_t kThumbnailFolderHigh = 67'108'864;  // pruning starts above this
inline constexpr std::uint64_t kThumbnailFolderLow = 50'331'648;   // and stops at or below this
inline constexpr std::string_view kThumbnailTooLargeText = "Generated thumbnail exceeds bounded size limit";

// root/thumbs/<digest>.png; "Invalid thumbnail hash" unless the digest is 64 lower-case hex digits.
std::expected<std::filesystem::path, std::string> thumbnail_path(const std::filesystem::path& root,
                                                                 std::string_view digest);

// Stores the PNG of `digest` in the library's thumbs atomically, then prunes the folder; a file
// there that already holds exactly these bytes only gets the current last-write time. The caller
// holds both library locks: two stores at once could prune each other's files mid-write (debug
// builds check the library mutex). Failures: kThumbnailTooLargeText (empty or over the limit,
// before anything else), the path's and the atomic write's sentences (pruning does not run then).
// Pruning never fails.
// One library operation that stores many thumbnails passes the same tally to each: the folder's
// total is counted once and then kept by the stores themselves, so that a store lists the folder
// again only when the total passes 64 MiB, where its pruning acts. The same files are pruned as
// when each store counted the folder: under both locks nothing else changes it.
struct ThumbnailFolderTally {
    std::optional<std::uint64_t> total;  // the folder's bytes as pruning counts them; none: not counted
};
// `written`, when given, is a file on the library's file system already holding exactly `png`,
// flushed to the disk, which takes the thumbnail's place in place of a new one, marked as written
// now (else it is removed).
std::expected<void, std::string> write_thumbnail(const LibraryHandle& library, std::string_view digest,
                                                 std::string_view png, ThumbnailFolderTally* tally = nullptr,
                                                 TemporaryFile* written = nullptr);

// Whether the thumbnail of `digest` is a regular file holding exactly `png`.
bool thumbnail_holds(const LibraryHandle& library, std::string_view digest, std::string_view png);

// Above 64 MiB of files (links and folders left out), deletes the oldest by last-write time (equal
// times in listing order) until at most 48 MiB remain; a file that cannot be deleted keeps counting.
// The total left, or none when the folder cannot be listed.
std::optional<std::uint64_t> prune_thumbnails(const std::filesystem::path& folder);

}  // namespace corv
