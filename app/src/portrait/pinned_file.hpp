#pragma once
// The check every portrait package file passes before anything uses it: an absolute path, a size
// from 1 to the file's bound, and a SHA-256 equal to the digest the application pins. Nothing on
// Linux keeps other writers out of a file while it is held, so the check copies the bytes it
// hashes into a sealed anonymous file, and that copy is the only thing ever loaded or read: a
// file rewritten or replaced after the check changes nothing that runs.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace corv {

// Reads are at most this long; each block is hashed and copied as it was read, in order.
inline constexpr std::size_t kPinnedReadBlock = 1'048'576;

// The sealed, verified copy of one package file. Move-only; closing it releases the copy (a
// library loaded from it keeps its own mapping).
class PinnedFile {
public:
    PinnedFile() = default;
    PinnedFile(int fd, std::uint64_t size) noexcept : fd_(fd), size_(size) {}
    ~PinnedFile();
    PinnedFile(PinnedFile&& other) noexcept;
    PinnedFile& operator=(PinnedFile&& other) noexcept;
    PinnedFile(const PinnedFile&) = delete;
    PinnedFile& operator=(const PinnedFile&) = delete;

    bool is_open() const noexcept { return fd_ >= 0; }
    int fd() const noexcept { return fd_; }
    std::uint64_t size() const noexcept { return size_; }
    // The name the dynamic loader opens the copy by ("/proc/self/fd/N").
    std::string loader_path() const;
    void close() noexcept;

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// The verified bytes of a package file that is read, never loaded (a model, the face task): held in
// private memory the process alone can reach, which is cheaper to fill than a sealed file. Move-only.
class PinnedBytes {
public:
    PinnedBytes() = default;
    ~PinnedBytes();
    PinnedBytes(PinnedBytes&& other) noexcept;
    PinnedBytes& operator=(PinnedBytes&& other) noexcept;
    PinnedBytes(const PinnedBytes&) = delete;
    PinnedBytes& operator=(const PinnedBytes&) = delete;

    // `size` bytes of private memory, huge pages asked for; empty when the system has none to give.
    static PinnedBytes allocate(std::size_t size) noexcept;

    std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
    std::uint8_t* data() noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return data_ == nullptr; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;
};

// "<system message> (os error N)" for an operating-system failure with errno `code`.
std::string os_error_text(int code);

// Moves the verified copy to a descriptor whose loader name ("/proc/self/fd/N") no loaded library
// has: the loader knows a library by the name it was opened by and hands back a loaded one of the
// same name without opening the file, and a library can outlive the descriptor it was opened by
// (the inference runtime is never unloaded). An operating-system failure gives its text.
std::expected<void, std::string> claim_loader_name(PinnedFile& copy);

std::expected<PinnedFile, std::string> verify_pinned_file(std::string_view path, std::string_view pinned_sha256,
                                                          std::uint64_t size_bound);

// The same check for a file whose bytes are only read: each block is hashed as it lands in the
// private copy, and the copy is what the caller reads.
std::expected<PinnedBytes, std::string> verify_pinned_bytes(std::string_view path, std::string_view pinned_sha256,
                                                            std::uint64_t size_bound);

}  // namespace corv
