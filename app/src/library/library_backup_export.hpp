#pragma once
// Backing up the whole personal library into one file: under both library locks, every distinct
// stored file of the live items and the trash is verified first (streamed through SHA-256, its
// length recorded), then the manifest, the catalog as the library writes it and each stored file in
// digest order are streamed into a staged archive beside the destination, which is flushed and
// moved over it as a saved file is, its folder flushed after. Memory holds the catalog text, the
// manifest and one read buffer whatever the library's size; a stored file that changes between the
// two passes fails the export. The library itself is never changed, and after any failure the
// destination keeps its old content.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_dialog_service.hpp"
#include "common/host_events.hpp"
#include "library/catalog_file.hpp"
#include "library/library_storage.hpp"

namespace corv {

inline constexpr std::string_view kBackupManifestName = "backup-manifest.json";
inline constexpr std::string_view kBackupCatalogName = "catalog.v1.json";
inline constexpr std::string_view kBackupFormatName = "CorvensteadPersonalLibraryBackup";
inline constexpr std::string_view kBackupDialogTitleExport = "Export Personal Library Backup (.tar.gz)";
inline constexpr std::string_view kBackupDefaultFileName = "Corvenstead-Library-Backup.tar.gz";
inline constexpr std::string_view kBackupFileTypeName = "Corvenstead Library Backup";

// A blob of the backup: the stored file's length and digest as the first pass read them.
using BackupBlobRecord = StoredFileDigest;

// "blobs/" + digest + ".bin".
std::string backup_blob_entry_name(std::string_view digest);

// The manifest text: two-space indentation, members in ascending byte order, no final line feed.
std::string write_backup_manifest(const std::vector<BackupBlobRecord>& blobs, std::string_view catalog_bytes,
                                  std::int64_t created_at);

// The reply {"items":…,"path":…} of an export.
struct BackupExportReply {
    std::uint64_t items = 0;
    std::string path;
    // backup_export_reply_json of the two above, written before the archive takes its place: the
    // command answers it without making anything once the archive is in place.
    std::string text;
};
std::string backup_export_reply_json(const BackupExportReply& reply);

// Writes the backup of `library` to `destination`. Failures: the locks' and the catalog load's
// sentences, "Invalid backup destination" (no folder, or one inside the library's own folder),
// "Cannot create backup folder: {error}", "Invalid content hash", "Cannot back up missing library
// blob {digest}; run Verify Integrity first.", "Library blob {digest} failed integrity check during
// backup.", "Cannot encode backup catalog", "Cannot stage backup archive: {error}", the archive
// writer's sentences, "Cannot sync backup archive: {error}", "Cannot write backup destination:
// {error}".
std::expected<BackupExportReply, std::string> export_library_backup(LibraryHandle& library,
                                                                    const std::filesystem::path& destination);

// The save dialog's request: title, suggested name and the one file type with "gz" and "tgz".
FileDialogRequest library_backup_export_request();

// The path the user chose in a backup dialog over the main window: "Main window unavailable"
// without one, the dialog's own failure, or nothing when the user closed it. Export and restore
// both ask this before any lock is taken.
std::expected<std::optional<std::filesystem::path>, std::string> ask_backup_path(FileDialogFacility* dialogs,
                                                                                const FileDialogRequest& request);

// Sent once the user has chosen the backup's file, before anything is written: the page says that
// the backup runs only from then on, not while the save dialog is still open.
inline constexpr std::string_view kLibraryBackupWritingEvent = "corvenstead-library-backup-writing";

// The export command's task: the save dialog over the main window ("Main window unavailable"
// without one), shown before any lock is taken; nothing when the user closed it; otherwise
// kLibraryBackupWritingEvent and export_library_backup to the chosen path, unchanged.
std::expected<std::optional<BackupExportReply>, std::string> library_backup_export_task(LibraryHandle& library,
                                                                                       FileDialogFacility* dialogs,
                                                                                       HostEventSink* events);

}  // namespace corv
