#pragma once
// The personal library's folder and what every library operation stands on: the in-process library
// mutex, the cross-process lock on `catalog.lock`, the bounded whole-file read, the atomic file
// write, the library clock and the size of a folder. Every library file is replaced through a
// flushed temporary file and a rename, never rewritten in place.
//
// A library operation takes the library mutex, then the storage lock (lock_library does both),
// works, and releases them in reverse order on every path.

#include <time.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/file_access.hpp"
#include "common/file_save.hpp"
#include "common/poisonable_mutex.hpp"

namespace corv {

struct CatalogMemo;  // library/catalog_store.cpp

// The library's managed handle: its root folder and the in-process library mutex. Holding the
// mutex means running a library operation; a change that leaves by an exception poisons it for the
// rest of the process, while a read gives it back (release_library_on_throw).
struct LibraryHandle {
    std::filesystem::path root;
    PoisonableMutex lock;
    // Under the mutex: a load took the catalog from a commit or catalog.v1.bak and repaired the
    // projection from it since the last integrity report said so. The projection, once repaired,
    // no longer tells, so the notice is kept here until a report carries it.
    bool recovery_unreported = false;
    // Under the mutex: the catalog files as this process last read or wrote them, by which the next
    // operation proves them unchanged instead of reading them again (catalog_store).
    std::shared_ptr<CatalogMemo> catalog_memo;
};

// Byte limits the library's callers pass.
inline constexpr std::uint64_t kLibraryCatalogLimit = 16'000'000;
inline constexpr std::uint64_t kLibraryBlobLimit = 60'000'000;
inline constexpr std::uint64_t kLibraryArtworkLimit = 11'999'900;
inline constexpr std::uint64_t kLibraryThumbnailLimit = 524'288;

inline constexpr std::string_view kLibraryMutexPoisonedText = "Library mutex poisoned";
inline constexpr std::string_view kLibraryLockBusyText =
    "Another Corvenstead window is updating the library; please retry.";
inline constexpr std::string_view kLibraryReadTooLargeText = "Library recovery data exceeds its size limit";
inline constexpr std::string_view kLibraryReadNotRegularText = "Library recovery data is not a regular file";
inline constexpr std::string_view kLibraryReadOpenText = "Cannot open library recovery data";
inline constexpr std::string_view kLibraryReadInspectText = "Cannot inspect library recovery data";
inline constexpr std::string_view kLibraryReadFailedText = "Cannot read library recovery data";
inline constexpr std::string_view kLibraryWriteTooLargeText = "File exceeds maximum library size limit";
// A library file dialog (backup, restore, import) asked for with no main window to open it over.
inline constexpr std::string_view kLibraryMainWindowUnavailableText = "Main window unavailable";

// The open `catalog.lock` through which this process holds the cross-process lock; closing it
// (dropping the guard, also when a process dies) releases the lock. The file stays empty.
class LibraryStorageLock {
public:
    LibraryStorageLock() = default;
    explicit LibraryStorageLock(UniqueFd file) : file_(std::move(file)) {}
    bool held() const noexcept { return static_cast<bool>(file_); }

private:
    UniqueFd file_;
};

// Takes the exclusive lock on root/catalog.lock (created empty, mode 0600, when absent), trying 40
// times 25 ms apart. Failures: "Invalid library lock file" (a folder, a link or another non-file
// there), "Cannot lock library storage", kLibraryLockBusyText.
std::expected<LibraryStorageLock, std::string> lock_library_storage(const std::filesystem::path& root);

// Both locks of one library operation. Members are released in reverse order: the storage lock
// first, then the mutex (poisoned when the release happens while an exception unwinds).
struct LibraryLocks {
    PoisonableMutex::Guard mutex;
    LibraryStorageLock storage;
};

// Takes the library mutex (waiting) and then the storage lock. A poisoned mutex fails with
// kLibraryMutexPoisonedText; a storage lock failure releases the mutex and passes its sentence on.
std::expected<LibraryLocks, std::string> lock_library(LibraryHandle& library);

// Runs `work()` under `locks` for a library check that reads before it may change library files (a
// check that repairs): it sets `changing` before its first change. One that leaves by an exception
// before that (no memory for a copy) has left the library as it was, so both locks are given back
// (the storage lock first) instead of the mutex being poisoned; one that leaves after it poisons the
// mutex as any change does. The exception passes on.
template <class Work>
decltype(auto) release_library_on_throw_until(LibraryLocks& locks, const bool& changing, Work&& work) {
    try {
        return std::forward<Work>(work)();
    } catch (...) {
        if (!changing) {
            locks.storage = LibraryStorageLock();
            locks.mutex.unlock();
        }
        throw;
    }
}

// The same for a library read: work that changes no library file and no catalog before the last
// thing it may fail on (loads, copies, an answer made).
template <class Work>
decltype(auto) release_library_on_throw(LibraryLocks& locks, Work&& work) {
    static constexpr bool kNeverChanging = false;
    return release_library_on_throw_until(locks, kNeverChanging, std::forward<Work>(work));
}

// The whole file at `path`, a regular file read without following links, at most `limit` bytes.
// Failures: kLibraryReadNotRegularText (missing, a folder, a link, not a regular file),
// kLibraryReadOpenText, kLibraryReadInspectText, kLibraryReadTooLargeText (checked on the length
// before reading, and again when the file grew), kLibraryReadFailedText. Whatever the file is, the
// sentences speak of recovery data.
std::expected<std::string, std::string> read_library_file_bounded(const std::filesystem::path& path,
                                                                  std::uint64_t limit);

// A stored file's length and the lower-case hexadecimal SHA-256 of its bytes.
struct StoredFileDigest {
    std::uint64_t bytes = 0;
    std::string sha256;
};

// The length and digest of a stored file read in pieces through `piece`, so that checking a stored
// file holds one piece at a time rather than the file whole. The refusals are
// read_library_file_bounded's: kLibraryReadNotRegularText, kLibraryReadTooLargeText (also when the
// file grew past `limit`), and the open, inspect and read sentences; a digest the hasher could not
// finish is the hasher's own sentence (kSha256Unavailable), so that a caller can tell the file's
// bytes unread from bytes read but not hashed.
std::expected<StoredFileDigest, std::string> digest_stored_file(const std::filesystem::path& path,
                                                                std::uint64_t limit, std::vector<char>& piece);

// The sentences of one atomic file write: the library's own below, the collection cache's in its
// area. Prefixes ending in ": " are followed by the system's text.
struct AtomicWriteTexts {
    std::string_view too_large;
    std::string_view invalid_path;
    std::string_view create_folder;
    std::string_view resolve_folder;
    bool resolve_with_cause = true;
    std::string_view invalid_name;
    std::string_view stage;
    std::string_view write;
    bool write_names_temporary = false;  // " at path " and the temporary file's path follow
    std::string_view sync;
    std::string_view commit;
};

// The library's own sentences, which a restore staging its files itself answers too.
inline constexpr AtomicWriteTexts kLibraryWriteTexts{
    .too_large = kLibraryWriteTooLargeText,
    .invalid_path = "Invalid target path",
    .create_folder = "Cannot create library directory: ",
    .resolve_folder = "Cannot resolve library directory: ",
    .resolve_with_cause = true,
    .invalid_name = "Invalid target filename",
    .stage = "Cannot stage library file: ",
    .write = "Cannot write library file: ",
    .write_names_temporary = true,
    .sync = "Cannot sync library file to disk: ",
    .commit = "Cannot commit library file: ",
};

// write_library_file_atomically with another set of sentences. `written`, when given, is a
// temporary file on the target's file system that already holds exactly `bytes`, flushed to the
// disk: it is renamed over the target in place of a new one; if that fails, it is removed and the
// ordinary write follows, so the outcome and its sentences are those of the ordinary write.
std::expected<void, std::string> write_file_atomically_with(const std::filesystem::path& root,
                                                            const std::filesystem::path& target, std::string_view bytes,
                                                            std::uint64_t limit, const AtomicWriteTexts& texts,
                                                            TemporaryFile* written = nullptr);
// The same with the target's own folder as the root: that folder is taken through links, as the
// place the caller named.
std::expected<void, std::string> write_file_atomically_with(const std::filesystem::path& target, std::string_view bytes,
                                                            std::uint64_t limit, const AtomicWriteTexts& texts,
                                                            TemporaryFile* written = nullptr);

// Writes `bytes` to `target`, a file below the library folder `root`, through a new temporary file
// (".tmp" and six letters or digits, mode 0600) in the target's folder, flushed to the disk and
// renamed over the target; the folder chain is created when missing. `root` is taken as it is
// found (through links); every folder below it is opened from its parent's descriptor without
// following a link, and the temporary file is made and renamed in the last one held, so a folder
// swapped for a link meanwhile is refused, never written through. Failures:
// kLibraryWriteTooLargeText (before anything is touched), "Invalid target path" (also for a target
// outside `root`), "Invalid target filename", and "Cannot create library directory: ", "Cannot
// resolve library directory: " (also for a link on the way), "Cannot stage library file: ",
// "Cannot write library file: ", "Cannot sync library file to disk: ", "Cannot commit library
// file: " followed by the system's text. After a failure the target keeps its old bytes and no
// temporary file remains.
std::expected<void, std::string> write_library_file_atomically(const std::filesystem::path& root,
                                                               const std::filesystem::path& target,
                                                               std::string_view bytes, std::uint64_t limit);

// Whole milliseconds since 1970-01-01 UTC of the system clock; 0 before 1970.
std::int64_t library_now_ms();
// The same for a given system time (truncating toward the past's zero: any time before 1970 is 0).
std::int64_t library_ms_of(const timespec& time) noexcept;

// The bytes of every file below `folder`, descending into folders and skipping symbolic links,
// saturating at the largest value. A folder that cannot be listed counts 0; an entry that cannot be
// read is skipped. Never fails.
std::uint64_t library_directory_bytes(const std::filesystem::path& folder);

// Whether `path` names a regular file itself: it exists, and is neither a folder nor a link.
bool is_plain_file(const std::filesystem::path& path);

// Whether `path` names a folder itself (not a link to one). `exists` tells whether anything at all
// stands there (links not followed).
struct FolderCheck {
    bool exists = false;
    bool plain_folder = false;
};
FolderCheck check_plain_folder(const std::filesystem::path& path);

// Whether the file system `fd` (or `path`) lies on is one of this machine's own disks (or its
// memory) that always describes a file as it stands and puts every file's bytes on the disk when
// flushed as a whole. Not so a network share, which may describe a file from its cache while
// another machine changes it, nor a layered or user-space one, whose flush as a whole may empty
// only its own cache, nor one whose times a program can set back. False when it cannot be told.
bool on_local_disk(int fd) noexcept;
bool on_local_disk(const std::filesystem::path& path) noexcept;

}  // namespace corv
