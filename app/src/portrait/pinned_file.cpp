#include "portrait/pinned_file.hpp"

#include "common/failure.hpp"
#include "common/file_access.hpp"
#include "common/field_storage.hpp"
#include "common/following_digest.hpp"
#include "common/sha256.hpp"
#include "portrait/block_relay.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace corv {
namespace {

// Kernels before 6.3 reject this flag; where they do, the copy is made without it (their memfds
// are executable anyway).
constexpr unsigned kMemfdExec = 0x0010U;

int create_copy_fd() noexcept {
    const unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
    int fd = ::memfd_create("corvenstead-pinned", flags | kMemfdExec);
    if (fd < 0 && errno == EINVAL) fd = ::memfd_create("corvenstead-pinned", flags);
    return fd;
}

}  // namespace

std::string os_error_text(int code) {
    char buffer[256] = {};
    const char* message = ::strerror_r(code, buffer, sizeof buffer);
    return std::string(message != nullptr ? message : "Unknown error") + " (os error " + std::to_string(code) + ")";
}

PinnedBytes::~PinnedBytes() {
    if (data_ != nullptr) ::munmap(data_, mapped_);
}

PinnedBytes::PinnedBytes(PinnedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

PinnedBytes& PinnedBytes::operator=(PinnedBytes&& other) noexcept {
    if (this != &other) {
        if (data_ != nullptr) ::munmap(data_, mapped_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

PinnedBytes PinnedBytes::allocate(std::size_t size) noexcept {
    PinnedBytes out;
    const std::size_t mapped = size == 0 ? 1 : size;
    void* data = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) return out;
    // Asked before the first touch: a model of a hundred megabytes otherwise costs tens of thousands of
    // page faults.
    advise_huge_pages(data, mapped);
    out.data_ = static_cast<std::uint8_t*>(data);
    out.size_ = size;
    out.mapped_ = mapped;
    return out;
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

namespace {

// A pinned file opened for its check, and the size it claims.
struct PinnedSource {
    UniqueFd fd;
    std::uint64_t size;
};

std::expected<PinnedSource, std::string> open_pinned_source(std::string_view path, std::uint64_t size_bound) {
    if (path.empty() || path.front() != '/') return fail("Native asset path must be absolute");
    const std::string owned_path(path);
    // A symbolic link is refused rather than followed, and a FIFO never blocks the open.
    UniqueFd source(::open(owned_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (source.get() < 0) return std::unexpected(os_error_text(errno));

    struct stat info {};
    if (::fstat(source.get(), &info) != 0) return std::unexpected(os_error_text(errno));
    // A directory's metadata size means nothing; it fails as reading it would.
    if (S_ISDIR(info.st_mode)) return std::unexpected(os_error_text(EISDIR));
    const auto size = static_cast<std::uint64_t>(info.st_size < 0 ? 0 : info.st_size);
    if (size == 0 || size > size_bound) return fail("Asset exceeds size bound");
    return PinnedSource{std::move(source), size};
}

// The reads of a pinned source, counted against its size bound.
struct PinnedReads {
    int fd;
    std::uint64_t size_bound;
    std::uint64_t total = 0;

    // The length of the next chunk read into `into`, 0 at the end of the file.
    std::expected<std::size_t, std::string> next(std::uint8_t* into, std::size_t room) {
        const auto got = read_some(fd, reinterpret_cast<char*>(into), room);
        if (!got) {
            if (got.error() == EPIPE) return 0;
            return std::unexpected(os_error_text(got.error()));
        }
        total += *got;
        if (total > size_bound) return fail("Asset exceeds size bound");
        return *got;
    }
};

// A source read to its end matches the size it claimed when opened and the pinned digest.
template <class Hasher>
std::expected<void, std::string> check_pinned_reads(const PinnedReads& reads, std::uint64_t size, Hasher& hasher,
                                                    std::string_view pinned_sha256) {
    if (reads.total != size) return fail("Asset changed while verifying");
    auto digest = hasher.finish_hex();
    if (!digest) return std::unexpected(digest.error());
    if (*digest != pinned_sha256) return fail("Pinned asset SHA-256 mismatch");
    return {};
}

}  // namespace

std::expected<PinnedFile, std::string> verify_pinned_file(std::string_view path, std::string_view pinned_sha256,
                                                          std::uint64_t size_bound) {
    auto opened = open_pinned_source(path, size_bound);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const UniqueFd& source = opened->fd;
    const std::uint64_t size = opened->size;

    UniqueFd copy(create_copy_fd());
    if (copy.get() < 0) return std::unexpected(os_error_text(errno));

    Sha256Hasher hasher;
    PinnedReads reads{source.get(), size_bound};
    // For a source of several blocks one of the relay's threads reads the blocks and the other writes
    // them into the copy once this thread has hashed them: filling a sealed file costs the kernel
    // about as much per page as the hash, and the read and the write together more than the hash
    // alone, so the three run at once, each on its own thread.
    BlockRelay relay(kPinnedReadBlock, 8, size > 2 * kPinnedReadBlock);
    int write_error = 0;
    auto filled = relay.run_between(
        [&](std::uint8_t* into, std::size_t room) { return reads.next(into, room); },
        [&](const std::uint8_t* data, std::size_t length) { hasher.update(std::span<const std::uint8_t>(data, length)); },
        [&](const std::uint8_t* data, std::size_t length) {
            write_error = write_fully(copy.get(), {reinterpret_cast<const char*>(data), length});
            return write_error == 0;
        });
    if (filled && !*filled) return std::unexpected(os_error_text(write_error));
    if (!filled) return std::unexpected(std::move(filled.error()));
    if (auto checked = check_pinned_reads(reads, size, hasher, pinned_sha256); !checked) {
        return std::unexpected(std::move(checked.error()));
    }

    if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        return std::unexpected(os_error_text(errno));
    }
    return PinnedFile(copy.release(), reads.total);
}

std::expected<PinnedBytes, std::string> verify_pinned_bytes(std::string_view path, std::string_view pinned_sha256,
                                                            std::uint64_t size_bound) {
    auto opened = open_pinned_source(path, size_bound);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const UniqueFd& source = opened->fd;
    const std::uint64_t size = opened->size;

    PinnedBytes copy = PinnedBytes::allocate(static_cast<std::size_t>(size));
    if (copy.empty()) return std::unexpected(os_error_text(ENOMEM));
    // For a file of several blocks a thread of its own hashes the copy right behind the reads, so
    // that this thread only reads (and takes the copy's page faults); a small file is hashed here.
    FollowingDigest digest;
    const bool following = size > 2 * kPinnedReadBlock && digest.follow(reinterpret_cast<const char*>(copy.data()));
    PinnedReads reads{source.get(), size_bound};
    // A file that grew while it was read shows in one read past its size, into a small buffer.
    std::uint8_t past[4096];
    for (;;) {
        const std::uint64_t total = reads.total;
        std::uint8_t* into = total < size ? copy.data() + total : past;
        const std::size_t room =
            total < size ? static_cast<std::size_t>(std::min<std::uint64_t>(size - total, kPinnedReadBlock)) : sizeof past;
        auto length = reads.next(into, room);
        if (!length) return std::unexpected(std::move(length.error()));
        if (*length == 0 || into == past) break;
        if (following) {
            digest.advance(static_cast<std::size_t>(reads.total));
        } else {
            digest.update(std::string_view(reinterpret_cast<const char*>(into), *length));
        }
    }
    if (auto checked = check_pinned_reads(reads, size, digest, pinned_sha256); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return copy;
}

}  // namespace corv
