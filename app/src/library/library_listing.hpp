#pragma once
// Everything the library panel shows at once: the catalog's items and trash, the folder names in
// use and the storage totals, all taken under the library locks so that they describe one catalog
// revision.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "library/catalog_file.hpp"
#include "library/library_storage.hpp"

namespace corv {

inline constexpr std::string_view kLibraryListFailedText = "Library list worker failed";

struct LibraryListing {
    std::uint32_t schema_version = 1;
    std::uint64_t catalog_revision = 0;
    std::string storage_root;  // the root's path as text, invalid sequences as U+FFFD
    CatalogData data;
    std::vector<std::string> folders;  // distinct non-empty folders of the live items, byte order
    std::uint64_t total_blob_bytes = 0;
    std::uint64_t total_thumb_bytes = 0;
};

// The distinct non-empty folder names of `items`, in ascending byte order.
std::vector<std::string> library_folder_names(const std::vector<LibraryItem>& items);

// Under both library locks: the loaded catalog, its folders and the sizes of blobs and thumbs.
// Writes nothing (the load may repair the projection). Failures: the locks' and the load's.
std::expected<LibraryListing, std::string> library_list_task(LibraryHandle& library);

// The reply without white space: schemaVersion, catalogRevision, storageRoot, items, trash,
// folders, totalBlobBytes, totalThumbBytes. Failure: "Cannot encode library reply".
std::expected<std::string, std::string> library_listing_json(const LibraryListing& listing);

}  // namespace corv
