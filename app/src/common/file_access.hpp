#pragma once
// Open files owned by the program: a file descriptor that closes itself, and the bounded read of
// a file that the user chose. Error texts of the system are the platform's own wording.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corv {

// The file size limit of picking, reading and saving user files (decimal megabytes).
inline constexpr std::uint64_t kUserFileLimit = 60'000'000;
inline constexpr std::string_view kFileTooLargeText = "File exceeds 60 MB";

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept;
    void reset() noexcept;

private:
    int fd_ = -1;
};

// The text of a system error number, e.g. "No such file or directory".
std::string system_error_text(int error_number);

// Writes all of `bytes` at the file's current position, retrying short and interrupted writes.
// Returns 0, or the system's error number of the write that failed.
int write_fully(int fd, std::string_view bytes) noexcept;

// Reads from the file's current position to its end, never more than limit + 1 bytes. More than
// `limit` bytes fail with kFileTooLargeText (whatever the limit); a read error fails with its own
// text. The file is closed in every case.
std::expected<std::string, std::string> read_selected_file_bounded(UniqueFd file, std::uint64_t limit);

}  // namespace corv
