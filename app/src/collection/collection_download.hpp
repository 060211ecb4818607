#pragma once
// One image of an online collection design (its thumbnail, its qualified preview or its full
// artwork) as verified PNG bytes: from the cache when a verified copy is there, else downloaded,
// checked byte for byte against what the host's own catalog declared, decoded once as a final
// check, stored, and for artwork recorded in the cache index. Nothing reaches the cache before
// every check has passed.

#include <filesystem>
#include <expected>
#include <string>
#include <string_view>

#include "collection/collection_cache.hpp"
#include "collection/collection_catalog.hpp"
#include "collection/collection_endpoint.hpp"
#include "collection/collection_records.hpp"
#include "common/job_registry.hpp"

namespace corv {

inline constexpr std::string_view kVerifiedPreviewUnavailableText = "Verified preview unavailable";
inline constexpr std::string_view kCollectionDesignNotOfferedText =
    "Collection design is not in the current catalog. Refresh the collection and try again.";
inline constexpr std::string_view kCollectionDownloadStoppedText = "Collection download cancelled or stopped";

// Whether a Content-Type value names image/png (ASCII case ignored, parameters after ";" and
// surrounding white space left out).
bool is_png_content_type(std::string_view value);

// What one fetch works with: the cache under the library root, its in-process locks, the designs
// the host accepted from the collection, and where the collection lives.
struct CollectionAssetSource {
    const CollectionSettings& settings;
    std::filesystem::path library_root;
    CollectionCacheLocks& locks;
    const OfferedCollectionItems& offered;
};

// The PNG bytes of `kind` ("thumbnail", "preview" or "artwork") of the design, or one sentence.
// The design must be one the host accepted (its current catalog, else its cache index) with the
// same version, files and, for a preview, qualification; from then on the host's entry is used.
// `cancel` is looked at between steps and while the body arrives ("Collection download
// cancelled"); `abort`, while the transfer waits for the connection or the response head, ends it
// with kCollectionDownloadStoppedText. Blocks while the request runs (30 s at most).
std::expected<std::string, std::string> fetch_collection_asset(const CollectionAssetSource& source,
                                                               const CollectionItem& item, std::string_view kind,
                                                               const CancelFlag& cancel,
                                                               const CancelFlag& abort = nullptr);

}  // namespace corv
