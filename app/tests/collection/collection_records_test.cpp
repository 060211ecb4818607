/*
 * Checks how collection items and their asset records are read from JSON, either from a parsed
 * value or straight from text. The builders at the top make a valid item, and the tests change
 * parts of it to see whether the reader refuses it, drops a part or fills in a default. A bad
 * required field costs the item and a bad item costs the list, while a bad qualification costs
 * only itself. The two ways of reading differ on repeated keys, which a parsed value no longer
 * shows.
 */
#include "collection/collection_records.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"

#include <string>

#include "common/json_reader.hpp"
#include "common/typed_reader.hpp"

namespace corv {
namespace {

using nlohmann::json;

// Two different digests, so that a mix-up of fields can show. The readers do not insist on this
// form: later tests read "x" as a digest.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

json asset(const std::string& digest, std::uint64_t bytes) { return json{{"sha256", digest}, {"bytes", bytes}}; }

// heightIn is the integer 3 while widthIn is fractional, so the measurements are read from both
// kinds of JSON number.
json qualification_json() {
    return json{{"schema", 1},          {"artworkSha256", kDigestA}, {"originalSha256", kDigestB},
                {"mode", "fill"},       {"stoneSize", "SS10"},       {"widthIn", 4.5},
                {"heightIn", 3},        {"minimumLongestIn", 2.0},   {"colorMode", "color"},
                {"background", "native-default"}, {"geometrySha256", kDigestB}, {"stoneCount", 812},
                {"preview", asset(kDigestB, 4000)}};
}

json item_json() {
    return json{{"id", "petal-rosette"}, {"title", "Petal Rosette"}, {"category", "Florals"},
                {"version", 3},           {"rights", "Included"},     {"access", "included"},
                {"artwork", asset(kDigestA, 1234)}, {"thumbnail", asset(kDigestB, 200)},
                {"qualification", qualification_json()}};
}

// The cursor passed on to the item reader is what lets it notice repeated keys; reading a ready
// value goes without one.
std::expected<CollectionItem, std::string> read_text(const std::string& text) {
    return read_record_text(text, [](const json& v, RepeatCursor at) { return read_collection_item(v, at); });
}

TEST(CollectionRecords, ReadsAnItemWithItsDefaults) {
    const auto item = read_collection_item(item_json());
    ASSERT_TRUE(item.has_value()) << item.error();
    EXPECT_EQ(item->id, "petal-rosette");
    EXPECT_EQ(item->version, 3u);
    EXPECT_EQ(item->artwork.bytes, 1234u);
    // asset() writes no width, and the missing key gives an empty optional rather than zero.
    EXPECT_FALSE(item->artwork.width.has_value());
    ASSERT_TRUE(item->qualification.has_value());
    EXPECT_EQ(item->qualification->stone_count, 812u);
    EXPECT_DOUBLE_EQ(item->qualification->height_in, 3.0);
    // item_json() has none of the cache fields, so these three checks show the defaults.
    EXPECT_FALSE(item->cached_artwork);
    EXPECT_FALSE(item->cached_at.has_value());
    EXPECT_EQ(item->origin, "");
}

TEST(CollectionRecords, FieldRules) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        bool readable;
        // Looked at only in rows that are readable; for refused rows the value has no effect.
        bool has_qualification;
    };
    // The limits are tried one step outside: 4294967296 is 2^32, one above the largest unsigned
    // 32-bit version, and 9223372036854775808 is 2^63, one above the largest signed cachedAt,
    // which may be negative. Null counts as absent for cachedAt and for a width, but not for
    // cachedArtwork, which must be a boolean when its key is there. A qualification that cannot be
    // read leaves the item readable without it.
    const Case cases[] = {
        {"version -1", [](json& j) { j["version"] = -1; }, false, true},
        {"version 2.5", [](json& j) { j["version"] = 2.5; }, false, true},
        {"version beyond 32 bits", [](json& j) { j["version"] = 4294967296ull; }, false, true},
        {"cachedArtwork null", [](json& j) { j["cachedArtwork"] = nullptr; }, false, true},
        {"cachedArtwork true", [](json& j) { j["cachedArtwork"] = true; }, true, true},
        {"cachedAt null", [](json& j) { j["cachedAt"] = nullptr; }, true, true},
        {"cachedAt negative", [](json& j) { j["cachedAt"] = -5; }, true, true},
        {"cachedAt beyond signed 64 bits", [](json& j) { j["cachedAt"] = 9223372036854775808ull; }, false, true},
        {"title a number", [](json& j) { j["title"] = 5; }, false, true},
        {"artwork missing", [](json& j) { j.erase("artwork"); }, false, true},
        {"artwork bytes missing", [](json& j) { j["artwork"].erase("bytes"); }, false, true},
        {"artwork width null", [](json& j) { j["artwork"]["width"] = nullptr; }, true, true},
        {"artwork width negative", [](json& j) { j["artwork"]["width"] = -1; }, false, true},
        {"qualification a string", [](json& j) { j["qualification"] = "SS10"; }, true, false},
        {"qualification null", [](json& j) { j["qualification"] = nullptr; }, true, false},
        {"qualification without preview", [](json& j) { j["qualification"].erase("preview"); }, true, false},
        {"qualification with a fractional count", [](json& j) { j["qualification"]["stoneCount"] = 1.5; }, true, false},
        {"qualification absent", [](json& j) { j.erase("qualification"); }, true, false},
        {"unknown keys of any value",
         [](json& j) {
             // Unknown keys are put in the item, the artwork and the qualification, to show that
             // each level ignores them.
             j["extra"] = json::array({1, json::object()});
             j["artwork"]["note"] = nullptr;
             j["qualification"]["more"] = "x";
         },
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from a fresh valid item, so its change is the only difference.
        json j = item_json();
        c.change(j);
        const auto item = read_collection_item(j);
        EXPECT_EQ(item.has_value(), c.readable) << (item ? "" : item.error());
        if (item) {
            EXPECT_EQ(item->qualification.has_value(), c.has_qualification);
        }
    }
}

TEST(CollectionRecords, WidthAndHeightAbsentOrNullAreNotDeclared) {
    for (const char* text : {R"({"sha256":"x","bytes":5})", R"({"sha256":"x","bytes":5,"width":null,"height":null})"}) {
        const auto meta = read_collection_asset_meta(*read_json(text));
        ASSERT_TRUE(meta.has_value()) << text;
        EXPECT_FALSE(meta->width.has_value());
        EXPECT_FALSE(meta->height.has_value());
    }
    const auto declared = read_collection_asset_meta(*read_json(R"({"sha256":"x","bytes":5,"width":7,"height":9})"));
    ASSERT_TRUE(declared.has_value());
    EXPECT_EQ(declared->width, 7u);
    EXPECT_EQ(declared->height, 9u);
}

TEST(CollectionRecords, RepeatedKeysAreRefusedOnlyWhenReadFromText) {
    // The id appears twice, first as "a" and then as "b"; nothing else in the text is wrong.
    const std::string text =
        R"({"id":"a","id":"b","title":"t","category":"c","version":1,"rights":"r","access":"included",)"
        R"("artwork":{"sha256":"x","bytes":1},"thumbnail":{"sha256":"y","bytes":2}})";
    EXPECT_FALSE(read_text(text).has_value());
    // Read as one whole value first, the last occurrence wins.
    const auto whole = read_collection_item(*read_json(text));
    ASSERT_TRUE(whole.has_value()) << whole.error();
    EXPECT_EQ(whole->id, "b");
    // Inside an asset record from text: refused as well.
    std::string nested = text;
    // The first id is taken out so that the repeat added next, inside the artwork, is the only
    // reason left to refuse. Both replaced pieces are nine characters long, and the search finds
    // the artwork's bytes because the thumbnail's value is 2.
    nested.replace(nested.find(R"("id":"a",)"), 9, "");
    nested.replace(nested.find(R"("bytes":1)"), 9, R"("bytes":1,"bytes":1)");
    EXPECT_FALSE(read_text(nested).has_value());
    // A qualification is read as a whole value: its repeats keep the last value.
    json q = qualification_json();
    json base = item_json();
    base.erase("qualification");
    std::string with_qualification = base.dump();
    // Inserts before the item's closing brace. The qualification's own opening brace is cut off by
    // substr(1) and replaced by one followed by schema 9, so its text holds schema 9 and later
    // schema 1.
    with_qualification.insert(with_qualification.size() - 1,
                              R"(,"qualification":{"schema":9,)" + q.dump().substr(1));
    const auto lenient = read_collection_item(*read_json(with_qualification));
    ASSERT_TRUE(lenient.has_value());
    ASSERT_TRUE(lenient->qualification.has_value());
    // The later value, 1, has replaced the 9.
    EXPECT_EQ(lenient->qualification->schema, 1u);
}

TEST(CollectionRecords, PositionalFormReadsFieldsInRecordOrder) {
    // An array gives the values in field order without keys. In ["d",10,null,4] the width is null
    // and the height is 4, while ["e",20] stops after the bytes and leaves both sides undeclared.
    const auto item = read_collection_item(*read_json(
        R"(["p","Title","Cat",2,"rights","premium",["d",10,null,4],["e",20],null,true,77,"collection_cache"])"));
    ASSERT_TRUE(item.has_value()) << item.error();
    EXPECT_EQ(item->id, "p");
    EXPECT_EQ(item->access, "premium");
    EXPECT_EQ(item->artwork.height, 4u);
    EXPECT_FALSE(item->artwork.width.has_value());
    EXPECT_EQ(item->thumbnail.bytes, 20u);
    EXPECT_TRUE(item->cached_artwork);
    EXPECT_EQ(item->cached_at, 77);
    // The required fields must all be there; a thirteenth value is too many.
    EXPECT_TRUE(read_collection_item(*read_json(R"(["p","T","C",2,"r","included",["d",1],["e",2]])")).has_value());
    // Seven values: the thumbnail, eighth and last of the required fields, is missing.
    EXPECT_FALSE(read_collection_item(*read_json(R"(["p","T","C",2,"r","included",["d",1]])")).has_value());
    EXPECT_FALSE(read_collection_item(
                     *read_json(R"(["p","T","C",2,"r","included",["d",1],["e",2],null,false,null,"",0])"))
                     .has_value());
}

TEST(CollectionRecords, ItemsFailAsAWhole) {
    json list = json::array({item_json(), item_json()});
    ASSERT_TRUE(read_collection_items(list).has_value());
    // Only the second item is damaged, by a string where a number belongs, yet the good first item
    // is not returned either.
    list[1]["version"] = "3";
    EXPECT_FALSE(read_collection_items(list).has_value());
    // A single item object is not taken as a list of one.
    EXPECT_FALSE(read_collection_items(item_json()).has_value());
}

}  // namespace
}  // namespace corv
