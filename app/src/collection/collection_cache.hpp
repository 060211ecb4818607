#pragma once
// The collection cache under the library root: verified copies of downloaded designs so that a
// design fetched once stays usable offline.
//
//   collection_cache/collection_cache_index.v1.json   the designs whose artwork is cached
//   collection_cache/index-write.lock                 held for every change of the index
//   collection_cache/asset-write.lock                 held for every stored file
//   collection_cache/thumbs/<id>-<sha256>.png         thumbnails and qualified previews
//   collection_cache/assets/<id>-<sha256>.png         full artwork
//
// Writers of one kind are serialised in the process by their mutex and across processes by their
// lock file (mutex first, lock file second, released in reverse order); a lock file held elsewhere
// fails at once. The two locks are never held together. Readers take no lock: files are replaced
// by an atomic rename. Every operation blocks its thread on the file system.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "collection/collection_records.hpp"
#include "common/file_access.hpp"
#include "common/file_save.hpp"
#include "common/poisonable_mutex.hpp"

namespace corv {

// The in-process halves of the cache's two writer locks: one value per library, living as long as
// the program.
struct CollectionCacheLocks {
    PoisonableMutex asset_write;
    PoisonableMutex index;
};

inline constexpr std::uint64_t kCollectionIndexLimit = 4'194'304;
inline constexpr std::uint64_t kCollectionCacheEntryLimit = 4'095;
inline constexpr std::uint64_t kCollectionCacheByteLimit = 536'870'912;
// A store looks at no more entries than this at once (more than the entry bound, so that making
// room has files to choose from), and lists the folders at most this many times.
inline constexpr std::size_t kCollectionCacheListingLimit = 2 * (kCollectionCacheEntryLimit + 1);
inline constexpr std::size_t kCollectionCacheListingRounds = 16;
inline constexpr std::uint64_t kCollectionPngMinimum = 24;
inline constexpr std::uint32_t kCollectionPngSideLimit = 20'000;
inline constexpr std::uint64_t kCollectionPngPixelLimit = 80'000'000;
inline constexpr std::uint64_t kCollectionPreviewLimit = 2'097'152;
inline constexpr std::uint64_t kCollectionArtworkLimit = 20'971'520;
// An artwork file this recent may belong to a download that has stored it and is about to record
// its design, so making room never deletes it, nor a thumbnail or preview of that design.
inline constexpr std::int64_t kCollectionPendingArtworkSeconds = 60;
// Unreadable indexes kept aside for inspection; older ones are deleted as a new one is set aside.
inline constexpr std::size_t kCollectionSetAsideIndexesKept = 4;  // at least 1

inline constexpr const char* kCollectionIndexFileName = "collection_cache_index.v1.json";
inline constexpr const char* kCollectionIndexLockName = "index-write.lock";
inline constexpr const char* kCollectionAssetLockName = "asset-write.lock";

inline constexpr std::string_view kCollectionCacheBusyText = "Collection cache is busy. Please retry.";
inline constexpr std::string_view kCollectionIndexTooLargeText =
    "Collection cache index exceeds its size limit. Existing files were retained.";
inline constexpr std::string_view kCollectionIndexUnreadableText =
    "Collection cache index is unreadable. Existing files were retained.";
inline constexpr std::string_view kCollectionIndexFullText =
    "Collection cache index is full. Remove a cached design and retry.";
inline constexpr std::string_view kCollectionFileLimitText =
    "Collection cache file limit reached. Remove a cached design and retry.";
inline constexpr std::string_view kCollectionCacheFullText = "Collection cache is full. Remove a cached design and retry.";
inline constexpr std::string_view kCollectionIntegrityText = "Cached collection artwork failed integrity verification";
inline constexpr std::string_view kCollectionFileUnavailableText = "Cached collection file is unavailable";
inline constexpr std::string_view kInvalidCollectionItemIdText = "Invalid collection item ID";

// Whether `id` may name cache files: 1 to 64 characters of a-z, 0-9 and "-".
bool is_collection_item_id(std::string_view id) noexcept;

// collection_cache/assets/<id>-<sha256>.png under the library root. Failure: "Invalid collection
// asset identifier" (an id or a digest of another form).
std::expected<std::filesystem::path, std::string> collection_asset_path(const std::filesystem::path& library_root,
                                                                        std::string_view id, std::string_view sha256);
// collection_cache/thumbs/<id>-<sha256>.png. Failure: "Invalid collection thumbnail identifier".
std::expected<std::filesystem::path, std::string> collection_thumbnail_path(const std::filesystem::path& library_root,
                                                                            std::string_view id, std::string_view sha256);

// The rules of a declared PNG: a 64-digit digest, 24 to `byte_limit` bytes, declared sides of 1 to
// 20,000 pixels and at most 80,000,000 pixels when both are declared.
bool is_valid_asset_meta(const CollectionAssetMeta& meta, std::uint64_t byte_limit) noexcept;
// The preview of a qualification (and a thumbnail): the rules above with 2,097,152 bytes.
bool is_valid_preview_asset_meta(const CollectionAssetMeta& preview) noexcept;
// The item's qualification when it may be shown as the design's recommendation, else none.
std::optional<CollectionQualification> verified_qualification(const CollectionItem& item);

// The file's bytes when they match `expected`: the declared length (read no further than one byte
// past it), a PNG signature with its IHDR header, sides within the bounds and equal to the declared
// ones, and the digest. Failures: kCollectionFileUnavailableText, kCollectionIntegrityText.
std::expected<std::string, std::string> read_verified_cached_asset(const std::filesystem::path& path,
                                                                   const CollectionAssetMeta& expected);

// The cached designs whose artwork file is still there, in index order, each with its
// qualification only when verified. A missing index is an empty cache. Takes no lock; changes
// nothing. Failures: "Cannot open the collection cache index", "Cannot read the collection cache
// index", kCollectionIndexTooLargeText, kCollectionIndexUnreadableText.
std::expected<std::vector<CollectionItem>, std::string> read_collection_cache_index(
    const std::filesystem::path& library_root);

// The items of an index text as written (no file is looked at, no qualification judged). Failure:
// kCollectionIndexUnreadableText.
std::expected<std::vector<CollectionItem>, std::string> parse_collection_cache_index_text(std::string_view text);

// The index text: schemaVersion 1 and the items, two-space indented. Failure: "Cannot encode cache
// index" (a text that is not UTF-8, a number that is not finite).
std::expected<std::string, std::string> collection_cache_index_text(const std::vector<CollectionItem>& items);

// Replaces the index with these items. Call with the index lock held. Failures: those of the
// encoding, kCollectionIndexFullText (nothing written), those of write_cache_file_atomically.
std::expected<void, std::string> write_collection_cache_index(const std::filesystem::path& library_root,
                                                              const std::vector<CollectionItem>& items);

// Puts a catalog item into the index as a cached design (now, origin "collection_cache"), in the
// place of an entry with the same id or at the end. Entries whose artwork has gone are dropped.
// This and every other change of the index find an unreadable or oversized index renamed aside
// (collection_cache_index.v1.json.unreadable-<ms>, or <ms>-<n> when that name is taken) and start
// from an empty one; only the newest kCollectionSetAsideIndexesKept such files are kept.
std::expected<void, std::string> record_cached_collection_item(CollectionCacheLocks& locks,
                                                                const std::filesystem::path& library_root,
                                                                const CollectionItem& item);

// A file's bytes written ahead into a temporary file of the cache folder and flushed to the disk
// on a thread of its own, while the caller's last checks of them run; the store then renames it into
// place instead of writing and flushing the bytes itself. Dropping it removes the file.
class StagedCollectionAsset {
public:
    StagedCollectionAsset(TemporaryFile file) noexcept;
    ~StagedCollectionAsset();
    StagedCollectionAsset(const StagedCollectionAsset&) = delete;
    StagedCollectionAsset& operator=(const StagedCollectionAsset&) = delete;

    // Waits for the flush: the file, on the disk, or nothing when it could not be flushed.
    TemporaryFile* flushed() noexcept;

private:
    TemporaryFile file_;
    std::atomic<bool> synced_{false};
    std::thread flush_;
};

// Nothing when the bytes cannot be written ahead (the store then writes the file itself).
std::unique_ptr<StagedCollectionAsset> stage_collection_asset(const std::filesystem::path& library_root,
                                                              std::string_view bytes);

// Stores one verified file at a path made by collection_asset_path or collection_thumbnail_path,
// once the cache's entry and byte bounds allow it. When they would not, the files no cached design
// needs (thumbnails and previews of designs not cached, earlier versions, leftovers of interrupted
// writes) are deleted oldest first until they do; the files of the designs the index lists stay.
// A store looks at kCollectionCacheListingLimit entries at a time, so in a cache far past its bound
// "oldest" is judged within each part listed.
// `staged`, when given, is what
// stage_collection_asset made of the same bytes.
std::expected<void, std::string> store_collection_asset(CollectionCacheLocks& locks,
                                                        const std::filesystem::path& library_root,
                                                        const std::filesystem::path& destination, std::string_view bytes,
                                                        StagedCollectionAsset* staged = nullptr);

// Takes a design out of the index and deletes its artwork, thumbnail and verified preview files
// (deletion failures ignored). false: no entry has that id, nothing changed. Failure first:
// kInvalidCollectionItemIdText.
std::expected<bool, std::string> remove_cached_collection_item(CollectionCacheLocks& locks,
                                                               const std::filesystem::path& library_root,
                                                               std::string_view id);

// Takes a design out of the index when its artwork file, judged again under the index lock, fails
// its integrity verification, so that it counts as not cached and the next download fetches it
// anew. No file is deleted. false: no entry has that id, or its file passes (or cannot be read),
// nothing changed. Failure first: kInvalidCollectionItemIdText.
std::expected<bool, std::string> forget_failed_cached_artwork(CollectionCacheLocks& locks,
                                                              const std::filesystem::path& library_root,
                                                              std::string_view id);

// The open, exclusively locked lock file `name` in collection_cache (created when missing, never
// truncated or deleted); closing it releases the lock. Never waits. Failures: "Cannot create
// collection cache", "Cannot open collection cache lock", kCollectionCacheBusyText.
std::expected<UniqueFd, std::string> lock_collection_cache(const std::filesystem::path& library_root,
                                                           std::string_view name);

// The library's atomic replace with the cache's sentences ("Invalid cache path", "Cannot create
// cache folder: ", "Cannot resolve cache folder", "Invalid cache filename", "Cannot stage cache
// file: ", "Cannot write cache file: ", "Cannot sync cache file: ", "Cannot commit cache file: ").
// `written`: a flushed temporary file of these bytes, as write_file_atomically_with takes it.
std::expected<void, std::string> write_cache_file_atomically(const std::filesystem::path& destination,
                                                             std::string_view bytes, TemporaryFile* written = nullptr);

}  // namespace corv
