/*
 * Checks the helpers that move, link, label and score stones on inputs small enough to work out by
 * hand. Two fixtures hold the same stones in an exact grid and in plain lists, so that a test can
 * follow a moved stone in both. The mask tests use 1 mm cells, so a coordinate's whole part is its
 * column or row. The remaining tests pass short lists or tables straight in and mostly compare
 * exact results. Fixtures are built afresh for each test or table row, so no moved stone carries
 * over.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "common/exact_rounding.hpp"
#include "outline/exact_grid.hpp"
#include "outline/placement_helpers.hpp"
#include "outline/ring_arc.hpp"
#include "outline/run_context.hpp"
#include "outline/shape_index.hpp"
#include "outline/trial_grid.hpp"
#include "outline_fixtures.hpp"

namespace corv {
namespace {

// A 20 mm square ring (L = 80) with stones at the given arc positions, pitch 1.
struct GuidedFixture {
    Ring ring = test::rect(10, 10, 30, 30);
    // Must stay declared after ring: members are initialised in declaration order, and this one
    // reads the finished ring.
    std::vector<double> cumulative = cumulative_ring_lengths(ring);
    ExactStoneGrid grid = new_exact_grid(100, 100, 0.5, 1);
    std::vector<double> positions;
    std::vector<std::size_t> indices;
    std::vector<double> guides;
    std::vector<double> corners;

    GuidedFixture(std::vector<double> arcs, std::vector<double> corner_values) : positions(arcs), corners(corner_values) {
        // The grid returns an index for each stone, so positions[i], indices[i], guides[i] and
        // corners[i] all describe stone i. The arcs and corner values must therefore have equal
        // lengths and the same order.
        for (const double a : arcs) {
            const OutlinePoint p = point_at_ring_length(ring, cumulative, a);
            indices.push_back(insert_stone_fixed4(grid, p.x, p.y));
        }
        // Each guide starts at its stone's own arc, so the drift from the guide is zero until a
        // test overwrites one.
        guides = positions;
    }
    void run(bool move_guided, std::size_t sweeps = 1) {
        // Positions and grid are changed in place, and tests read the result from the fixture. The
        // 1.0 and 80.0 repeat the grid's pitch and the ring's length, so changing either one means
        // changing this call too.
        place_guided_stones({1.0, 80.0, ring, cumulative}, positions, indices, guides, corners, grid, sweeps, move_guided);
    }
};

TEST(PlaceGuidedStones, FreeStoneMovesTowardsTheLargerGap) {
    struct Case {
        double next_arc;  // stone 1 sits at 2, stone 0 at 1
        // In the table 0 stands for a free stone, 10 for a guided one and 105 for a pinned one.
        double corner;
        bool move_guided;
        double expected;
    };
    const Case cases[] = {
        {3.2, 0, false, 2.072},   // gaps 1.0 and 1.2: 0.2 x 0.36
        {3.02, 0, false, 2.0},    // 0.0072 is below 0.008: dropped
        {4.11, 0, false, 2.0},    // a gap of 2.11 pitches
        {3.2, 105, true, 2.0},    // a pinned corner
        {3.9, 10, false, 2.0},    // guided, switch off
        {3.3, 10, true, 2.0},     // guided, both gaps within 1.38 pitches
        {3.9, 10, true, 2.0},     // guided: 0.9 x 0.22 = 0.198 beyond 0.18 of its guide
    };
    for (const Case& c : cases) {
        // Every stone but stone 1 is pinned, so any change comes from the row under test. The
        // stones at 40 and 60 only raise the count to five, because a ring of three is left alone.
        GuidedFixture f({1, 2, c.next_arc, 40, 60}, {105, c.corner, 105, 105, 105});
        f.run(c.move_guided);
        EXPECT_NEAR(f.positions[1], c.expected, 1e-12) << c.next_arc << " " << c.corner;
        // The grid has to follow the move under the same index, with coordinates rounded to 4
        // decimals. The ring starts at (10, 10) and runs along x first, so arc 2.072 is the point
        // (12.072, 10).
        const OutlinePoint p = f.grid.point(f.indices[1]);
        EXPECT_EQ(p, (OutlinePoint{round_to_4_decimals(10 + c.expected), 10})) << c.next_arc;
    }
}

TEST(PlaceGuidedStones, GuidedStoneMovesNearItsGuideAcrossTheRingStart) {
    // Stone 1 at arc 79.9 (on the left edge, 0.1 above the start), its next stone at arc 1.8.
    for (const auto& [guide, moves] : {std::pair{0.05, true}, std::pair{79.7, false}}) {
        // Measured across the start, the next stone is at 81.8, so the gaps are 1.0 and 1.9. The
        // guided step 0.9 x 0.22 = 0.198 leads to 80.098, which wraps to 0.098.
        GuidedFixture f({78.9, 79.9, 1.8, 30, 50}, {105, 10, 105, 105, 105});
        // From 0.098 the guide at 0.05 is 0.048 away, within the 0.18 allowed. The guide at 79.7
        // is 0.398 away round the ring, so that move is refused.
        f.guides[1] = guide;
        f.run(true);
        if (moves) {
            EXPECT_GT(f.positions[1], 0.0);
            EXPECT_LT(f.positions[1], 0.1);
        } else {
            // Exact comparison is right here: a refused move must leave the stored arc untouched,
            // not recompute it.
            EXPECT_EQ(f.positions[1], 79.9);
        }
    }
}

TEST(PlaceGuidedStones, ThreeStonesAreLeftAlone) {
    // All three stones are free and the gaps of 1.0 and 1.5 differ enough to cause a move in a
    // longer list, so only the stone count can hold them still.
    GuidedFixture f({1, 2, 3.5}, {0, 0, 0});
    f.run(false, 5);
    EXPECT_EQ(f.positions, (std::vector<double>{1, 2, 3.5}));
}

TEST(PlaceGuidedStones, SweepsRepeatUntilNothingChanges) {
    GuidedFixture f({1, 2, 3.5, 40, 60}, {105, 0, 105, 105, 105});
    // With the table's factor 0.36 the steps would be 0.18, 0.0504 and 0.0141, reaching about
    // 2.2445. The next, about 0.004, falls below 0.008 and is dropped, so the stone stops just
    // short of the midpoint 2.25, long before 50 sweeps.
    f.run(false, 50);
    EXPECT_NEAR(f.positions[1], 2.25, 0.03);  // settles near the middle
}

// Two stones 3 mm apart at pitch 2, each the other's only neighbour. Both are far from the
// region's border, which leaves the grid and the link limit to decide which candidates survive.
struct NudgeFixture {
    Ring outer = test::rect(0, 0, 50, 50);
    std::vector<Ring> holes;
    OutlineShape shape = build_shape_index(outer, holes);
    ExactStoneGrid grid = new_exact_grid(50, 50, 1, 2);
    std::vector<OutlinePoint> stones = {{20, 20}, {23, 20}};
    std::vector<std::vector<std::size_t>> neighbours = {{1}, {0}};
    NudgeFixture() {
        for (const OutlinePoint& p : stones) insert_stone_fixed4(grid, p.x, p.y);
    }
};

TEST(NudgeStoneCandidates, CurrentCentreFirstWhenNearestAndRestrictedReach) {
    NudgeFixture f;
    const std::vector<std::uint8_t> free_flags = {0, 0};
    const std::vector<std::uint8_t> restricted = {1, 0};
    const auto at_home = nudge_stone_candidates(f.stones, free_flags, 2, f.shape, f.grid, 0, f.neighbours, 3.5, 0, {20, 20});
    ASSERT_FALSE(at_home.empty());
    EXPECT_LE(at_home.size(), 14u);
    EXPECT_EQ(at_home[0].centre, (OutlinePoint{20, 20}));
    EXPECT_EQ(at_home[0].moved, 0.0);

    // Towards the west, away from the neighbour: the farthest ring reaches 0.4 pitch unless restricted.
    const auto west = nudge_stone_candidates(f.stones, free_flags, 2, f.shape, f.grid, 0, f.neighbours, 3.9, 0, {0, 20});
    // At (19.2, 20) the link to the neighbour is 3.8 long, which is why this call allows 3.9. The
    // 3.5 of the other calls would refuse this position.
    EXPECT_EQ(west[0].centre, (OutlinePoint{19.2, 20}));
    EXPECT_NEAR(west[0].moved, 0.8, 1e-12);
    const auto west_r = nudge_stone_candidates(f.stones, restricted, 2, f.shape, f.grid, 0, f.neighbours, 3.9, 0, {0, 20});
    // The restricted stone moves 0.68, or 0.34 of the pitch, instead of 0.8.
    EXPECT_EQ(west_r[0].centre, (OutlinePoint{19.32, 20}));
    for (const NudgeCandidate& c : west_r) EXPECT_LT(c.moved, 0.7) << c.centre.x << " " << c.centre.y;

    // Towards the neighbour: the grid refuses positions closer than the pitch, the link limit
    // refuses positions too far from it.
    const auto east = nudge_stone_candidates(f.stones, free_flags, 2, f.shape, f.grid, 0, f.neighbours, 3.5, 0, {23, 20});
    for (const NudgeCandidate& c : east) {
        const double d = std::hypot(c.centre.x - 23, c.centre.y - 20);
        EXPECT_GE(d, 2.0 - 1e-12);
        EXPECT_LE(d, 3.5);
    }
    EXPECT_EQ(east[0].centre, (OutlinePoint{20.8, 20}));  // 0.4 pitch: still 2.2 from the neighbour
}

TEST(PixelCenterMm, WindowTable) {
    const PixelWindow w{0, 0, 10, 0.5, 0.5};
    EXPECT_EQ(pixel_center_mm(w, 0), (OutlinePoint{0.25, 0.25}));
    EXPECT_EQ(pixel_center_mm(w, 11), (OutlinePoint{0.75, 0.75}));
    // Index 5 in a window 4 wide is column 1, row 1. With the offset that is cell (4, 3), whose
    // centre is 4.5 x 0.3 = 1.35 and 3.5 x 0.7 = 2.45.
    EXPECT_EQ(pixel_center_mm(PixelWindow{3, 2, 4, 0.3, 0.7}, 5), (OutlinePoint{1.35, 2.45}));
    // A window of zero width has no columns to divide the index into, so the result is NaN.
    EXPECT_TRUE(std::isnan(pixel_center_mm(PixelWindow{0, 0, 0, 1, 1}, 0).x));
}

TEST(BfsFarthestNode, PathAndTies) {
    // One marker serves two purposes: the parent of the start node and the distance of a node
    // never reached.
    constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> path = {{0, 0}, {1, 0}, {2, 0}};
    const std::vector<std::vector<std::size_t>> path_adj = {{1}, {0, 2}, {1}};
    const FarthestNode r = bfs_farthest_node(path, path_adj, 0);
    EXPECT_EQ(r.node, 2u);
    EXPECT_EQ(r.distance, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(r.parent, (std::vector<std::uint64_t>{kNone, 0, 1}));

    const std::vector<std::pair<std::uint64_t, std::uint64_t>> star = {{4, 4}, {5, 1}, {3, 9}, {3, 2}, {7, 7}};
    const std::vector<std::vector<std::size_t>> star_adj = {{1, 2, 3}, {0}, {0}, {0}, {}};
    const FarthestNode s = bfs_farthest_node(star, star_adj, 0);
    EXPECT_EQ(s.node, 3u);  // x 3 ties, y 2 < 9
    // Node 4 has no links. Its marker is the largest possible integer, so the search must not take
    // it for the farthest distance.
    EXPECT_EQ(s.distance[4], kNone);
}

MaskComponentLabels lattice(std::vector<std::uint8_t>& mask, std::uint64_t w, std::uint64_t h) {
    // The frame is as many millimetres wide and high as the mask has cells, so (2.5, 0.5) is the
    // centre of column 2, row 0.
    return label_mask_components(mask, w, h, static_cast<double>(w), static_cast<double>(h));  // 1 mm cells
}

TEST(LatticePointInMask, DiagonalHalfOfAnEmptyCell) {
    // 3 x 3, centre empty; right and up set.
    std::vector<std::uint8_t> mask = {0, 1, 0, 0, 0, 1, 0, 0, 0};
    const MaskComponentLabels l = lattice(mask, 3, 3);
    // Rows grow downwards, and the cell is split from (1, 1) to (2, 2). This point lies 0.8 across
    // and 0.2 down, in the half next to the set cells above and to the right.
    EXPECT_TRUE(lattice_point_in_mask(l, {1.8, 1.2}));
    EXPECT_FALSE(lattice_point_in_mask(l, {1.2, 1.8}));
    EXPECT_TRUE(lattice_point_in_mask(l, {1.5, 1.5}));  // on the diagonal
    EXPECT_TRUE(lattice_point_in_mask(l, {2.5, 1.5}));  // a set cell
    EXPECT_FALSE(lattice_point_in_mask(l, {-0.5, 1.5}));
    EXPECT_FALSE(lattice_point_in_mask(l, {0.5, 2.5}));  // no neighbours
    // Left and right both set: never inside.
    std::vector<std::uint8_t> both = {0, 1, 0, 1, 0, 1, 0, 0, 0};
    EXPECT_FALSE(lattice_point_in_mask(lattice(both, 3, 3), {1.8, 1.2}));
    // Left and down set: the lower-left half.
    std::vector<std::uint8_t> ld = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    EXPECT_TRUE(lattice_point_in_mask(lattice(ld, 3, 3), {1.2, 1.8}));
    EXPECT_FALSE(lattice_point_in_mask(lattice(ld, 3, 3), {1.8, 1.2}));
}

TEST(VerifyLatticeLink, LabelsSamplesAndDetours) {
    // Row 0: 1 1 1 0 1 ; row 1: 0 0 0 0 1 ; row 2: 1 1 1 1 1
    std::vector<std::uint8_t> mask = {1, 1, 1, 0, 1, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1};
    const MaskComponentLabels l = lattice(mask, 5, 3);
    EXPECT_TRUE(verify_lattice_link(l, {0.5, 0.5}, {2.5, 0.5}));  // straight along set cells
    EXPECT_TRUE(verify_lattice_link(l, {0.2, 0.5}, {0.7, 0.5}));  // one cell
    EXPECT_FALSE(verify_lattice_link(l, {0.5, 0.5}, {3.5, 0.5}));  // an empty cell's label is 0
    // The first three cells of row 0 touch no set cell below them, so the two ends also belong to
    // different components.
    EXPECT_FALSE(verify_lattice_link(l, {0.5, 0.5}, {0.5, 2.5}));  // crosses the empty row
    EXPECT_FALSE(verify_lattice_link(l, {-0.5, 0.5}, {0.5, 0.5}));

    // Two components.
    std::vector<std::uint8_t> two = {1, 0, 1};
    EXPECT_FALSE(verify_lattice_link(lattice(two, 3, 1), {0.5, 0.5}, {2.5, 0.5}));

    // The cheapest path over set cells against the straight cell distance.
    std::vector<std::uint8_t> vee = {1, 0, 1, 0, 1, 0};  // (0,0) (2,0) joined only through (1,1)
    const MaskComponentLabels v = lattice(vee, 3, 2);
    // Two diagonal steps cost 2.83 against a straight distance of 2, which gives 1.41.
    EXPECT_NEAR(lattice_detour_ratio(v, 0, 0, 2, 0), std::sqrt(2.0), 1e-12);  // beyond 1.35
    EXPECT_FALSE(verify_lattice_link(v, {0.5, 0.5}, {2.5, 0.5}));
    std::vector<std::uint8_t> you = {1, 0, 1, 1, 0, 1, 1, 0, 1, 1, 1, 1};  // a U, 3 wide, 4 tall
    // The way round the U costs four straight and two diagonal steps, 6.83 in all, while the
    // search stops at 2.5 x 2 = 5.
    EXPECT_EQ(lattice_detour_ratio(lattice(you, 3, 4), 0, 0, 2, 0), 999.0);  // beyond 2.5 d: not searched
    std::vector<std::uint8_t> bar = {1, 1, 1};
    EXPECT_EQ(lattice_detour_ratio(lattice(bar, 3, 1), 0, 0, 2, 0), 1.0);
}

TEST(AppendFlattenedPoints, BaseStonesThenOwn) {
    OutlineRunContext ctx;
    ctx.prefix_cache = SharedPrefixCache::fresh(true, false);
    const std::vector<OutlinePoint> list = {{5, 5}, {10, 5}, {15, 5.00004}};
    // These three stones form the shared base, and the one inserted next belongs to this grid
    // alone. Numbering runs through the base first, so a start of 1 skips only (5, 5).
    ExactStoneGrid g = shared_prefix_grid(ctx, 100, 100, 1, 2, list);
    insert_stone_fixed4(g, 20, 5);
    EXPECT_EQ(append_flattened_points(g, 1), (std::vector<OutlinePoint>{{10, 5}, {15, 5}, {20, 5}}));
    // The grid holds four stones, so a start equal to the count, or far past it, gives an empty
    // list.
    EXPECT_TRUE(append_flattened_points(g, 4).empty());
    EXPECT_TRUE(append_flattened_points(g, 99).empty());
}

TEST(ScoreCountAllocation, RatioVarianceTotalAndOrder) {
    const std::vector<double> lengths = {3, 3};
    const std::vector<std::uint64_t> counts = {1, 2};
    const AllocationScore s = score_count_allocation(lengths, 1, 2.5, counts);
    // The spacings are 3 / 1 = 3 and 3 / 2 = 1.5, and 3 exceeds the limit of 2.5. Ratio and
    // variance are scaled by a billion: the mean is 2.25, both deviations are 0.75, and 0.75
    // squared is 0.5625.
    EXPECT_TRUE(s.over_limit);
    EXPECT_EQ(s.max_ratio, 3000000000);
    EXPECT_EQ(s.variance, 562500000);
    EXPECT_EQ(s.total, 3u);
    const std::vector<std::uint64_t> even = {2, 2, 7};  // the extra count joins the total only
    const AllocationScore e = score_count_allocation(lengths, 1, 2.5, even);
    EXPECT_FALSE(e.over_limit);
    EXPECT_EQ(e.max_ratio, 1500000000);
    EXPECT_EQ(e.variance, 0);
    EXPECT_EQ(e.total, 11u);
    EXPECT_LT(e, s);  // within the limit first
    const std::vector<std::uint64_t> zero = {0, 1};
    // A length with no stones counts as over the limit.
    EXPECT_TRUE(score_count_allocation(lengths, 1, 2.5, zero).over_limit);
    EXPECT_EQ(score_count_allocation({}, 1, 2.5, {}).max_ratio, 0);
}

}  // namespace
}  // namespace corv
