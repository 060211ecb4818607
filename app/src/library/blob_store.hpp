#pragma once
// The library's stored content: every item's bytes once, in blobs/<d0d1>/<digest>.bin named by
// their SHA-256; the verified read that hands content out only while its length and digest still
// match the catalog; and the quarantine that moves a blob no catalog names out of `blobs`, with a
// small record written first. store_blob, quarantine_paths and quarantine_blob take no lock: their
// callers hold both library locks around them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "library/library_item.hpp"
#include "library/library_storage.hpp"

namespace corv {

inline constexpr std::string_view kInvalidContentHashText = "Invalid content hash";
inline constexpr std::string_view kInvalidLibraryItemIdText = "Invalid library item ID";
inline constexpr std::string_view kLibraryItemNotFoundText = "Library item not found";
inline constexpr std::string_view kStoredFileMissingText = "Stored library file is missing. Run Verify Integrity.";
inline constexpr std::string_view kStoredFileCorruptText =
    "Stored library file failed SHA-256 integrity check; open refused.";
inline constexpr std::uint64_t kQuarantineRecordLimit = 4'096;
inline constexpr std::string_view kInvalidRecoveryIdentityText = "Invalid recovery identity";
inline constexpr std::string_view kInvalidQuarantineFolderText = "Invalid quarantine directory";

// root/blobs/<first two digits>/<digest>.bin; kInvalidContentHashText unless the digest is 64
// lower-case hexadecimal digits.
std::expected<std::filesystem::path, std::string> blob_path(const std::filesystem::path& root, std::string_view digest);

struct BlobPlace {
    std::filesystem::path path;  // blob_path's
    bool stored = false;         // a file of that name is there, and hashes to its name
    bool damaged = false;        // a file of that name is there, and hashes to something else
    bool obstructed = false;     // something other than a regular file (a folder, a link, a FIFO) is there
};

// Where the blob `digest` goes, once `blobs` and its prefix folder are plain folders where they
// stand; a regular file already there is read (bounded by `limit`) and tells whether it still
// hashes to its name; anything else there is only noted. Failures: kInvalidContentHashText, "Invalid library blob directory" (blobs or its prefix
// folder is a link or not a folder), and the bounded read's sentences.
std::expected<BlobPlace, std::string> blob_place(const std::filesystem::path& root, std::string_view digest,
                                                 std::uint64_t limit);

// Stores `bytes` (whose sha256_hex the caller computed as `digest`) unless a blob of that name
// exists and still hashes to its name: then nothing is written. A stored file that no longer does
// is damaged: when `bytes` do hash to `digest`, that file is first set aside
// (set_damaged_blob_aside, recorded with `catalog_revision`, the revision of the catalog the
// caller loaded) and `bytes` are stored in its place, so that an item is repaired by storing its
// own content again; something that is no regular file at all is renamed aside the same way
// (make_way_for_blob). Failures: blob_place's, "Existing library content differs from its hash. The
// file was retained." (a damaged file and bytes that do not hash to `digest` either),
// kLibraryReadNotRegularText (an obstruction that bytes not hashing to `digest` do not replace, or
// that cannot be renamed), set_damaged_blob_aside's (the damaged file stays where it was) and the
// atomic write's.
std::expected<void, std::string> store_blob(const std::filesystem::path& root, std::string_view digest,
                                            std::string_view bytes, std::uint64_t limit,
                                            std::uint64_t catalog_revision);

// Clears `place` (blob_place's answer for `digest`) for content proven to hash to `digest`,
// losing nothing: a damaged file goes to set_damaged_blob_aside; an obstruction (a folder, a link,
// a FIFO) is renamed, never replaced, to its own name + ".set-aside-" + six random letters or
// digits in the same folder. Failures: set_damaged_blob_aside's, kLibraryReadNotRegularText when
// the obstruction cannot be renamed (it stays where it was).
std::expected<void, std::string> make_way_for_blob(const std::filesystem::path& root, const BlobPlace& place,
                                                   std::string_view digest, std::uint64_t catalog_revision);

struct VerifiedLibraryItem {
    LibraryItem item;
    std::string bytes;
};

// The live item `id` and its content, checked against the catalog's length and digest. Takes both
// library locks itself (an invalid id is refused before any lock). Failures:
// kInvalidLibraryItemIdText, kLibraryMutexPoisonedText, the lock's and the load's sentences,
// kLibraryItemNotFoundText (trash entries are not searched), kInvalidContentHashText,
// kStoredFileMissingText, kStoredFileCorruptText. Never reads more than the entry's length and one
// byte.
std::expected<VerifiedLibraryItem, std::string> read_library_item_verified(LibraryHandle& library, std::string_view id);

struct QuarantinePaths {
    std::filesystem::path blob;    // quarantine/<expected>.<actual>.bin
    std::filesystem::path record;  // quarantine/<expected>.<actual>.json
};

// Failures: kInvalidRecoveryIdentityText (a digest text of another form),
// kInvalidQuarantineFolderText (`quarantine` stands there and is a link or not a folder).
std::expected<QuarantinePaths, std::string> quarantine_paths(const std::filesystem::path& root,
                                                             std::string_view expected_digest,
                                                             std::string_view actual_digest);

// The record kept beside a quarantined blob.
struct QuarantinedBlob {
    std::string expected_sha256;
    std::string actual_sha256;
    std::uint64_t bytes = 0;
    std::string kind_hint;  // "artwork", "project" or "unknown"
    std::uint64_t catalog_revision = 0;
    bool operator==(const QuarantinedBlob&) const = default;
};

// Compact JSON, members expectedSha256, actualSha256, bytes, kindHint, catalogRevision; false when a
// text is not UTF-8.
bool write_quarantined_blob(std::string& out, const QuarantinedBlob& record);

// A record read back (the quarantine listing): one JSON value followed only by white space, either
// an object with each member exactly once (text digests and hint, unsigned counts) in any order,
// unknown members ignored, or an array of exactly the five values in the written order; nothing for
// anything else. A text that finds no memory to be read throws std::bad_alloc, as any copy does.
std::optional<QuarantinedBlob> read_quarantined_blob(std::string_view bytes);

// "artwork" for PNG, JPEG or WebP signatures, "project" when the first byte that is not ASCII white
// space is "{", else "unknown".
std::string_view content_kind_hint(std::string_view bytes) noexcept;

// The record at `path` as the quarantine listing keeps it: readable, its own file the one its
// digests name, and its content file standing beside it as a plain file; nothing otherwise.
std::optional<QuarantinedBlob> quarantine_record_at(const std::filesystem::path& root,
                                                    const std::filesystem::path& path);

// Moves the blob at `blob` (stored as `expected_digest`) into the quarantine, its record written
// first. Failures: the bounded read's sentences (at most kLibraryBlobLimit bytes), those of
// quarantine_paths, "Recovery copy already exists; original retained", "Cannot encode quarantine
// inventory", the atomic write's, "Cannot quarantine blob; original retained" (the record stays).
std::expected<void, std::string> quarantine_blob(const std::filesystem::path& root, const std::filesystem::path& blob,
                                                 std::string_view expected_digest, std::uint64_t catalog_revision);

// Makes way at `blob` for the content of `digest`, a stored file that no longer hashes to that
// name: it goes into the quarantine (quarantine_blob), unless the quarantine already keeps these
// very bytes under that name beside their record (the file was damaged the same way before and
// repaired), when the file, a copy of what is kept, may simply be written over. Failures: the
// bounded read's sentences and quarantine_blob's, the file staying where it was.
std::expected<void, std::string> set_damaged_blob_aside(const std::filesystem::path& root,
                                                        const std::filesystem::path& blob,
                                                        std::string_view digest, std::uint64_t catalog_revision);

}  // namespace corv
