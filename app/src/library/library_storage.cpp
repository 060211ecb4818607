#include "library/library_storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "common/file_digest.hpp"
#include "common/file_save.hpp"
#include "common/sha256.hpp"

namespace corv {
namespace {

constexpr int kLockAttempts = 40;
constexpr auto kLockPause = std::chrono::milliseconds(25);

// What a stored file opened for reading must be: a regular file (a FIFO or a device would never
// end or never be the data it claims to be) no larger than `limit`.
std::expected<void, std::string> check_opened_library_file(const UniqueFd& file, std::uint64_t limit) {
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return std::unexpected(std::string(kLibraryReadInspectText));
    if (!S_ISREG(info.st_mode)) return std::unexpected(std::string(kLibraryReadNotRegularText));
    if (static_cast<std::uint64_t>(info.st_size) > limit) return std::unexpected(std::string(kLibraryReadTooLargeText));
    return {};
}

}  // namespace

std::expected<LibraryStorageLock, std::string> lock_library_storage(const std::filesystem::path& root) {
    const std::filesystem::path path = root / "catalog.lock";
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        struct stat own {};
        if (::lstat(path.c_str(), &own) != 0 || S_ISDIR(own.st_mode) || S_ISLNK(own.st_mode)) {
            return std::unexpected(std::string("Invalid library lock file"));
        }
    }
    // Never truncated and never written: the file only carries the lock. O_NONBLOCK keeps a FIFO
    // in its place from stalling the open.
    UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!file) return std::unexpected(std::string("Cannot lock library storage"));
    if (::fstat(file.get(), &info) != 0) return std::unexpected(std::string("Cannot lock library storage"));
    if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("Invalid library lock file"));
    // flock, not fcntl: a record lock would be released by any close of the file in this process.
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) return LibraryStorageLock(std::move(file));
        const int error = errno;
        if (error != EWOULDBLOCK && error != EINTR) return std::unexpected(std::string("Cannot lock library storage"));
        std::this_thread::sleep_for(kLockPause);
    }
    return std::unexpected(std::string(kLibraryLockBusyText));
}

std::expected<LibraryLocks, std::string> lock_library(LibraryHandle& library) {
    auto guard = library.lock.lock();
    if (!guard) return std::unexpected(std::string(kLibraryMutexPoisonedText));
    // Taking the storage lock builds its path and its refusal's sentence: one that finds no memory
    // for them has changed nothing, and gives the mutex back rather than poisoning it.
    return release_on_throw(*guard, [&]() -> std::expected<LibraryLocks, std::string> {
        auto storage = lock_library_storage(library.root);
        if (!storage) return std::unexpected(std::move(storage.error()));
        return LibraryLocks{std::move(*guard), std::move(*storage)};
    });
}

std::expected<std::string, std::string> read_library_file_bounded(const std::filesystem::path& path,
                                                                  std::uint64_t limit) {
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0 || S_ISDIR(own.st_mode) || S_ISLNK(own.st_mode)) {
        return std::unexpected(std::string(kLibraryReadNotRegularText));
    }
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file) return std::unexpected(std::string(kLibraryReadOpenText));
    if (auto checked = check_opened_library_file(file, limit); !checked)
        return std::unexpected(std::move(checked.error()));
    auto bytes = read_selected_file_bounded(std::move(file), limit);
    if (!bytes) {
        if (bytes.error() == kFileTooLargeText) return std::unexpected(std::string(kLibraryReadTooLargeText));
        return std::unexpected(std::string(kLibraryReadFailedText));
    }
    return bytes;
}

std::expected<StoredFileDigest, std::string> digest_stored_file(const std::filesystem::path& path,
                                                                std::uint64_t limit, std::vector<char>& piece) {
    // No lstat first: the open follows no link, and fstat refuses anything but a regular file.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file) {
        if (errno == ENOENT || errno == ELOOP) return std::unexpected(std::string(kLibraryReadNotRegularText));
        return std::unexpected(std::string(kLibraryReadOpenText));
    }
    if (auto checked = check_opened_library_file(file, limit); !checked)
        return std::unexpected(std::move(checked.error()));
    auto read = digest_open_file(file.get(), piece, limit);
    if (!read) {
        switch (read.error().kind) {
            case OpenFileDigestFault::Kind::read: return std::unexpected(std::string(kLibraryReadFailedText));
            case OpenFileDigestFault::Kind::too_large: return std::unexpected(std::string(kLibraryReadTooLargeText));
            case OpenFileDigestFault::Kind::digest: return std::unexpected(std::string(kSha256Unavailable));
        }
    }
    return StoredFileDigest{read->bytes, sha256_digest_hex(read->digest)};
}

std::expected<void, std::string> write_file_atomically_with(const std::filesystem::path& root,
                                                            const std::filesystem::path& target, std::string_view bytes,
                                                            std::uint64_t limit, const AtomicWriteTexts& texts,
                                                            TemporaryFile* written) {
    namespace fs = std::filesystem;
    const auto with_cause = [](std::string_view prefix, const std::string& cause) {
        return std::unexpected(std::string(prefix) + cause);
    };
    if (bytes.size() > limit) return std::unexpected(std::string(texts.too_large));
    const fs::path parent = target.parent_path();
    if (parent.empty() || target == parent || root.empty()) return std::unexpected(std::string(texts.invalid_path));
    const fs::path below = parent.lexically_relative(root);
    if (below.empty() || std::any_of(below.begin(), below.end(), [](const fs::path& part) { return part == ".."; }))
        return std::unexpected(std::string(texts.invalid_path));
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return with_cause(texts.create_folder, ec.message());
    // The root is where the program was told to keep these files, links and all. Below it every
    // folder is opened from the one above it and never through a link, and the file is made and
    // named in the last one held open: a folder swapped for a link after any check of it leads the
    // write nowhere else.
    const auto resolve_failure = [&](int error) {
        return with_cause(texts.resolve_folder, texts.resolve_with_cause ? system_error_text(error) : std::string());
    };
    UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return resolve_failure(errno);
    for (const fs::path& part : below) {
        if (part == "." || part.empty()) continue;
        if (::mkdirat(folder.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
            return with_cause(texts.create_folder, system_error_text(errno));
        UniqueFd next(::openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            const int error = errno;
            // A link and a file in the folder's place both answer "not a directory": the link is a
            // folder that cannot be resolved safely, the file one that cannot be created.
            struct stat own {};
            if (error == ENOTDIR && ::fstatat(folder.get(), part.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISLNK(own.st_mode)) return resolve_failure(ELOOP);
                return with_cause(texts.create_folder, system_error_text(error));
            }
            return resolve_failure(error);
        }
        folder = std::move(next);
    }
    const fs::path name = target.filename();
    if (name.empty() || name == "." || name == "..") return std::unexpected(std::string(texts.invalid_name));
    const fs::path shown = (root / below).lexically_normal();

    if (written != nullptr && !written->path().empty()) {
        const int from = written->folder_fd() >= 0 ? written->folder_fd() : AT_FDCWD;
        const char* from_name = from == AT_FDCWD ? written->path().c_str() : written->name();
        if (::renameat(from, from_name, folder.get(), name.c_str()) == 0) {
            written->committed();
            return {};
        }
        written->discard();
    }
    auto temporary = create_temporary_file_in(folder, shown, 0600);
    if (!temporary) return with_cause(texts.stage, system_error_text(temporary.error()));
    if (const int error = write_fully(temporary->fd(), bytes); error != 0) {
        return with_cause(texts.write, system_error_text(error) +
                                           (texts.write_names_temporary ? " at path " + temporary->path().string() : ""));
    }
    if (::fsync(temporary->fd()) != 0) return with_cause(texts.sync, system_error_text(errno));
    // The folder is not flushed: a crash may lose the rename, never the old or the new bytes.
    if (::renameat(folder.get(), temporary->name(), folder.get(), name.c_str()) != 0) {
        return with_cause(texts.commit, system_error_text(errno));
    }
    temporary->committed();
    return {};
}

std::expected<void, std::string> write_file_atomically_with(const std::filesystem::path& target, std::string_view bytes,
                                                            std::uint64_t limit, const AtomicWriteTexts& texts,
                                                            TemporaryFile* written) {
    return write_file_atomically_with(target.parent_path(), target, bytes, limit, texts, written);
}

std::expected<void, std::string> write_library_file_atomically(const std::filesystem::path& root,
                                                               const std::filesystem::path& target,
                                                               std::string_view bytes, std::uint64_t limit) {
    return write_file_atomically_with(root, target, bytes, limit, kLibraryWriteTexts);
}

std::int64_t library_ms_of(const timespec& time) noexcept {
    if (time.tv_sec < 0) return 0;
    const auto seconds = static_cast<std::int64_t>(time.tv_sec);
    if (seconds > std::numeric_limits<std::int64_t>::max() / 1000) return std::numeric_limits<std::int64_t>::max();
    return seconds * 1000 + static_cast<std::int64_t>(time.tv_nsec / 1'000'000);
}

std::int64_t library_now_ms() {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
    return library_ms_of(now);
}

std::uint64_t library_directory_bytes(const std::filesystem::path& folder) {
    // Folders are opened relative to their parent's descriptor and never through a link, so a link
    // that replaces a folder while it is walked is not followed either.
    struct DirCloser {
        void operator()(DIR* dir) const noexcept { ::closedir(dir); }
    };
    using Dir = std::unique_ptr<DIR, DirCloser>;
    auto open_dir = [](int at, const char* name) -> Dir {
        const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return nullptr;
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) ::close(fd);
        return Dir(dir);
    };
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t total = 0;
    // Depth first: only the folders on the current path are open at once, so a wide folder never
    // exhausts the descriptors.
    std::vector<Dir> path;
    if (Dir top = open_dir(AT_FDCWD, folder.c_str())) path.push_back(std::move(top));
    while (!path.empty()) {
        DIR* dir = path.back().get();
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            path.pop_back();
            continue;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        struct stat info {};
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(info.st_mode)) continue;
        if (S_ISDIR(info.st_mode)) {
            if (Dir child = open_dir(::dirfd(dir), entry->d_name)) path.push_back(std::move(child));
            continue;
        }
        const auto size = static_cast<std::uint64_t>(info.st_size);
        total = size > kMost - total ? kMost : total + size;
    }
    return total;
}

bool is_plain_file(const std::filesystem::path& path) {
    struct stat own {};
    return ::lstat(path.c_str(), &own) == 0 && S_ISREG(own.st_mode);
}

FolderCheck check_plain_folder(const std::filesystem::path& path) {
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0) return FolderCheck{errno != ENOENT && errno != ENOTDIR, false};
    return FolderCheck{true, S_ISDIR(own.st_mode)};
}

namespace {

bool local_disk_type(const struct statfs& info) noexcept {
    switch (static_cast<std::uint32_t>(info.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:  // files and flushes are those of the file system it writes to
    case TMPFS_MAGIC:            // no disk: nothing to flush either way
        return true;
    default:
        return false;
    }
}

}  // namespace

bool on_local_disk(int fd) noexcept {
    struct statfs info {};
    return ::fstatfs(fd, &info) == 0 && local_disk_type(info);
}

bool on_local_disk(const std::filesystem::path& path) noexcept {
    struct statfs info {};
    return ::statfs(path.c_str(), &info) == 0 && local_disk_type(info);
}

}  // namespace corv
