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
        const auto s = static_cast<StoneSizeName>(i);
        EXPECT_EQ(find_stone_size_name(stone_size_text(s)), s);
        if (s == StoneSizeName::SS16 || s == StoneSizeName::SS20) {
            EXPECT_EQ(nominal_stone_diameter(s, true) + 0.1, nominal_stone_diameter(s, false));
        } else {
            EXPECT_EQ(nominal_stone_diameter(s, true), nominal_stone_diameter(s, false));
        }
    }
    EXPECT_EQ(nominal_stone_diameter(StoneSizeName::SS3, true), 1.4);
    EXPECT_EQ(nominal_stone_diameter(StoneSizeName::SS40, true), 8.5);
    EXPECT_EQ(nominal_stone_diameter(StoneSizeName::SS16, true), 3.9);
    for (const char* bad : {"SS7", "ss6", "SS 6", "SS6 ", "SS010", ""}) EXPECT_FALSE(find_stone_size_name(bad)) << bad;
}

TEST(StoneSizes, MixedUnits) {
    EXPECT_EQ(*to_mixed_units(2.8), 28000);
    EXPECT_EQ(*to_mixed_units(0.2), 2000);
    EXPECT_EQ(*to_mixed_units(-1.2345), -12345);
    EXPECT_EQ(to_mixed_units(0.00005).error(),
              "Mixed-size physical coordinates/settings require at most four decimal places.");
    EXPECT_FALSE(to_mixed_units(std::numeric_limits<double>::infinity()));
    EXPECT_EQ(read_mixed_number(json::parse(R"({"h": 1200})"), "h").value_or(0), 1200.0);
    EXPECT_EQ(read_mixed_number(json::parse(R"({"h": 1200.5})"), "h").error(), "Invalid mixed-size h");
    EXPECT_EQ(read_mixed_number(json::parse(R"({"h": "1"})"), "h").error(), "Invalid mixed-size h");
    EXPECT_EQ(read_mixed_number(json::parse("[]"), "h").error(), "Invalid mixed-size h");
}

json model(const char* text) { return json::parse(text); }

TEST(StoneSizes, CatalogResolution) {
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
        if (c.error) {
            EXPECT_EQ(reason(r), c.error) << c.stone;
        } else {
            ASSERT_TRUE(r) << c.stone << " " << r.error();
            EXPECT_EQ(r->cutting_hole_units, c.units) << c.stone;
        }
    }
    // Without the catalog key the earlier table applies and no calibration is read.
    const json earlier = model(R"({"objects": {"image": {"size": "SS16", "holeExtra": 0.2}}})");
    EXPECT_EQ(read_stone_size_catalog(json::parse(R"({"owner70a": "image"})"), earlier)->cutting_hole_units, 42000);
    EXPECT_EQ(read_stone_size_catalog(json::parse(R"({"owner70a": "image"})"),
                                      model(R"({"catalog70s": "nominal70s-v2", "objects": {}})"))
                  .error(),
              "Unknown mixed-size catalog.");
}

TEST(StoneSizes, SizeLayerOwners) {
    const json m = model(R"({"catalog70s": "nominal70s-v1", "objects": {
        "rr06-SS10": {"kind": "image", "size": "SS10", "diameter70s": 2.8, "holeExtra": 0.2, "holeDiameter70s": 3},
        "rr06-SS16": {"kind": "image", "size": "SS16", "diameter70s": 3.9, "holeExtra": 0.2, "holeDiameter70s": 4.1},
        "rr06-SS8": {"kind": "text", "size": "SS8", "diameter70s": 2.4, "holeExtra": 0.2, "holeDiameter70s": 2.6}}})");
    EXPECT_TRUE(match_rr06_stone_size("rr06-SS10", m));
    EXPECT_FALSE(match_rr06_stone_size("rr06-SS16", m));  // allowance differs from the table
    EXPECT_FALSE(match_rr06_stone_size("rr06-SS8", m));   // not an image owner
    EXPECT_FALSE(match_rr06_stone_size("rr06-SS6", m));   // no record
    EXPECT_FALSE(match_rr06_stone_size("rr06-SS12", m));
    json no_catalog = m;
    no_catalog.erase("catalog70s");
    EXPECT_FALSE(match_rr06_stone_size("rr06-SS10", no_catalog));
}

}  // namespace
}  // namespace corv
