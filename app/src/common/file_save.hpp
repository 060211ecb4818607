#pragma once
// Saving a file so that the destination holds either its old content or the complete new one:
// the bytes go to a new temporary file in the destination's folder, reach the disk, and then one
// rename puts them in place. Every caller passes its own byte limit.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

#include <nlohmann/json_fwd.hpp>

#include "common/file_access.hpp"

namespace corv {

// A written temporary file, still open. Dropping it without a successful replace removes it.
class TemporaryFile {
public:
    TemporaryFile() = default;
    TemporaryFile(UniqueFd file, std::filesystem::path path) : file_(std::move(file)), path_(std::move(path)) {}
    // A file made in the folder open as `folder`: it is named, reopened and removed relative to that
    // folder, wherever its path leads by then.
    TemporaryFile(UniqueFd file, std::filesystem::path path, UniqueFd folder)
        : file_(std::move(file)), path_(std::move(path)), folder_(std::move(folder)) {}
    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&& other) noexcept;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() { discard(); }

    const std::filesystem::path& path() const noexcept { return path_; }
    int fd() const noexcept { return file_.get(); }
    // The folder it was made in, when it was made relative to one (-1 otherwise), and its name there
    // (the last part of path()).
    int folder_fd() const noexcept { return folder_.get(); }
    const char* name() const noexcept;
    // The mode (before the umask) the file takes when it replaces no regular file after all: it was
    // made 0600 only because one stood at its destination then. 0: it keeps the mode it was made with.
    mode_t new_file_mode() const noexcept { return new_file_mode_; }
    void set_new_file_mode(mode_t mode) noexcept { new_file_mode_ = mode; }
    // Removes the file (when it is still ours) and closes it.
    void discard() noexcept;
    // The file has become the destination: only close it.
    void committed() noexcept;
    // Trades the writable descriptor for a read-only one of the same file that takes over its
    // lock: a file open for writing cannot be run, and a sweep must still see it in use. Answers 0,
    // or the system's error number (the file stays as it was).
    int keep_open_read_only() noexcept;

private:
    UniqueFd file_;
    std::filesystem::path path_;
    UniqueFd folder_;
    mode_t new_file_mode_ = 0;
};

// What a replace does with a file that already stands at the destination.
enum class ExistingDestination : std::uint8_t {
    replace,  // the user chose this name: an existing file is replaced
    keep,     // the program made the name up: a file that exists by now is never overwritten
};

struct SaveDestination {
    std::filesystem::path path;
    // The program appended the extension, so the user never saw this exact name: a file that
    // appears under it meanwhile is not replaced, and `exists_text` is the answer then.
    bool completed = false;
    std::string exists_text;
};

// Shows the save dialog with the default file name and checks the chosen path against the
// expected extension (lower case, without the dot). Nothing: the user cancelled.
using ChooseSaveDestination = std::function<std::expected<std::optional<SaveDestination>, std::string>(
    std::string_view default_name, std::string_view extension)>;

// The names of a save's temporary files begin with this; other kinds of temporary file (a staged
// program) have prefixes of their own, printable and without blanks.
inline constexpr std::string_view kTemporaryFilePrefix = ".tmp";

// `prefix` followed by six random ASCII letters and digits.
std::string temporary_file_name(std::string_view prefix = kTemporaryFilePrefix);

// A new file named by temporary_file_name(prefix) in `folder`, created exclusively (a name that is
// taken draws another), opened for reading and writing without following links, with `mode` less
// the umask. Failure: the system's error number.
// The file is locked (flock) while it is open and marked as this program's temporary file (an
// extended attribute naming the file, its inode, the process, the running system the process id
// belongs to and the machine), so that a later one of the same prefix in the same folder can tell
// the leftover of a process that died midway from anything else: before creating its own, it
// removes those leftovers (see remove_leftover_temporary_files).
std::expected<TemporaryFile, int> create_temporary_file(const std::filesystem::path& folder, mode_t mode,
                                                        std::string_view prefix = kTemporaryFilePrefix);

// create_temporary_file in the folder the caller holds open as `folder` (its path, for the file's
// path() and messages, is `shown`): the file is created, and later removed, relative to that
// descriptor, so a link put in the folder's place meanwhile leads it nowhere else.
std::expected<TemporaryFile, int> create_temporary_file_in(const UniqueFd& folder, const std::filesystem::path& shown,
                                                           mode_t mode, std::string_view prefix = kTemporaryFilePrefix);

// The file this process has just given the name `path`, of temporary_file_name's form (a link to a
// file that stands elsewhere, say), opened for reading, locked and marked as create_temporary_file's
// own: should the process end before the name is committed or dropped, it goes as a leftover. The
// mark is on the file, so it names this one name only. Failure: the system's error number, and the
// name stays.
std::expected<TemporaryFile, int> adopt_temporary_file(const std::filesystem::path& path);

// Removes from `folder` the temporary files of `prefix` that this program left when its process
// ended before the replace: a regular file of this user named `prefix` and six letters or digits,
// marked as made as this very file under that very name, by a process that has ended, whose lock
// nobody holds: in this running system (this boot, this process-id namespace) by a process that is
// gone, or on this machine (its machine id) before the system last started, not written since.
// Files without the mark (another program's, or one on a file system without extended
// attributes), files that were renamed, copied or linked, another machine's, those of a sandbox
// counting process ids of its own and the temporary files of saves still running are never
// touched, and nothing but a regular file is opened. A folder of many entries is looked through
// at most once every ten minutes by one process for each prefix. Best effort: never fails and
// allocates nothing. Answers how many files it removed.
std::size_t remove_leftover_temporary_files(const std::filesystem::path& folder,
                                            std::string_view prefix = kTemporaryFilePrefix) noexcept;
// The same in the folder open as `folder` (the descriptor stays the caller's).
std::size_t remove_leftover_temporary_files_in(int folder, std::string_view prefix = kTemporaryFilePrefix) noexcept;

// Gives the open file `temporary`, about to replace `destination`, the permission bits of the
// regular file standing there and its group where this user may give it that group, so that a
// private file does not become readable by everyone with the next save, nor a read-only one
// writable. Where that group cannot be handed on, the file keeps its own, whose members get no
// more than everyone else had: the old group bits were meant for another group. A link there is replaced itself and hands
// nothing on; then, as when nothing stands there any more, the file takes its new_file_mode less
// the umask, as a new file would. Best effort.
void keep_permissions_of_replaced_file(const TemporaryFile& temporary, const std::filesystem::path& destination) noexcept;

// The mode to make a temporary file for `destination` with: 0600 over a regular file, whose
// permissions the replace hands on (keep_permissions_of_replaced_file), so that its bytes are this
// user's alone until then, even through a descriptor opened before; `mode` otherwise.
mode_t temporary_file_mode(const std::filesystem::path& destination, mode_t mode) noexcept;

// create_temporary_file in the folder of `destination` with temporary_file_mode; one made 0600 for
// a file standing there keeps `mode` as its new_file_mode. EINVAL for a destination without a folder.
std::expected<TemporaryFile, int> create_temporary_file_beside(const std::filesystem::path& destination, mode_t mode);

// Gives the file at `from` the name `to` in one step, never replacing a file that stands at `to`
// (EEXIST then). Where the system has no such rename, a hard link and the removal of the old name
// do the same; should that removal fail, the file keeps both names and the move still counts as
// done. Answers 0 or the system's error number.
int rename_keeping_existing(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes `bytes` into a new temporary file beside `destination` (mode 0666 less the umask; 0600
// when a regular file stands at `destination`, whose permissions the replace hands on, or which
// gives way to the new file's mode when it is gone by then) and
// flushes it to the disk. Failures: kFileTooLargeText when bytes exceed `limit`; "Invalid file
// location" for a destination without a parent folder; "Cannot save here: {error}" when the
// temporary file cannot be created; "{error} at path {temporary}" when writing fails; the system's
// text when the flush fails. No temporary file remains after a failure.
std::expected<TemporaryFile, std::string> save_file_atomically(const std::filesystem::path& destination,
                                                               std::span<const char> bytes, std::uint64_t limit);

// Moves the temporary file onto `destination` by one rename in the same folder, then flushes the
// folder so that the rename outlasts a power cut; a regular file it replaces hands its permission
// bits (and group) on to the new one (keep_permissions_of_replaced_file). Answers 0 or the system's
// error number, and the temporary file is removed then. The file is closed in every case.
int move_onto_destination(TemporaryFile temporary, const std::filesystem::path& destination,
                          ExistingDestination existing = ExistingDestination::replace);

// move_onto_destination; failure: "Cannot replace destination: {error}".
std::expected<void, std::string> replace_destination_file(TemporaryFile temporary,
                                                          const std::filesystem::path& destination,
                                                          ExistingDestination existing = ExistingDestination::replace);

// The answer of a save that put its file at `destination`: the path as lossy UTF-8 text, a JSON
// string. A save makes it before the replacement, so that once the file is in place nothing on the
// way to the answer needs memory, and a replaced file is never answered as a failure.
nlohmann::json saved_path_answer(const std::filesystem::path& destination);

}  // namespace corv
