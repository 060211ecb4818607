#pragma once
// Files from the user's disk into the library: one artwork image stored as an item (or the
// identical artwork found), the walk of a chosen folder for importable images, and the two import
// tasks that ask the user for files or a folder and import them one after the other. Every file is
// its own locked, committed unit: a failed file never undoes the ones before it, and other library
// operations may run between two files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_dialog_service.hpp"
#include "common/host_events.hpp"
#include "common/job_registry.hpp"
#include "library/library_save.hpp"

namespace corv {

inline constexpr std::size_t kMaxFolderImportFiles = 200;
inline constexpr std::uint32_t kMaxFolderImportDepth = 4;
inline constexpr std::uint64_t kMaxProjectImportBytes = 60'000'000;
inline constexpr std::string_view kImportKindText = "Import kind must be 'artwork' or 'project'";

// Describes and hashes the bytes without a lock, then under both library locks finds the identical
// personal artwork (nothing written) or stores the content (at most 11,999,900 bytes) and its
// thumbnail (a thumbnail failure is ignored) and commits a new item. `file_name` gives the stored
// file name (with the extension of the detected type) and, without a usable `name`, the item name.
// Failures: the description's sentences, the locks', the load's, the blob store's, the commit's.
std::expected<LibrarySaveReply, std::string> import_artwork_into_library(LibraryHandle& library, std::string bytes,
                                                                         std::string_view file_name,
                                                                         const std::optional<std::string>& name,
                                                                         const std::optional<std::string>& folder,
                                                                         const CancelFlag& cancel);

// Appends to `found`, depth first in the order the system lists each folder, the regular files
// whose extension (any ASCII case) is png, jpg, jpeg or webp and that hold at most 11,999,900 bytes.
// Links are neither followed nor collected; folders deeper than 4 below the chosen one (depth 0)
// are not opened; the walk stops at 200 paths. Unreadable folders and entries are skipped silently.
void collect_artwork_files(const std::filesystem::path& folder, std::uint32_t depth,
                           std::vector<std::filesystem::path>& found);

// The reply of both imports.
struct LibraryImportSummary {
    std::uint64_t added = 0;
    std::uint64_t duplicates = 0;
    std::vector<std::string> failed;  // "<display name>: <reason>"
    std::vector<LibraryItem> items;   // new and already present, in processing order
};

// {"added":..., "duplicates":..., "failed":[...], "items":[...]} without white space; "null" for no
// summary (the dialog was closed). Failure: kLibraryReplyEncodingText.
std::expected<std::string, std::string> library_import_summary_json(const std::optional<LibraryImportSummary>& summary);

// Sent by both imports once the user has chosen files or a folder, before anything is read: the
// page says that the import runs only from then on, not while the dialog is still open.
inline constexpr std::string_view kLibraryImportReadingEvent = "corvenstead-library-import-reading";

// The multi-file dialog of `kind` ("artwork" or "project") on the main window, then every chosen
// file in the dialog's order (after kLibraryImportReadingEvent): artwork imported, projects saved
// in the mode "import", each failure a line of `failed`. Nothing when the dialog was closed.
// Failures (of the whole task): kLibraryMainWindowUnavailableText, kImportKindText, the dialog's
// own failure text.
std::expected<std::optional<LibraryImportSummary>, std::string> import_library_files_task(
    LibraryHandle& library, FileDialogFacility* dialogs, HostEventSink* events, std::string_view kind,
    const std::optional<std::string>& folder);

// The folder dialog on the main window, then (after kLibraryImportReadingEvent) every collected
// image of the chosen folder, filed under `folder` when it is not blank, else under the chosen
// folder's own name. Failures: kLibraryMainWindowUnavailableText, "Selected folder is
// unavailable", "Choose a real local folder (symlinks are skipped)", the dialog's own failure text.
std::expected<std::optional<LibraryImportSummary>, std::string> import_library_folder_task(
    LibraryHandle& library, FileDialogFacility* dialogs, HostEventSink* events,
    const std::optional<std::string>& folder);

// The dialogs the two tasks show.
FileDialogRequest library_import_files_request(std::string_view kind);
FileDialogRequest library_import_folder_request();

}  // namespace corv
