#include "common/file_save.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <random>

#include "common/json.hpp"
#include "common/utf8_text.hpp"

namespace corv {

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : file_(std::move(other.file_)),
      path_(std::move(other.path_)),
      folder_(std::move(other.folder_)),
      new_file_mode_(other.new_file_mode_) {
    other.path_.clear();
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
    if (this != &other) {
        discard();
        file_ = std::move(other.file_);
        path_ = std::move(other.path_);
        folder_ = std::move(other.folder_);
        new_file_mode_ = other.new_file_mode_;
        other.path_.clear();
    }
    return *this;
}

const char* TemporaryFile::name() const noexcept {
    const char* path = path_.c_str();
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

void TemporaryFile::discard() noexcept {
    if (!path_.empty()) {
        if (folder_) ::unlinkat(folder_.get(), name(), 0);
        else ::unlink(path_.c_str());
    }
    path_.clear();
    file_.reset();
    folder_.reset();
}

namespace {

// The extended attribute that marks a file as one of this program's temporary files. Its value is
// the file's own name, its inode number, the decimal id of the process that made it, the id of the
// boot the system was running, the process-id namespace the id belongs to and, where the system
// has one, the machine's id, blank-separated.
constexpr const char* kTemporaryMark = "user.corvenstead.temporary";
constexpr std::size_t kTemporaryRandomChars = 6;
// Room for any file name, any inode number and process id, a boot id, a namespace name and a
// machine id, with their blanks.
constexpr std::size_t kMarkBytes = 512;
constexpr std::size_t kIdentityBytes = 64;
// Marks without the machine's id (a system without one) hold one field less.
constexpr std::size_t kMarkFields = 6;
constexpr std::size_t kMarkFieldsWithoutMachine = 5;
// A file written this long before the system started counts as older than the boot, whatever
// small steps the clock took since.
constexpr std::int64_t kBeforeBootMarginSeconds = 60;

bool is_temporary_name(std::string_view name, std::string_view prefix) noexcept {
    if (prefix.empty() || name.size() != prefix.size() + kTemporaryRandomChars || !name.starts_with(prefix))
        return false;
    for (const char c : name.substr(prefix.size())) {
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return true;
}

// A field of a mark: printable and without blanks.
bool is_mark_field(std::string_view text) noexcept {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c <= ' ' || c > '~') return false;
    }
    return true;
}

// Which running system a process id belongs to: the boot (a host name is no proof, two machines
// sharing a folder may carry the same one) and the process-id namespace (a sandboxed instance of
// the program counts ids of its own); and the machine, so that a file this machine made before it
// last started can be told from another machine's. Each is empty when the system does not tell.
struct ProcessSystem {
    char boot_storage[kIdentityBytes];
    char namespace_storage[kIdentityBytes];
    char machine_storage[kIdentityBytes];
    std::string_view boot;
    std::string_view pids;
    std::string_view machine;
};

// The one line of a small system file, as a mark field; empty when it cannot be read or is no field.
std::string_view read_identity_file(const char* path, char (&storage)[kIdentityBytes]) noexcept {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    ssize_t got = -1;
    do {
        got = ::read(fd, storage, sizeof storage);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    std::size_t length = got > 0 ? static_cast<std::size_t>(got) : 0;
    if (length > 0 && storage[length - 1] == '\n') --length;
    const std::string_view text(storage, length);
    return length < sizeof storage && is_mark_field(text) ? text : std::string_view();
}

void read_process_system(ProcessSystem& out) noexcept {
    out.boot = read_identity_file("/proc/sys/kernel/random/boot_id", out.boot_storage);
    out.machine = read_identity_file("/etc/machine-id", out.machine_storage);
    if (out.machine.empty()) out.machine = read_identity_file("/var/lib/dbus/machine-id", out.machine_storage);
    out.pids = {};
    const ssize_t linked = ::readlink("/proc/self/ns/pid", out.namespace_storage, sizeof out.namespace_storage);
    if (linked > 0 && static_cast<std::size_t>(linked) < sizeof out.namespace_storage) {
        const std::string_view pids(out.namespace_storage, static_cast<std::size_t>(linked));
        if (is_mark_field(pids)) out.pids = pids;
    }
}

// Appends `text` to the mark being written at `used`; false when it does not fit.
bool append_mark_field(char (&out)[kMarkBytes], std::size_t& used, std::string_view text) noexcept {
    const std::size_t blank = used == 0 ? 0 : 1;
    if (text.empty() || used + blank + text.size() > kMarkBytes) return false;
    if (blank != 0) out[used] = ' ';
    std::memcpy(out + used + blank, text.data(), text.size());
    used += blank + text.size();
    return true;
}

bool append_mark_number(char (&out)[kMarkBytes], std::size_t& used, unsigned long long number) noexcept {
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, number);
    return error == std::errc() && append_mark_field(out, used, std::string_view(digits, end));
}

// The mark of the file `name` with inode `inode`, made by this process; the length, or 0 when the
// system does not tell enough to write one.
std::size_t write_mark(std::string_view name, ino_t inode, char (&out)[kMarkBytes]) noexcept {
    ProcessSystem system;
    read_process_system(system);
    if (system.boot.empty() || system.pids.empty()) return 0;
    std::size_t used = 0;
    const bool written = append_mark_field(out, used, name) && append_mark_number(out, used, inode) &&
                         append_mark_number(out, used, static_cast<unsigned long long>(::getpid())) &&
                         append_mark_field(out, used, system.boot) && append_mark_field(out, used, system.pids) &&
                         (system.machine.empty() || append_mark_field(out, used, system.machine));
    return written ? used : 0;
}

template <typename Number>
bool parse_mark_number(std::string_view text, Number& out) noexcept {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

// Whether the file of status `info` was last written before the running system started: a save
// that is still running has written its file moments ago.
bool written_before_this_boot(const struct stat& info) noexcept {
    timespec now {};
    timespec up {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &up) != 0) return false;
    const std::int64_t started = static_cast<std::int64_t>(now.tv_sec) - static_cast<std::int64_t>(up.tv_sec);
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) < started - kBeforeBootMarginSeconds;
}

// Whether the open file `fd`, found under `name` with the status `info`, carries the mark of a
// temporary file made as this very file under that name, by a process that has ended: one of this
// running system that is gone, or any of this machine before it last started, when the file was
// not written since. The lock alone cannot tell: where a file system gives locks per process,
// closing any other descriptor of the file lets the maker's lock go while it still writes, and
// where locks are kept per machine (a shared folder mounted on two hosts) another host's lock is
// not seen at all. A copy of a leftover (another inode), another machine's file and one whose
// maker cannot be proved gone stay.
bool marked_by_ended_process(int fd, std::string_view name, const struct stat& info) noexcept {
    char mark[kMarkBytes];
    const ssize_t got = ::fgetxattr(fd, kTemporaryMark, mark, sizeof mark);
    if (got <= 0) return false;
    std::string_view rest(mark, static_cast<std::size_t>(got));
    std::string_view fields[kMarkFields];
    std::size_t count = 0;
    while (true) {
        if (count == kMarkFields) return false;
        const std::size_t blank = rest.find(' ');
        fields[count++] = rest.substr(0, blank);
        if (blank == std::string_view::npos) break;
        rest = rest.substr(blank + 1);
    }
    if (count < kMarkFieldsWithoutMachine) return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (!is_mark_field(fields[i])) return false;
    }
    if (fields[0] != name) return false;
    unsigned long long inode = 0;
    pid_t pid = 0;
    if (!parse_mark_number(fields[1], inode) || inode != static_cast<unsigned long long>(info.st_ino)) return false;
    if (!parse_mark_number(fields[2], pid) || pid <= 0) return false;
    ProcessSystem system;
    read_process_system(system);
    if (system.boot.empty()) return false;
    const std::string_view machine = count == kMarkFields ? fields[5] : std::string_view();
    if (!machine.empty() && machine != system.machine) return false;
    // Every process of an earlier boot has ended. The machine's id tells this machine's earlier boot
    // from another machine sharing the folder; the time of the last write, from a copy of the
    // system that carries the same id (a cloned machine) while it writes.
    if (fields[3] != system.boot) return !machine.empty() && written_before_this_boot(info);
    if (pid == ::getpid() || system.pids.empty() || fields[4] != system.pids) return false;
    // A reused id only keeps a leftover longer.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Locked first, marked second: a file that carries the mark was locked by its maker, so the lock
// tells whether that maker still runs. Without either the file is simply never taken for a leftover.
void mark_temporary_file(const TemporaryFile& file) noexcept {
    int locked = -1;
    do {
        locked = ::flock(file.fd(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) return;
    struct stat info {};
    if (::fstat(file.fd(), &info) != 0) return;
    char mark[kMarkBytes];
    const std::size_t length = write_mark(file.name(), info.st_ino, mark);
    if (length > 0) ::fsetxattr(file.fd(), kTemporaryMark, mark, length, 0);
}

// Whether a directory entry may be one of this user's temporary files, as far as its status tells:
// a regular file of this user under no other name.
bool may_be_leftover(const struct stat& info, uid_t user) noexcept {
    return S_ISREG(info.st_mode) && info.st_uid == user && info.st_nlink == 1;
}

// Folders of many entries are looked through at most once in a while by one process, so that
// saving again and again into a big folder (a library's thumbnails, a download folder) does not
// read the whole listing every time; a leftover there only stays a little longer.
constexpr std::size_t kManyEntries = 1000;
constexpr std::int64_t kBigFolderPauseSeconds = 600;
constexpr std::size_t kBigFoldersKept = 16;

// A folder as it is told apart from one made later under a reused inode number: by its birth time
// where the file system keeps one.
struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t born_seconds = 0;
    std::uint32_t born_nanoseconds = 0;
    bool operator==(const FolderIdentity&) const = default;
};

bool identify_folder(int fd, FolderIdentity& out) noexcept {
    struct statx info {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &info) != 0 || (info.stx_mask & STATX_INO) == 0)
        return false;
    out.device = (static_cast<std::uint64_t>(info.stx_dev_major) << 32) | info.stx_dev_minor;
    out.inode = info.stx_ino;
    if ((info.stx_mask & STATX_BTIME) != 0) {
        out.born_seconds = info.stx_btime.tv_sec;
        out.born_nanoseconds = info.stx_btime.tv_nsec;
    }
    return true;
}

// A big folder is looked through for each prefix on its own: a staged program's sweep must not
// wait because a save swept the same folder for its temporary files.
struct BigFolder {
    FolderIdentity folder;
    std::size_t prefix = 0;  // the hash of the prefix swept for
    std::int64_t looked_at = 0;
    bool used = false;
};

pthread_mutex_t big_folders_mutex = PTHREAD_MUTEX_INITIALIZER;
BigFolder big_folders[kBigFoldersKept];

std::int64_t monotonic_seconds() noexcept {
    timespec now {};
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
    return static_cast<std::int64_t>(now.tv_sec);
}

// Whether the big folder `folder` was looked through lately.
bool big_folder_seen_lately(const FolderIdentity& folder, std::size_t prefix, std::int64_t now) noexcept {
    if (::pthread_mutex_lock(&big_folders_mutex) != 0) return false;
    bool lately = false;
    for (const BigFolder& big : big_folders) {
        if (big.used && big.folder == folder && big.prefix == prefix) {
            lately = now - big.looked_at < kBigFolderPauseSeconds;
            break;
        }
    }
    ::pthread_mutex_unlock(&big_folders_mutex);
    return lately;
}

// Notes that `folder`, of `entries` entries, was looked through at `now`: a big one is kept (in
// place of the one looked at longest ago), a small one forgotten.
void note_folder_looked_at(const FolderIdentity& folder, std::size_t prefix, std::size_t entries,
                           std::int64_t now) noexcept {
    if (::pthread_mutex_lock(&big_folders_mutex) != 0) return;
    BigFolder* slot = nullptr;
    for (BigFolder& big : big_folders) {
        if (big.used && big.folder == folder && big.prefix == prefix) {
            slot = &big;
            break;
        }
        if (slot == nullptr || !big.used || (slot->used && big.looked_at < slot->looked_at)) slot = &big;
    }
    if (entries >= kManyEntries) {
        *slot = BigFolder{folder, prefix, now, true};
    } else if (slot->used && slot->folder == folder && slot->prefix == prefix) {
        slot->used = false;
    }
    ::pthread_mutex_unlock(&big_folders_mutex);
}

}  // namespace

void TemporaryFile::committed() noexcept {
    // The file is the destination now: it no longer carries the temporary file's mark.
    if (file_) ::fremovexattr(file_.get(), kTemporaryMark);
    path_.clear();
    file_.reset();
    folder_.reset();
}

int TemporaryFile::keep_open_read_only() noexcept {
    if (!file_ || path_.empty()) return EBADF;
    constexpr int kReadOnly = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    UniqueFd reader(folder_ ? ::openat(folder_.get(), name(), kReadOnly)
                            : ::open(path_.c_str(), kReadOnly));
    if (!reader) return errno;
    struct stat written {};
    struct stat opened {};
    if (::fstat(file_.get(), &written) != 0 || ::fstat(reader.get(), &opened) != 0) return errno;
    if (written.st_dev != opened.st_dev || written.st_ino != opened.st_ino) return ESTALE;
    // The lock belongs to the writable descriptor: it goes with it, and the reader takes it up.
    // Meanwhile a sweep still finds the maker running.
    file_ = std::move(reader);
    int locked = -1;
    do {
        locked = ::flock(file_.get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    return 0;
}

std::string temporary_file_name(std::string_view prefix) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 engine{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string name(prefix);
    for (std::size_t i = 0; i < kTemporaryRandomChars; ++i) name.push_back(kAlphabet[pick(engine)]);
    return name;
}

std::size_t remove_leftover_temporary_files(const std::filesystem::path& folder, std::string_view prefix) noexcept {
    const UniqueFd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!held) return 0;
    return remove_leftover_temporary_files_in(held.get(), prefix);
}

std::size_t remove_leftover_temporary_files_in(int folder, std::string_view prefix) noexcept {
    if (!is_mark_field(prefix)) return 0;
    // The listing takes a descriptor of its own (the caller's stays open, and may be a bare handle
    // of the folder that cannot list it).
    const int folder_fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) return 0;
    FolderIdentity identity;
    const std::int64_t now = monotonic_seconds();
    const std::size_t prefix_key = std::hash<std::string_view>{}(prefix);
    if (!identify_folder(folder_fd, identity) || big_folder_seen_lately(identity, prefix_key, now)) {
        ::close(folder_fd);
        return 0;
    }
    DIR* listing = ::fdopendir(folder_fd);
    if (listing == nullptr) {
        ::close(folder_fd);
        return 0;
    }
    std::size_t removed = 0;
    std::size_t entries = 0;
    const uid_t user = ::geteuid();
    while (const dirent* entry = ::readdir(listing)) {
        ++entries;
        const std::string_view name(entry->d_name);
        if (!is_temporary_name(name, prefix)) continue;
        // Judged by its status before it is opened: opening a pipe or a device has effects of its own.
        struct stat info {};
        if (::fstatat(folder_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !may_be_leftover(info, user))
            continue;
        UniqueFd file(::openat(folder_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!file) continue;
        struct stat opened {};
        if (::fstat(file.get(), &opened) != 0 || !may_be_leftover(opened, user) || opened.st_dev != info.st_dev ||
            opened.st_ino != info.st_ino)
            continue;
        if (!marked_by_ended_process(file.get(), name, opened)) continue;
        // A save still running holds the lock for as long as its file is open; a process that died
        // let it go. Taking it also keeps a save that is about to mark a file from being raced.
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // Only the file that was judged goes, never another one that took its name meanwhile.
        struct stat now_there {};
        if (::fstatat(folder_fd, entry->d_name, &now_there, AT_SYMLINK_NOFOLLOW) != 0 ||
            now_there.st_dev != opened.st_dev || now_there.st_ino != opened.st_ino)
            continue;
        if (::unlinkat(folder_fd, entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(listing);
    note_folder_looked_at(identity, prefix_key, entries, now);
    return removed;
}

std::expected<TemporaryFile, int> create_temporary_file(const std::filesystem::path& folder, mode_t mode,
                                                        std::string_view prefix) {
    // A bare handle: a folder this user may write in but not list takes the file as before.
    const UniqueFd held(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!held) return std::unexpected(errno);
    return create_temporary_file_in(held, folder, mode, prefix);
}

std::expected<TemporaryFile, int> create_temporary_file_in(const UniqueFd& folder, const std::filesystem::path& shown,
                                                           mode_t mode, std::string_view prefix) {
    remove_leftover_temporary_files_in(folder.get(), prefix);
    // A clash with an existing name draws a new one; the bound only guards against a folder that
    // answers EEXIST for everything.
    constexpr int kAttempts = 256;
    int error = EEXIST;
    // The file keeps a descriptor of the folder of its own, taken, like its path, before the file
    // exists: once it does, nothing may fail before it is in the record that removes it again.
    UniqueFd own_folder(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
    if (!own_folder) return std::unexpected(errno);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::filesystem::path path = shown / temporary_file_name(prefix);
        const int fd =
            ::openat(folder.get(), path.filename().c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            TemporaryFile file(UniqueFd(fd), std::move(path), std::move(own_folder));
            mark_temporary_file(file);
            return file;
        }
        error = errno;
        if (error != EEXIST && error != EINTR) break;
    }
    return std::unexpected(error);
}

std::expected<TemporaryFile, int> adopt_temporary_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    TemporaryFile file(std::move(fd), path);
    mark_temporary_file(file);
    return file;
}

namespace {

// The folder the temporary file goes into; nothing for a root or an empty path.
std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& destination) {
    if (destination.empty() || !destination.has_relative_path()) return std::nullopt;
    std::filesystem::path parent = destination.parent_path();
    if (parent.empty()) parent = ".";
    return parent;
}

// The process's umask as the system reports it; nothing where it does not. Read, never set: setting
// it to learn it would change the mode of files other threads create meanwhile.
std::optional<mode_t> process_umask() noexcept {
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // The line follows the process's name, which is short.
    char status[256];
    ssize_t got = -1;
    do {
        got = ::read(fd, status, sizeof status);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0) return std::nullopt;
    constexpr std::string_view kLine = "\nUmask:\t";
    const std::string_view text(status, static_cast<std::size_t>(got));
    const std::size_t at = text.find(kLine);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = text.substr(at + kLine.size());
    unsigned mask = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), mask, 8);
    if (error != std::errc() || end == rest.data() || end == rest.data() + rest.size() || *end != '\n' || mask > 0777)
        return std::nullopt;
    return static_cast<mode_t>(mask);
}

// A file made private only because its destination held a regular file gets the mode a new file
// gets, now that it replaces none; where the umask is unknown it stays private.
void give_new_file_mode(const TemporaryFile& temporary) noexcept {
    if (temporary.new_file_mode() == 0) return;
    if (const auto mask = process_umask()) ::fchmod(temporary.fd(), temporary.new_file_mode() & ~*mask & 0777);
}

}  // namespace

void keep_permissions_of_replaced_file(const TemporaryFile& temporary, const std::filesystem::path& destination) noexcept {
    // A link at the destination is itself replaced, so only a regular file counts.
    struct stat replaced {};
    if (::lstat(destination.c_str(), &replaced) != 0 || !S_ISREG(replaced.st_mode)) {
        give_new_file_mode(temporary);
        return;
    }
    struct stat written {};
    if (::fstat(temporary.fd(), &written) != 0) return;
    const bool group_handed_on = written.st_gid == replaced.st_gid ||
                                 ::fchown(temporary.fd(), static_cast<uid_t>(-1), replaced.st_gid) == 0;
    mode_t mode = replaced.st_mode & 0777;
    if (!group_handed_on) {
        // Not a group of this user: the file keeps the group it was made with, whose members were
        // "others" to the old file and get no more than the others' bits allowed them.
        mode &= ~static_cast<mode_t>(070) | ((mode & 07) << 3);
    }
    ::fchmod(temporary.fd(), mode);
}

mode_t temporary_file_mode(const std::filesystem::path& destination, mode_t mode) noexcept {
    struct stat replaced {};
    return ::lstat(destination.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode) ? 0600 : mode;
}

std::expected<TemporaryFile, int> create_temporary_file_beside(const std::filesystem::path& destination, mode_t mode) {
    const auto folder = parent_folder(destination);
    if (!folder) return std::unexpected(EINVAL);
    const mode_t staged = temporary_file_mode(destination, mode);
    auto temporary = create_temporary_file(*folder, staged);
    if (temporary && staged != mode) temporary->set_new_file_mode(mode);
    return temporary;
}

int rename_keeping_existing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int error = errno;
    // EINVAL: a file system without the flag; ENOSYS: a kernel or sandbox without the call.
    if (error != EINVAL && error != ENOSYS) return error;
    // A hard link fails as well when the name exists.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

std::expected<TemporaryFile, std::string> save_file_atomically(const std::filesystem::path& destination,
                                                               std::span<const char> bytes, std::uint64_t limit) {
    if (bytes.size() > limit) return std::unexpected(std::string(kFileTooLargeText));
    if (!parent_folder(destination)) return std::unexpected(std::string("Invalid file location"));
    auto temporary = create_temporary_file_beside(destination, 0666);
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

int move_onto_destination(TemporaryFile temporary, const std::filesystem::path& destination,
                          ExistingDestination existing) {
    // Taken before the rename: once the file is replaced, nothing here may fail for want of memory,
    // so that every file this replaces is answered as replaced.
    const auto folder = parent_folder(destination);
    int error = 0;
    if (existing == ExistingDestination::keep) {
        // A name that is taken by now fails below and its file stays; only a file that replaces
        // nothing arrives.
        struct stat taken {};
        if (::lstat(destination.c_str(), &taken) != 0) give_new_file_mode(temporary);
        error = rename_keeping_existing(temporary.path(), destination);
    } else {
        keep_permissions_of_replaced_file(temporary, destination);
        if (::rename(temporary.path().c_str(), destination.c_str()) != 0) error = errno;
    }
    if (error != 0) {
        temporary.discard();
        return error;
    }
    temporary.committed();
    // Makes the rename itself durable.
    if (folder) sync_folder(*folder);
    return 0;
}

std::expected<void, std::string> replace_destination_file(TemporaryFile temporary,
                                                          const std::filesystem::path& destination,
                                                          ExistingDestination existing) {
    const int error = move_onto_destination(std::move(temporary), destination, existing);
    if (error != 0) return std::unexpected("Cannot replace destination: " + system_error_text(error));
    return {};
}

nlohmann::json saved_path_answer(const std::filesystem::path& destination) {
    return nlohmann::json(utf8_lossy(destination.native()));
}

}  // namespace corv
