#include "lettering/catalog_radii.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"

namespace corv {
namespace {

using nlohmann::json;

// One image owner at 2.8 + 0.2 mm and one text owner at SS6 with a calibrated 2.0 mm stone.
json two_owner_model() {
    return json::parse(R"({"version": 1, "catalog70s": "nominal70s-v1", "objects": {
        "image": {"kind": "image", "size": "SS10", "holeExtra": 0.2, "diameter70s": 2.8, "holeDiameter70s": 3.0},
        "t65-a": {"kind": "text", "size": "SS6", "holeExtra": 0.1, "diameter70s": 2.0, "holeDiameter70s": 2.1}}})");
}

TEST(CatalogRadii, EachStoneGetsHalfItsOwnersHoleInStoneOrder) {
    const json stones = json::parse(R"([
        {"x": 1, "y": 1, "owner70a": "image"},
        {"x": 2, "y": 1, "owner70a": "t65-a"},
        {"x": 3, "y": 1, "owner70a": "image", "size70a": "SS6"},
        {"x": 4, "y": 1, "owner70a": "image", "size70a": null}])");
    auto radii = collect_catalog_radii_mm(stones, two_owner_model());
    ASSERT_TRUE(radii.has_value()) << radii.error();
    // A stone's own size takes the catalog's nominal diameter (SS6: 2.0 mm) with its owner's
    // allowance; a null own size falls back to the owner's calibrated stone.
    EXPECT_EQ(*radii, (std::vector<double>{1.5, 1.05, 1.1, 1.5}));
}

TEST(CatalogRadii, TheCatalogReadersSentencesPassThrough) {
    const struct {
        const char* stone;
        const char* sentence;
    } cases[] = {
        {R"({"x": 1, "y": 1, "owner70a": "t65-missing"})", "Unknown mixed-size object owner."},
        {R"({"x": 1, "y": 1})", "Unknown mixed-size object owner."},
        {R"({"x": 1, "y": 1, "owner70a": "image", "size70a": "ss6"})", "Unsupported stone size."},
    };
    for (const auto& c : cases) {
        const json stones = json::array({json::object({{"x", 0}, {"y", 0}, {"owner70a", "image"}}), json::parse(c.stone)});
        auto radii = collect_catalog_radii_mm(stones, two_owner_model());
        ASSERT_FALSE(radii.has_value()) << c.stone;
        EXPECT_EQ(radii.error(), c.sentence) << c.stone;
    }
}

TEST(CatalogRadii, AnEmptyLayoutHasNoRadii) {
    auto radii = collect_catalog_radii_mm(json::array(), two_owner_model());
    ASSERT_TRUE(radii.has_value());
    EXPECT_TRUE(radii->empty());
}

}  // namespace
}  // namespace corv
