/*
 * Checks the stone size names, the conversion to fixed-point units and the rules that give a stone
 * its cutting hole. One unit is 0.0001, so 2.8 becomes 28000 and hole sizes compare as integers.
 * read_stone_size_catalog finds the owner record through the stone's owner70a, takes the stone's
 * own size70a or else the owner's size, and adds the owner's allowance to the diameter. The
 * model's catalog key decides which diameter table applies and whether the owner's calibration is
 * read. The last test covers the narrower match of size-layer owners.
 */
#include "common/stone_sizes.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"

#include "common/reason.hpp"

namespace corv {
namespace {

using test::reason;
using json = nlohmann::json;

TEST(StoneSizes, NamesAndCatalogs) {
    EXPECT_EQ(kStoneSizeNames.size(), 12u);
    for (std::size_t i = 0; i < kStoneSizeNames.size(); ++i) {
        // The index is cast to the enum, so the enum values must run from 0 in the same order as
        // the name table.
        const auto s = static_cast<StoneSizeName>(i);
        EXPECT_EQ(find_stone_size_name(stone_size_text(s)), s);
        if (s == StoneSizeName::SS16 || s == StoneSizeName::SS20) {
            // The second argument selects the nominal table. These two sizes are 0.1 smaller
            // there: SS16 is 3.9 against 4.0 and SS20 is 4.7 against 4.8. The comparison is exact,
            // without a tolerance.
            EXPECT_EQ(nominal_stone_diameter(s, true) + 0.1, nominal_stone_diameter(s, false));
        } else {
            EXPECT_EQ(nominal_stone_diameter(s, true), nominal_stone_diameter(s, false));
        }
    }
    EXPECT_EQ(nominal_stone_diameter(StoneSizeName::SS3, true), 1.4);
    EXPECT_EQ(nominal_stone_diameter(StoneSizeName::SS40, true), 8.5);
    EXPECT_EQ(nominal_stone_diameter(StoneSizeName::SS16, true), 3.9);
    // Names match exactly: a lower-case letter, a space or an extra zero is enough to refuse one.
    for (const char* bad : {"SS7", "ss6", "SS 6", "SS6 ", "SS010", ""}) EXPECT_FALSE(find_stone_size_name(bad)) << bad;
}

TEST(StoneSizes, MixedUnits) {
    // 2.8 has no exact binary form, yet the result has to be exactly 28000.
    EXPECT_EQ(*to_mixed_units(2.8), 28000);
    EXPECT_EQ(*to_mixed_units(0.2), 2000);
    EXPECT_EQ(*to_mixed_units(-1.2345), -12345);
    // 0.00005 is half a unit, so it has no whole number of units and is refused instead of being
    // rounded.
    EXPECT_EQ(to_mixed_units(0.00005).error(),
              "Mixed-size physical coordinates/settings require at most four decimal places.");
    // Infinity has no integer counterpart and must be refused before any conversion to one.
    EXPECT_FALSE(to_mixed_units(std::numeric_limits<double>::infinity()));
    // 1200 is accepted and 1200.5 is not, so the upper limit lies between them. A string and a
    // value that is not an object get the same sentence, which names the requested key.
    EXPECT_EQ(read_mixed_number(json::parse(R"({"h": 1200})"), "h").value_or(0), 1200.0);
    EXPECT_EQ(read_mixed_number(json::parse(R"({"h": 1200.5})"), "h").error(), "Invalid mixed-size h");
    EXPECT_EQ(read_mixed_number(json::parse(R"({"h": "1"})"), "h").error(), "Invalid mixed-size h");
    EXPECT_EQ(read_mixed_number(json::parse("[]"), "h").error(), "Invalid mixed-size h");
}

json model(const char* text) { return json::parse(text); }

TEST(StoneSizes, CatalogResolution) {
    // Only "image" is consistent: 2.8 + 0.2 = 3.0. The others each fail in one way: "t65-a" has no
    // diameter70s, "odd" gives 28001 units, which cannot be halved, "bad" states 3.2 where the sum
    // is 3.0, "wide" has an allowance above 2, and "tiny" has a diameter below 0.8.
    const json calibrated = model(R"({"catalog70s": "nominal70s-v1", "objects": {
        "image": {"kind": "image", "size": "SS10", "holeExtra": 0.2, "diameter70s": 2.8, "holeDiameter70s": 3.0},
        "t65-a": {"kind": "text", "size": "SS16", "holeExtra": 0.1},
        "odd": {"size": "SS10", "holeExtra": 0.0001, "diameter70s": 2.8, "holeDiameter70s": 2.8001},
        "bad": {"size": "SS10", "holeExtra": 0.2, "diameter70s": 2.8, "holeDiameter70s": 3.2},
        "wide": {"size": "SS10", "holeExtra": 2.5, "diameter70s": 2.8, "holeDiameter70s": 5.3},
        "tiny": {"size": "SS10", "holeExtra": 0.2, "diameter70s": 0.7, "holeDiameter70s": 0.9}}})");
    struct Case {
        const char* stone;
        const char* error;
        std::int64_t units;
    };
    // A size named by the stone bypasses the owner's calibration and uses the nominal table: SS16
    // gives 39000 + 2000 = 41000. That is why "t65-a" works with SS20 and fails without a size. An
    // empty size70a counts as none, so the calibrated 30000 applies.
    const Case cases[] = {
        {R"({"owner70a": "image"})", nullptr, 30000},
        {R"({"owner70a": "image", "size70a": "SS16"})", nullptr, 39000 + 2000},
        {R"({"owner70a": "image", "size70a": ""})", nullptr, 30000},
        {R"({"owner70a": "t65-a"})", "Invalid mixed-size diameter70s", 0},
        {R"({"owner70a": "t65-a", "size70a": "SS20"})", nullptr, 47000 + 1000},
        {R"({"owner70a": "nobody"})", "Unknown mixed-size object owner.", 0},
        {R"({"owner70a": 5})", "Unknown mixed-size object owner.", 0},
        {R"([])", "Unknown mixed-size object owner.", 0},
        {R"({"owner70a": "image", "size70a": "SS7"})", "Unsupported stone size.", 0},
        {R"({"owner70a": "odd"})", "Hole radius requires more than four decimal places.", 0},
        {R"({"owner70a": "bad"})", "Inconsistent mixed-size hole calibration.", 0},
        {R"({"owner70a": "wide"})", "Unsupported mixed-size hole allowance", 0},
        {R"({"owner70a": "tiny"})", "Invalid mixed-size calibration.", 0},
    };
    for (const auto& c : cases) {
        auto r = read_stone_size_catalog(json::parse(c.stone), calibrated);
        // A null error marks a row that must succeed; units has no meaning in the other rows.
        if (c.error) {
            EXPECT_EQ(reason(r), c.error) << c.stone;
        } else {
            ASSERT_TRUE(r) << c.stone << " " << r.error();
            EXPECT_EQ(r->cutting_hole_units, c.units) << c.stone;
        }
    }
    // Without the catalog key the earlier table applies and no calibration is read.
    const json earlier = model(R"({"objects": {"image": {"size": "SS16", "holeExtra": 0.2}}})");
    // SS16 is 4.0 in the earlier table, so the hole is 40000 + 2000 = 42000; the nominal table
    // would give 41000.
    EXPECT_EQ(read_stone_size_catalog(json::parse(R"({"owner70a": "image"})"), earlier)->cutting_hole_units, 42000);
    EXPECT_EQ(read_stone_size_catalog(json::parse(R"({"owner70a": "image"})"),
                                      model(R"({"catalog70s": "nominal70s-v2", "objects": {}})"))
                  .error(),
              "Unknown mixed-size catalog.");
}

// The size rules one row at a time: each row is an owner record (under the key "o"), the stone's
// own size name, whether the nominal catalog is in force, and the expected units or sentence. Owner
// members that must not be read carry values that would fail if they were.
TEST(StoneSizes, SizeRulesTable) {
    // A row expects either units or an error: when error is null the units are compared, otherwise
    // units is only a filler 0.
    struct Row {
        const char* what;
        const char* owner;
        const char* size70a;  // nullptr: the stone names no size of its own
        const char* catalog;  // nullptr: the model has no catalog key
        std::int64_t units;
        const char* error;
    };
    constexpr const char* kNominal = "nominal70s-v1";
    // The limits are tested on both sides by one unit: allowances 0 and 2 pass, -0.0001 and 2.0001
    // do not, and a diameter of 12 passes where 12.0001 fails. A diameter of 1300 gets another
    // sentence because it is refused while being read, before the calibration is judged. In the
    // calibrated 2.85 row, 28500 + 1500 = 30000 agrees with the stated 3.
    const Row rows[] = {
        {"earlier table SS16", R"({"size": "SS16", "holeExtra": 0, "diameter70s": "unread", "holeDiameter70s": []})",
         nullptr, nullptr, 40000, nullptr},
        {"earlier table SS20", R"({"size": "SS20", "holeExtra": 0, "diameter70s": 1300})", nullptr, nullptr, 48000, nullptr},
        {"nominal SS16 by stone", R"({"size": "SS10", "holeExtra": 0, "diameter70s": 2.8, "holeDiameter70s": "unread"})",
         "SS16", kNominal, 39000, nullptr},
        {"nominal SS20 by stone", R"({"size": "SS10", "holeExtra": 0.1, "diameter70s": 2.8})", "SS20", kNominal, 48000,
         nullptr},
        {"calibrated 2.85", R"({"size": "SS10", "holeExtra": 0.15, "diameter70s": 2.85, "holeDiameter70s": 3})", nullptr,
         kNominal, 30000, nullptr},
        {"calibrated name still checked", R"({"size": "SS11", "holeExtra": 0.15, "diameter70s": 2.85, "holeDiameter70s": 3})",
         nullptr, kNominal, 0, "Unsupported stone size."},
        {"lower-case name", R"({"size": "ss10", "holeExtra": 0.2})", nullptr, nullptr, 0, "Unsupported stone size."},
        {"name with a space", R"({"size": "SS10", "holeExtra": 0.2})", "SS 10", nullptr, 0, "Unsupported stone size."},
        {"empty own name uses the owner's", R"({"size": "SS10", "holeExtra": 0.2})", "", nullptr, 30000, nullptr},
        {"SS10 + 0.2", R"({"size": "SS10", "holeExtra": 0.2})", nullptr, nullptr, 30000, nullptr},
        {"SS10 + 0.0001", R"({"size": "SS10", "holeExtra": 0.0001})", nullptr, nullptr, 0,
         "Hole radius requires more than four decimal places."},
        {"allowance 2", R"({"size": "SS10", "holeExtra": 2})", nullptr, nullptr, 48000, nullptr},
        {"allowance 0", R"({"size": "SS10", "holeExtra": 0})", nullptr, nullptr, 28000, nullptr},
        {"allowance 2.0001", R"({"size": "SS10", "holeExtra": 2.0001})", nullptr, nullptr, 0,
         "Unsupported mixed-size hole allowance"},
        {"allowance -0.0001", R"({"size": "SS10", "holeExtra": -0.0001})", nullptr, nullptr, 0,
         "Unsupported mixed-size hole allowance"},
        {"allowance missing", R"({"size": "SS10"})", nullptr, nullptr, 0, "Invalid mixed-size holeExtra"},
        {"allowance 0.12345", R"({"size": "SS10", "holeExtra": 0.12345})", nullptr, nullptr, 0,
         "Mixed-size physical coordinates/settings require at most four decimal places."},
        {"diameter70s 1300", R"({"size": "SS10", "holeExtra": 0.2, "diameter70s": 1300})", nullptr, kNominal, 0,
         "Invalid mixed-size diameter70s"},
        {"diameter70s 0.8", R"({"size": "SS10", "holeExtra": 0, "diameter70s": 0.8, "holeDiameter70s": 0.8})", nullptr,
         kNominal, 8000, nullptr},
        {"diameter70s 12", R"({"size": "SS10", "holeExtra": 0, "diameter70s": 12, "holeDiameter70s": 12})", nullptr,
         kNominal, 120000, nullptr},
        {"diameter70s 12.0001", R"({"size": "SS10", "holeExtra": 0, "diameter70s": 12.0001, "holeDiameter70s": 12.0001})",
         nullptr, kNominal, 0, "Invalid mixed-size calibration."},
        {"holeDiameter70s missing", R"({"size": "SS10", "holeExtra": 0.2, "diameter70s": 2.8})", nullptr, kNominal, 0,
         "Invalid mixed-size holeDiameter70s"},
        {"owner not an object", R"("SS10")", nullptr, nullptr, 0, "Unsupported stone size."},
        {"another catalog before the owner", R"({"size": "SS10", "holeExtra": 0.2})", nullptr, "nominal70s-v2", 0,
         "Unknown mixed-size catalog."},
    };
    for (const Row& row : rows) {
        // The model and the stone are built anew for each row, and optional keys are added only
        // when the row has them, so a missing key is really absent and not null.
        json m = {{"objects", {{"o", json::parse(row.owner)}}}};
        if (row.catalog) m["catalog70s"] = row.catalog;
        json stone = {{"owner70a", "o"}};
        if (row.size70a) stone["size70a"] = row.size70a;
        auto r = read_stone_size_catalog(stone, m);
        if (row.error) {
            EXPECT_EQ(reason(r), row.error) << row.what;
        } else {
            ASSERT_TRUE(r) << row.what << ": " << r.error();
            EXPECT_EQ(r->cutting_hole_units, row.units) << row.what;
            // The reported name is the one that was used: the stone's own, or the owner's when the
            // stone has none. Testing the first character as well sends an empty name to the
            // owner's side.
            EXPECT_EQ(r->size_name, row.size70a && *row.size70a ? row.size70a : json::parse(row.owner)["size"].get<std::string>())
                << row.what;
        }
    }
    // The catalog is judged before the owner: a stone with no owner at all still hears of the catalog.
    EXPECT_EQ(reason(read_stone_size_catalog(json::object(), model(R"({"catalog70s": 1})"))), "Unknown mixed-size catalog.");
}

TEST(StoneSizes, SizeLayerOwners) {
    // All three records are consistent in themselves; for SS16, 3.9 + 0.2 = 4.1. A refusal below
    // therefore comes from the extra conditions on such owners and not from a broken calibration.
    const json m = model(R"({"catalog70s": "nominal70s-v1", "objects": {
        "rr06-SS10": {"kind": "image", "size": "SS10", "diameter70s": 2.8, "holeExtra": 0.2, "holeDiameter70s": 3},
        "rr06-SS16": {"kind": "image", "size": "SS16", "diameter70s": 3.9, "holeExtra": 0.2, "holeDiameter70s": 4.1},
        "rr06-SS8": {"kind": "text", "size": "SS8", "diameter70s": 2.4, "holeExtra": 0.2, "holeDiameter70s": 2.6}}})");
    EXPECT_TRUE(match_rr06_stone_size("rr06-SS10", m));
    EXPECT_FALSE(match_rr06_stone_size("rr06-SS16", m));  // allowance differs from the table
    EXPECT_FALSE(match_rr06_stone_size("rr06-SS8", m));   // not an image owner
    // An identifier of the right form is not enough: the model must also hold a record under it.
    EXPECT_FALSE(match_rr06_stone_size("rr06-SS6", m));   // no record
    EXPECT_FALSE(match_rr06_stone_size("rr06-SS12", m));
    // The catalog key is removed from a copy, so the owner record stays the same as in the
    // accepted case and only the missing catalog can cause the refusal.
    json no_catalog = m;
    no_catalog.erase("catalog70s");
    EXPECT_FALSE(match_rr06_stone_size("rr06-SS10", no_catalog));
}

}  // namespace
}  // namespace corv
