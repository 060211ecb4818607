#include "common/file_save.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <random>

#include "common/json.hpp"
#include "common/utf8_text.hpp"

namespace corv {

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : file_(std::move(other.file_)), path_(std::move(other.path_)) {
    other.path_.clear();
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
    if (this != &other) {
        discard();
        file_ = std::move(other.file_);
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

void TemporaryFile::discard() noexcept {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
    file_.reset();
}

namespace {

// The extended attribute that marks a file as one of this program's temporary files. Its value is
// the file's own name, the decimal id of the process that made it and the name of the host it ran
// on, blank-separated.
constexpr const char* kTemporaryMark = "user.corvenstead.temporary";
constexpr std::string_view kTemporaryPrefix = ".tmp";
constexpr std::size_t kTemporaryRandomChars = 6;
// Room for a temporary name, any process id and any host name, with their blanks.
constexpr std::size_t kMarkBytes = 160;
constexpr std::size_t kHostBytes = 80;

bool is_temporary_name(std::string_view name) noexcept {
    if (name.size() != kTemporaryPrefix.size() + kTemporaryRandomChars || !name.starts_with(kTemporaryPrefix))
        return false;
    for (const char c : name.substr(kTemporaryPrefix.size())) {
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return true;
}

// This host's name into `out`; empty when it has none or it does not fit.
std::string_view host_name(char (&out)[kHostBytes]) noexcept {
    if (::gethostname(out, sizeof out) != 0) return {};
    const std::size_t length = ::strnlen(out, sizeof out);
    if (length == sizeof out) return {};
    return std::string_view(out, length);
}

// "{name} {pid} {host}" into `out`; the length, or 0 when it does not fit.
std::size_t write_mark(std::string_view name, pid_t pid, std::string_view host, char (&out)[kMarkBytes]) noexcept {
    if (host.empty() || name.size() + 1 >= kMarkBytes) return 0;
    std::memcpy(out, name.data(), name.size());
    out[name.size()] = ' ';
    const auto [end, error] = std::to_chars(out + name.size() + 1, out + kMarkBytes, static_cast<long long>(pid));
    if (error != std::errc()) return 0;
    const std::size_t used = static_cast<std::size_t>(end - out);
    if (used + 1 + host.size() > kMarkBytes) return 0;
    out[used] = ' ';
    std::memcpy(out + used + 1, host.data(), host.size());
    return used + 1 + host.size();
}

// Whether the open file `fd`, found under `name`, carries the mark of a temporary file made under
// that name on this host by a process that has ended. The lock alone cannot tell: where a file
// system gives locks per process, closing any other descriptor of the file lets the maker's lock go
// while it still writes, and where locks are kept per machine (a shared folder mounted on two hosts)
// another host's lock is not seen at all. A file whose maker cannot be proved gone stays.
bool marked_by_ended_process(int fd, std::string_view name) noexcept {
    char mark[kMarkBytes];
    const ssize_t got = ::fgetxattr(fd, kTemporaryMark, mark, sizeof mark);
    if (got <= 0 || static_cast<std::size_t>(got) <= name.size() + 1) return false;
    const std::string_view text(mark, static_cast<std::size_t>(got));
    if (!text.starts_with(name) || text[name.size()] != ' ') return false;
    long long pid = 0;
    const char* first = mark + name.size() + 1;
    const char* last = mark + got;
    const auto [end, error] = std::from_chars(first, last, pid);
    if (error != std::errc() || end == last || *end != ' ' || pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return false;
    char host[kHostBytes];
    const std::string_view here = host_name(host);
    if (here.empty() || std::string_view(end + 1, static_cast<std::size_t>(last - end - 1)) != here) return false;
    if (pid == static_cast<long long>(::getpid())) return false;
    // A reused id only keeps a leftover longer.
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Locked first, marked second: a file that carries the mark was locked by its maker, so the lock
// tells whether that maker still runs. Without either the file is simply never taken for a leftover.
void mark_temporary_file(const TemporaryFile& file) noexcept {
    int locked = -1;
    do {
        locked = ::flock(file.fd(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) return;
    const char* path = file.path().c_str();
    const char* slash = std::strrchr(path, '/');
    char host[kHostBytes];
    char mark[kMarkBytes];
    const std::size_t length = write_mark(slash == nullptr ? path : slash + 1, ::getpid(), host_name(host), mark);
    if (length > 0) ::fsetxattr(file.fd(), kTemporaryMark, mark, length, 0);
}

}  // namespace

void TemporaryFile::committed() noexcept {
    // The file is the destination now: it no longer carries the temporary file's mark.
    if (file_) ::fremovexattr(file_.get(), kTemporaryMark);
    path_.clear();
    file_.reset();
}

std::string temporary_file_name() {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 engine{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name.push_back(kAlphabet[pick(engine)]);
    return name;
}

std::size_t remove_leftover_temporary_files(const std::filesystem::path& folder) noexcept {
    const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) return 0;
    DIR* listing = ::fdopendir(folder_fd);
    if (listing == nullptr) {
        ::close(folder_fd);
        return 0;
    }
    std::size_t removed = 0;
    const uid_t user = ::geteuid();
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (!is_temporary_name(name)) continue;
        UniqueFd file(::openat(folder_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!file) continue;
        struct stat info {};
        if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != user || info.st_nlink != 1)
            continue;
        if (!marked_by_ended_process(file.get(), name)) continue;
        // A save still running holds the lock for as long as its file is open; a process that died
        // let it go. Taking it also keeps a save that is about to mark a file from being raced.
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // Only the file that was judged goes, never another one that took its name meanwhile.
        struct stat now {};
        if (::fstatat(folder_fd, entry->d_name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != info.st_dev ||
            now.st_ino != info.st_ino)
            continue;
        if (::unlinkat(folder_fd, entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(listing);
    return removed;
}

std::expected<TemporaryFile, int> create_temporary_file(const std::filesystem::path& folder, mode_t mode) {
    remove_leftover_temporary_files(folder);
    // A clash with an existing name draws a new one; the bound only guards against a folder that
    // answers EEXIST for everything.
    constexpr int kAttempts = 256;
    int error = EEXIST;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::filesystem::path path = folder / temporary_file_name();
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            TemporaryFile file(UniqueFd(fd), std::move(path));
            mark_temporary_file(file);
            return file;
        }
        error = errno;
        if (error != EEXIST && error != EINTR) break;
    }
    return std::unexpected(error);
}

namespace {

// The folder the temporary file goes into; nothing for a root or an empty path.
std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& destination) {
    if (destination.empty() || !destination.has_relative_path()) return std::nullopt;
    std::filesystem::path parent = destination.parent_path();
    if (parent.empty()) parent = ".";
    return parent;
}

int rename_keeping_existing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int error = errno;
    if (error != EINVAL && error != ENOSYS) return error;
    // File systems without the flag: a hard link fails as well when the name exists.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

}  // namespace

std::expected<TemporaryFile, std::string> save_file_atomically(const std::filesystem::path& destination,
                                                               std::span<const char> bytes, std::uint64_t limit) {
    if (bytes.size() > limit) return std::unexpected(std::string(kFileTooLargeText));
    const auto folder = parent_folder(destination);
    if (!folder) return std::unexpected(std::string("Invalid file location"));
    auto temporary = create_temporary_file(*folder, 0666);
    if (!temporary) return std::unexpected("Cannot save here: " + system_error_text(temporary.error()));

    if (const int error = write_fully(temporary->fd(), std::string_view(bytes.data(), bytes.size())); error != 0) {
        std::string text = system_error_text(error) + " at path " + temporary->path().string();
        temporary->discard();
        return std::unexpected(std::move(text));
    }
    if (::fsync(temporary->fd()) != 0) {
        std::string text = system_error_text(errno);
        temporary->discard();
        return std::unexpected(std::move(text));
    }
    return std::move(*temporary);
}

std::expected<void, std::string> replace_destination_file(TemporaryFile temporary,
                                                          const std::filesystem::path& destination,
                                                          ExistingDestination existing) {
    // Taken before the rename: once the file is replaced, nothing here may fail for want of memory,
    // so that every file this replaces is answered as replaced.
    const auto folder = parent_folder(destination);
    int error = 0;
    if (existing == ExistingDestination::keep) {
        error = rename_keeping_existing(temporary.path(), destination);
    } else if (::rename(temporary.path().c_str(), destination.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        temporary.discard();
        return std::unexpected("Cannot replace destination: " + system_error_text(error));
    }
    temporary.committed();
    // Makes the rename itself durable.
    if (folder) sync_folder(*folder);
    return {};
}

nlohmann::json saved_path_answer(const std::filesystem::path& destination) {
    return nlohmann::json(utf8_lossy(destination.native()));
}

}  // namespace corv
