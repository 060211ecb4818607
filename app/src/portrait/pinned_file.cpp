#include "portrait/pinned_file.hpp"

#include "common/failure.hpp"
#include "common/sha256.hpp"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace corv {
namespace {

// Kernels before 6.3 reject this flag; where they do, the copy is made without it (their memfds
// are executable anyway).
constexpr unsigned kMemfdExec = 0x0010U;

class FdCloser {
public:
    explicit FdCloser(int fd) noexcept : fd_(fd) {}
    ~FdCloser() {
        if (fd_ >= 0) ::close(fd_);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

int create_copy_fd() noexcept {
    const unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
    int fd = ::memfd_create("corvenstead-pinned", flags | kMemfdExec);
    if (fd < 0 && errno == EINVAL) fd = ::memfd_create("corvenstead-pinned", flags);
    return fd;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t length, int& error) noexcept {
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

std::string os_error_text(int code) {
    char buffer[256] = {};
    const char* message = ::strerror_r(code, buffer, sizeof buffer);
    return std::string(message != nullptr ? message : "Unknown error") + " (os error " + std::to_string(code) + ")";
}

PinnedFile::~PinnedFile() { close(); }

PinnedFile::PinnedFile(PinnedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

PinnedFile& PinnedFile::operator=(PinnedFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void PinnedFile::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
}

std::string PinnedFile::loader_path() const { return "/proc/self/fd/" + std::to_string(fd_); }

std::expected<void, std::string> claim_loader_name(PinnedFile& copy) {
    for (;;) {
        void* loaded = ::dlopen(copy.loader_path().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        if (loaded == nullptr) return {};
        ::dlclose(loaded);
        // Upward only, so the search ends; the old descriptor closes when the copy is replaced.
        const int moved = ::fcntl(copy.fd(), F_DUPFD_CLOEXEC, copy.fd() + 1);
        if (moved < 0) return std::unexpected(os_error_text(errno));
        copy = PinnedFile(moved, copy.size());
    }
}

std::expected<PinnedFile, std::string> verify_pinned_file(std::string_view path, std::string_view pinned_sha256,
                                                          std::uint64_t size_bound) {
    if (path.empty() || path.front() != '/') return fail("Native asset path must be absolute");
    const std::string owned_path(path);
    // A symbolic link is refused rather than followed, and a FIFO never blocks the open.
    const FdCloser source(::open(owned_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (source.get() < 0) return std::unexpected(os_error_text(errno));

    struct stat info {};
    if (::fstat(source.get(), &info) != 0) return std::unexpected(os_error_text(errno));
    // A directory's metadata size means nothing; it fails as reading it would.
    if (S_ISDIR(info.st_mode)) return std::unexpected(os_error_text(EISDIR));
    const auto size = static_cast<std::uint64_t>(info.st_size < 0 ? 0 : info.st_size);
    if (size == 0 || size > size_bound) return fail("Asset exceeds size bound");

    FdCloser copy(create_copy_fd());
    if (copy.get() < 0) return std::unexpected(os_error_text(errno));

    Sha256Hasher hasher;
    std::vector<std::uint8_t> block(kPinnedReadBlock);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t got = ::read(source.get(), block.data(), block.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE) break;
            return std::unexpected(os_error_text(errno));
        }
        if (got == 0) break;
        const auto length = static_cast<std::size_t>(got);
        total += length;
        if (total > size_bound) return fail("Asset exceeds size bound");
        hasher.update(std::span<const std::uint8_t>(block.data(), length));
        int error = 0;
        if (!write_all(copy.get(), block.data(), length, error)) return std::unexpected(os_error_text(error));
    }
    if (total != size) return fail("Asset changed while verifying");

    auto digest = hasher.finish_hex();
    if (!digest) return std::unexpected(digest.error());
    if (*digest != pinned_sha256) return fail("Pinned asset SHA-256 mismatch");

    if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        return std::unexpected(os_error_text(errno));
    }
    return PinnedFile(copy.release(), total);
}

}  // namespace corv
