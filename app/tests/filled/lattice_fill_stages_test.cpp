/*
 * Runs the stages that follow a lattice fill on small layouts: linking neighbouring stones,
 * measuring link lengths, evening the spacing and filling pockets. The stages share a FillContext,
 * which carries the region, the pitch, the cancel flag and a running count of work. Links name
 * stones by their index in the point list, so a list of links only fits the points it was built
 * from. The spacing stage builds links before and after its sweeps and reports the measurements of
 * both. Because a run adds to the work count, tests that compare runs or check that count give
 * each run its own copy of the context.
 */
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "filled/filled_fixtures.hpp"
#include "filled/neighbor_links.hpp"
#include "filled/neighbor_spacing.hpp"
#include "filled/pocket_repair.hpp"
#include "filled/spacing_metrics.hpp"

namespace corv {
namespace {

using filled_test::make_context;
using filled_test::rectangle;
using filled_test::square;
using nlohmann::json;

// A 100 x 100 frame filled by one square; pitch 2.61 mm.
FillContext open_context() { return make_context({square(0, 0, 100)}, 100, 100); }

// Reduces links to index pairs that compare with ==. The order is kept, so an expected list also
// fixes the order in which links are returned.
std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs_of(const std::vector<NeighborLink>& links) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const NeighborLink& l : links) out.emplace_back(l.i, l.j);
    return out;
}

// Takes the context by value, so the work charged here never reaches the caller's copy. A failed
// build is recorded by EXPECT_TRUE and then gives an empty list, because ASSERT_TRUE cannot be
// used in a function that returns a value.
std::vector<std::pair<std::uint64_t, std::uint64_t>> links_for(const std::vector<PlanePoint>& points,
                                                               FillContext context) {
    auto links = build_neighbor_links_v3(points, context, 1);
    EXPECT_TRUE(links.has_value());
    return links ? pairs_of(*links) : decltype(pairs_of({})){};
}

TEST(NeighborLinks, SmallLayouts) {
    const FillContext c = open_context();
    const double p = c.pitch;
    using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    EXPECT_EQ(links_for({}, c), Pairs{});
    EXPECT_EQ(links_for({{50, 50}}, c), Pairs{});
    // Coincident stones are well within reach of each other, yet a distance of zero gives no link.
    EXPECT_EQ(links_for({{50, 50}, {50, 50}}, c), Pairs{});
    // A line at 0, 1 and 2 pitches, and at 0, 0.8 and 1.6 (the middle stone blocks the outer pair).
    EXPECT_EQ(links_for({{40, 50}, {40 + p, 50}, {40 + 2 * p, 50}}, c), (Pairs{{0, 1}, {1, 2}}));
    // The outer stones are 1.6 pitches apart, inside the reach of 1.65, so distance alone would
    // link them. At 2 pitches, as in the line above, they are simply out of reach.
    EXPECT_EQ(links_for({{40, 50}, {40 + 0.8 * p, 50}, {40 + 1.6 * p, 50}}, c), (Pairs{{0, 1}, {1, 2}}));
    // An equilateral triangle with sides of one pitch: no corner blocks the opposite side, so all
    // three links stay.
    EXPECT_EQ(links_for({{40, 50}, {40 + p, 50}, {40 + 0.5 * p, 50 + p * std::sqrt(3.0) / 2}}, c),
              (Pairs{{0, 1}, {0, 2}, {1, 2}}));
    // The reach is inclusive: 1.65 pitches gets a link, 1.66 none.
    EXPECT_EQ(links_for({{40, 50}, {40 + 1.65 * p, 50}}, c), (Pairs{{0, 1}}));
    EXPECT_EQ(links_for({{40, 50}, {40 + 1.66 * p, 50}}, c), Pairs{});
}

TEST(NeighborLinks, MidpointInAHoleGetsNoLink) {
    // An annulus whose hole spans 49.9 .. 50.1: the two stones straddle it.
    const FillContext c = make_context({square(0, 0, 100), rectangle(49.9, 1, 50.1, 99)}, 100, 100);
    // Both pairs are 2 mm apart, well inside the reach of 1.65 * 2.61 = 4.31 mm. Only the midpoint
    // differs: x = 50 lies in the hole, x = 47 in the filled part.
    EXPECT_TRUE(links_for({{49, 50}, {51, 50}}, c).empty());
    EXPECT_EQ(links_for({{46, 50}, {48, 50}}, c).size(), 1u);
}

TEST(NeighborLinks, ThreadCountsGiveTheSameListAndWork) {
    FillContext c = open_context();
    std::vector<PlanePoint> points;
    for (const Stone& s : filled_test::lattice(c)) points.push_back({s.x, s.y});
    ASSERT_GT(points.size(), 1000u);
    // Each run charges its own copy, so the two work counts start equal and can be compared
    // afterwards.
    FillContext one = c, eight = c;
    auto a = build_neighbor_links_v3(points, one, 1);
    auto b = build_neighbor_links_v3(points, eight, 8);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(pairs_of(*a), pairs_of(*b));
    EXPECT_EQ(one.work, eight.work);
    // A link serves two stones, so more than two links per stone means more than four neighbours
    // on average. This keeps the comparison above from passing on empty or sparse lists.
    EXPECT_GT(a->size(), 2 * points.size());
}

TEST(NeighborLinks, CancelAndBudget) {
    FillContext c = open_context();
    const std::vector<PlanePoint> points = {{40, 50}, {42.61, 50}};
    c.cancel = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(build_neighbor_links_v3(points, c, 1).error(), kFilledCancelled);
    // The flag goes down first, since a cancel that is still set could hide the budget error. The
    // work count then starts at the limit, and the single candidate pair, one pitch apart, takes
    // it over.
    c.cancel->store(false);
    c.work = kFilledWorkBudget;
    EXPECT_EQ(build_neighbor_links_v3(points, c, 1).error(), kFilledBudgetExceeded);
}

TEST(SpacingMetrics, NoLinks) {
    const FillContext c = open_context();
    const json m = measure_filled_spacing_v3({{10, 10}}, c, {});
    // Negative zero equals 0.0, so the first check cannot see the sign; signbit pins it. The sign
    // matters in the output because the JSON text shows -0.0.
    for (const char* key : {"mean", "variance", "standardDeviation", "targetSquaredError"}) {
        EXPECT_EQ(m[key].get<double>(), 0.0) << key;
        EXPECT_TRUE(std::signbit(m[key].get<double>())) << key;
    }
    EXPECT_EQ(m["minimum"], 0.0);
    EXPECT_EQ(m["maximum"], 0.0);
    // Without links the share within tolerance is defined as 1 instead of being divided by zero.
    EXPECT_EQ(m["withinTargetTolerance"], 1.0);
    EXPECT_EQ(m["largestAbnormalGap"], 0.0);
    EXPECT_EQ(m["neighborLinks"], 0u);
    EXPECT_EQ(m["stoneCount"], 1u);
    EXPECT_EQ(m["tolerancePercent"], 5u);
    // nlohmann::json keeps object keys in a sorted map, so iteration follows the names. The count
    // of 13 makes the test fail when a field is added or removed.
    std::vector<std::string> keys;
    for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys.size(), 13u);
}

// The link list is empty throughout, so overlaps come from the positions alone. Two stones may be
// 0.0002 mm short of the pitch, but 0.0003 mm short is an overlap. In the row of three, stones 1
// and 2 each lie half a pitch from the stone before them, which gives 2.
TEST(SpacingMetrics, OverlapsCountTheLaterStoneOnce) {
    const FillContext c = open_context();
    const double t = c.pitch;
    EXPECT_EQ(measure_filled_spacing_v3({{0, 10}, {t - 0.0002, 10}}, c, {})["overlaps"], 0);
    EXPECT_EQ(measure_filled_spacing_v3({{0, 10}, {t - 0.0003, 10}}, c, {})["overlaps"], 1);
    EXPECT_EQ(measure_filled_spacing_v3({{10, 10}, {10 + 0.5 * t, 10}, {10 + t, 10}}, c, {})["overlaps"], 2);
}

TEST(SpacingMetrics, LinkStatistics) {
    const FillContext c = open_context();
    const double t = c.pitch;
    const std::vector<PlanePoint> points = {{10, 10}, {10 + t, 10}, {10 + 2.2 * t, 10}};
    // The links measure t and 1.2 t. The mean is 1.1 t and the variance, divided by the number of
    // links, is (0.1 t)^2 = 0.01 t^2. The target error is a sum, 0 + (0.2 t)^2 = 0.04 t^2, not an
    // average. Only the first link is within 5 percent, hence 0.5, and the abnormal gap is the
    // excess over 1.05 t: 1.2 t - 1.05 t = 0.15 t.
    const json m = measure_filled_spacing_v3(points, c, {{0, 1}, {1, 2}});
    EXPECT_NEAR(m["largestAbnormalGap"].get<double>(), 0.15 * t, 1e-12);
    EXPECT_NEAR(m["mean"].get<double>(), 1.1 * t, 1e-12);
    EXPECT_NEAR(m["variance"].get<double>(), 0.01 * t * t, 1e-12);
    EXPECT_EQ(m["withinTargetTolerance"], 0.5);
    EXPECT_NEAR(m["targetSquaredError"].get<double>(), 0.04 * t * t, 1e-12);
    EXPECT_NEAR(m["minimum"].get<double>(), t, 1e-12);
}

// Sets each stone's home to its position, so the stones start with no displacement.
std::vector<Stone> stones_at(const std::vector<PlanePoint>& points) {
    std::vector<Stone> s;
    for (const PlanePoint& p : points) s.push_back({p.x, p.y, p.x, p.y});
    return s;
}

TEST(NeighborSpacing, ExtraSpacingDisablesTheSweeps) {
    FillContext c = open_context();
    c.space_x = 0.5;
    // At 1.3 pitches the link is long enough to pull if the sweeps ran, so an unmoved stone shows
    // that they were skipped. The report must still carry its usual fields.
    const std::vector<PlanePoint> points = {{40, 50}, {40 + 1.3 * c.pitch, 50}};
    auto out = even_neighbor_spacing_v3(stones_at(points), c, 1);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->positions[1].x, points[1].x);
    EXPECT_EQ(out->report["enabled"], false);
    EXPECT_EQ(out->report["after"], out->report["before"]);
    EXPECT_EQ(out->report["repositioned"], 0u);
    EXPECT_EQ(out->report["objective"], kSpacingObjective);
    EXPECT_TRUE(out->report.contains("finalNeighborhood"));
}

TEST(NeighborSpacing, OnlyLongLinksPullAndMovesStayBounded) {
    FillContext c = open_context();
    const double J = c.pitch;
    // Links all at most 1.05 J: nothing moves, however short.
    {
        FillContext k = c;
        // 1.04 J is longer than the pitch but under the 1.05 J at which a link starts to pull. The
        // first sweep moves nothing, and that ends the sweeps.
        auto out = even_neighbor_spacing_v3(stones_at({{40, 50}, {40 + 1.04 * J, 50}}), k, 1);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->report["repositioned"], 0u);
        EXPECT_EQ(k.work, 4u);  // one link candidate in each build and the two visits of one sweep
    }
    // A long link draws both stones together, never beyond 0.12 J from their starts.
    {
        FillContext k = c;
        const std::vector<PlanePoint> start = {{40, 50}, {40 + 1.4 * J, 50}};
        auto out = even_neighbor_spacing_v3(stones_at(start), k, 1);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->report["repositioned"], 2u);
        EXPECT_LE(out->report["maxDisplacement"].get<double>(), 0.12 * J);
        EXPECT_GT(out->positions[0].x, 40.0);
        EXPECT_LT(out->positions[1].x, start[1].x);
        // The movement limit alone guarantees this: two stones that each move 0.12 J at most leave
        // 1.4 J - 0.24 J = 1.16 J between them.
        EXPECT_GE(out->positions[1].x - out->positions[0].x, J);
        EXPECT_LE(k.work, 1u + 10u + 1u);  // five sweeps of two visits at most
        EXPECT_EQ(out->report["regionCrossings"], 0u);
        EXPECT_EQ(out->report["movementLimit"].get<double>(), 0.12 * J);
        // Every coordinate lies on the 0.0001 mm grid.
        for (const PlanePoint& p : out->positions) EXPECT_EQ(std::round(p.x * 1e4) / 1e4, p.x);
    }
}

TEST(NeighborSpacing, BalancedPullsLeaveTheStone) {
    FillContext c = open_context();
    const double J = c.pitch;
    // The middle stone is pulled equally both ways; the outer ones come in, and it is visited
    // first while the pull is still balanced.
    const std::vector<PlanePoint> start = {{50, 50}, {50 - 1.25 * J, 50}, {50 + 1.25 * J, 50}};
    auto out = even_neighbor_spacing_v3(stones_at(start), c, 1);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->positions[0].x, 50.0);
    EXPECT_EQ(out->positions[0].y, 50.0);
    EXPECT_GT(out->positions[1].x, start[1].x);
    EXPECT_LT(out->positions[2].x, start[2].x);
    // The outer stones are 2.5 J apart, beyond the reach of 1.65 J, so only the two links to the
    // middle stone exist. Each is 0.25 J too long, which makes the error before the sweeps 2 *
    // (0.25 J)^2 = 0.125 J^2.
    EXPECT_EQ(out->report["before"]["neighborLinks"], 2u);
    EXPECT_LT(out->report["after"]["targetSquaredError"].get<double>(),
              out->report["before"]["targetSquaredError"].get<double>());
}

TEST(NeighborSpacing, StonesKeepTheirSourceRegion) {
    FillContext c = open_context();
    const double J = c.pitch;
    // The plane's left half is label 1, right half 2: the boundary runs at x = 50.
    SourceRegionPlane plane{{1, 2}, 2, 1};
    c.plane = plane;
    // Stone 0 is pulled right, across the boundary, so it stays; stone 1 comes towards it.
    const std::vector<PlanePoint> start = {{49.9999, 50}, {49.9999 + 1.4 * J, 50}};
    auto out = even_neighbor_spacing_v3(stones_at(start), c, 1);
    ASSERT_TRUE(out);
    // Positions lie on a 0.0001 mm grid, so even the smallest step to the right takes this stone
    // to x = 50, which already belongs to label 2.
    EXPECT_EQ(out->positions[0].x, start[0].x);
    EXPECT_LT(out->positions[1].x, start[1].x);
    EXPECT_EQ(out->report["regionCrossings"], 0u);
    // The plane's two columns are stretched over the 100 mm frame, and a boundary point belongs to
    // the column on its right. Points outside the frame take the label of the nearest edge cell,
    // so (150, -5) gives 2.
    EXPECT_EQ(source_region_label(plane, 100, 100, 49.99, 0), 1);
    EXPECT_EQ(source_region_label(plane, 100, 100, 50, 0), 2);
    EXPECT_EQ(source_region_label(plane, 100, 100, 150, -5), 2);
}

TEST(PocketRepair, DisabledReport) {
    FillContext c = open_context();
    c.space_x = 0.5;
    std::vector<PlanePoint> points = {{10, 10}};
    auto report = repair_pockets_v3(points, c);
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["enabled"], false);
    EXPECT_EQ((*report)["inserted"], 0u);
    EXPECT_EQ((*report)["triangleTests"], 0);
    EXPECT_EQ((*report)["maxTriangleTests"], 120000);
    // This is the fixed upper limit, not the budget for this fill, which would be 1 for a single
    // stone.
    EXPECT_EQ((*report)["maxInsertions"], 32u);
    EXPECT_TRUE((*report)["generationMs"].is_number());
    EXPECT_EQ(points.size(), 1u);
}

TEST(PocketRepair, Budgets) {
    // One insertion is allowed per 50 stones, rounded down and held between 1 and 32: 99 gives 1,
    // 150 gives 3, and 2000 would give 40 but is capped at 32.
    for (auto [n, budget] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {0, 1}, {60, 1}, {99, 1}, {100, 2}, {150, 3}, {1600, 32}, {2000, 32}}) {
        EXPECT_EQ(pocket_insertion_budget(n), budget) << n;
    }
}

TEST(PocketRepair, TrianglesAndInsertion) {
    const FillContext base = open_context();
    const double p = base.pitch;
    // Collinear: one test, no stone.
    {
        FillContext c = base;
        // Three points on a line have no circumcentre. The triangle still counts as a test before
        // it is dropped.
        std::vector<PlanePoint> points = {{40, 50}, {40 + p, 50}, {40 + 2 * p, 50}};
        auto report = repair_pockets_v3(points, c);
        ASSERT_TRUE(report);
        EXPECT_EQ((*report)["triangleTests"], 1);
        EXPECT_EQ(points.size(), 3u);
    }
    // An equilateral triangle whose circumradius is 1.1 p: its centre takes one stone.
    {
        FillContext c = base;
        // An equilateral triangle's side is its circumradius times the square root of 3. The
        // centre is then 1.1 p from each corner, more than the pitch a new stone needs, and half
        // the radius above the base.
        const double side = 1.1 * p * std::sqrt(3.0);
        std::vector<PlanePoint> points = {{40, 50}, {40 + side, 50}, {40 + side / 2, 50 + side * std::sqrt(3.0) / 2}};
        auto report = repair_pockets_v3(points, c);
        ASSERT_TRUE(report);
        EXPECT_EQ((*report)["inserted"], 1u);
        ASSERT_EQ(points.size(), 4u);
        EXPECT_NEAR(points[3].x, 40 + side / 2, 1e-4);
        EXPECT_NEAR(points[3].y, 50 + 1.1 * p / 2, 1e-4);
    }
    // The same triangle's centre inside a hole of the region is refused.
    {
        const double side = 1.1 * p * std::sqrt(3.0);
        const double cx = 40 + side / 2, cy = 50 + 1.1 * p / 2;
        FillContext c = make_context({square(0, 0, 100), rectangle(cx + 0.1, cy + 0.1, cx - 0.1, cy - 0.1)}, 100, 100);
        std::vector<PlanePoint> points = {{40, 50}, {40 + side, 50}, {cx, 50 + side * std::sqrt(3.0) / 2}};
        auto report = repair_pockets_v3(points, c);
        ASSERT_TRUE(report);
        // Without the hole this triangle would take a stone, as in the block above. The test count
        // of 1 shows that it was examined and then refused.
        EXPECT_EQ((*report)["inserted"], 0u);
        EXPECT_EQ((*report)["triangleTests"], 1);
    }
    // A circumradius above 1.25 p is too wide.
    {
        FillContext c = base;
        const double side = 1.3 * p * std::sqrt(3.0);
        std::vector<PlanePoint> points = {{40, 50}, {40 + side, 50}, {40 + side / 2, 50 + side * std::sqrt(3.0) / 2}};
        auto report = repair_pockets_v3(points, c);
        ASSERT_TRUE(report);
        EXPECT_EQ((*report)["inserted"], 0u);
    }
}

// A thinned lattice, once with every stone in the grid's block and once with one more stone far
// beyond it, which meets no other: the neighbours are gathered two ways (from the filed runs, and
// from the grid itself when a stone lies beyond the block) and must give the same tests and stones.
TEST(PocketRepair, NeighboursFromTheRunsMatchTheGrid) {
    const FillContext base = open_context();
    // A dropped stone leaves a site 1.012 pitches from its six neighbours: just enough room for a
    // new stone, and well below the circumradius limit of 1.25 pitches.
    const double s = 1.012 * base.pitch;
    std::vector<PlanePoint> inside;
    std::size_t count = 0;
    for (int row = 0; 20 + row * s * std::sqrt(3.0) / 2 < 80; ++row) {
        for (double x = 20 + (row % 2) * s / 2; x < 80; x += s) {
            // The counter also advances on dropped sites, so exactly every fifth site is left
            // empty.
            if (++count % 5 != 0) inside.push_back({x, 20 + row * s * std::sqrt(3.0) / 2});
        }
    }
    std::vector<PlanePoint> beyond = inside;
    beyond.push_back({-50, -50});
    // The extra stone must not carry the count over a multiple of 50. Otherwise the second run
    // could insert one stone more for a reason unrelated to how neighbours are gathered.
    ASSERT_EQ(pocket_insertion_budget(inside.size()), pocket_insertion_budget(beyond.size()));
    FillContext c1 = base;
    FillContext c2 = base;
    const auto first = repair_pockets_v3(inside, c1);
    const auto second = repair_pockets_v3(beyond, c2);
    ASSERT_TRUE(first && second);
    EXPECT_GT((*first)["inserted"].get<std::uint64_t>(), 3u);
    EXPECT_EQ((*first)["inserted"], (*second)["inserted"]);
    EXPECT_EQ((*first)["triangleTests"], (*second)["triangleTests"]);
    // Must hold before the loop below: new stones are appended, so the two lists line up only when
    // counted from their ends.
    ASSERT_EQ(beyond.size(), inside.size() + 1);
    const auto added = (*first)["inserted"].get<std::size_t>();
    for (std::size_t k = 0; k < added; ++k) {
        EXPECT_EQ(inside[inside.size() - added + k].x, beyond[beyond.size() - added + k].x) << k;
        EXPECT_EQ(inside[inside.size() - added + k].y, beyond[beyond.size() - added + k].y) << k;
    }
}

TEST(PocketRepair, Cancel) {
    FillContext c = open_context();
    c.cancel = std::make_shared<std::atomic<bool>>(true);
    // A single point forms no triangle, so the cancel must be noticed even when there is nothing
    // to test.
    std::vector<PlanePoint> points = {{10, 10}};
    EXPECT_EQ(repair_pockets_v3(points, c).error(), kFilledCancelled);
}

}  // namespace
}  // namespace corv
