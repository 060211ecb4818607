/*
 * Tests candidate checks that build on the exact grid: a spacing test for a single pair, two
 * collectors that judge proposed centres against rings and placed stones, and a scan that hands
 * out fitting candidates one by one. Centres are rounded to 0.0001 mm before they are judged. The
 * collectors keep their progress in containers owned by the caller, so each result depends on the
 * calls before it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "outline/exact_grid.hpp"
#include "outline/exact_pair_tests.hpp"
#include "outline_fixtures.hpp"

namespace corv {
namespace {

TEST(PairClearFixed4, ExactPitchPassesOneUnitCloserFails) {
    // The limit is a squared distance in units, 25000² = 625000000 for a 2.5 mm pitch, so no
    // square root is needed.
    const i128 min_sq = i128{25000} * 25000;
    EXPECT_TRUE(pair_clear_fixed4(10, 10, 12.5, 10, min_sq));
    EXPECT_FALSE(pair_clear_fixed4(10, 10, 12.4999, 10, min_sq));
    EXPECT_TRUE(pair_clear_fixed4(10, 10, 11.5, 12, min_sq));
    // Rounded first: 12.49996 is 12.5.
    EXPECT_TRUE(pair_clear_fixed4(10, 10, 12.49996, 10, min_sq));
    // NaN counts as 0.
    EXPECT_TRUE(pair_clear_fixed4(NAN, 0, 2.5, 0, min_sq));
    EXPECT_FALSE(pair_clear_fixed4(NAN, 0, 2.4999, 0, min_sq));
    EXPECT_EQ(round_pair_fixed4(2.50005, -0.03125), (OutlinePoint{2.5, -0.0313}));
}

// A 20 mm square with a 4 mm hole in its middle, plus a distant ring that must not affect the
// clearance. The ring lists copy hole and far_ring, and members initialise in declaration order,
// so those two must stay declared above them.
struct FeatureFixture {
    Ring outer = test::rect(0, 0, 20, 20);
    Ring hole = test::rect(8, 8, 12, 12);
    std::vector<BoundedRing> holes{{hole, std::nullopt}};
    Ring far_ring = test::rect(100, 100, 101, 101);
    std::vector<BoundedRing> clearance{{hole, RingBox{8, 8, 12, 12}}, {far_ring, RingBox{100, 100, 101, 101}}};
    ExactStoneGrid grid = new_exact_grid(100, 100, 1, 2);
};

TEST(SmallFeatureCandidate, RecordsOnceDropsHolesAndSplitsInteriorFromPlaceable) {
    FeatureFixture f;
    insert_stone_fixed4(f.grid, 3, 3);
    const SmallFeatureContext ctx{f.outer, f.holes, f.outer, f.clearance, f.grid};
    CandidateSeenSet seen;
    std::vector<SmallFeatureCandidate> interior;
    std::vector<SmallFeatureCandidate> placeable;
    // Rounds to (5, 4), which is √5 ≈ 2.24 from the stone at (3, 3) and so clears the pitch of 2.
    // It therefore lands in both lists.
    small_feature_candidate_ok(ctx, 5.00004, 4, seen, interior, placeable);
    small_feature_candidate_ok(ctx, 5, 4.00001, seen, interior, placeable);  // the same rounded centre
    ASSERT_EQ(interior.size(), 1u);
    ASSERT_EQ(placeable.size(), 1u);
    EXPECT_EQ(interior[0], (SmallFeatureCandidate{5, 4, 4}));  // nearest edge: the outer ring at y = 0
    small_feature_candidate_ok(ctx, 10, 10, seen, interior, placeable);            // inside the hole
    small_feature_candidate_ok(ctx, 12.000000001, 10, seen, interior, placeable);  // rounds onto its edge
    small_feature_candidate_ok(ctx, 25, 10, seen, interior, placeable);            // outside the outer ring
    EXPECT_EQ(interior.size(), 1u);
    // Only 1 mm from the stone at (3, 3): the centre is recorded as interior but not as placeable.
    small_feature_candidate_ok(ctx, 4, 3, seen, interior, placeable);  // fits the shape, not the grid
    ASSERT_EQ(interior.size(), 2u);
    EXPECT_EQ(placeable.size(), 1u);
    // The hole edge at x = 8 is 1 mm away and the outer ring 7 mm, so the clearance is 1.
    small_feature_candidate_ok(ctx, 7, 10, seen, interior, placeable);  // the hole is the nearest ring
    EXPECT_EQ(interior.back().clearance, 1.0);
}

TEST(RescueCandidate, KeepsTheDeepestStrictlyInsideFirstOnTies) {
    const Ring ring = test::rect(0, 0, 10, 10);
    ExactStoneGrid grid = new_exact_grid(100, 100, 1, 2);
    CandidateSeenSet seen;
    std::optional<RescueBest> best;
    // The results are read from best after each call, so the context has to refer to the caller's
    // optional rather than hold its own.
    RescueContext ctx{seen, grid, ring, best};
    rescue_candidate_ok(ctx, 0.000000001, 5);  // rounds onto the outline
    EXPECT_FALSE(best);
    rescue_candidate_ok(ctx, 3, 5);
    rescue_candidate_ok(ctx, 5, 3);  // equally deep: the first stays
    ASSERT_TRUE(best);
    EXPECT_EQ(best->x, 3);
    EXPECT_EQ(best->distance, 3);
    // Depth 5 beats the stored 3. A later candidate has to be strictly deeper to replace the best,
    // which makes the outcome depend on call order when depths are equal.
    rescue_candidate_ok(ctx, 5, 5);
    EXPECT_EQ(best->x, 5);
    insert_stone_fixed4(grid, 6, 6);
    rescue_candidate_ok(ctx, 5.5, 5.5);  // deeper? no: blocked by the grid anyway
    EXPECT_EQ(best->x, 5);
}

TEST(FilterFrameFit, ReturnsPassingCandidatesUnrounded) {
    ExactStoneGrid grid = new_exact_grid(100, 100, 2, 2.5);
    insert_stone_fixed4(grid, 10, 10);
    // In order: 0.99 is below the 1 mm frame limit, 11 is only 1 mm from the stone at 10, 12.49996
    // rounds to exactly one pitch away, (50, 50) is free, and NaN is refused.
    const std::vector<SmallFeatureCandidate> list = {
        {0.99, 50, 1}, {11, 10, 2}, {12.49996, 10, 3}, {50, 50, 4}, {NAN, 50, 5}};
    std::size_t cursor = 0;
    const auto first = filter_frame_fit(list, cursor, grid);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->x, 12.49996);  // passes once rounded, comes back as given
    EXPECT_EQ(first->clearance, 3);
    // The shared cursor resumes behind the candidate just returned. Once the list is used up,
    // further calls keep returning nothing.
    const auto second = filter_frame_fit(list, cursor, grid);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->clearance, 4);
    EXPECT_FALSE(filter_frame_fit(list, cursor, grid));
    EXPECT_FALSE(filter_frame_fit(list, cursor, grid));
    // The scan only reads the grid. Returned candidates do not block one another until the caller
    // inserts them.
    EXPECT_EQ(grid.stone_count(), 1u);
}

}  // namespace
}  // namespace corv
