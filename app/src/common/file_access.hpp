#pragma once
// Open files owned by the program: a file descriptor that closes itself, and the bounded read of
// a file that the user chose. Error texts of the system are the platform's own wording.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corv {

// The file size limit of picking, reading and saving user files (decimal megabytes).
inline constexpr std::uint64_t kUserFileLimit = 60'000'000;
inline constexpr std::string_view kFileTooLargeText = "File exceeds 60 MB";
inline constexpr std::string_view kPickRefusalText = "Choose a regular file of at most 60 MB";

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

// One read of at most `size` bytes at the file's current position, repeated while a signal
// interrupts it: the count read (0 at the end of the file), or the system's error number.
std::expected<std::size_t, int> read_some(int fd, char* data, std::size_t size) noexcept;

// Writes all of `bytes` at the file's current position, retrying short and interrupted writes.
// Returns 0, or the system's error number of the write that failed (EIO for one that wrote nothing).
int write_fully(int fd, std::string_view bytes) noexcept;

// Flushes a folder's entries (a rename or a new name in it) to the disk; a folder that cannot be
// opened or synced is left as it is, since the data in it is safe either way.
void sync_folder(const std::filesystem::path& folder) noexcept;

// Reads from the file's current position to its end, never more than limit + 1 bytes. More than
// `limit` bytes fail with kFileTooLargeText (whatever the limit); a read error fails with its own
// text. The file is closed in every case.
std::expected<std::string, std::string> read_selected_file_bounded(UniqueFd file, std::uint64_t limit);

// Why a chosen file was not opened.
struct ChosenFileFault {
    enum class Kind : std::uint8_t {
        open,         // the open failed (`error`)
        inspect,      // fstat failed (`error`)
        link,         // a symbolic link at the end of the path
        not_regular,  // a folder, FIFO, device or socket
        too_large,    // more than the limit
    };
    Kind kind = Kind::open;
    int error = 0;
};

// Whether a link at the end of a chosen path is refused or opened as the file it names.
enum class ChosenLink : std::uint8_t { refuse, follow };

// Opens a chosen file for reading without blocking on a FIFO or device, and accepts only a regular
// file of at most `limit` bytes, judged on what was opened (not on a name that may change
// meanwhile). A link at the end of the path is refused unless `links` is ChosenLink::follow, and
// then what it names must pass the same checks. The file comes back in blocking mode.
std::expected<UniqueFd, ChosenFileFault> open_chosen_file(const std::filesystem::path& path, std::uint64_t limit,
                                                          ChosenLink links = ChosenLink::refuse);

// The same with the pick command's sentences: "Cannot open file: {error}", "Cannot inspect file:
// {error}", kPickRefusalText (a link, not a regular file, too large).
std::expected<UniqueFd, std::string> open_picked_file(const std::filesystem::path& path,
                                                      std::uint64_t limit = kUserFileLimit);

}  // namespace corv
