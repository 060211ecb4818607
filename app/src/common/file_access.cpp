/*
 * Wraps POSIX descriptors in an owner that closes them, and builds bounded reading, full writing
 * and checked opening of files on it. A file the user chose is first opened and judged through its
 * own descriptor, then that descriptor can be moved into the bounded read, which closes it when
 * done. The size is checked at the open and counted again in the read, because the file can grow
 * between the two. System failures travel as errno numbers until a function that returns text
 * turns them into words.
 */
#include "common/file_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

namespace corv {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this test a self-move would close the descriptor in reset() and then take back -1,
    // losing the open file.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int UniqueFd::release() noexcept {
    const int fd = fd_;
    // The -1 keeps the destructor of the released object from closing a descriptor that now
    // belongs to the caller.
    fd_ = -1;
    return fd;
}

void UniqueFd::reset() noexcept {
    // A close interrupted by a signal has still released the descriptor on Linux: no retry.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string system_error_text(int error_number) { return std::system_category().message(error_number); }

std::expected<std::size_t, int> read_some(int fd, char* data, std::size_t size) noexcept {
    for (;;) {
        const ssize_t got = ::read(fd, data, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

int write_fully(int fd, std::string_view bytes) noexcept {
    std::size_t written = 0;
    // Each pass resumes after the bytes already taken: of 10 bytes with 4 written, the next call
    // gets the remaining 6. Empty input returns 0 without any write.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write that takes nothing sets no errno and would repeat forever, so it ends as EIO.
        if (n == 0) return EIO;
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

void sync_folder(const std::filesystem::path& folder) noexcept {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
}

std::expected<std::string, std::string> read_selected_file_bounded(UniqueFd file, std::uint64_t limit) {
    // One byte past the limit is enough to tell a file of exactly `limit` bytes from a longer one.
    // At the largest 64-bit value the addition would wrap to 0 and nothing would be read, so the
    // limit itself is used.
    const std::uint64_t most = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
    // The size at this moment is only a hint: the file may grow or shrink while it is read.
    std::uint64_t hint = 0;
    struct stat info {};
    if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        hint = std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size), most);
    }
    constexpr std::size_t kChunk = 1 << 20;
    std::string bytes;
    int error = 0;
    bool at_end = false;
    // With a limit of 60 and a file of 10 bytes, the first pass fills the 10 hinted bytes; the
    // second asks for 51, reads 0 and sets at_end. Filling the hint alone doesn't prove the end.
    while (bytes.size() < most && !at_end && error == 0) {
        const std::size_t old_size = bytes.size();
        // One read fills the hinted size at once; beyond it the file grew and chunks follow.
        const std::uint64_t room = old_size < hint ? hint - old_size : kChunk;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, most - old_size));
        // Grows the string without zeroing the new bytes first. The returned count becomes its
        // length, so a short read or an error leaves no unread bytes in it.
        bytes.resize_and_overwrite(old_size + want, [&](char* data, std::size_t) {
            std::size_t filled = old_size;
            while (filled < old_size + want) {
                const auto got = read_some(file.get(), data + filled, old_size + want - filled);
                if (!got) {
                    error = got.error();
                    break;
                }
                if (*got == 0) {
                    at_end = true;
                    break;
                }
                filled += *got;
            }
            return filled;
        });
    }
    if (error != 0) return std::unexpected(system_error_text(error));
    if (bytes.size() > limit) return std::unexpected(std::string(kFileTooLargeText));
    return bytes;
}

std::expected<UniqueFd, ChosenFileFault> open_chosen_file(const std::filesystem::path& path, std::uint64_t limit,
                                                          ChosenLink links) {
    using Kind = ChosenFileFault::Kind;
    const int no_follow = links == ChosenLink::follow ? 0 : O_NOFOLLOW;
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the fstat below
    // can refuse it; O_NOCTTY keeps a terminal from becoming the controlling one.
    UniqueFd file(::open(path.c_str(), O_RDONLY | no_follow | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file) {
        const int error = errno;
        // The system also reports ELOOP for too many links along the path, so a loop of links ends
        // as Kind::link even with ChosenLink::follow.
        if (error == ELOOP) return std::unexpected(ChosenFileFault{Kind::link, error});
        return std::unexpected(ChosenFileFault{Kind::open, error});
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return std::unexpected(ChosenFileFault{Kind::inspect, errno});
    if (!S_ISREG(info.st_mode) || info.st_size < 0) return std::unexpected(ChosenFileFault{Kind::not_regular, 0});
    if (static_cast<std::uint64_t>(info.st_size) > limit) return std::unexpected(ChosenFileFault{Kind::too_large, 0});
    // Reads of a regular file never block; the flag only mattered for the open.
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

std::expected<UniqueFd, std::string> open_picked_file(const std::filesystem::path& path, std::uint64_t limit) {
    auto file = open_chosen_file(path, limit);
    if (file) return std::move(*file);
    switch (file.error().kind) {
        case ChosenFileFault::Kind::open: return std::unexpected("Cannot open file: " + system_error_text(file.error().error));
        case ChosenFileFault::Kind::inspect:
            return std::unexpected("Cannot inspect file: " + system_error_text(file.error().error));
        // Link, not_regular and too_large share one sentence; the last two carry error 0, which
        // has no system text worth showing.
        default: return std::unexpected(std::string(kPickRefusalText));
    }
}

}  // namespace corv
