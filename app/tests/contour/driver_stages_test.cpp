/*
 * Runs the stages that add or repair stones (perimeter gap fill, repair sequence, ring passes,
 * skeleton recovery) one at a time on a single square region, with paths simple enough to work out
 * the expected stones by hand. A test builds the region's analysis, puts paths into its rows or
 * sets its cached skeleton, and only then makes the grids, whose counters are sized from the
 * analysis. The stage under test gets the regions, the grids and the stone list, and writes to the
 * last two. Cases that need a clean start therefore make fresh grids and a fresh list.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "contour/component_labels.hpp"
#include "contour/contour_path.hpp"
#include "contour/edt.hpp"
#include "contour/solver_driver.hpp"

namespace corv {
namespace {

// 100 x 100 pixels of 1000 units, pitch 8000, hole radius 1000; the region fills columns and rows
// 10 .. 89.
const ContourFrame kFrame{100, 100, 100'000, 100'000, 1'000, 8'000};

// The rows stay empty and no skeleton is cached, so a test supplies just the input its stage is to
// work on.
ContourAnalysis square_region(std::uint8_t region) {
    ContourAnalysis a;
    a.mask.assign(100 * 100, 0);
    // 80 x 80 = 6,400 connected pixels make one component, label 1; this is why the tests look at
    // index 1 of the counters.
    for (std::uint64_t y = 10; y < 90; ++y)
        for (std::uint64_t x = 10; x < 90; ++x) a.mask[y * 100 + x] = 1;
    a.distance = compute_distance_field_serial(a.mask, 100, 100);
    LabelPlane plane = label_components(a.mask, 100, 100);
    a.labels = std::move(plane.labels);
    a.label_pixels = std::move(plane.label_pixels);
    a.label_kind = std::move(plane.label_kind);
    a.region = region;
    // Tests assign rows[0], rows[1] and rows[2] by index, so the three entries must exist
    // beforehand.
    a.rows.resize(3);
    return a;
}

// The first corner is repeated at the end to close the loop, so the perimeter is 4 * side. Arc
// position 0 is (x0, y0), and the path runs clockwise on screen.
ContourPath square_path(double x0, double y0, double side) {
    const std::vector<PathPoint> pts{{x0, y0}, {x0 + side, y0}, {x0 + side, y0 + side}, {x0, y0 + side}, {x0, y0}};
    return contour_path_from_vertices(pts);
}

// The layout grid stands for the stones of all regions, g.regions[i] for those of region i alone.
// The placed and full counters are indexed by region, then by component label.
DriverGrids grids_for(const std::vector<ContourAnalysis>& regions) {
    DriverGrids g;
    g.layout = new_stone_grid(kFrame.pitch, 100'000, 100'000, 64);
    for (const auto& r : regions) {
        g.regions.push_back(new_stone_grid(kFrame.pitch, 100'000, 100'000, 64));
        g.placed.emplace_back(r.label_pixels.size(), 0);
        g.full.emplace_back(r.label_pixels.size(), 0);
    }
    return g;
}

TEST(PerimeterGapFill, ATinyPathGetsOneSampleAndTheSpacingTestsTakeEquality) {
    std::vector<ContourAnalysis> regions;
    regions.push_back(square_region(1));
    regions[0].rows[0] = {square_path(50'000, 50'000, 100)};  // perimeter 400 < P / 12
    {
        DriverGrids g = grids_for(regions);
        std::vector<ResearchStone> stones;
        fill_perimeter_gaps(regions, kFrame, SymmetryAxis{}, g, stones);
        ASSERT_EQ(stones.size(), 1u);
        // The one sample lies at arc position 0, the path's first corner.
        EXPECT_EQ(stones[0].x, 50'000);
        EXPECT_EQ(stones[0].y, 50'000);
        EXPECT_EQ(stones[0].row, -2);
        EXPECT_EQ(stones[0].chain_kind, ChainKind::repair);
        EXPECT_EQ(stones[0].region, 1);
        // An accepted stone must enter both grids, or later candidates would be tested against an
        // incomplete layout.
        EXPECT_EQ(g.layout.size(), 1u);
        EXPECT_EQ(g.regions[0].size(), 1u);
    }
    {
        // A stone of the own region exactly three quarters of a pitch away refuses the candidate.
        DriverGrids g = grids_for(regions);
        // 56,000 - 50,000 = 6,000 = 3/4 of 8,000. The stone goes into the region's grid alone, so
        // the refusal can come from nowhere else.
        stone_grid_insert(g.regions[0], 56'000, 50'000);
        std::vector<ResearchStone> stones;
        fill_perimeter_gaps(regions, kFrame, SymmetryAxis{}, g, stones);
        EXPECT_TRUE(stones.empty());
    }
    {
        // A stone of another region exactly a pitch away does not.
        DriverGrids g = grids_for(regions);
        // Being in the layout but not in the region's own grid is what makes this stone count as
        // another region's.
        stone_grid_insert(g.layout, 58'000, 50'000);
        std::vector<ResearchStone> stones;
        fill_perimeter_gaps(regions, kFrame, SymmetryAxis{}, g, stones);
        EXPECT_EQ(stones.size(), 1u);
    }
}

TEST(PerimeterGapFill, MirrorsFromHalfAPitchOffTheAxisDirectlyAfterTheSource) {
    std::vector<ContourAnalysis> regions;
    regions.push_back(square_region(1));
    regions[0].rows[0] = {square_path(20'000, 20'000, 100), square_path(50'000, 30'000, 100)};
    DriverGrids g = grids_for(regions);
    std::vector<ResearchStone> stones;
    // The axis 30,000 from the first path and 3,999 from the second.
    fill_perimeter_gaps(regions, kFrame, SymmetryAxis{true, 50'000 - 3'999}, g, stones);
    ASSERT_EQ(stones.size(), 3u);
    EXPECT_EQ(stones[0].x, 20'000);
    // 2 * 46,001 - 20,000 = 72,002. The image follows its source at once, before the second path's
    // stone, and keeps the source's ring.
    EXPECT_EQ(stones[1].x, 2 * (50'000 - 3'999) - 20'000);
    EXPECT_EQ(stones[1].y, 20'000);
    EXPECT_EQ(stones[1].ring, 0u);
    // 3,999 is one unit short of half a pitch (4,000), so this stone gets no image and the list
    // ends here.
    EXPECT_EQ(stones[2].x, 50'000);
    EXPECT_EQ(stones[2].ring, 1u);
}

TEST(RepairSequence, GridsAreRebuiltOnlyWhenAPassChangedSomething) {
    std::vector<ContourAnalysis> regions;
    regions.push_back(square_region(1));
    regions[0].rows[0] = {square_path(20'000, 20'000, 60'000)};
    const SolverProfile profile = built_in_solver_profile();
    DriverGrids g = grids_for(regions);
    stone_grid_insert(g.layout, 1'000, 1'000);  // a stone the list does not hold
    std::vector<ResearchStone> stones;
    // The stones stand 9,000 apart, more than a pitch, and have no neighbours to repair.
    for (int i = 0; i < 3; ++i) stones.push_back(ResearchStone{30'000 + 9'000 * i, 60'000, 0, -1, 1, 1, 0, ChainKind::medial});
    EXPECT_EQ(run_repair_sequence(regions, kFrame, profile, nullptr, g, stones), 0u);
    // A rebuild from the list would give 3 stones; the size of 1 shows that the grid was left
    // alone.
    EXPECT_EQ(g.layout.size(), 1u);
    // A closed row with a gap on the path: the passes change it and the grids follow the list.
    for (int i = 0; i < 30; ++i) {
        // Stones stand every 240,000 / 30 = 8,000 units of arc. Without 4 and 5 the row is open
        // from 24,000 to 48,000, three pitches instead of one.
        if (i == 4 || i == 5) continue;
        const double s = 240'000.0 * i / 30;
        const PathPoint p = path_point_bisect(regions[0].rows[0][0], s);
        stones.push_back(ResearchStone{static_cast<std::int64_t>(p.x), static_cast<std::int64_t>(p.y), 0, 0, 1, 1, 0,
                                       ChainKind::closed_ring});
    }
    EXPECT_GT(run_repair_sequence(regions, kFrame, profile, nullptr, g, stones), 0u);
    // The stray stone at (1,000, 1,000) must be gone and the listed stones present. The region's
    // grid was empty until now, so its size also shows the rebuild.
    EXPECT_EQ(g.layout.size(), stones.size());
    EXPECT_EQ(g.regions[0].size(), stones.size());
}

TEST(InnerRingPasses, ShortPathsAndFullComponentsGetNoStones) {
    std::vector<ContourAnalysis> regions;
    regions.push_back(square_region(3));
    regions[0].rows[1] = {square_path(30'000, 30'000, 40'000)};
    // The perimeter is 36,000, only 4.5 pitches; the path in rows[1] has 160,000, or 20 pitches.
    regions[0].rows[2] = {square_path(45'000, 45'000, 9'000)};  // room for fewer than 8 stones
    {
        DriverGrids g = grids_for(regions);
        std::vector<ResearchStone> stones;
        ASSERT_TRUE(run_ring_passes(regions, kFrame, SymmetryAxis{}, g, nullptr, stones).has_value());
        ASSERT_GE(stones.size(), 8u);
        for (const auto& s : stones) {
            // Stones on row 1 alone show that the short path of row 2 got none.
            EXPECT_EQ(s.row, 1);
            EXPECT_EQ(s.ring, 0u);
            EXPECT_EQ(s.region, 3);
            EXPECT_EQ(s.chain_kind, ChainKind::closed_ring);
        }
        EXPECT_EQ(g.layout.size(), stones.size());
        EXPECT_EQ(g.placed[0][1], stones.size());
        EXPECT_EQ(g.full[0][1], 0);
    }
    {
        // Already past a quarter of the component's area: the first group closes it.
        DriverGrids g = grids_for(regions);
        // Only the counter is set: the list and grids are empty, so no spacing test can be what
        // keeps the stones out.
        g.placed[0][1] = 500;
        std::vector<ResearchStone> stones;
        ASSERT_TRUE(run_ring_passes(regions, kFrame, SymmetryAxis{}, g, nullptr, stones).has_value());
        // The group that closes the component is not placed either.
        EXPECT_TRUE(stones.empty());
        EXPECT_EQ(g.full[0][1], 1);
    }
}

TEST(InnerRingPasses, AMirrorPartnerGetsTheMirroredStonesUnderItsOwnIndex) {
    std::vector<ContourAnalysis> regions;
    regions.push_back(square_region(2));
    // Mirrored at x = 50,000, the first square's span 15,000 .. 35,000 becomes 65,000 .. 85,000,
    // exactly the second square.
    regions[0].rows[1] = {square_path(15'000, 30'000, 20'000), square_path(65'000, 30'000, 20'000)};
    DriverGrids g = grids_for(regions);
    std::vector<ResearchStone> stones;
    ASSERT_TRUE(run_ring_passes(regions, kFrame, SymmetryAxis{true, 50'000}, g, nullptr, stones).has_value());
    std::vector<ResearchStone> left, right;
    // The ring is the path's index within its row, so it tells the two squares apart.
    for (const auto& st : stones) (st.ring == 0 ? left : right).push_back(st);
    ASSERT_GE(left.size(), 8u);
    ASSERT_EQ(right.size(), left.size());
    // The partner's stones are the mirror images, last first.
    for (std::size_t i = 0; i < left.size(); ++i) {
        // Mirroring turns a clockwise loop anticlockwise; reversing the order makes the partner's
        // stones run clockwise again.
        const ResearchStone& m = right[left.size() - 1 - i];
        EXPECT_EQ(m.x, 100'000 - left[i].x);
        EXPECT_EQ(m.y, left[i].y);
        EXPECT_EQ(m.row, 1);
    }
}

TEST(SkeletonRecovery, CachedEmptySkeletonsAreSkippedAndThinningSeesTheCancelFlag) {
    std::vector<ContourAnalysis> regions;
    regions.push_back(square_region(1));
    // An engaged but empty skeleton differs from an absent one: it says that thinning was done and
    // found nothing.
    regions[0].skeleton.emplace();  // cached, without a chain
    const SolverProfile profile = built_in_solver_profile();
    // The flag is set from the start, so a call that returns true cannot have reached a thinning
    // that checks it.
    std::atomic<bool> cancel{true};
    DriverGrids g = grids_for(regions);
    std::vector<ResearchStone> stones;
    EXPECT_TRUE(run_skeleton_recovery(regions, kFrame, profile, SymmetryAxis{}, g, stones, &cancel));
    EXPECT_TRUE(stones.empty());
    regions[0].skeleton.reset();  // thinned here, and the flag is found
    EXPECT_FALSE(run_skeleton_recovery(regions, kFrame, profile, SymmetryAxis{}, g, stones, &cancel));
    // Without the flag the region's skeleton gets recovery stones: row -5, open arcs.
    EXPECT_TRUE(run_skeleton_recovery(regions, kFrame, profile, SymmetryAxis{}, g, stones, nullptr));
    for (const auto& s : stones) {
        EXPECT_EQ(s.row, -5);
        EXPECT_EQ(s.chain_kind, ChainKind::open_arc);
    }
}

}  // namespace
}  // namespace corv
