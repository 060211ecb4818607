/*
 * Copies image and project files from the user's disk into the library, either files picked one by
 * one or the images found under a chosen folder. Both tasks ask through the dialog first, announce
 * that reading begins, then handle one file at a time: read it within a limit, hand its bytes to a
 * save function, and add the outcome to one summary. An artwork import takes the library locks for
 * itself, so a batch is many separate commits, and a file that fails leaves the earlier ones in
 * place. The summary finally becomes JSON, with null standing for a closed dialog.
 */
#include "library/library_import.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>
#include <variant>

#include "common/color_text.hpp"
#include "common/file_access.hpp"
#include "common/sha256.hpp"
#include "common/utf8_text.hpp"
#include "library/artwork_summary.hpp"
#include "library/blob_store.hpp"
#include "library/catalog_json_writer.hpp"
#include "library/catalog_store.hpp"
#include "library/library_names.hpp"
#include "library/thumbnail_store.hpp"

namespace corv {
namespace {

// The first two are reasons set after a file's name in `failed`, as in "map.png: exceeds maximum
// file size"; the last two end the whole folder task.
constexpr std::string_view kExceedsLimitText = "exceeds maximum file size";
constexpr std::string_view kNotRegularText = "Not a regular file";
constexpr std::string_view kFolderUnavailableText = "Selected folder is unavailable";
constexpr std::string_view kRealFolderText = "Choose a real local folder (symlinks are skipped)";

// Judges by the text after the last dot, ignoring ASCII case: "a.b.PNG" passes, while "photo." has
// an empty extension and fails.
bool is_artwork_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;  // "..", ".png": no extension
    const std::string_view extension = name.substr(dot + 1);
    if (find_utf8_fault(extension)) return false;
    const std::string lower = ascii_lower(extension);
    return lower == "png" || lower == "jpg" || lower == "jpeg" || lower == "webp";
}

// Takes ownership of `folder_fd` and closes it on every path. `found` is shared by the whole
// recursion, so its size limit counts files across all folders, not per folder. What cannot be
// read is skipped without a report.
void collect_in(int folder_fd, const std::filesystem::path& folder, std::uint32_t depth,
                std::vector<std::filesystem::path>& found) {
    // From here the stream owns the descriptor, and closedir closes both. `folder_fd` stays usable
    // for the calls below only while `listing` lives.
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(folder_fd), ::closedir);
    // A failed fdopendir leaves the descriptor with the caller, so it has to be closed by hand
    // here.
    if (!listing) {
        ::close(folder_fd);
        return;
    }
    while (found.size() < kMaxFolderImportFiles) {
        const dirent* entry = ::readdir(listing.get());
        // readdir returns null at the end and on an error alike; either way the files found so far
        // are kept.
        if (entry == nullptr) return;
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        struct stat own {};
        // Looks at the entry itself, not at a link's target. A symlink is then neither a directory
        // nor a regular file, so the tests below drop it, and the walk cannot loop or leave the
        // chosen folder through one.
        if (::fstatat(folder_fd, entry->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(own.st_mode)) {
            // In a folder at the depth limit, files are still collected but subfolders are not
            // entered.
            if (depth + 1 > kMaxFolderImportDepth) continue;  // never opened
            // Opened relative to the parent's descriptor and with O_NOFOLLOW, so an entry replaced
            // by a link since the check above is refused. The recursive call closes `child`.
            const int child = ::openat(folder_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) collect_in(child, folder / std::string(name), depth + 1, found);
            continue;
        }
        if (!S_ISREG(own.st_mode) || !is_artwork_extension(name)) continue;
        // The negative test must come before the cast, which would turn -1 into a huge number. An
        // oversized file is left out here silently and gets no line in `failed`.
        if (own.st_size < 0 || static_cast<std::uint64_t>(own.st_size) > kLibraryArtworkLimit) continue;
        // Paths arrive in the order readdir gives, unsorted, so which files make it under the
        // count limit depends on the file system.
        found.push_back(folder / std::string(name));
    }
}

// Gives a name fit for the summary. A name that is not valid UTF-8 is replaced by `fallback`,
// because one string the JSON writer refuses would cost the reply for the whole batch.
std::string display_name(const std::filesystem::path& path, std::string_view fallback) {
    const std::string name = path.filename().native();
    if (name.empty() || name == "." || name == ".." || find_utf8_fault(name)) return std::string(fallback);
    return name;
}

// The file's bytes, or the reason that follows its display name in `failed`. A file the user picked
// in the dialog may be a link: the user chose that path, and what it names must still be a regular
// file. A file found by a folder walk is never reached through a link.
std::expected<std::string, std::string> read_import_file(const std::filesystem::path& path, std::uint64_t limit,
                                                         ChosenLink links) {
    auto file = open_chosen_file(path, limit, links);
    if (!file) {
        switch (file.error().kind) {
            case ChosenFileFault::Kind::too_large: return std::unexpected(std::string(kExceedsLimitText));
            case ChosenFileFault::Kind::not_regular: return std::unexpected(std::string(kNotRegularText));
            default: return std::unexpected(system_error_text(file.error().error));
        }
    }
    // The limit is applied again while reading, since the file may have grown after it was opened;
    // both cases give the same sentence.
    auto bytes = read_selected_file_bounded(std::move(*file), limit);
    if (!bytes && bytes.error() == kFileTooLargeText) return std::unexpected(std::string(kExceedsLimitText));
    return bytes;
}

// Books one file's outcome. A duplicate's item is listed too, so `items` holds added plus
// duplicates: one new file, one already stored and one failure give added 1, duplicates 1, two
// items and one failed line.
void record(LibraryImportSummary& summary, std::string_view name, std::expected<LibrarySaveReply, std::string> result) {
    if (!result) {
        summary.failed.push_back(std::string(name) + ": " + result.error());
        return;
    }
    ++(result->duplicate ? summary.duplicates : summary.added);
    summary.items.push_back(std::move(result->item));
}

// True for empty text as well, since no code point is visited.
bool blank(std::string_view text) {
    bool blank = true;
    for_each_code_point(text, [&](std::uint32_t c) {
        if (!is_unicode_white_space(c)) blank = false;
    });
    return blank;
}

// Has three outcomes: an error, `closed` set with an empty list, or the chosen paths. Callers must
// test the error first, then `closed`, before using the list.
std::expected<std::vector<std::filesystem::path>, std::string> ask(FileDialogFacility* dialogs,
                                                                  const FileDialogRequest& request, bool& closed) {
    closed = false;
    if (dialogs == nullptr || !dialogs->main_window_available()) {
        return std::unexpected(std::string(kLibraryMainWindowUnavailableText));
    }
    auto picked = dialogs->pick(request);
    if (!picked) return std::unexpected(std::move(picked.error()));
    if (std::holds_alternative<FileDialogCancelled>(*picked)) {
        closed = true;
        return std::vector<std::filesystem::path>{};
    }
    return std::move(std::get<std::vector<std::filesystem::path>>(*picked));
}

}  // namespace

// Describing and hashing the bytes need no catalog, so they are done before the locks are taken.
// After that the order matters: the file is stored before the commit that names it, so a failed
// commit can leave an unlisted file but not an item whose file was never stored.
std::expected<LibrarySaveReply, std::string> import_artwork_into_library(LibraryHandle& library, std::string bytes,
                                                                         std::string_view file_name,
                                                                         const std::optional<std::string>& name,
                                                                         const std::optional<std::string>& folder,
                                                                         const CancelFlag& cancel) {
    auto summary = describe_artwork_for_library(bytes, cancel);
    if (!summary) return std::unexpected(std::move(summary.error()));
    const std::string digest = sha256_hex(bytes);

    auto locked = lock_and_load_catalog(library);
    if (!locked) return std::unexpected(std::move(locked.error()));
    // A reference into `locked`, which therefore has to stay alive until the commit is done.
    CatalogEnvelope& envelope = locked->loaded.envelope;
    // Stored again for a duplicate as well: a stored file that no longer matches its digest (or is
    // gone) is repaired from the user's own original, while an intact one is only read.
    if (auto stored = store_blob(library.root, digest, bytes, kLibraryArtworkLimit, envelope.catalog_revision);
        !stored) {
        return std::unexpected(std::move(stored.error()));
    }
    // Sameness is decided by the digest of the bytes, not by name. The existing item is returned
    // as it is, the requested name and folder are ignored, and nothing is committed.
    if (const LibraryItem* same = find_personal_item(envelope.data, "artwork", digest)) {
        return LibrarySaveReply{*same, true, false, nullptr};
    }
    (void)write_thumbnail(library, digest, summary->thumbnail_png);  // rebuilt on demand when missing

    LibraryItem item;
    item.id = new_library_id("art");
    item.kind = "artwork";
    item.origin = "personal";
    // The extension comes from the type found in the bytes, not from the one the file name claims.
    item.filename = artwork_file_name(file_name, artwork_extension_for_mime(summary->meta.mime));
    // The name is the first of these that is not empty after cleaning: the requested name, the
    // stem of the file name, the untitled text.
    std::string cleaned = name ? clean_display_text(*name, kLibraryItemNameChars) : std::string();
    if (cleaned.empty()) cleaned = clean_display_text(file_name_stem(item.filename), kLibraryItemNameChars);
    item.name = cleaned.empty() ? std::string(kUntitledArtworkName) : std::move(cleaned);
    item.folder = folder ? clean_display_text(*folder, kLibraryFolderNameChars) : std::string();
    item.created_at = library_now_ms();
    // Copied rather than read from the clock again, so a new item has two equal times.
    item.modified_at = item.created_at;
    item.item_revision = 1;
    item.sha256 = digest;
    item.bytes = bytes.size();
    item.mime = summary->meta.mime;
    // Moves the metadata away, so it must come after the uses of `meta.mime` above.
    item.artwork_meta = std::move(summary->meta);
    // Pushes a copy because `item` itself is returned in the reply below.
    envelope.data.items.push_back(item);
    if (auto committed = commit_next_revision(library, envelope); !committed) {
        return std::unexpected(std::move(committed.error()));
    }
    return LibrarySaveReply{std::move(item), false, false, nullptr};
}

// Appends to `found`, and paths already in it count toward the limit. A folder that cannot be
// opened, or is itself a link, adds nothing and reports nothing.
void collect_artwork_files(const std::filesystem::path& folder, std::uint32_t depth,
                           std::vector<std::filesystem::path>& found) {
    if (depth > kMaxFolderImportDepth || found.size() >= kMaxFolderImportFiles) return;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    // The descriptor now belongs to collect_in and must not be closed here.
    collect_in(fd, folder, depth, found);
}

// No summary, meaning a closed dialog, becomes null, while a batch without files still gives an
// object with zeros and empty arrays. One string that cannot be encoded fails the whole reply.
std::expected<std::string, std::string> library_import_summary_json(const std::optional<LibraryImportSummary>& summary) {
    if (!summary) return std::string("null");
    std::string out;
    CatalogJsonWriter writer(out, false);
    writer.begin_object();
    writer.key("added");
    writer.unsigned_number(summary->added);
    writer.key("duplicates");
    writer.unsigned_number(summary->duplicates);
    writer.key("failed");
    writer.begin_array();
    for (const std::string& line : summary->failed) {
        writer.element();
        if (!writer.string(line)) return std::unexpected(std::string(kLibraryReplyEncodingText));
    }
    writer.end_array();
    writer.key("items");
    writer.begin_array();
    for (const LibraryItem& item : summary->items) {
        writer.element();
        if (!write_library_item(writer, item)) return std::unexpected(std::string(kLibraryReplyEncodingText));
    }
    writer.end_array();
    writer.end_object();
    return out;
}

// Any kind but "project" gets the image filter; the files task has refused unknown kinds before
// calling this.
FileDialogRequest library_import_files_request(std::string_view kind) {
    FileDialogRequest request;
    request.selection = FileDialogSelection::several_files;
    if (kind == "project") {
        request.title = "Import Corvenstead projects into My Library";
        request.filter_name = "Corvenstead projects";
        request.extensions = {"qmsproject", "qms65", "qms70", "qms70a", "qms70p", "qms70s"};
    } else {
        request.title = "Import personal artwork into My Library";
        request.filter_name = "Supported images";
        // The same four extensions that is_artwork_extension accepts; change both together, or the
        // dialog and the folder walk will differ.
        request.extensions = {"png", "jpg", "jpeg", "webp"};
    }
    return request;
}

FileDialogRequest library_import_folder_request() {
    FileDialogRequest request;
    request.selection = FileDialogSelection::folder;
    request.title = "Choose artwork folder to import into My Library";
    return request;
}

// Returns an error only for a wrong kind or a dialog failure. Once files are chosen the result is
// a summary, even if every file failed.
std::expected<std::optional<LibraryImportSummary>, std::string> import_library_files_task(
    LibraryHandle& library, FileDialogFacility* dialogs, HostEventSink* events, std::string_view kind,
    const std::optional<std::string>& folder) {
    // Checked before the dialog opens, and it lets `artwork` being false mean "project" from here
    // on.
    if (kind != "artwork" && kind != "project") return std::unexpected(std::string(kImportKindText));
    const bool artwork = kind == "artwork";
    bool closed = false;
    auto paths = ask(dialogs, library_import_files_request(kind), closed);
    if (!paths) return std::unexpected(std::move(paths.error()));
    if (closed) return std::optional<LibraryImportSummary>{};
    emit_event(events, kLibraryImportReadingEvent, "{}");

    const CancelFlag batch = make_cancel_flag();  // one flag for the batch; nothing raises it
    LibraryImportSummary summary;
    for (const std::filesystem::path& path : *paths) {
        const std::string name = display_name(path, "Untitled");
        // `bytes` lives for one pass of the loop, so the batch does not hold all its files in
        // memory together.
        auto bytes = read_import_file(path, artwork ? kLibraryArtworkLimit : kMaxProjectImportBytes, ChosenLink::follow);
        if (!bytes) {
            summary.failed.push_back(name + ": " + bytes.error());
            continue;
        }
        if (artwork) {
            record(summary, name, import_artwork_into_library(library, std::move(*bytes), name, std::nullopt, folder, batch));
        } else {
            ProjectSaveRequest request{std::nullopt, folder, std::nullopt, "import", name};
            record(summary, name, save_project_to_library(library, std::move(*bytes), request));
        }
    }
    return summary;
}

// Lists all matching files first, then imports them. A file that disappears in between becomes a
// failed line and the rest go on; a folder without images gives an empty summary, not an error.
std::expected<std::optional<LibraryImportSummary>, std::string> import_library_folder_task(
    LibraryHandle& library, FileDialogFacility* dialogs, HostEventSink* events,
    const std::optional<std::string>& folder) {
    bool closed = false;
    auto paths = ask(dialogs, library_import_folder_request(), closed);
    if (!paths) return std::unexpected(std::move(paths.error()));
    if (closed) return std::optional<LibraryImportSummary>{};
    emit_event(events, kLibraryImportReadingEvent, "{}");
    if (paths->empty()) return std::unexpected(std::string(kFolderUnavailableText));
    const std::filesystem::path& chosen = paths->front();
    struct stat own {};
    // lstat reports on the link itself, so a chosen link is answered with its own sentence below
    // rather than followed.
    if (::lstat(chosen.c_str(), &own) != 0) return std::unexpected(std::string(kFolderUnavailableText));
    if (!S_ISDIR(own.st_mode)) return std::unexpected(std::string(kRealFolderText));

    std::vector<std::filesystem::path> found;
    collect_artwork_files(chosen, 0, found);

    std::optional<std::string> library_folder;
    // A folder name that is missing or only white space falls back to the chosen directory's own
    // name.
    if (folder && !blank(*folder)) {
        library_folder = folder;
    } else {
        // A path ending in a separator has an empty filename: for "/home/me/Art/" the parent path
        // is "/home/me/Art", which gives "Art". For "/" both are empty, so `library_folder` stays
        // unset and the items get an empty folder.
        const std::string own_name = chosen.filename().empty() ? chosen.parent_path().filename().native()
                                                               : chosen.filename().native();
        if (!own_name.empty() && !find_utf8_fault(own_name)) {
            library_folder = clean_display_text(own_name, kLibraryFolderNameChars);
        }
    }

    const CancelFlag batch = make_cancel_flag();  // one flag for the batch; nothing raises it
    LibraryImportSummary summary;
    for (const std::filesystem::path& path : found) {
        const std::string name = display_name(path, "Artwork");
        auto bytes = read_import_file(path, kLibraryArtworkLimit, ChosenLink::refuse);
        if (!bytes) {
            summary.failed.push_back(name + ": " + bytes.error());
            continue;
        }
        record(summary, name, import_artwork_into_library(library, std::move(*bytes), name, std::nullopt, library_folder, batch));
    }
    return summary;
}

}  // namespace corv
