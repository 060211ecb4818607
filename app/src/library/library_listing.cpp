/*
 * Takes a snapshot of the library and turns it into the JSON reply. library_list_task keeps the
 * lock object of lock_and_load_catalog alive while it collects folder names, moves the catalog
 * data into the listing and measures two directories. library_listing_json works later from that
 * finished listing and takes no lock itself.
 */
#include "library/library_listing.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/utf8_text.hpp"
#include "library/catalog_json_writer.hpp"
#include "library/catalog_members.hpp"
#include "library/catalog_store.hpp"
#include "library/library_save.hpp"
#include "library/thumbnail_store.hpp"

namespace corv {

// The set both sorts and drops duplicates: folders "b", "", "a", "b" give "a", "b". Its views
// point into `items`, which must stay unchanged until the return.
std::vector<std::string> library_folder_names(const std::vector<LibraryItem>& items) {
    // std::string compares as unsigned bytes, which is the byte order of UTF-8 texts.
    std::set<std::string_view> names;
    for (const LibraryItem& item : items) {
        if (!item.folder.empty()) names.insert(item.folder);
    }
    // Copies the viewed text into strings, so the result outlives `items`.
    return {names.begin(), names.end()};
}

std::expected<LibraryListing, std::string> library_list_task(LibraryHandle& library) {
    auto locked = lock_and_load_catalog(library);
    if (!locked) return std::unexpected(std::move(locked.error()));
    // Only copies and measures: one that finds no memory leaves the library as it was.
    return release_library_on_throw(locked->locks, [&]() -> std::expected<LibraryListing, std::string> {
        CatalogEnvelope& envelope = locked->loaded.envelope;
        LibraryListing listing;
        listing.schema_version = envelope.schema_version;
        listing.catalog_revision = envelope.catalog_revision;
        listing.storage_root = utf8_lossy(library.root.native());
        // Has to run before the move below, which takes the items out of the envelope.
        listing.folders = library_folder_names(envelope.data.items);
        listing.data = std::move(envelope.data);
        // Measured under the locks: no store or prune of this process runs meanwhile.
        listing.total_blob_bytes = library_directory_bytes(library.root / "blobs");
        listing.total_thumb_bytes = library_directory_bytes(library.root / kThumbnailsFolder);
        return listing;
    });
}

std::expected<std::string, std::string> library_listing_json(const LibraryListing& listing) {
    const auto fail = [] { return std::unexpected(std::string(kLibraryReplyEncodingText)); };
    std::string out;
    CatalogJsonWriter w(out, false);
    constexpr std::array<std::string_view, 3> kHeadNames{"schemaVersion", "catalogRevision", "storageRoot"};
    constexpr std::array<std::string_view, 2> kTailNames{"totalBlobBytes", "totalThumbBytes"};
    w.begin_object();
    // Names and tied values pair up by position, so a new member needs the same place in both
    // lists.
    if (!write_members(w, kHeadNames, std::tie(listing.schema_version, listing.catalog_revision, listing.storage_root)))
        return fail();
    // The first array that fails stops the chain, and the partly written text is dropped with
    // `out`.
    if (!write_array_member(w, "items", listing.data.items, write_library_item) ||
        !write_array_member(w, "trash", listing.data.trash, write_trash_item) ||
        !write_array_member(w, "folders", listing.folders,
                            [](CatalogJsonWriter& out, const std::string& folder) { return out.string(folder); }))
        return fail();
    write_members(w, kTailNames, std::tie(listing.total_blob_bytes, listing.total_thumb_bytes));
    w.end_object();
    return out;
}

}  // namespace corv
