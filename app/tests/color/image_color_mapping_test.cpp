// The JSON pieces around an image recolouring: palette layers, sampling points of free stones and
// the stone count of each outline contour.

#include "color/image_color_mapping.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/reason.hpp"

namespace corv {
namespace {

using nlohmann::json;

// Palette entries are taken over whatever their JSON type: the null and the number 7 become a
// "color" as they stand instead of being refused.
TEST(ImageColorMapping, LayersOfAPaletteKeepItsValues) {
    const std::vector<json> colors = {"#112233", nullptr, 7};
    EXPECT_EQ(image_color_layers_from_palette(colors),
              json::parse(R"([{"color":"#112233","hidden":false},{"color":null,"hidden":false},)"
                          R"({"color":7,"hidden":false}])"));
    EXPECT_EQ(image_color_layers_from_palette({}), json::array());
}

// One count comes out per ring, in ring order, so an index still names the same contour. An entry
// that is no array counts as 0 rather than being skipped, even the object with one member.
TEST(ImageColorMapping, ContourCountsCountArraysOnly) {
    const json rings = json::parse(R"([["a","b","c"],[],5,{"k":1}])");
    const json counts = collect_contour_counts(rings.get_ref<const json::array_t&>());
    EXPECT_EQ(counts, json::parse(R"([{"count":3},{"count":0},{"count":0},{"count":0}])"));
    // The outline reply has always written its counts as unsigned numbers.
    EXPECT_TRUE(counts[0]["count"].is_number_unsigned());
}

TEST(ImageColorMapping, FreeEntriesNameStonesByWholeIndex) {
    const json stones = json::parse(R"([{"x":1.5,"y":2,"color":0},{"x":3},{"y":4,"x":5,"text65":""}])");
    auto points = collect_color_mappings(json::parse("[2,0,1]"), stones);
    ASSERT_TRUE(points) << test::reason(points);
    // The result follows the free list, not the stones: [2,0,1] puts stone 2 first. A missing y
    // becomes null instead of dropping the point.
    EXPECT_EQ(*points, json::parse(R"([{"x":5,"y":4},{"x":1.5,"y":2},{"x":3,"y":null}])"));

    auto none = collect_color_mappings(json::array(), stones);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, json::array());

    // An index must be stored as an integer, so 2.0 is refused like 2.5. With three stones, 3 is
    // the first index past the end, and 18446744073709551615 has to be compared unsigned, or it
    // would pass for -1 and give the other sentence.
    const struct {
        const char* free;
        const char* sentence;
    } refused[] = {
        {"[-1]", "Invalid native color eligibility"},
        {"[2.5]", "Invalid native color eligibility"},
        {"[2.0]", "Invalid native color eligibility"},
        {R"(["1"])", "Invalid native color eligibility"},
        {"[null]", "Invalid native color eligibility"},
        {"[3]", "Color eligibility outside generated image"},
        {"[18446744073709551615]", "Color eligibility outside generated image"},
        // The first failing entry ends the collection.
        {"[0,3,-1]", "Color eligibility outside generated image"},
    };
    for (const auto& c : refused) {
        auto result = collect_color_mappings(json::parse(c.free), stones);
        EXPECT_EQ(test::reason(result), c.sentence) << c.free;
    }
}

}  // namespace
}  // namespace corv
