// Exact pair clearance and the bounded layout inspection: the equality rules, the two density
// scales, the frame edge, the capped findings and the bounds that end a call.
#include "filled/exact_spacing_checks.hpp"

#include <gtest/gtest.h>
#include "common/json.hpp"

namespace corv {
namespace {

// Checks the integer spacing rules at their exact limits, in three groups. Clearance pairs go
// alone or in batches through check_pair_clearance and check_clearances; whole layouts go through
// inspect_layout_units, which answers with findings or refuses with a text; the record readers
// turn JSON into the same requests. Pairs and layouts use different density scales, 10,000,000 and
// 1,000,000 for 100 %, so a value cannot be carried from one to the other. Many cases sit one unit
// either side of a limit.
ClearancePair pair_of(StoneTriple a, StoneTriple b, std::int64_t gap, std::int64_t density) {
    return {a, b, gap, density};
}

TEST(PairClearance, EqualityPassesAtTheFullScaleOfTenMillion) {
    // A pair is clear when distance² x density reaches (both radii + gap)² x 10,000,000. At half
    // density, distance 3 gives 4.5 x 10^7 against 9 x 10^7 and fails, while 5 gives 12.5 x 10^7.
    // The last case compares 4 x 10^25 on both sides, more than 64 bits hold, so the arithmetic
    // has to be wider than its inputs.
    struct Case {
        ClearancePair pair;
        bool clear;
    } cases[] = {
        {pair_of({0, 0, 1}, {3, 0, 1}, 1, 10000000), true},   // 9 × 10^7 on both sides
        {pair_of({0, 0, 1}, {2, 0, 1}, 1, 10000000), false},
        {pair_of({5, 5, 1}, {5, 5, 1}, 0, 10000000), false},  // one centre never passes
        // Half density asks for √2 times the distance: 3 is no longer enough, 5 is.
        {pair_of({0, 0, 1}, {3, 0, 1}, 1, 5000000), false},
        {pair_of({0, 0, 1}, {0, 5, 1}, 1, 5000000), true},
        {pair_of({-1000000000, 0, 1000000000}, {1000000000, 0, 1000000000}, 0, 10000000), true},
    };
    for (const Case& c : cases) {
        auto clear = check_pair_clearance(c.pair);
        ASSERT_TRUE(clear) << clear.error();
        EXPECT_EQ(*clear, c.clear) << c.pair.b.x << "," << c.pair.b.y << " d=" << c.pair.density;
    }
}

TEST(PairClearance, UnitsOutsideTheAcceptedRangesFailTheWholeBatch) {
    const ClearancePair good = pair_of({0, 0, 1}, {3, 0, 1}, 1, 10000000);
    // One fault each: radius 0, a negative gap, density 0, density one above full scale, and a
    // coordinate one above 10^9.
    const ClearancePair bad[] = {
        pair_of({0, 0, 0}, {3, 0, 1}, 1, 10000000),
        pair_of({0, 0, 1}, {3, 0, 1}, -1, 10000000),
        pair_of({0, 0, 1}, {3, 0, 1}, 1, 0),
        pair_of({0, 0, 1}, {3, 0, 1}, 1, 10000001),
        pair_of({1000000001, 0, 1}, {3, 0, 1}, 1, 10000000),
    };
    for (const ClearancePair& b : bad) {
        // The bad pair comes last, after two good ones, and still no partial answers are returned.
        auto answers = check_clearances({good, good, b});
        ASSERT_FALSE(answers);
        EXPECT_EQ(answers.error(), "Unsupported exact physical units");
    }
    EXPECT_EQ(check_clearances({}).value(), std::vector<bool>{});
    EXPECT_EQ(check_clearances(std::vector<ClearancePair>(100000, good)).value().size(), 100000u);
    // The limit is inclusive: 100,000 pairs are answered above. The pairs are all good, so only
    // their number causes the refusal.
    EXPECT_EQ(check_clearances(std::vector<ClearancePair>(100001, good)).error(), "At most 100000 pairs per request");
}

// The frame is a square of 1,000,000 units, and the default density is 100 % on the layout scale.
LayoutRequest layout(std::vector<UnitStone> stones, std::int64_t density = 1000000, std::int64_t gap = 0) {
    return {1000000, 1000000, gap, density, std::move(stones)};
}

TEST(LayoutInspection, EmptyLayoutPassesAndTheFrameEdgeIsInside) {
    auto empty = inspect_layout_units(layout({}));
    ASSERT_TRUE(empty);
    // The text is compared byte for byte, so key names, key order and the absence of spaces all
    // count.
    EXPECT_EQ(layout_inspection_json(*empty),
              R"({"pass":true,"checked":0,"out_of_bounds":[],"collisions":[],"truncated_findings":false})");

    // A stone touching the edge is inside: 100 - 100 = 0 and 999,900 + 100 = 1,000,000. The third
    // reaches 99 - 100 = -1 and is reported by its index, 2.
    auto edge = inspect_layout_units(layout({{100, 5000, 100}, {1000000 - 100, 5000, 100}, {99, 900000, 100}}));
    ASSERT_TRUE(edge);
    EXPECT_FALSE(edge->pass);
    EXPECT_EQ(edge->out_of_bounds, std::vector<std::size_t>{2});
    EXPECT_TRUE(edge->collisions.empty());
}

TEST(LayoutInspection, DensityIsInTenThousandthsOfAPercent) {
    // Radius 10 000 each, gap 0: 20 000 apart touches at 100 %, fails at 50 %.
    std::vector<UnitStone> touching{{100000, 100000, 10000}, {120000, 100000, 10000}};
    EXPECT_TRUE(inspect_layout_units(layout(touching, 1000000))->pass);
    // The same stones now need 20,000 x √2, about 28,284 units, and are only 20,000 apart.
    auto half = inspect_layout_units(layout(touching, 500000));
    ASSERT_TRUE(half);
    EXPECT_FALSE(half->pass);
    EXPECT_EQ(half->collisions, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}}));
    // One unit nearer than touching is enough to fail at 100 %.
    std::vector<UnitStone> closer{{100000, 100000, 10000}, {119999, 100000, 10000}};
    EXPECT_FALSE(inspect_layout_units(layout(closer))->pass);
}

TEST(LayoutInspection, FindingsAreCapped) {
    // Seventy stones outside the frame: 64 listed, the scan goes on and still finds the overlap.
    std::vector<UnitStone> outside;
    // Steps of 50,000 with radius 1,000 keep these stones clear of each other, so they add no
    // collisions. The farthest, at -3,550,000, is outside the frame but still an accepted
    // coordinate.
    for (int i = 0; i < 70; ++i) outside.push_back({-100000 - i * 50000, 500000, 1000});
    outside.push_back({500000, 500000, 1000});
    outside.push_back({500500, 500000, 1000});
    auto out = inspect_layout_units(layout(outside));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out_of_bounds.size(), 64u);
    EXPECT_TRUE(out->truncated_findings);
    // The two added stones are 500 apart and need 2,000. Their indices, 70 and 71, count the
    // outside stones too.
    EXPECT_EQ(out->collisions, (std::vector<std::pair<std::size_t, std::size_t>>{{70, 71}}));

    // Sixty-six stones on one spot: the 65th collision stops the scan with 64 listed.
    std::vector<UnitStone> pile(12, UnitStone{500000, 500000, 1000});
    // Twelve stones on one spot make 12 x 11 / 2 = 66 pairs, two more than the list holds.
    auto stopped = inspect_layout_units(layout(pile));
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(stopped->pass);
    EXPECT_TRUE(stopped->truncated_findings);
    EXPECT_EQ(stopped->collisions.size(), 64u);
    // checked counts stones, not pairs, and is 12 here although the collision list was cut short.
    EXPECT_EQ(stopped->checked, 12u);
    EXPECT_EQ(stopped->collisions.front(), (std::pair<std::size_t, std::size_t>{0, 1}));
}

TEST(LayoutInspection, RefusalsInTheirOrder) {
    struct Case {
        LayoutRequest request;
        std::string failure;
    } cases[] = {
        {LayoutRequest{0, 1000000, 0, 1000000, {}}, "Unsupported native physical settings"},
        {LayoutRequest{6000001, 1000000, 0, 1000000, {}}, "Unsupported native physical settings"},
        {LayoutRequest{1000000, 1000000, 0, 10000001, {}}, "Unsupported native physical settings"},
        {layout({{100000, 100000, 1000}, {300000, 100000, 2000}}, 999999),
         "Mixed-size density combinations require a separate native method contract"},
        {layout({{100000, 100000, 0}}), "Unsupported native stone coordinate or radius"},
        {layout({{12000001, 100000, 10}}), "Unsupported native stone coordinate or radius"},
        {layout(std::vector<UnitStone>(100001, UnitStone{100000, 100000, 10})),
         "Too many stones for the bounded native validator"},
    };
    for (const Case& c : cases) {
        auto result = inspect_layout_units(c.request);
        // A refusal is an error without a result, unlike a failed inspection, which returns
        // findings with pass set to false.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.failure);
    }
    // The mixed radii refused above at density 999,999 are accepted at exactly 100 %.
    EXPECT_TRUE(inspect_layout_units(layout({{100000, 100000, 1000}, {300000, 100000, 2000}}, 1000000)));
    EXPECT_TRUE(inspect_layout_units(LayoutRequest{1000000, 1000000, 0, 1000000, {}}));  // gap 0 accepted
}

TEST(LayoutInspection, WorkBudgetEndsACrowdedInspection) {
    // At 1000 % density two stones of radius 1 need only 0.64 units, so a grid one unit apart
    // collides nowhere, yet a cell of 3 units holds nine of them: 90,000 stones make about forty
    // pair tests each, past the 2,000,000 budget.
    std::vector<UnitStone> stones;
    for (int i = 0; i < 90000; ++i) stones.push_back({10 + i % 300, 10 + i / 300, 1});
    // Neighbours one unit apart compare 1 x 10,000,000 with 2² x 1,000,000 and are clear, so only
    // the budget can end this call.
    auto crowded = inspect_layout_units(LayoutRequest{1000000, 1000000, 0, 10000000, stones});
    ASSERT_FALSE(crowded);
    EXPECT_EQ(crowded.error(), "Native validation work budget exceeded; no export permitted");
    // Keeps the first 20,000 stones, about 67 rows of the same grid. At some forty tests each that
    // is near 800,000, well within the budget.
    stones.resize(20000);
    EXPECT_TRUE(inspect_layout_units(LayoutRequest{1000000, 1000000, 0, 10000000, stones})->pass);
}

TEST(LayoutRecords, ObjectOrArrayFormAndOnlyIntegers) {
    // Unknown keys are ignored in the request and in a stone, and one list may mix both stone
    // forms. The first stone sticks out of the frame, 1 - 3 = -2, and is still read: judging
    // positions is left to the inspection.
    auto object = read_layout_request(nlohmann::json::parse(
        R"({"width_units":10,"height_units":20,"gap_units":1,"density_units":1000000,"note":"ignored",
            "stones":[{"x_units":1,"y_units":2,"radius_units":3,"extra":true},[4,5,6]]})"));
    ASSERT_TRUE(object) << object.error();
    ASSERT_EQ(object->stones.size(), 2u);
    EXPECT_EQ(object->stones[1].radius_units, 6);
    EXPECT_TRUE(read_layout_request(nlohmann::json::parse(R"([10,20,1,1000000,[]])")));
    // The array form needs exactly five places; six are refused here and four below.
    EXPECT_FALSE(read_layout_request(nlohmann::json::parse(R"([10,20,1,1000000,[],1])")));
    EXPECT_FALSE(read_layout_request(nlohmann::json::parse(R"([10,20,1,1000000])")));
    // Only the width of 10.5 is at fault: a fraction is refused, not rounded.
    EXPECT_FALSE(read_layout_request(nlohmann::json::parse(
        R"({"width_units":10.5,"height_units":20,"gap_units":1,"density_units":1,"stones":[]})")));
    // Point a has two numbers where a triple is needed, so the pair is refused instead of getting
    // a default radius.
    EXPECT_FALSE(read_clearance_pairs(nlohmann::json::parse(R"([{"a":[0,0],"b":[3,0,1],"gap":1,"density":1}])")));
    EXPECT_TRUE(read_clearance_pairs(nlohmann::json::parse(R"([[[0,0,1],[3,0,1],1,10000000]])")));
}

}  // namespace
}  // namespace corv
