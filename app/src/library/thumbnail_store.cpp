#include "library/thumbnail_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cassert>
#include <memory>
#include <vector>

#include "common/sha256.hpp"

namespace corv {
namespace {

struct ThumbnailEntry {
    std::string name;
    std::uint64_t bytes = 0;
    timespec written{};
};

bool older(const ThumbnailEntry& a, const ThumbnailEntry& b) {
    if (a.written.tv_sec != b.written.tv_sec) return a.written.tv_sec < b.written.tv_sec;
    return a.written.tv_nsec < b.written.tv_nsec;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// The bytes pruning counts for one entry: a file's length, nothing for a folder or a link.
std::uint64_t counted_bytes(const struct stat& own) {
    if (S_ISDIR(own.st_mode) || S_ISLNK(own.st_mode)) return 0;
    return static_cast<std::uint64_t>(std::max<off_t>(own.st_size, 0));
}

using Folder = std::unique_ptr<DIR, int (*)(DIR*)>;

// The folder's files as pruning counts them (links and folders left out) and their total; none when
// it cannot be listed (`missing` tells whether it is not there at all).
struct ThumbnailListing {
    Folder folder{nullptr, ::closedir};
    std::vector<ThumbnailEntry> entries;
    std::uint64_t total = 0;
};
std::optional<ThumbnailListing> list_thumbnail_folder(const std::filesystem::path& path, bool& missing) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    missing = fd < 0 && errno == ENOENT;
    if (fd < 0) return std::nullopt;
    ThumbnailListing listing{Folder(::fdopendir(fd), ::closedir), {}, 0};
    if (!listing.folder) {
        ::close(fd);
        return std::nullopt;
    }
    while (const dirent* entry = ::readdir(listing.folder.get())) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        struct stat own {};
        if (::fstatat(fd, entry->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(own.st_mode) || S_ISLNK(own.st_mode)) continue;
        listing.entries.push_back({std::string(name), counted_bytes(own), own.st_mtim});
        listing.total = saturating_add(listing.total, counted_bytes(own));
    }
    return listing;
}

}  // namespace

std::expected<std::filesystem::path, std::string> thumbnail_path(const std::filesystem::path& root,
                                                                 std::string_view digest) {
    if (!is_sha256_hex(digest)) return std::unexpected(std::string("Invalid thumbnail hash"));
    return root / kThumbnailsFolder / (std::string(digest) + ".png");
}

bool thumbnail_holds(const LibraryHandle& library, std::string_view digest, std::string_view png) {
    auto path = thumbnail_path(library.root, digest);
    if (!path) return false;
    auto held = read_library_file_bounded(*path, kLibraryThumbnailLimit);
    return held && *held == png;
}

std::expected<void, std::string> write_thumbnail(const LibraryHandle& library, std::string_view digest,
                                                 std::string_view png, ThumbnailFolderTally* tally,
                                                 TemporaryFile* written) {
    assert(library.lock.held_by_this_thread() && "write_thumbnail needs the library mutex");
    const std::filesystem::path& root = library.root;
    if (png.empty() || png.size() > kLibraryThumbnailLimit) return std::unexpected(std::string(kThumbnailTooLargeText));
    auto path = thumbnail_path(root, digest);
    if (!path) return std::unexpected(std::move(path.error()));
    if (tally != nullptr && !tally->total) {
        // A folder not made yet holds nothing; one that cannot be listed is left to each store.
        bool missing = false;
        auto listing = list_thumbnail_folder(path->parent_path(), missing);
        if (listing || missing) tally->total = listing ? listing->total : 0;
    }
    // What the write takes out of the count: the file it replaces.
    std::uint64_t replaced = 0;
    struct stat own {};
    const bool present = ::lstat(path->c_str(), &own) == 0;
    if (present) replaced = counted_bytes(own);
    // A thumbnail that already holds exactly these bytes is only marked as written now (its
    // last-write time orders the pruning): the folder ends as a rewrite would leave it, without a
    // new file flushed to the disk.
    const bool touched = present && S_ISREG(own.st_mode) && static_cast<std::uint64_t>(own.st_size) == png.size() &&
                         thumbnail_holds(library, digest, png) &&
                         ::utimensat(AT_FDCWD, path->c_str(), nullptr, AT_SYMLINK_NOFOLLOW) == 0;
    if (!touched) {
        if (auto stored = write_file_atomically_with(root, *path, png, kLibraryThumbnailLimit, kLibraryWriteTexts, written);
            !stored) {
            return stored;
        }
        // A file written beforehand carries the time it was made; the pruning must find it as new
        // as this store.
        if (written != nullptr) (void)::utimensat(AT_FDCWD, path->c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    }
    if (tally == nullptr || !tally->total) {
        prune_thumbnails(path->parent_path());
        return {};
    }
    std::uint64_t& total = *tally->total;
    total = saturating_add(total - std::min(total, replaced), png.size());
    if (total > kThumbnailFolderHigh) tally->total = prune_thumbnails(path->parent_path());
    return {};
}

std::optional<std::uint64_t> prune_thumbnails(const std::filesystem::path& folder) {
    bool missing = false;
    auto listing = list_thumbnail_folder(folder, missing);
    if (!listing) return std::nullopt;
    std::uint64_t total = listing->total;
    if (total <= kThumbnailFolderHigh) return total;
    std::stable_sort(listing->entries.begin(), listing->entries.end(), older);
    const int fd = ::dirfd(listing->folder.get());
    for (const ThumbnailEntry& entry : listing->entries) {
        if (total <= kThumbnailFolderLow) break;
        if (::unlinkat(fd, entry.name.c_str(), 0) == 0) total -= std::min(total, entry.bytes);
    }
    return total;
}

}  // namespace corv
