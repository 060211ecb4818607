// The detached-dot pass on an "i" drawn at 8 pixels a millimetre (SS10, hole 3 mm, pitch 3.51 mm):
// the stem's stones are given, the pass decides the dots above it. Reasons in rule order, the
// records it keeps, the candidate budget, and the blockers of a dot refused for spacing.

#include "lettering/detached_dots.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"

#include "lettering/stroke_masks.hpp"

namespace corv {
namespace {

using nlohmann::json;
using testing::StrokeMask;

constexpr std::string_view kAccepted = "Compact full-hole component with lower-stem context and exact clearance";
constexpr std::string_view kNoStem = "Insufficient existing lower-stem context";

// 25 x 37.5 mm at 200 x 300 pixels: sx = sy = 0.125 mm.
StrokeGeometry i_geometry() {
    return derive_stroke_geometry(testing::stroke_physical(25, 37.5), 200, 300);
}

// The stem: 10 x 150 pixels centred on x 12.5 mm, y 8 to 26.75 mm (1,500 pixels).
StrokeMask stem_only() {
    StrokeMask mask(200, 300);
    mask.fill(95, 105, 64, 214);
    return mask;
}

// A 26 x 26 pixel dot (676 pixels) with its centroid at (12.5, 4) mm.
StrokeMask letter_i() {
    StrokeMask mask = stem_only();
    mask.fill(87, 113, 19, 45);
    return mask;
}

const std::vector<PlanePoint> kStem{{12.5, 9.0}, {12.5, 12.6}, {12.5, 16.2}};

DetachedDots run(const StrokeMask& mask, std::vector<PlanePoint> stones) {
    WorkBudget budget(kStrokeBudget, make_cancel_flag(), steady_monotonic_clock());
    auto dots = place_detached_dots(mask.bytes, i_geometry(), std::move(stones), budget);
    EXPECT_TRUE(dots) << dots.error();
    return dots ? std::move(*dots) : DetachedDots{};
}

std::vector<std::string> reasons(const DetachedDots& d) {
    std::vector<std::string> out;
    for (const json& c : d.candidates) out.push_back(c["reason"].get<std::string>());
    return out;
}

TEST(DetachedDots, TheDotOfAnIGetsAStone) {
    const DetachedDots d = run(letter_i(), kStem);
    EXPECT_EQ(d.components, 2u);
    ASSERT_EQ(d.candidates.size(), 1u);  // the stem is longer than 3 holes: no record
    const json& dot = d.candidates[0];
    EXPECT_EQ(dot["id"], 1);
    EXPECT_EQ(dot["pixels"], 676);
    EXPECT_EQ(dot["x"], 12.5);
    EXPECT_EQ(dot["y"], 4.0);
    EXPECT_EQ(dot["width"], 3.25);
    EXPECT_EQ(dot["compactness"], 1.0);
    EXPECT_EQ(dot["accepted"], true);
    EXPECT_EQ(dot["reason"], kAccepted);
    EXPECT_FALSE(dot.contains("blockers"));
    ASSERT_EQ(d.stones.size(), 4u);
    EXPECT_EQ(d.stones.back().x, 12.5);
    EXPECT_EQ(d.stones.back().y, 4.0);
}

TEST(DetachedDots, ReasonsInRuleOrder) {
    struct Case {
        const char* name;
        StrokeMask mask;
        std::vector<PlanePoint> stones;
        std::string_view expected;
    };
    StrokeMask elongated = stem_only();
    elongated.fill(80, 120, 25, 35);  // 40 x 10 pixels
    StrokeMask narrow = stem_only();
    narrow.fill(89, 111, 21, 43);  // 22 pixels: narrower than the hole plus half a pixel diagonal
    StrokeMask at_edge(200, 300);
    at_edge.fill(95, 105, 64, 214);
    at_edge.fill(0, 20, 20, 40);  // centroid 1.25 mm from the left edge
    std::vector<PlanePoint> on_dot = kStem;
    on_dot.push_back({11, 3});
    const Case cases[] = {
        {"a stone on the dot, before any shape test", elongated, {{12.5, 4}, kStem[0], kStem[1]}, "Component already represented"},
        {"elongated", elongated, kStem, "Noncompact or elongated component"},
        {"at the frame edge", at_edge, kStem, "Frame bounds"},
        {"narrow", narrow, kStem, "Full hole not supported by this component"},
        {"a single stem stone", letter_i(), {kStem[0]}, kNoStem},
        {"stem stones too close vertically", letter_i(), {{12.5, 9.0}, {12.5, 11.0}}, kNoStem},
        {"no stem stones at all", letter_i(), {}, kNoStem},
        {"stones off the stem's ink", letter_i(), {{5, 9}, {5, 12.6}}, kNoStem},
        {"the dot already carries a stone", letter_i(), on_dot, "Component already represented"},
    };
    for (const Case& c : cases) {
        const DetachedDots d = run(c.mask, c.stones);
        ASSERT_EQ(d.candidates.size(), 1u) << c.name;
        EXPECT_EQ(d.candidates[0]["reason"], c.expected) << c.name;
        EXPECT_EQ(d.candidates[0]["accepted"], false) << c.name;
        EXPECT_EQ(d.stones.size(), c.stones.size()) << c.name;
    }
}

TEST(DetachedDots, SpacingRefusalListsEveryStoneOfTheSearchedCells) {
    std::vector<PlanePoint> stones{{12.5, 7.4}};  // off the ink: blocks, but is no stem
    stones.insert(stones.end(), kStem.begin(), kStem.end());
    const DetachedDots d = run(letter_i(), stones);
    ASSERT_EQ(d.candidates.size(), 1u);
    const json& dot = d.candidates[0];
    EXPECT_EQ(dot["reason"], "Exact physical spacing");
    ASSERT_EQ(dot["blockers"].size(), 3u);  // 16.2 lies four cells below the dot's cell
    const double expected[][3] = {{12.5, 7.4, 3.4}, {12.5, 9.0, 5.0}, {12.5, 12.6, 8.6}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(dot["blockers"][i]["x"], expected[i][0]);
        EXPECT_EQ(dot["blockers"][i]["y"], expected[i][1]);
        EXPECT_NEAR(dot["blockers"][i]["distanceMM"].get<double>(), expected[i][2], 1e-12);
    }
}

TEST(DetachedDots, TheSecondDotSeesTheFirst) {
    StrokeMask mask = letter_i();
    mask.fill(114, 140, 19, 45);  // a second dot 3.375 mm to the right, one column apart
    const DetachedDots d = run(mask, kStem);
    EXPECT_EQ(reasons(d), (std::vector<std::string>{std::string(kAccepted), "Exact physical spacing"}));
    const json& blockers = d.candidates[1]["blockers"];
    // Rows of cells from the top: the first dot's row comes before the stem's.
    ASSERT_EQ(blockers.size(), 3u);
    EXPECT_EQ(blockers[0]["x"], 12.5);
    EXPECT_EQ(blockers[0]["y"], 4.0);
    EXPECT_EQ(blockers[1]["y"], 9.0);
}

TEST(DetachedDots, SizeLimitAndCandidateBudget) {
    StrokeMask limits(200, 300);
    limits.fill(10, 82, 10, 12);   // 72 pixels: exactly 3 holes, looked at
    limits.fill(10, 83, 20, 22);   // 73 pixels: skipped without a record
    const DetachedDots sized = run(limits, {});
    EXPECT_EQ(sized.components, 2u);
    ASSERT_EQ(sized.candidates.size(), 1u);
    EXPECT_EQ(sized.candidates[0]["id"], 1);

    StrokeMask specks(200, 300);
    for (std::uint64_t i = 0; i < 131; ++i) specks.set(2 * (i % 90) + 10, 2 * (i / 90) + 100);
    const DetachedDots many = run(specks, {});
    EXPECT_EQ(many.components, 131u);
    ASSERT_EQ(many.candidates.size(), 129u);
    EXPECT_EQ(many.candidates[127]["reason"], "Full hole not supported by this component");
    EXPECT_EQ(many.candidates[128]["reason"], "Candidate budget");
    EXPECT_EQ(many.candidates[128]["id"], 129);
}

}  // namespace
}  // namespace corv
