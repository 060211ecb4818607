#pragma once
// The three records of an online collection design and their one set of reading rules, shared by
// the catalog, the cache index, the items the page hands back and the download:
//   - an object's keys are matched exactly; keys not named here are skipped whatever their value;
//   - a record may also be given as an array of its field values in record order (trailing
//     optional fields may be left out);
//   - a repeated key is refused where the record is read straight from text (a RepeatCursor from
//     read_record_text); a value read whole beforehand keeps its last occurrence;
//   - a qualification is read leniently: anything unreadable there means "no qualification",
//     never an unreadable item.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/typed_reader.hpp"

namespace corv {

class CatalogJsonWriter;

// What the catalog declares about one PNG file of a design.
struct CollectionAssetMeta {
    std::string sha256;
    std::uint64_t bytes = 0;
    std::optional<std::uint32_t> width;   // absent or null: not declared
    std::optional<std::uint32_t> height;

    bool operator==(const CollectionAssetMeta&) const = default;
};

// The recommended layout of a design with a preview of the qualified result.
struct CollectionQualification {
    std::uint32_t schema = 0;
    std::string artwork_sha256;
    std::string original_sha256;
    std::string mode;
    std::string stone_size;
    double width_in = 0;
    double height_in = 0;
    double minimum_longest_in = 0;
    std::string color_mode;
    std::string background;
    std::string geometry_sha256;
    std::uint32_t stone_count = 0;
    CollectionAssetMeta preview;

    bool operator==(const CollectionQualification&) const = default;
};

inline constexpr const char* kCollectionCacheOrigin = "collection_cache";

// One design of the collection.
struct CollectionItem {
    std::string id;
    std::string title;
    std::string category;
    std::uint32_t version = 0;
    std::string rights;
    std::string access;  // "included" or "premium" once the catalog has checked it
    CollectionAssetMeta artwork;
    CollectionAssetMeta thumbnail;
    std::optional<CollectionQualification> qualification;
    bool cached_artwork = false;
    std::optional<std::int64_t> cached_at;  // milliseconds since 1970-01-01T00:00:00Z
    std::string origin;

    bool operator==(const CollectionItem&) const = default;
};

std::expected<CollectionAssetMeta, std::string> read_collection_asset_meta(const nlohmann::json& v,
                                                                           RepeatCursor at = {});
std::expected<CollectionQualification, std::string> read_collection_qualification(const nlohmann::json& v);
std::expected<CollectionItem, std::string> read_collection_item(const nlohmann::json& v, RepeatCursor at = {});
// An array of items; the first element that fails fails the list.
std::expected<std::vector<CollectionItem>, std::string> read_collection_items(const nlohmann::json& v,
                                                                              RepeatCursor at = {});

// An independent copy, field by field.
CollectionItem clone_collection_item(const CollectionItem& item);

// The records as JSON objects with their keys in record order (width and height written as null
// when not declared), in the writer's compact or indented layout. False when a text is not valid
// UTF-8 or a number is not finite: such a record has no JSON text.
bool write_collection_asset_meta(CatalogJsonWriter& out, const CollectionAssetMeta& meta);
bool write_collection_qualification(CatalogJsonWriter& out, const CollectionQualification& qualification);
bool write_collection_item(CatalogJsonWriter& out, const CollectionItem& item);

}  // namespace corv
