#pragma once
// Artwork handed back to the page for its ordinary image import: an artwork item of My Library, or a
// collection design already downloaded into the collection cache. Either way the bytes have just
// passed their verified read.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "collection/collection_cache.hpp"
#include "collection/collection_records.hpp"
#include "library/library_storage.hpp"

namespace corv {

inline constexpr std::string_view kNotCachedYetText = "Collection design is not cached locally yet";
inline constexpr std::string_view kCachedMetaInvalidText = "Cached collection artwork metadata is invalid";
inline constexpr std::string_view kCachedDesignChangedText =
    "The cached design differs from the current catalog. Refresh the collection and try again.";
inline constexpr std::string_view kNotArtworkText = "Selected library entry is not artwork";
inline constexpr std::string_view kArtworkReadFailedText = "Artwork read worker failed";

// Exactly "collection_cache" reads the cache (no lock taken; the id must be 1 to 64 of a-z, 0-9,
// "-"; an unreadable index counts as empty; `expected_sha256`, when given, must equal the entry's
// digest byte for byte; a cached file failing its integrity verification is taken out of the index
// with forget_failed_cached_artwork under `locks`); any other origin reads My Library through read_library_item_verified and
// ignores `expected_sha256`. Failures: kInvalidCollectionItemIdText, kNotCachedYetText, the asset
// path's sentence, kCachedMetaInvalidText, the verified read's, kCachedDesignChangedText;
// read_library_item_verified's, kNotArtworkText.
std::expected<std::string, std::string> use_library_artwork_task(LibraryHandle& library, CollectionCacheLocks& locks,
                                                                 std::string_view id, std::string_view origin,
                                                                 const std::optional<std::string>& expected_sha256);

}  // namespace corv
