#include "library/thumbnail_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

}  // namespace

std::expected<std::filesystem::path, std::string> thumbnail_path(const std::filesystem::path& root,
                                                                 std::string_view digest) {
    if (!is_sha256_hex(digest)) return std::unexpected(std::string("Invalid thumbnail hash"));
    return root / kThumbnailsFolder / (std::string(digest) + ".png");
}

std::expected<void, std::string> write_thumbnail(const LibraryHandle& library, std::string_view digest,
                                                 std::string_view png) {
    assert(library.lock.held_by_this_thread() && "write_thumbnail needs the library mutex");
    const std::filesystem::path& root = library.root;
    if (png.empty() || png.size() > kLibraryThumbnailLimit) return std::unexpected(std::string(kThumbnailTooLargeText));
    auto path = thumbnail_path(root, digest);
    if (!path) return std::unexpected(std::move(path.error()));
    if (auto written = write_library_file_atomically(*path, png, kLibraryThumbnailLimit); !written) return written;
    prune_thumbnails(path->parent_path());
    return {};
}

void prune_thumbnails(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd), ::closedir);
    if (!listing) {
        ::close(fd);
        return;
    }
    std::vector<ThumbnailEntry> entries;
    std::uint64_t total = 0;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        struct stat own {};
        if (::fstatat(fd, entry->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(own.st_mode) || S_ISLNK(own.st_mode)) continue;
        const auto bytes = static_cast<std::uint64_t>(std::max<off_t>(own.st_size, 0));
        entries.push_back({std::string(name), bytes, own.st_mtim});
        total = saturating_add(total, bytes);
    }
    if (total <= kThumbnailFolderHigh) return;
    std::stable_sort(entries.begin(), entries.end(), older);
    for (const ThumbnailEntry& entry : entries) {
        if (total <= kThumbnailFolderLow) break;
        if (::unlinkat(fd, entry.name.c_str(), 0) == 0) total -= std::min(total, entry.bytes);
    }
}

}  // namespace corv
