#pragma once
// The online collection's list of approved designs. A fetch never fails: when the collection host
// can't be used (no endpoint, no network, an error status, a catalog that is malformed anywhere),
// the result lists the designs already in the cache with a notice that says why, so cached designs
// stay usable offline. A fetch writes nothing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collection/collection_endpoint.hpp"
#include "collection/collection_records.hpp"

namespace corv {

inline constexpr std::uint64_t kCollectionCatalogLimit = 524'288;
inline constexpr std::size_t kCollectionCatalogEntryLimit = 1'000;

struct CollectionCatalogResult {
    bool configured = false;
    bool online = false;
    std::uint16_t status_code = 0;
    std::string notice;
    std::string endpoint_mode;
    std::vector<CollectionItem> items;
    std::uint64_t cached_count = 0;
};

// Whether a catalog entry is within the catalog's bounds: id, title, category, rights, version,
// access and both files' declarations (artwork up to 20,971,520 bytes, thumbnail up to 2,097,152).
bool is_acceptable_catalog_entry(const CollectionItem& item);

// The catalog entries of a body, prepared (qualification kept only when verified, not yet marked
// as cached, origin "collection_cache"), or the reason the whole catalog is refused.
std::expected<std::vector<CollectionItem>, std::string> read_collection_catalog_body(std::string_view body);

// Whether a Content-Type value names `media_type` (ASCII case ignored, parameters after ";" and
// surrounding white space left out; a value with other than visible ASCII counts as empty).
bool is_media_type(std::string_view value, std::string_view media_type);

// The designs of the host's last accepted online catalog, by id: the only designs (besides those
// in the cache index) that a download or a thumbnail may ask for, whatever the page sends.
class OfferedCollectionItems {
public:
    // Takes the items of an online result; an offline result leaves the designs as they are.
    void remember(const CollectionCatalogResult& result);
    void replace(const std::vector<CollectionItem>& items);
    std::optional<CollectionItem> find(std::string_view id) const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, CollectionItem> items_;  // guarded by mutex_
};

// The catalog reply: configured, online, statusCode, notice, endpointMode, items, cachedCount, in
// this order (an item's qualification and cachedAt written as null when absent). Failure: "Cannot
// encode collection catalog" (a text that is not UTF-8).
std::expected<std::string, std::string> collection_catalog_reply_json(const CollectionCatalogResult& result);

// GET /v1/catalog under the library root's cache. Blocks while the request runs (15 s at most).
CollectionCatalogResult fetch_collection_catalog(const CollectionSettings& settings,
                                                 const std::filesystem::path& library_root);

}  // namespace corv
