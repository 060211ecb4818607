#include "collection/library_artwork_use.hpp"

#include <algorithm>
#include <utility>

#include "collection/collection_cache.hpp"
#include "library/blob_store.hpp"

namespace corv {
namespace {

std::expected<std::string, std::string> cached_design_artwork(CollectionCacheLocks& locks,
                                                              const std::filesystem::path& root, std::string_view id,
                                                              const std::optional<std::string>& expected_sha256) {
    if (!is_collection_item_id(id)) return std::unexpected(std::string(kInvalidCollectionItemIdText));
    auto index = read_collection_cache_index(root);
    if (!index) index.emplace();  // an unreadable index holds nothing usable
    const auto entry = std::ranges::find(*index, id, &CollectionItem::id);
    if (entry == index->end()) return std::unexpected(std::string(kNotCachedYetText));
    const CollectionAssetMeta& artwork = entry->artwork;
    auto path = collection_asset_path(root, entry->id, artwork.sha256);
    if (!path) return std::unexpected(std::move(path.error()));
    if (!is_valid_asset_meta(artwork, kCollectionArtworkLimit)) return std::unexpected(std::string(kCachedMetaInvalidText));
    auto bytes = read_verified_cached_asset(*path, artwork);
    if (!bytes) {
        // A copy altered on disk would otherwise stay "cached" and fail every use; once forgotten,
        // the next use downloads it again. This failure is still reported as it was found; a busy
        // index only leaves the entry for the next attempt.
        if (bytes.error() == kCollectionIntegrityText) (void)forget_failed_cached_artwork(locks, root, id);
        return bytes;
    }
    if (expected_sha256 && *expected_sha256 != artwork.sha256) {
        return std::unexpected(std::string(kCachedDesignChangedText));
    }
    return bytes;
}

}  // namespace

std::expected<std::string, std::string> use_library_artwork_task(LibraryHandle& library, CollectionCacheLocks& locks,
                                                                 std::string_view id, std::string_view origin,
                                                                 const std::optional<std::string>& expected_sha256) {
    if (origin == kCollectionCacheOrigin) return cached_design_artwork(locks, library.root, id, expected_sha256);
    auto read = read_library_item_verified(library, id);
    if (!read) return std::unexpected(std::move(read.error()));
    if (read->item.kind != "artwork") return std::unexpected(std::string(kNotArtworkText));
    return std::move(read->bytes);
}

}  // namespace corv
