#include "common/folder_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

namespace corv {

std::error_code make_private_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (const std::filesystem::path parent = folder.parent_path(); !parent.empty()) {
        std::filesystem::create_directories(parent, ec);
        if (ec) return ec;
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::system_category()};
    // Narrowed through the folder it opened without following a link, so that a link put in its
    // place meanwhile never hands the mode to what it points at.
    const int opened = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0) return {};
    int error = 0;
    struct stat own {};
    if (::fstat(opened, &own) == 0 && own.st_uid == ::geteuid() && (own.st_mode & 07777) != 0700 &&
        ::fchmod(opened, 0700) != 0) {
        error = errno;
    }
    ::close(opened);
    if (error != 0) return {error, std::system_category()};
    return {};
}

std::string_view folder_listing_failure_text(const FolderListingFailure& failure, std::string_view cannot_open,
                                             std::string_view cannot_read) noexcept {
    return failure.step == FolderListingFailure::open ? cannot_open : cannot_read;
}

std::expected<std::vector<FolderEntry>, FolderListingFailure> list_folder(const std::filesystem::path& folder,
                                                                           bool follow_link) {
    namespace fs = std::filesystem;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
    DIR* opened = fd < 0 ? nullptr : ::fdopendir(fd);
    if (opened == nullptr) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        return std::unexpected(FolderListingFailure{FolderListingFailure::open, error});
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opened, &::closedir);
    std::vector<FolderEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return std::unexpected(FolderListingFailure{FolderListingFailure::read, errno});
            return entries;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        fs::file_type type = fs::file_type::unknown;
        switch (entry->d_type) {
            case DT_REG: type = fs::file_type::regular; break;
            case DT_DIR: type = fs::file_type::directory; break;
            case DT_LNK: type = fs::file_type::symlink; break;
            case DT_UNKNOWN: {
                // Not every file system names the type: then the entry itself is asked.
                struct stat own {};
                if (::fstatat(::dirfd(dir.get()), entry->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) {
                    return std::unexpected(FolderListingFailure{FolderListingFailure::read, errno});
                }
                type = S_ISREG(own.st_mode)   ? fs::file_type::regular
                       : S_ISDIR(own.st_mode) ? fs::file_type::directory
                       : S_ISLNK(own.st_mode) ? fs::file_type::symlink
                                              : fs::file_type::unknown;
                break;
            }
            default: type = fs::file_type::unknown; break;
        }
        entries.push_back({std::string(name), type});
    }
}

namespace {

// Folders nested deeper than this are left where they are. The deepest tree the program makes is a
// staged portrait package's, whose longest allowed path nests fewer than 90 folders; a deeper tree is
// none of the program's.
constexpr int kMostRemovedDepth = 128;

// Removes `name` in the folder `at` and, for a folder, everything below it, through descriptors and
// never through a link. Answers whether `name` is gone.
bool remove_tree_at(int at, const char* name, int depth) noexcept {
    const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ::unlinkat(at, name, 0) == 0;  // a file or a link: only itself
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    // Passes over the folder until one removes nothing: whether an entry removed while the folder is
    // read shifts the entries after it is the file system's to say.
    for (bool removed = depth < kMostRemovedDepth; removed;) {
        removed = false;
        ::rewinddir(dir);
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view entry_name(entry->d_name);
            if (entry_name == "." || entry_name == "..") continue;
            if (remove_tree_at(::dirfd(dir), entry->d_name, depth + 1)) removed = true;
        }
    }
    ::closedir(dir);
    return ::unlinkat(at, name, AT_REMOVEDIR) == 0;
}

}  // namespace

void remove_folder_tree(const std::filesystem::path& folder) noexcept {
    (void)remove_tree_at(AT_FDCWD, folder.c_str(), 0);
}

void remove_empty_folder(const char* folder) noexcept { (void)::rmdir(folder); }

}  // namespace corv
