/*
 * Keeps library content in files named by their SHA-256 and hashes them again before relying on
 * them. Storing runs from blob_path through blob_place, which classifies what stands at the path,
 * to store_blob, which skips the write, writes, or first has make_way_for_blob clear the place.
 * Damaged files go through set_damaged_blob_aside to quarantine_blob, which names the kept copy by
 * both the expected and the actual digest and puts a JSON record beside it. Reading goes from the
 * catalog entry to the blob and returns bytes only when length and digest both match. The storing
 * and quarantine steps share no state but the folder tree, so what one step learns holds only
 * while the caller keeps the library locks.
 */
#include "library/blob_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <new>

#include "common/file_save.hpp"
#include "common/json.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "common/json_reader.hpp"
#include "common/sha256.hpp"
#include "library/catalog_store.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;

// The same file damaged the same way before: the quarantine keeps these very bytes (`actual`)
// under this name, beside their record, so the damaged file holds nothing that is not kept.
bool damage_already_kept(const fs::path& root, std::string_view digest, std::string_view actual) {
    auto paths = quarantine_paths(root, digest, actual);
    // The name alone proves nothing: the record must read back and the kept bytes must hash to
    // `actual` again. A false answer sends the caller on to quarantine_blob, so the damaged file
    // is not written over on the strength of a bad copy.
    if (!paths || !quarantine_record_at(root, paths->record)) return false;
    auto kept = read_library_file_bounded(paths->blob, kLibraryBlobLimit);
    return kept && sha256_hex(*kept) == actual;
}

}  // namespace

std::expected<fs::path, std::string> blob_path(const fs::path& root, std::string_view digest) {
    // The check comes before the digest is used as a path: it rules out separators and dots, and
    // it guarantees the two characters substr takes. A digest starting with ab12 ends up in
    // blobs/ab/.
    if (!is_sha256_hex(digest)) return std::unexpected(std::string(kInvalidContentHashText));
    return root / "blobs" / digest.substr(0, 2) / (std::string(digest) + ".bin");
}

std::expected<BlobPlace, std::string> blob_place(const fs::path& root, std::string_view digest, std::uint64_t limit) {
    auto path = blob_path(root, digest);
    if (!path) return std::unexpected(std::move(path.error()));
    // A linked blob folder would carry the library's content somewhere else. The write itself
    // never follows one below the library folder; this look gives the refusal its own sentence.
    for (const fs::path& folder : {root / "blobs", path->parent_path()}) {
        const FolderCheck check = check_plain_folder(folder);
        // A folder that does not exist yet passes; only something else standing in its place is
        // refused.
        if (check.exists && !check.plain_folder) return std::unexpected(std::string("Invalid library blob directory"));
    }
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link counts as an obstruction even when it
    // points to a sound blob.
    if (::lstat(path->c_str(), &info) != 0) return BlobPlace{std::move(*path), false};
    if (!S_ISREG(info.st_mode)) return BlobPlace{std::move(*path), false, false, true};
    auto stored = read_library_file_bounded(*path, limit);
    // A file that cannot be read within `limit` is a failure, not damage: store_blob then stops
    // before anything is moved or written.
    if (!stored) return std::unexpected(std::move(stored.error()));
    const bool intact = sha256_hex(*stored) == digest;
    return BlobPlace{std::move(*path), intact, !intact};
}

std::expected<void, std::string> store_blob(const fs::path& root, std::string_view digest, std::string_view bytes,
                                            std::uint64_t limit, std::uint64_t catalog_revision) {
    auto place = blob_place(root, digest, limit);
    if (!place) return std::unexpected(std::move(place.error()));
    // An intact blob ends the call without `bytes` being hashed; the caller's digest is taken at
    // its word here and also when the place is empty.
    if (place->stored) return {};
    if (place->damaged || place->obstructed) {
        // Good bytes take the place; what stood there is kept, never written over. Bytes that are
        // not this content either leave everything as it stands.
        if (sha256_hex(bytes) != digest) {
            if (place->obstructed) return std::unexpected(std::string(kLibraryReadNotRegularText));
            return std::unexpected(std::string("Existing library content differs from its hash. The file was retained."));
        }
        if (auto made = make_way_for_blob(root, *place, digest, catalog_revision); !made) return made;
    }
    // Reached with the place empty, or with a damaged file still there because the quarantine
    // already keeps the same bytes; in that case this write replaces it.
    return write_library_file_atomically(root, place->path, bytes, limit);
}

std::expected<void, std::string> make_way_for_blob(const fs::path& root, const BlobPlace& place,
                                                   std::string_view digest, std::uint64_t catalog_revision) {
    if (place.damaged) return set_damaged_blob_aside(root, place.path, digest, catalog_revision);
    if (!place.obstructed) return {};
    // Not a file the quarantine could read and record: it keeps its own kind under a fresh name
    // beside the blob path, which no blob name can take.
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path aside = place.path;
        aside += ".set-aside-" + temporary_file_name().substr(4);
        const int error = rename_keeping_existing(place.path, aside);
        if (error == 0) return {};
        // Only a name already taken is worth another try with a new random suffix; after any other
        // error, or sixteen taken names, the obstruction stays where it is.
        if (error != EEXIST) break;
    }
    return std::unexpected(std::string(kLibraryReadNotRegularText));
}

std::expected<void, std::string> set_damaged_blob_aside(const fs::path& root, const fs::path& blob,
                                                        std::string_view digest, std::uint64_t catalog_revision) {
    auto bytes = read_library_file_bounded(blob, kLibraryBlobLimit);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // Success here leaves the file in place, so callers must not assume the path is free. Without
    // this shortcut, a blob damaged twice in the same way could not be repaired, since
    // quarantine_blob refuses when its target name exists.
    if (damage_already_kept(root, digest, sha256_hex(*bytes))) return {};
    return quarantine_blob(root, blob, digest, catalog_revision);
}

std::expected<VerifiedLibraryItem, std::string> read_library_item_verified(LibraryHandle& library, std::string_view id) {
    if (!is_valid_library_item_id(id)) return std::unexpected(std::string(kInvalidLibraryItemIdText));
    auto locked = lock_and_load_catalog(library);
    if (!locked) return std::unexpected(std::move(locked.error()));
    // Only reads: a copy or a read that finds no memory leaves the library as it was.
    return release_library_on_throw(locked->locks, [&]() -> std::expected<VerifiedLibraryItem, std::string> {
        auto& items = locked->loaded.envelope.data.items;
        const auto found = std::ranges::find(items, id, &LibraryItem::id);
        if (found == items.end()) return std::unexpected(std::string(kLibraryItemNotFoundText));
        // The entry is moved out of the loaded catalog, so `found` and its list must not be used
        // for this item afterwards; from here on `result.item` holds the digest and length.
        VerifiedLibraryItem result{std::move(*found), {}};
        auto path = blob_path(library.root, result.item.sha256);
        if (!path) return std::unexpected(std::move(path.error()));
        // Never more than the catalog's length and one byte: a replaced huge file is not read whole.
        auto bytes = read_library_file_bounded(*path, std::min(result.item.bytes, kLibraryBlobLimit));
        if (!bytes) {
            // With a catalog length of 1,000, a file of 5,000 bytes fails the bounded read and is
            // reported as corrupt, while one of 600 is read and fails the length comparison below.
            // Other read errors are reported as a missing file.
            if (bytes.error() == kLibraryReadTooLargeText) return std::unexpected(std::string(kStoredFileCorruptText));
            return std::unexpected(std::string(kStoredFileMissingText));
        }
        if (bytes->size() != result.item.bytes || sha256_hex(*bytes) != result.item.sha256) {
            return std::unexpected(std::string(kStoredFileCorruptText));
        }
        result.bytes = std::move(*bytes);
        return result;
    });
}

std::expected<QuarantinePaths, std::string> quarantine_paths(const fs::path& root, std::string_view expected_digest,
                                                             std::string_view actual_digest) {
    // Both digests become part of a file name, so both are checked first. They may be equal, as
    // for a sound blob that is merely being moved out.
    if (!is_sha256_hex(expected_digest) || !is_sha256_hex(actual_digest)) {
        return std::unexpected(std::string(kInvalidRecoveryIdentityText));
    }
    const fs::path folder = root / "quarantine";
    const FolderCheck check = check_plain_folder(folder);
    if (check.exists && !check.plain_folder) return std::unexpected(std::string(kInvalidQuarantineFolderText));
    // With both digests in the name, the same blob damaged in two different ways gets two separate
    // copies.
    const std::string stem = std::string(expected_digest) + "." + std::string(actual_digest);
    return QuarantinePaths{folder / (stem + ".bin"), folder / (stem + ".json")};
}

// On false, `out` holds an unfinished object and must be discarded; quarantine_blob returns before
// writing it.
bool write_quarantined_blob(std::string& out, const QuarantinedBlob& record) {
    CatalogJsonWriter w(out, false);
    w.begin_object();
    w.key("expectedSha256");
    if (!w.string(record.expected_sha256)) return false;
    w.key("actualSha256");
    if (!w.string(record.actual_sha256)) return false;
    w.key("bytes");
    w.unsigned_number(record.bytes);
    w.key("kindHint");
    if (!w.string(record.kind_hint)) return false;
    w.key("catalogRevision");
    w.unsigned_number(record.catalog_revision);
    w.end_object();
    return true;
}

std::optional<QuarantinedBlob> read_quarantined_blob(std::string_view bytes) {
    // A record naming a member twice is unreadable: which of the two would tell the truth?
    JsonReadOptions options;
    options.refuse_repeated_keys = true;
    auto value = read_json(bytes, options);
    if (!value) {
        // A text left unread for want of memory says nothing of the record: the listing fails instead
        // of passing a sound record over as unreadable.
        if (value.error().message == kJsonOutOfMemory) throw std::bad_alloc();
        return std::nullopt;
    }
    // The order matters: it is the order write_quarantined_blob uses, the order of the array form,
    // and the source of the indexes 0 to 4 below. A new member has to be added in all of these
    // places.
    constexpr std::array<std::string_view, 5> kMembers{"expectedSha256", "actualSha256", "bytes", "kindHint",
                                                       "catalogRevision"};
    std::array<const nlohmann::json*, 5> values{};
    if (value->is_object()) {
        for (std::size_t i = 0; i < kMembers.size(); ++i) values[i] = member(*value, kMembers[i]);
    } else if (value->is_array() && value->size() == kMembers.size()) {
        // The array form has no names to check, so its length must be exactly five and position
        // alone gives each value its meaning.
        for (std::size_t i = 0; i < kMembers.size(); ++i) values[i] = &(*value)[i];
    } else {
        return std::nullopt;
    }
    auto text = [&](std::size_t at) -> std::optional<std::string> {
        if (values[at] == nullptr || !values[at]->is_string()) return std::nullopt;
        return values[at]->get<std::string>();
    };
    auto expected = text(0);
    auto actual = text(1);
    auto hint = text(3);
    const auto size = unsigned_value(values[2]);
    const auto revision = unsigned_value(values[4]);
    if (!expected || !actual || !hint || !size || !revision) return std::nullopt;
    return QuarantinedBlob{std::move(*expected), std::move(*actual), *size, std::move(*hint), *revision};
}

std::string_view content_kind_hint(std::string_view bytes) noexcept {
    if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "artwork";
    if (bytes.starts_with("\xff\xd8")) return "artwork";
    // The size test must come first: substr(8, 4) throws on fewer than 8 bytes, which would end
    // the program in a noexcept function. Bytes 4 to 7 lie between the two marks and are not
    // compared.
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "artwork";
    // Only the first byte after the white space counts, and the text is not parsed: a newline
    // followed by { gives "project", while [1] gives "unknown".
    const auto first = bytes.find_first_not_of(std::string_view("\t\n\f\r ", 5));
    if (first != std::string_view::npos && bytes[first] == '{') return "project";
    return "unknown";
}

std::optional<QuarantinedBlob> quarantine_record_at(const fs::path& root, const fs::path& path) {
    auto bytes = read_library_file_bounded(path, kQuarantineRecordLimit);
    if (!bytes) return std::nullopt;
    auto record = read_quarantined_blob(*bytes);
    if (!record) return std::nullopt;
    auto paths = quarantine_paths(root, record->expected_sha256, record->actual_sha256);
    // The path built from the record's digests must equal `path`, so a renamed or copied record is
    // passed over. The comparison is by spelling, so `path` has to be formed from the same `root`.
    // The blob is not hashed here; damage_already_kept does that itself.
    if (!paths || paths->record != path || !is_plain_file(paths->blob)) return std::nullopt;
    return record;
}

std::expected<void, std::string> quarantine_blob(const fs::path& root, const fs::path& blob,
                                                 std::string_view expected_digest, std::uint64_t catalog_revision) {
    auto bytes = read_library_file_bounded(blob, kLibraryBlobLimit);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    const std::string actual = sha256_hex(*bytes);
    auto paths = quarantine_paths(root, expected_digest, actual);
    if (!paths) return std::unexpected(std::move(paths.error()));
    struct stat info {};
    // rename would silently replace an existing file, so the target is looked up first. lstat also
    // finds a dangling link there.
    if (::lstat(paths->blob.c_str(), &info) == 0) {
        return std::unexpected(std::string("Recovery copy already exists; original retained"));
    }
    std::string record;
    const QuarantinedBlob entry{std::string(expected_digest), actual, bytes->size(),
                                std::string(content_kind_hint(*bytes)), catalog_revision};
    if (!write_quarantined_blob(record, entry)) return std::unexpected(std::string("Cannot encode quarantine inventory"));
    // The record goes first: a quarantined blob never stands there without it.
    auto written = write_library_file_atomically(root, paths->record, record, kQuarantineRecordLimit);
    if (!written) return written;
    // If the move fails, the record remains without its blob, and quarantine_record_at ignores it
    // because no content file stands beside it.
    if (std::rename(blob.c_str(), paths->blob.c_str()) != 0) {
        return std::unexpected(std::string("Cannot quarantine blob; original retained"));
    }
    return {};
}

}  // namespace corv
