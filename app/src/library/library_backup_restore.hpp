#pragma once
// Restoring a library backup into the current library. The whole archive is read and proved before
// the library is touched, with bounded memory: the manifest and the catalog are held (each at most
// one entry's size), while every stored file streams through SHA-256 into a private staging folder
// beside `blobs` (root/.restore-XXXXXX, mode 0700), as do the thumbnails made from the items'
// files. Then, under both library locks, each item's staged file is moved into the content store
// (or an existing one verified), its thumbnail stored, and the items the library does not have yet
// are appended in one commit; nothing existing is replaced. Archive items are cleaned first: an id
// that breaks the id rule gets a new one, names and folders pass the display-text rule, and a
// project's name is cut to what a project's name may hold. The staging folder is made only for a
// file to stage, so a backup its manifest or catalog refuses (a newer program's) is refused
// without writing anything, and it is removed on every path.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_dialog_service.hpp"
#include "common/host_events.hpp"
#include "library/library_item.hpp"
#include "library/library_storage.hpp"

namespace corv {

inline constexpr std::uint64_t kBackupEntryLimit = 10'000;
inline constexpr std::uint64_t kBackupEntryBytesLimit = 60'000'000;
// What the staging file system must keep free beyond the entry about to be written.
inline constexpr std::uint64_t kRestoreFreeSpaceReserve = 256ull * 1024 * 1024;
inline constexpr std::string_view kBackupDialogTitleRestore = "Restore Personal Library Backup (.tar.gz)";
inline constexpr std::string_view kRestoreNoSpaceText = "Not enough free disk space to restore this backup";

struct BackupRestoreReport {
    std::uint64_t imported = 0;
    std::uint64_t skipped_existing = 0;
    std::uint64_t verified_blobs = 0;
};
std::string backup_restore_report_json(const BackupRestoreReport& report);

// Whether a file system with `free_bytes` available may take an entry of `declared` bytes.
bool restore_has_room(std::uint64_t free_bytes, std::uint64_t declared) noexcept;

// Why an entry path is refused, or nothing for a relative path of one to four plain components
// ("/" and "\" both separate): "Path traversal or absolute path rejected" (a leading separator, a
// drive "X:" first, ".", ".." or an empty component), "Invalid archive entry depth".
std::optional<std::string> backup_entry_path_fault(std::string_view path);

// The archive item as it joins this library: an id that breaks the id rule is replaced by a new
// "prj-"/"art-" id, the name (100 characters, "Untitled Project"/"Untitled Artwork" when nothing is
// left) and the folder (60 characters) pass the display-text rule, a project's name over a project
// name's 160 bytes is cut on a character boundary to fit, and the origin is "personal".
LibraryItem clean_restored_item(LibraryItem item);

// The restore of the archive at `archive`. Failures: the restore's own sentences (archive,
// entries, manifest, catalog, items), kRestoreNoSpaceText, the thumbnail derivation's, the locks',
// the load's, the content store's and the commit's sentences.
std::expected<BackupRestoreReport, std::string> restore_library_backup_archive(LibraryHandle& library,
                                                                             const std::filesystem::path& archive);

// The open dialog's request: title and the one file type with "gz" and "tgz".
FileDialogRequest library_backup_restore_request();

// Sent once the user has chosen the backup to restore, before any of it is read: the page says
// that the restore runs only from then on, not while the open dialog is still open.
inline constexpr std::string_view kLibraryBackupReadingEvent = "corvenstead-library-backup-reading";

// The restore command's task: the open dialog over the main window ("Main window unavailable"
// without one), shown before any lock; nothing when the user closed it; otherwise
// kLibraryBackupReadingEvent and restore_library_backup_archive of the chosen file.
std::expected<std::optional<BackupRestoreReport>, std::string> library_backup_restore_task(
    LibraryHandle& library, FileDialogFacility* dialogs, HostEventSink* events);

}  // namespace corv
