/*
 * Maps the three collection records between JSON values and structs. For reading, each record has
 * one table that pairs a key with a member and a reader; the item's table reaches the other two
 * through asset_meta_field and lenient_qualification. The write functions go the other way without
 * the tables, naming the keys themselves, and carry a success flag along while they finish the
 * object. A member added to a record therefore needs an entry in its table and a line in its
 * writer.
 */
#include "collection/collection_records.hpp"

#include <array>
#include <limits>
#include <string_view>
#include <tuple>

#include "common/json.hpp"

#include "library/catalog_json_writer.hpp"
#include "library/catalog_members.hpp"

namespace corv {
namespace {

// Null is a success with an empty optional, not an error. Anything else must pass read_u32, so a
// value of the wrong kind still fails the record instead of counting as undeclared.
std::expected<std::optional<std::uint32_t>, std::string> read_optional_u32(const nlohmann::json& v, RepeatCursor at) {
    if (v.is_null()) return std::nullopt;
    auto value = read_u32(v, at);
    if (!value) return std::unexpected(std::move(value.error()));
    return *value;
}

std::expected<std::optional<std::int64_t>, std::string> read_optional_i64(const nlohmann::json& v, RepeatCursor at) {
    if (v.is_null()) return std::nullopt;
    auto value = read_i64(v, at);
    if (!value) return std::unexpected(std::move(value.error()));
    return *value;
}

// Hands `at` on, so a repeated key inside a nested asset falls under the same rule as one in the
// record around it.
std::expected<CollectionAssetMeta, std::string> asset_meta_field(const nlohmann::json& v, RepeatCursor at) {
    return read_collection_asset_meta(v, at);
}

// A qualification is judged as a whole value of its own: repeats inside it keep their last value,
// and a failure only means there is none.
std::expected<std::optional<CollectionQualification>, std::string> lenient_qualification(const nlohmann::json& v,
                                                                                         RepeatCursor) {
    auto qualification = read_collection_qualification(v);
    // Drops the error text and returns a success holding nothing, so the item's reader sees no
    // failure. A qualification without "stoneCount", for example, leaves a readable item that has
    // no qualification.
    if (!qualification) return std::nullopt;
    return std::move(*qualification);
}

// The order of the entries matters as much as their names, because the array form goes by
// position: ["ab", 10, 4, 5] sets width 4 and height 5, while ["ab", 10] leaves both undeclared.
const RecordDecl<CollectionAssetMeta, 4> kAssetMetaRecord{
    "CollectionAssetMeta",
    {{
        field<&CollectionAssetMeta::sha256, read_string>("sha256"),
        field<&CollectionAssetMeta::bytes, read_u64>("bytes"),
        field<&CollectionAssetMeta::width, read_optional_u32>("width", false),
        field<&CollectionAssetMeta::height, read_optional_u32>("height", false),
    }},
    2,
    RecordForm::Struct,
    false,
};

// No field is optional here, so one missing key fails the whole record. The entries name plain
// readers for texts and numbers; whether a digest or a mode makes sense is not judged in this
// table.
const RecordDecl<CollectionQualification, 13> kQualificationRecord{
    "CollectionQualification",
    {{
        field<&CollectionQualification::schema, read_u32>("schema"),
        field<&CollectionQualification::artwork_sha256, read_string>("artworkSha256"),
        field<&CollectionQualification::original_sha256, read_string>("originalSha256"),
        field<&CollectionQualification::mode, read_string>("mode"),
        field<&CollectionQualification::stone_size, read_string>("stoneSize"),
        field<&CollectionQualification::width_in, read_f64>("widthIn"),
        field<&CollectionQualification::height_in, read_f64>("heightIn"),
        field<&CollectionQualification::minimum_longest_in, read_f64>("minimumLongestIn"),
        field<&CollectionQualification::color_mode, read_string>("colorMode"),
        field<&CollectionQualification::background, read_string>("background"),
        field<&CollectionQualification::geometry_sha256, read_string>("geometrySha256"),
        field<&CollectionQualification::stone_count, read_u32>("stoneCount"),
        field<&CollectionQualification::preview, asset_meta_field>("preview"),
    }},
    13,
    RecordForm::Struct,
    false,
};

// The last four fields may be missing, which lets an item arrive without any cache details. A new
// optional field belongs at the end: placed earlier, it would shift the values of items given as
// arrays.
const RecordDecl<CollectionItem, 12> kItemRecord{
    "CollectionItem",
    {{
        field<&CollectionItem::id, read_string>("id"),
        field<&CollectionItem::title, read_string>("title"),
        field<&CollectionItem::category, read_string>("category"),
        field<&CollectionItem::version, read_u32>("version"),
        field<&CollectionItem::rights, read_string>("rights"),
        field<&CollectionItem::access, read_string>("access"),
        field<&CollectionItem::artwork, asset_meta_field>("artwork"),
        field<&CollectionItem::thumbnail, asset_meta_field>("thumbnail"),
        field<&CollectionItem::qualification, lenient_qualification>("qualification", false),
        field<&CollectionItem::cached_artwork, read_bool>("cachedArtwork", false),
        field<&CollectionItem::cached_at, read_optional_i64>("cachedAt", false),
        field<&CollectionItem::origin, read_string>("origin", false),
    }},
    8,
    RecordForm::Struct,
    false,
};

}  // namespace

std::expected<CollectionAssetMeta, std::string> read_collection_asset_meta(const nlohmann::json& v, RepeatCursor at) {
    return kAssetMetaRecord.read(v, at);
}

std::expected<CollectionQualification, std::string> read_collection_qualification(const nlohmann::json& v) {
    return kQualificationRecord.read(v);
}

std::expected<CollectionItem, std::string> read_collection_item(const nlohmann::json& v, RepeatCursor at) {
    return kItemRecord.read(v, at);
}

std::expected<std::vector<CollectionItem>, std::string> read_collection_items(const nlohmann::json& v, RepeatCursor at) {
    // Each element is read with its own cursor, not the list's, so that repeated keys are looked
    // for in that element.
    return read_sequence_of<CollectionItem>(v, at, [](const nlohmann::json& element, RepeatCursor element_at) {
        return read_collection_item(element, element_at);
    });
}

// The members own their data and none is a pointer, so the plain copy shares nothing with its
// source. A pointer member would end that.
CollectionItem clone_collection_item(const CollectionItem& item) { return item; }

bool write_collection_asset_meta(CatalogJsonWriter& out, const CollectionAssetMeta& meta) {
    out.begin_object();
    out.key("sha256");
    // The result is kept for the end instead of returning at once, so the object is still closed
    // and the writer's nesting stays balanced. After a false result the caller must discard the
    // text.
    const bool text = out.string(meta.sha256);
    out.key("bytes");
    out.unsigned_number(meta.bytes);
    for (const auto& [name, value] : {std::pair{"width", meta.width}, std::pair{"height", meta.height}}) {
        out.key(name);
        if (value) {
            out.unsigned_number(*value);
        } else {
            out.null();
        }
    }
    out.end_object();
    return text;
}

bool write_collection_qualification(CatalogJsonWriter& out, const CollectionQualification& q) {
    // Names and tied members pair up by position. Many neighbours are both strings, so a swap on
    // one side would compile and put values under the wrong keys.
    constexpr std::array<std::string_view, 12> kNames{
        "schema",   "artworkSha256",    "originalSha256", "mode",       "stoneSize",      "widthIn",
        "heightIn", "minimumLongestIn", "colorMode",      "background", "geometrySha256", "stoneCount"};
    out.begin_object();
    bool ok = write_members(
        out, kNames,
        std::tie(q.schema, q.artwork_sha256, q.original_sha256, q.mode, q.stone_size, q.width_in, q.height_in,
                 q.minimum_longest_in, q.color_mode, q.background, q.geometry_sha256, q.stone_count));
    out.key("preview");
    // The call stands left of `&&` on purpose: with `ok` first, an earlier failure would skip the
    // call and leave the key "preview" without a value. write_collection_item keeps the same
    // order.
    ok = write_collection_asset_meta(out, q.preview) && ok;
    out.end_object();
    return ok;
}

bool write_collection_item(CatalogJsonWriter& out, const CollectionItem& item) {
    constexpr std::array<std::string_view, 6> kHeadNames{"id", "title", "category", "version", "rights", "access"};
    out.begin_object();
    bool ok = write_members(out, kHeadNames,
                            std::tie(item.id, item.title, item.category, item.version, item.rights, item.access));
    out.key("artwork");
    ok = write_collection_asset_meta(out, item.artwork) && ok;
    out.key("thumbnail");
    ok = write_collection_asset_meta(out, item.thumbnail) && ok;
    out.key("qualification");
    if (item.qualification) {
        ok = write_collection_qualification(out, *item.qualification) && ok;
    } else {
        out.null();
    }
    out.key("cachedArtwork");
    out.boolean(item.cached_artwork);
    out.key("cachedAt");
    // Tests presence, not value: a stored time of 0 is written as 0, and null stands only for no
    // time at all.
    if (item.cached_at) {
        out.signed_number(*item.cached_at);
    } else {
        out.null();
    }
    out.key("origin");
    ok = out.string(item.origin) && ok;
    out.end_object();
    return ok;
}

}  // namespace corv
