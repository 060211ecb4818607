#include "library/library_backup_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <vector>

#include "common/file_access.hpp"
#include "common/file_save.hpp"
#include "common/library_folder.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/sha256.hpp"
#include "common/utf8_text.hpp"
#include "library/backup_archive_writer.hpp"
#include "library/blob_store.hpp"
#include "library/catalog_store.hpp"

namespace corv {
namespace {

constexpr std::size_t kExportReadBuffer = 64 * 1024;

std::string missing_blob(std::string_view digest) {
    return "Cannot back up missing library blob " + std::string(digest) + "; run Verify Integrity first.";
}

std::string changed_blob(std::string_view digest) {
    return "Library blob " + std::string(digest) + " failed integrity check during backup.";
}

// A stored file opened for reading without following links; nothing unless it is a regular file.
std::optional<UniqueFd> open_stored_file(const std::filesystem::path& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat info{};
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return file;
}

struct VerifiedBlob {
    std::filesystem::path path;
    BackupBlobRecord record;
};

// First pass: every stored file hashes to its name; its length is recorded for the entry header.
// A file longer than `recorded` (the longest length the catalog gives this content) cannot be it,
// and is refused on its length before a byte of it is read.
std::expected<VerifiedBlob, std::string> verify_stored_file(const std::filesystem::path& root, const std::string& digest,
                                                            std::uint64_t recorded, std::vector<char>& buffer) {
    auto path = blob_path(root, digest);
    if (!path) return std::unexpected(path.error());
    auto stored = digest_stored_file(*path, recorded, buffer);
    // Bytes that could not be read are missing; bytes read but not hashed fail the check, as a
    // changed digest or a length beyond the catalog's does (the second pass says the same of both).
    if (!stored) {
        const bool changed = stored.error() == kSha256Unavailable || stored.error() == kLibraryReadTooLargeText;
        return std::unexpected(changed ? changed_blob(digest) : missing_blob(digest));
    }
    if (stored->sha256 != digest) return std::unexpected(changed_blob(digest));
    return VerifiedBlob{std::move(*path), std::move(*stored)};
}

// Second pass: the file goes into its entry and must still be the bytes the first pass verified.
std::expected<void, std::string> copy_stored_file(BackupArchiveWriter& archive, const VerifiedBlob& blob,
                                                  std::vector<char>& buffer) {
    const std::string& digest = blob.record.sha256;
    auto file = open_stored_file(blob.path);
    if (!file) return std::unexpected(missing_blob(digest));
    if (auto begun = archive.begin_entry(backup_blob_entry_name(digest), blob.record.bytes); !begun) return begun;
    Sha256Hasher hasher;
    std::uint64_t copied = 0;
    for (;;) {
        const auto got = read_some(file->get(), buffer.data(), buffer.size());
        if (!got) return std::unexpected(missing_blob(digest));
        if (*got == 0) break;
        if (*got > blob.record.bytes - copied) return std::unexpected(changed_blob(digest));
        const std::string_view piece(buffer.data(), *got);
        hasher.update(piece);
        if (auto written = archive.write(piece); !written) return written;
        copied += *got;
    }
    const auto hex = hasher.finish_hex();
    if (copied != blob.record.bytes || !hex || *hex != digest) return std::unexpected(changed_blob(digest));
    return archive.end_entry();
}

}  // namespace

std::string backup_blob_entry_name(std::string_view digest) { return "blobs/" + std::string(digest) + ".bin"; }

std::string write_backup_manifest(const std::vector<BackupBlobRecord>& blobs, std::string_view catalog_bytes,
                                  std::int64_t created_at) {
    // Every text here is a digest or the format name: nothing needs escaping.
    std::string out = "{\n  \"blobs\": ";
    if (blobs.empty()) {
        out += "[]";
    } else {
        out += "[";
        for (std::size_t i = 0; i < blobs.size(); ++i) {
            out += i == 0 ? "\n" : ",\n";
            out += "    {\n      \"bytes\": " + std::to_string(blobs[i].bytes) + ",\n      \"sha256\": \"" +
                   blobs[i].sha256 + "\"\n    }";
        }
        out += "\n  ]";
    }
    out += ",\n  \"catalogBytes\": " + std::to_string(catalog_bytes.size());
    out += ",\n  \"catalogSha256\": \"" + sha256_hex(catalog_bytes) + "\"";
    out += ",\n  \"createdAt\": " + std::to_string(created_at);
    out += ",\n  \"format\": \"" + std::string(kBackupFormatName) + "\"";
    out += ",\n  \"schema\": 1\n}";
    return out;
}

std::string backup_export_reply_json(const BackupExportReply& reply) {
    std::string out = "{\"items\":" + std::to_string(reply.items) + ",\"path\":";
    append_json_string(out, utf8_lossy(reply.path));
    out += "}";
    return out;
}

std::expected<BackupExportReply, std::string> export_library_backup(LibraryHandle& library,
                                                                    const std::filesystem::path& destination) {
    auto locked = lock_and_load_catalog(library);
    if (!locked) return std::unexpected(locked.error());
    // Only the archive beside the destination is written: the library is only read. One that fails by
    // an exception (no memory for a copy, a sentence or the reply) leaves the library as it was and
    // its staged archive removed, so the locks are given back instead of the library mutex being
    // poisoned for every later library command.
    return release_library_on_throw(locked->locks, [&]() -> std::expected<BackupExportReply, std::string> {
        const CatalogEnvelope& envelope = locked->loaded.envelope;

        const std::filesystem::path folder = destination.parent_path();
        if (folder.empty() || !destination.has_filename() || is_inside_library_folder(library.root, destination)) {
            return std::unexpected(std::string("Invalid backup destination"));
        }
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return std::unexpected("Cannot create backup folder: " + ec.message());

        // Each content once, in hash order, with the longest length any of its entries records.
        std::map<std::string, std::uint64_t> digests;
        const auto add = [&](const LibraryItem& item) {
            std::uint64_t& recorded = digests[item.sha256];
            recorded = std::max(recorded, item.bytes);
        };
        for (const LibraryItem& item : envelope.data.items) add(item);
        for (const TrashItem& trashed : envelope.data.trash) add(trashed.item);

        std::vector<char> buffer(kExportReadBuffer);
        std::vector<VerifiedBlob> blobs;
        blobs.reserve(digests.size());
        for (const auto& [digest, recorded] : digests) {
            auto verified = verify_stored_file(library.root, digest, recorded, buffer);
            if (!verified) return std::unexpected(verified.error());
            blobs.push_back(std::move(*verified));
        }

        auto catalog = encode_catalog_envelope(envelope);
        if (!catalog) return std::unexpected(std::string("Cannot encode backup catalog"));
        std::vector<BackupBlobRecord> records;
        records.reserve(blobs.size());
        for (const VerifiedBlob& blob : blobs) records.push_back(blob.record);
        const std::string manifest = write_backup_manifest(records, *catalog, library_now_ms());

        auto staged = create_temporary_file_beside(destination, 0666);
        if (!staged) return std::unexpected("Cannot stage backup archive: " + system_error_text(staged.error()));
        auto archive = BackupArchiveWriter::open(staged->fd());
        if (!archive) return std::unexpected(archive.error());
        if (auto added = archive->add_entry(kBackupManifestName, manifest); !added) {
            return std::unexpected(added.error());
        }
        if (auto added = archive->add_entry(kBackupCatalogName, *catalog); !added) {
            return std::unexpected(added.error());
        }
        for (const VerifiedBlob& blob : blobs) {
            if (auto copied = copy_stored_file(*archive, blob, buffer); !copied) {
                return std::unexpected(copied.error());
            }
        }
        if (auto finished = archive->finish(); !finished) return std::unexpected(finished.error());
        if (::fsync(staged->fd()) != 0) {
            return std::unexpected("Cannot sync backup archive: " + system_error_text(errno));
        }
        // The answer is made before the archive takes its place, so that an archive in place is never
        // answered as a failure for want of memory.
        BackupExportReply reply{envelope.data.items.size(), destination.string(), {}};
        reply.text = backup_export_reply_json(reply);
        // Replaced as every save replaces its file: as private as the backup it replaces, and
        // still in place after a power cut once it is answered.
        if (const int error = move_onto_destination(std::move(*staged), destination); error != 0) {
            return std::unexpected("Cannot write backup destination: " + system_error_text(error));
        }
        return reply;
    });
}

FileDialogRequest library_backup_export_request() {
    FileDialogRequest request;
    request.save = true;
    request.title = std::string(kBackupDialogTitleExport);
    request.filter_name = std::string(kBackupFileTypeName);
    request.extensions = {"gz", "tgz"};
    request.default_name = std::string(kBackupDefaultFileName);
    return request;
}

std::expected<std::optional<std::filesystem::path>, std::string> ask_backup_path(FileDialogFacility* dialogs,
                                                                                const FileDialogRequest& request) {
    if (dialogs == nullptr || !dialogs->main_window_available()) {
        return std::unexpected(std::string(kLibraryMainWindowUnavailableText));
    }
    auto chosen = dialogs->show(request);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    auto* path = std::get_if<std::filesystem::path>(&*chosen);
    if (path == nullptr) return std::nullopt;
    return std::move(*path);
}

std::expected<std::optional<BackupExportReply>, std::string> library_backup_export_task(LibraryHandle& library,
                                                                                       FileDialogFacility* dialogs,
                                                                                       HostEventSink* events) {
    auto path = ask_backup_path(dialogs, library_backup_export_request());
    if (!path) return std::unexpected(std::move(path.error()));
    if (!*path) return std::nullopt;
    emit_event(events, kLibraryBackupWritingEvent, "{}");
    auto exported = export_library_backup(library, **path);
    if (!exported) return std::unexpected(std::move(exported.error()));
    return std::move(*exported);
}

}  // namespace corv
