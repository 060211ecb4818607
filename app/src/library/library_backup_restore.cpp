#include "library/library_backup_restore.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <system_error>
#include <tuple>
#include <vector>

#include "common/failure.hpp"
#include "common/file_access.hpp"
#include "common/folder_tree.hpp"
#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "common/sha256.hpp"
#include "common/utf8_text.hpp"
#include "library/artwork_summary.hpp"
#include "library/blob_store.hpp"
#include "library/catalog_file.hpp"
#include "library/catalog_store.hpp"
#include "library/library_backup_export.hpp"
#include "library/library_names.hpp"
#include "library/project_summary.hpp"
#include "library/thumbnail_store.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;

// One of the library's write sentences (kLibraryWriteTexts) and its cause.
std::unexpected<std::string> write_fault(std::string_view sentence, const std::string& cause) {
    return std::unexpected(std::string(sentence) + cause);
}

constexpr std::string_view kCorruptEntry = "Corrupt entry inside backup archive";
constexpr std::string_view kStagingPrefix = ".restore-";

// The staging folder, removed with everything in it when this goes.
class StagingFolder {
public:
    explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    ~StagingFolder() { remove_folder_tree(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Staging folders of restores that never finished (the process died) are removed after a day; a
// younger one may belong to a restore running in another window. The library folder is listed, and a
// staging folder removed, by means of their own: the standard library's folder iteration ends
// the process when it finds no memory for an entry, where these fail the restore by an ordinary
// exception or take no memory.
void remove_abandoned_staging(const fs::path& root) {
    const auto entries = list_folder(root, true);
    if (!entries) return;
    const auto now = fs::file_time_type::clock::now();
    for (const FolderEntry& entry : *entries) {
        if (!entry.name.starts_with(kStagingPrefix) || entry.type != fs::file_type::directory) continue;
        const fs::path path = root / entry.name;
        std::error_code status_ec;
        const auto written = fs::last_write_time(path, status_ec);
        if (status_ec || now - written < std::chrono::hours(24)) continue;
        remove_folder_tree(path);
    }
}

// The library's folder, where a restore is the first to write to it: as private as the one the
// program makes at start.
std::expected<void, std::string> make_library_folder(const fs::path& root) {
    std::error_code ec = make_private_folder(root);
    if (!ec && !fs::is_directory(root, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return write_fault(kLibraryWriteTexts.create_folder, ec.message());
    return {};
}

std::expected<std::unique_ptr<StagingFolder>, std::string> make_staging_folder(const fs::path& root) {
    if (auto made = make_library_folder(root); !made) return std::unexpected(std::move(made.error()));
    std::string pattern = (root / (std::string(kStagingPrefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return write_fault(kLibraryWriteTexts.stage, system_error_text(errno));
    }
    // One whose keeper finds no memory goes at once, not after a day.
    return keep_new_folder(pattern.c_str(), [&] { return std::make_unique<StagingFolder>(fs::path(pattern)); });
}

// The staging folder of one restore, made when the first file is staged: a backup refused by its
// manifest or catalog, or one without files to keep, writes nothing to the library's disk.
class RestoreStaging {
public:
    explicit RestoreStaging(const fs::path& root) : root_(root) {}
    std::expected<fs::path, std::string> folder() {
        if (!folder_) {
            auto made = make_staging_folder(root_);
            if (!made) return std::unexpected(std::move(made.error()));
            folder_ = std::move(*made);
        }
        return folder_->path();
    }
    // The folder once made; empty before.
    fs::path made_folder() const { return folder_ ? folder_->path() : fs::path(); }

private:
    const fs::path& root_;
    std::unique_ptr<StagingFolder> folder_;
};

struct ArchiveDeleter {
    void operator()(archive* a) const noexcept { archive_read_free(a); }
};


// Whether a reader call gave what was asked: a warning still gives it, while ARCHIVE_RETRY (a
// damaged header, which sorts above the warnings) leaves the entry empty, as the failures do.
bool archive_call_read(int code) noexcept { return code == ARCHIVE_OK || code == ARCHIVE_WARN; }

// Hands the current entry's data to `take` block by block, straight from the reader's buffer; the
// size bound is checked on what is read, whatever the header declared.
template <class Take>
std::expected<std::uint64_t, std::string> read_entry_data(archive* a, Take&& take) {
    std::uint64_t total = 0;
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int got = archive_read_data_block(a, &block, &size, &offset);
        if (got == ARCHIVE_EOF) return total;
        // Plain files have no holes: a block that does not follow the last is a damaged entry.
        if (!archive_call_read(got) || offset < 0 || static_cast<std::uint64_t>(offset) != total) {
            return fail("Failed reading backup entry");
        }
        total += size;
        if (total > kBackupEntryBytesLimit) return fail("Backup entry overflowed size bound");
        if (auto taken = take(std::string_view(static_cast<const char*>(block), size)); !taken) {
            return std::unexpected(std::move(taken.error()));
        }
    }
}

std::uint64_t free_bytes_of(const fs::path& folder) {
    struct statvfs info{};
    if (::statvfs(folder.c_str(), &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

// What phase 1 proved: the manifest and catalog texts and, per digest, the verified entry's length;
// `staged` names the digests whose bytes wait in the staging folder.
struct ReadArchive {
    std::optional<std::string> manifest;
    std::optional<std::string> catalog;
    std::map<std::string, std::uint64_t> blobs;
    std::set<std::string> staged;
};

// The files the live items of a catalog need.
std::set<std::string> item_digests(const CatalogData& data) {
    std::set<std::string> digests;
    for (const LibraryItem& item : data.items) digests.insert(item.sha256);
    return digests;
}

// Why the manifest refuses the backup, given the catalog entry when there is one to check it
// against: "Invalid backup manifest JSON", "Unsupported backup archive format" (another schema, a
// newer program's included, or another format), "Backup catalog checksum mismatch".
std::optional<std::string> backup_manifest_fault(const std::string& text, const std::string* catalog) {
    auto manifest = read_json(text, {.build_object_root_only = true});  // only an object is a manifest
    if (!manifest) return std::string("Invalid backup manifest JSON");
    const auto* schema = manifest->is_object() && manifest->contains("schema") ? &(*manifest)["schema"] : nullptr;
    const auto* format = manifest->is_object() && manifest->contains("format") ? &(*manifest)["format"] : nullptr;
    const bool schema_one = schema != nullptr &&
                            ((schema->is_number_unsigned() && schema->get<std::uint64_t>() == 1) ||
                             (schema->is_number_integer() && !schema->is_number_unsigned() && schema->get<std::int64_t>() == 1));
    if (!schema_one || format == nullptr || !format->is_string() || format->get<std::string>() != kBackupFormatName) {
        return std::string("Unsupported backup archive format");
    }
    if (catalog == nullptr) return std::nullopt;
    const auto checksum = manifest->find("catalogSha256");
    if (checksum == manifest->end() || !checksum->is_string() || checksum->get<std::string>() != sha256_hex(*catalog)) {
        return std::string("Backup catalog checksum mismatch");
    }
    return std::nullopt;
}

// A blob entry is the file its name says when the SHA-256 of its bytes is that name.
std::expected<void, std::string> check_blob_digest(Sha256Hasher& hasher, const std::string& digest) {
    const auto hex = hasher.finish_hex();
    if (!hex || *hex != digest) return std::unexpected("Backup blob " + digest + " failed SHA-256 verification");
    return {};
}

// One blob entry streamed into the staging folder through SHA-256; a later entry of the same name
// replaces the file.
std::expected<void, std::string> stage_blob_entry(archive* a, RestoreStaging& staging_folder, const std::string& digest,
                                                  std::uint64_t declared, ReadArchive& read) {
    auto made = staging_folder.folder();
    if (!made) return std::unexpected(std::move(made.error()));
    const fs::path& staging = *made;
    if (!restore_has_room(free_bytes_of(staging), declared)) return fail(kRestoreNoSpaceText);
    const fs::path part = staging / (digest + ".part");
    ::unlink(part.c_str());
    UniqueFd file(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return write_fault(kLibraryWriteTexts.stage, system_error_text(errno));
    Sha256Hasher hasher;
    auto length = read_entry_data(a, [&](std::string_view piece) -> std::expected<void, std::string> {
        hasher.update(piece);
        if (const int error = write_fully(file.get(), piece); error != 0) {
            return write_fault(kLibraryWriteTexts.write, system_error_text(error));
        }
        return {};
    });
    if (!length) return std::unexpected(std::move(length.error()));
    if (auto verified = check_blob_digest(hasher, digest); !verified) return verified;
    file.reset();
    if (::rename(part.c_str(), (staging / (digest + ".bin")).c_str()) != 0) {
        return write_fault(kLibraryWriteTexts.stage, system_error_text(errno));
    }
    read.blobs[digest] = *length;
    read.staged.insert(digest);
    return {};
}

// A blob entry no live item needs (the trash's files, which a restore never brings back) is proved
// through SHA-256 and dropped: writing it to disk only to remove it again is most of a trash-heavy
// restore's time.
std::expected<void, std::string> verify_blob_entry(archive* a, const std::string& digest, ReadArchive& read) {
    Sha256Hasher hasher;
    auto length = read_entry_data(a, [&](std::string_view piece) -> std::expected<void, std::string> {
        hasher.update(piece);
        return {};
    });
    if (!length) return std::unexpected(std::move(length.error()));
    if (auto verified = check_blob_digest(hasher, digest); !verified) return verified;
    read.blobs[digest] = *length;
    return {};
}

std::expected<std::unique_ptr<archive, ArchiveDeleter>, std::string> open_backup_reader(int fd) {
    std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
    if (!reader || archive_read_support_filter_gzip(reader.get()) != ARCHIVE_OK ||
        archive_read_support_format_tar(reader.get()) != ARCHIVE_OK) {
        return fail("Corrupt or unsupported backup archive");
    }
    if (archive_read_open_fd(reader.get(), fd, 32 * 1024) != ARCHIVE_OK) return fail(kCorruptEntry);
    return reader;
}

// Phase 1's reading: every entry checked and kept or staged, in archive order.
std::expected<ReadArchive, std::string> read_backup_archive(int fd, RestoreStaging& staging) {
    auto reader = open_backup_reader(fd);
    if (!reader) return std::unexpected(std::move(reader.error()));
    archive* a = reader->get();
    ReadArchive read;
    // Which files the catalog read so far needs kept; until a catalog is read (the export writes it
    // before the files), every file is staged, and none while the catalog does not parse or the
    // manifest read so far refuses the backup (a newer program's, say). A later entry of the same
    // name may still replace either: the files it then needs are staged by a second reading.
    std::optional<std::set<std::string>> wanted;
    bool refused = false;
    std::uint64_t accepted = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int next = archive_read_next_header(a, &entry);
        // Only a gzip member is a backup: libarchive would also read a bare tar stream.
        const bool gzip = archive_filter_code(a, 0) == ARCHIVE_FILTER_GZIP;
        if (next == ARCHIVE_EOF) {
            if (!gzip) return fail(kCorruptEntry);
            break;
        }
        if (accepted == kBackupEntryLimit) return fail("Backup archive exceeds maximum entry limit");
        if (!archive_call_read(next) || entry == nullptr || !gzip) return fail(kCorruptEntry);
        ++accepted;
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
            archive_entry_sparse_count(entry) > 0) {
            return fail("Backup archive contains unsafe non-file entry (symlink/special rejected)");
        }
        const char* raw_path = archive_entry_pathname(entry);
        if (raw_path == nullptr || find_utf8_fault(raw_path)) return fail("Invalid entry path in backup");
        const std::string_view path(raw_path);
        if (auto fault = backup_entry_path_fault(path)) return std::unexpected(std::move(*fault));
        std::string name(path);
        std::ranges::replace(name, '\\', '/');
        const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        if (declared < 0 || static_cast<std::uint64_t>(declared) > kBackupEntryBytesLimit) {
            return fail("Backup entry exceeds maximum allowed file size");
        }
        if (name == kBackupManifestName || name == kBackupCatalogName) {
            std::string bytes;
            bytes.reserve(static_cast<std::size_t>(declared));
            auto length = read_entry_data(a, [&](std::string_view piece) -> std::expected<void, std::string> {
                bytes.append(piece);
                return {};
            });
            if (!length) return std::unexpected(std::move(length.error()));
            if (name == kBackupCatalogName) {
                auto parsed = parse_catalog_bytes(bytes);
                wanted = parsed ? item_digests(parsed->envelope.data) : std::set<std::string>{};
            }
            (name == kBackupManifestName ? read.manifest : read.catalog) = std::move(bytes);
            refused = read.manifest && backup_manifest_fault(*read.manifest, read.catalog ? &*read.catalog : nullptr);
        } else if (name.size() >= 10 && name.starts_with("blobs/") && name.ends_with(".bin")) {
            const std::string digest = name.substr(6, name.size() - 10);
            if (!is_sha256_hex(digest)) return fail("Backup blob has invalid hash name");
            auto kept = refused || (wanted && !wanted->contains(digest))
                            ? verify_blob_entry(a, digest, read)
                            : stage_blob_entry(a, staging, digest, static_cast<std::uint64_t>(declared), read);
            if (!kept) return std::unexpected(std::move(kept.error()));
        } else {
            return std::unexpected("Unexpected file in backup archive: " + name);
        }
    }
    return read;
}

// A catalog that came after the files it needs, or a later catalog entry that replaced the one the
// files were judged by, leaves proved files of live items unstaged: a second reading of the archive
// stages exactly those, proving each again (the archive may have changed in between).
std::expected<void, std::string> stage_unstaged_item_blobs(int fd, RestoreStaging& staging, const CatalogData& catalog,
                                                          ReadArchive& read) {
    std::set<std::string> missing;
    for (const std::string& digest : item_digests(catalog)) {
        if (read.blobs.contains(digest) && !read.staged.contains(digest)) missing.insert(digest);
    }
    if (missing.empty()) return {};
    if (::lseek(fd, 0, SEEK_SET) != 0) return fail("Failed reading backup entry");
    auto reader = open_backup_reader(fd);
    if (!reader) return std::unexpected(std::move(reader.error()));
    archive* a = reader->get();
    for (;;) {
        archive_entry* entry = nullptr;
        const int next = archive_read_next_header(a, &entry);
        if (next == ARCHIVE_EOF) break;
        if (!archive_call_read(next) || entry == nullptr) return fail(kCorruptEntry);
        const char* raw_path = archive_entry_pathname(entry);
        std::string name(raw_path == nullptr ? "" : raw_path);
        std::ranges::replace(name, '\\', '/');
        if (name.size() < 10 || !name.starts_with("blobs/") || !name.ends_with(".bin")) continue;
        const std::string digest = name.substr(6, name.size() - 10);
        if (!missing.contains(digest)) continue;
        const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        if (auto staged = stage_blob_entry(a, staging, digest, static_cast<std::uint64_t>(std::max<la_int64_t>(declared, 0)), read);
            !staged) {
            return std::unexpected(std::move(staged.error()));
        }
        missing.erase(digest);
        if (missing.empty()) break;
    }
    if (!missing.empty()) return fail("Failed reading backup entry");
    return {};
}

std::expected<std::string, std::string> read_staged(const fs::path& path, std::uint64_t limit) {
    return read_library_file_bounded(path, limit);
}

// Phase 1's proof of the manifest and the catalog: the archive's catalog.
std::expected<ParsedCatalog, std::string> prove_backup_catalog(const ReadArchive& read) {
    if (!read.manifest) return fail("Backup manifest missing");
    if (!read.catalog) return fail("Backup catalog missing");
    if (auto fault = backup_manifest_fault(*read.manifest, &*read.catalog)) return std::unexpected(std::move(*fault));
    return parse_catalog_bytes(*read.catalog);
}

// Phase 1's proof of each live item's file; the items as they will join, their thumbnails staged
// beside the files.
std::expected<std::vector<LibraryItem>, std::string> prove_backup_items(const ReadArchive& read, const CatalogData& catalog,
                                                                        RestoreStaging& staging_folder) {
    std::vector<LibraryItem> items;
    std::set<std::string> thumbnails;
    for (const LibraryItem& original : catalog.items) {
        const auto staged = read.blobs.find(original.sha256);
        if (staged == read.blobs.end()) return std::unexpected("Backup missing blob for item " + original.id);
        if (staged->second != original.bytes) return std::unexpected("Backup blob mismatch for item " + original.id);
        if (!thumbnails.contains(original.sha256)) {
            // Made already: the item's file was staged there.
            auto made = staging_folder.folder();
            if (!made) return std::unexpected(std::move(made.error()));
            const fs::path& staging = *made;
            auto bytes = read_staged(staging / (original.sha256 + ".bin"), kBackupEntryBytesLimit);
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            std::string png;
            if (original.kind == "project") {
                auto summary = summarize_project_for_library(*bytes);
                if (!summary) return std::unexpected(std::move(summary.error()));
                png = std::move(summary->thumbnail_png);
            } else {
                auto summary = describe_artwork_for_library(*bytes, std::make_shared<std::atomic<bool>>(false));
                if (!summary) return std::unexpected(std::move(summary.error()));
                png = std::move(summary->thumbnail_png);
            }
            const fs::path thumb = staging / (original.sha256 + ".png");
            UniqueFd file(::open(thumb.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!file) return write_fault(kLibraryWriteTexts.stage, system_error_text(errno));
            if (const int error = write_fully(file.get(), png); error != 0) {
                return write_fault(kLibraryWriteTexts.stage, system_error_text(error));
            }
            thumbnails.insert(original.sha256);
        }
        items.push_back(clean_restored_item(original));
    }
    return items;
}

// Moves a staged file (already proven to hash to `digest`, and flushed to the disk) into the content
// store, or verifies the stored file of that name exactly as store_blob does, a damaged file or an
// obstruction set aside (make_way_for_blob, recorded with `catalog_revision`) to make way; a store
// on another file system takes the bytes through store_blob. The folder a file was moved into is
// added to `moved_into`, for the caller to flush once before anything names the file.
std::expected<void, std::string> place_staged_blob(const fs::path& root, const std::string& digest,
                                                   const fs::path& staged, std::uint64_t catalog_revision,
                                                   std::set<fs::path>& moved_into) {
    auto place = blob_place(root, digest, kLibraryBlobLimit);
    if (!place) return std::unexpected(std::move(place.error()));
    if (place->stored) return {};
    if (auto made = make_way_for_blob(root, *place, digest, catalog_revision); !made) return made;
    const fs::path& path = place->path;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return write_fault(kLibraryWriteTexts.create_folder, ec.message());
    if (::rename(staged.c_str(), path.c_str()) != 0) {
        if (errno != EXDEV) return write_fault(kLibraryWriteTexts.commit, system_error_text(errno));
        auto bytes = read_staged(staged, kLibraryBlobLimit);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        return store_blob(root, digest, *bytes, kLibraryBlobLimit, catalog_revision);
    }
    moved_into.insert(path.parent_path());
    return {};
}

// The staged files in `folder` that are to take their place in the library (`files`) flushed to the
// disk before the first of them moves, each still whole there after a crash: by one flush of the
// file system where that reaches the disk, else one at a time.
std::expected<void, std::string> flush_staged_files(const fs::path& folder, const std::vector<fs::path>& files) {
    UniqueFd staged(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!staged) return write_fault(kLibraryWriteTexts.sync, system_error_text(errno));
    // Elsewhere a flush as a whole may stop at a layer's own cache, or short of the drive's.
    if (on_local_disk(staged.get())) {
        if (::syncfs(staged.get()) != 0) return write_fault(kLibraryWriteTexts.sync, system_error_text(errno));
        return {};
    }
    for (const fs::path& path : files) {
        UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!file || ::fsync(file.get()) != 0) return write_fault(kLibraryWriteTexts.sync, system_error_text(errno));
    }
    return {};
}

}  // namespace

std::string backup_restore_report_json(const BackupRestoreReport& report) {
    return "{\"imported\":" + std::to_string(report.imported) +
           ",\"skippedExisting\":" + std::to_string(report.skipped_existing) +
           ",\"verifiedBlobs\":" + std::to_string(report.verified_blobs) + "}";
}

bool restore_has_room(std::uint64_t free_bytes, std::uint64_t declared) noexcept {
    const std::uint64_t needed =
        declared > UINT64_MAX - kRestoreFreeSpaceReserve ? UINT64_MAX : declared + kRestoreFreeSpaceReserve;
    return free_bytes >= needed;
}

std::optional<std::string> backup_entry_path_fault(std::string_view path) {
    const std::string traversal = "Path traversal or absolute path rejected";
    if (path.empty()) return std::string("Invalid archive entry depth");
    if (path.front() == '/' || path.front() == '\\') return traversal;
    std::size_t components = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find_first_of("/\\", start);
        const std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty() || part == "." || part == "..") return traversal;
        const bool letter = part.size() == 2 && part[1] == ':' &&
                            ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
        if (components == 0 && letter) return traversal;
        ++components;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (components > 4) return std::string("Invalid archive entry depth");
    return std::nullopt;
}

LibraryItem clean_restored_item(LibraryItem item) {
    item = clean_library_item(std::move(item));
    // The project opened from a project entry takes the entry's name. A backup's names were never
    // typed here (an older program's, or edited in the archive), so one too long for a project is
    // cut to fit, as the name inside an imported project file is, and the item still comes back.
    if (item.kind == "project") item.name = fitted_project_entry_name(item.name);
    item.origin = "personal";
    return item;
}

std::expected<BackupRestoreReport, std::string> restore_library_backup_archive(LibraryHandle& library,
                                                                             const fs::path& archive) {
    // The archive is the path the user picked in the file dialog, so a link there is read as the
    // file it names; that must still be a regular file, judged on what was opened. The entries have
    // their own bounds, the archive none.
    auto opened = open_chosen_file(archive, std::numeric_limits<std::uint64_t>::max(), ChosenLink::follow);
    if (!opened) {
        const int error = opened.error().error != 0 ? opened.error().error : EINVAL;
        return std::unexpected("Cannot open backup archive: " + system_error_text(error));
    }
    UniqueFd file = std::move(*opened);
    remove_abandoned_staging(library.root);
    RestoreStaging staging(library.root);

    auto read = read_backup_archive(file.get(), staging);
    if (!read) return std::unexpected(std::move(read.error()));
    auto catalog = prove_backup_catalog(*read);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    if (auto staged = stage_unstaged_item_blobs(file.get(), staging, catalog->envelope.data, *read); !staged) {
        return std::unexpected(std::move(staged.error()));
    }
    file.reset();
    auto items = prove_backup_items(*read, catalog->envelope.data, staging);
    if (!items) return std::unexpected(std::move(items.error()));
    // Made by then when any item came with the backup.
    const fs::path folder = staging.made_folder();
    // Without one the library's folder may not be there yet for the lock.
    if (auto made = make_library_folder(library.root); !made) return std::unexpected(std::move(made.error()));

    auto locked = lock_and_load_catalog(library);
    if (!locked) return std::unexpected(std::move(locked.error()));
    const std::uint64_t loaded_revision = locked->loaded.envelope.catalog_revision;
    // First what the library holds already, then, when anything staged is to take its place, every
    // staged file flushed to the disk at once before the first moves.
    struct Placing {
        std::string digest;
        bool blob = false;       // the stored file is to be placed (it is missing, damaged or obstructed)
        bool thumbnail = false;  // the staged thumbnail is to take its place
    };
    std::vector<Placing> placing;
    std::set<std::string> seen;
    std::vector<fs::path> moving;
    for (const LibraryItem& item : *items) {
        if (!seen.insert(item.sha256).second) continue;
        auto place = blob_place(library.root, item.sha256, kLibraryBlobLimit);
        if (!place) return std::unexpected(std::move(place.error()));
        const fs::path staged_png = folder / (item.sha256 + ".png");
        const auto png = read_staged(staged_png, kLibraryThumbnailLimit);
        placing.push_back({item.sha256, !place->stored, png && !thumbnail_holds(library, item.sha256, *png)});
        if (placing.back().blob) moving.push_back(folder / (item.sha256 + ".bin"));
        if (placing.back().thumbnail) moving.push_back(staged_png);
    }
    if (!moving.empty()) {
        if (auto flushed = flush_staged_files(folder, moving); !flushed) return std::unexpected(std::move(flushed.error()));
    }
    std::set<fs::path> moved_into;
    ThumbnailFolderTally thumbnails;  // one count of the folder for the whole restore
    for (const Placing& one : placing) {
        if (one.blob) {
            if (auto stored = place_staged_blob(library.root, one.digest, folder / (one.digest + ".bin"), loaded_revision,
                                                moved_into);
                !stored) {
                return std::unexpected(std::move(stored.error()));
            }
        }
        const fs::path staged_png = folder / (one.digest + ".png");
        if (auto png = read_staged(staged_png, kLibraryThumbnailLimit)) {
            // Flushed with the rest, it takes its place as it is; one already there is only marked.
            TemporaryFile written(UniqueFd(), staged_png);
            (void)write_thumbnail(library, one.digest, *png, &thumbnails, one.thumbnail ? &written : nullptr);
        }
    }
    // The moves stand on the disk before the catalog names their files.
    for (const fs::path& moved : moved_into) sync_folder(moved);
    CatalogEnvelope& envelope = locked->loaded.envelope;
    BackupRestoreReport report;
    report.verified_blobs = items->size();
    // An item is told apart from the backup's other items by id only: a duplicated item shares its
    // content with the one it was made from, and both must come back. Content the library held
    // before counts as present, unless the held item is one of the backup's own (its id, kind and
    // content): that one stands for itself alone, and its duplicate still comes back.
    std::set<std::tuple<std::string, std::string, std::string>, std::less<>> backup_items;
    for (const LibraryItem& item : *items) backup_items.emplace(item.id, item.kind, item.sha256);
    // Looked up, not searched: a backup's catalog may hold a hundred thousand items, and a search
    // of the growing catalog for each of them would hold the restore for minutes.
    std::set<std::string, std::less<>> live_ids;
    std::set<std::tuple<std::string, std::string>, std::less<>> held_content;
    for (const LibraryItem& other : envelope.data.items) {
        live_ids.insert(other.id);
        if (!backup_items.contains(std::tie(other.id, other.kind, other.sha256))) {
            held_content.emplace(other.kind, other.sha256);
        }
    }
    for (LibraryItem& item : *items) {
        if (live_ids.contains(item.id) || held_content.contains(std::tie(item.kind, item.sha256))) {
            ++report.skipped_existing;
            continue;
        }
        live_ids.insert(item.id);
        envelope.data.items.push_back(std::move(item));
        ++report.imported;
    }
    if (report.imported > 0) {
        if (auto committed = commit_next_revision(library, envelope); !committed) {
            return std::unexpected(std::move(committed.error()));
        }
    }
    return report;
}

FileDialogRequest library_backup_restore_request() {
    FileDialogRequest request;
    request.save = false;
    request.selection = FileDialogSelection::one_file;
    request.title = std::string(kBackupDialogTitleRestore);
    request.filter_name = std::string(kBackupFileTypeName);
    request.extensions = {"gz", "tgz"};
    return request;
}

std::expected<std::optional<BackupRestoreReport>, std::string> library_backup_restore_task(
    LibraryHandle& library, FileDialogFacility* dialogs, HostEventSink* events) {
    auto path = ask_backup_path(dialogs, library_backup_restore_request());
    if (!path) return std::unexpected(std::move(path.error()));
    if (!*path) return std::nullopt;
    emit_event(events, kLibraryBackupReadingEvent, "{}");
    auto restored = restore_library_backup_archive(library, **path);
    if (!restored) return std::unexpected(std::move(restored.error()));
    return *restored;
}

}  // namespace corv
