/*
 * Lays rings of stones along closed paths, leaves gaps in them and lets place_v5_band_ring close
 * these in place. A ring is a list of arc positions with the matching points, and both must stay
 * in step and sorted. Distances are compared squared, with a pitch of 1000 units. The first cases
 * fix which rings and gaps are left alone, the next one a gap across the start of the path, and
 * the last runs generated rings beside an obstacle.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "contour/band_ring_repair.hpp"

#include <numbers>
#include <random>
#include "contour/disc_tests.hpp"
#include "ring_scene.hpp"

namespace corv {
namespace {

// The whole mask is painted, so the shape has no holes that could get in the way of a repair.
test::RingScene full_scene(std::uint64_t w, std::uint64_t h) {
    test::TestMask m = test::empty_mask(w, h);
    test::paint_rect(m, 0, 0, w, h);
    return test::ring_scene(std::move(m));
}

// Stones 1000 units apart around a rectangle 10000 + gap wide and 10000 high, one at every corner,
// with a gap of `gap` units in the middle of the top and of the bottom edge; the first stone at arc
// position `start` (reduced).
test::Ring ring_with_gap(const ContourPath& path, double start, double gap) {
    std::vector<double> gaps;
    for (int edge = 0; edge < 4; ++edge) {
        // Edges 0 and 2 are top and bottom: 5 + 4 pitches and the gap make 9000 + gap, the width
        // gap_rectangle uses. The side edges take ten pitches. That gives 40 gaps and 40 stones,
        // the last gap leading back to the first stone.
        if (edge % 2 == 0) {
            gaps.insert(gaps.end(), 5, 1000.0);
            gaps.push_back(gap);
            gaps.insert(gaps.end(), 4, 1000.0);
        } else {
            gaps.insert(gaps.end(), 10, 1000.0);
        }
    }
    std::vector<double> positions;
    double s = start;
    for (const double g : gaps) {
        positions.push_back(s);
        s += g;
    }
    return test::ring_at(path, positions);
}

ContourPath gap_rectangle(double gap) { return test::rectangle_path(1000, 1000, 1000 + 9000 + gap, 11000); }

// Scene stands first because members are initialised in order and both grids are made from it. The
// placed grid starts empty, so only the ring's own stones limit a repair.
struct Repair {
    test::RingScene scene = full_scene(150, 150);
    StoneGrid placed = scene.grid();
    StoneGrid ring_grid = scene.grid();
    std::uint64_t run(const ContourPath& path, test::Ring& ring) {
        return place_v5_band_ring(path, ring.positions, ring.points, scene.raster(), scene.fit, placed, ring_grid);
    }
};

TEST(BandRingRepair, SmallRingsAndShortPathsAreLeftAlone) {
    Repair repair;
    const ContourPath path = test::rectangle_path(1000, 1000, 4000, 4000);  // 12 cells
    // The stones at 2000 and 5000 lie around a corner, at a squared distance of 1000^2 + 2000^2 =
    // 5,000,000. That is between the limits 2,250,000 and 7,050,000, so the gap's length is not
    // what keeps this ring from being repaired.
    test::Ring five = test::ring_at(path, {0, 1000, 2000, 5000, 8000});
    const test::Ring before = five;
    EXPECT_EQ(repair.run(path, five), 0u);
    EXPECT_EQ(five.points, before.points);
    const ContourPath tiny = test::rectangle_path(1000, 1000, 1900, 1900);  // 3.6 cells
    test::Ring six = test::ring_at(tiny, {0, 600, 1200, 1800, 2400, 3000});
    EXPECT_EQ(repair.run(tiny, six), 0u);
}

TEST(BandRingRepair, OnlyGapsAboveOneAndAHalfPitchesQualify) {
    // Top edge 11500 long: stones 1000 apart on it with one longer gap in the middle.
    for (const double gap : {1500.0, 1501.0, 2600.0}) {
        Repair repair;
        const ContourPath path = gap_rectangle(gap);
        test::Ring ring = ring_with_gap(path, 0, gap);
        const test::Ring before = ring;
        const std::uint64_t repairs = repair.run(path, ring);
        // 4 x 1500^2 equals 9 x 1000^2 exactly, so 1500 is not above one and a half pitches. At
        // 1501 the left side is 9,012,004 against 9,000,000, and the gap counts.
        if (gap == 1500.0) {
            EXPECT_EQ(repairs, 0u);
            EXPECT_EQ(ring.points, before.points);
            continue;
        }
        EXPECT_EQ(repairs, 2u) << gap;  // the top gap, then the bottom one
        // The stretch is re-laid without a long gap; the ring stays sorted and sound.
        EXPECT_TRUE(std::ranges::is_sorted(ring.positions));
        const i128 p_sq = 1'000'000;
        std::uint64_t long_gaps = 0;
        for (std::size_t i = 0; i < ring.points.size(); ++i) {
            // The index wraps, so the closing pair from the last stone to the first is checked as
            // well.
            const UnitPoint a = ring.points[i], b = ring.points[(i + 1) % ring.points.size()];
            if (4 * squared_distance(a, b) > 9 * p_sq) ++long_gaps;
            // Each point must be the one its arc position gives. A repair that moved only one of
            // the two lists would fail here.
            EXPECT_EQ(ring.points[i], ring_point_at(path, ring.positions[i]));
            for (std::size_t j = i + 1; j < ring.points.size(); ++j)
                EXPECT_GE(squared_distance(ring.points[i], ring.points[j]), p_sq);
        }
        EXPECT_EQ(long_gaps, 0u);
    }
}

TEST(BandRingRepair, GapsBeyondTheUpperBoundAreNotRepaired) {
    Repair repair;
    const double gap = 2700;  // d^2 = 7,290,000 > floor(705 p^2 / 100)
    const ContourPath path = gap_rectangle(gap);
    test::Ring ring = ring_with_gap(path, 0, gap);
    EXPECT_EQ(repair.run(path, ring), 0u);
}

TEST(BandRingRepair, WindowWrappingPastTheEndComesBackSorted) {
    Repair repair;
    const double gap = 1800;
    // The same rectangle traced from the stone just after the top gap, so the top gap is the closing
    // pair and its window wraps past arc position 0.
    const double x1 = 1000 + 9000 + gap, start_x = 1000 + 5000 + gap;
    // The path starts in the middle of the top edge and repeats its first vertex to close. From
    // there the stones run 4 pitches along the top, 10 down, then 5, the gap and 4 along the
    // bottom, 10 up and 5 more.
    const std::vector<PathPoint> corners{{start_x, 1000}, {x1, 1000},  {x1, 11000},
                                         {1000, 11000},   {1000, 1000}, {start_x, 1000}};
    const ContourPath path = contour_path_from_vertices(corners);
    std::vector<double> gaps(4, 1000.0);
    gaps.insert(gaps.end(), 10, 1000.0);
    gaps.insert(gaps.end(), 5, 1000.0);
    gaps.push_back(gap);
    gaps.insert(gaps.end(), 4, 1000.0);
    gaps.insert(gaps.end(), 10, 1000.0);
    gaps.insert(gaps.end(), 5, 1000.0);
    gaps.push_back(gap);  // closing
    std::vector<double> positions;
    double s = 0;
    for (const double g : gaps) {
        positions.push_back(s);
        s += g;
    }
    // Makes sure the last gap really is the one across position 0; without that the wrap would not
    // be exercised.
    ASSERT_DOUBLE_EQ(path.perimeter - positions.back(), gap);
    test::Ring ring = test::ring_at(path, positions);
    EXPECT_EQ(repair.run(path, ring), 2u);
    EXPECT_TRUE(std::ranges::is_sorted(ring.positions));
    for (std::size_t i = 0; i < ring.points.size(); ++i) {
        EXPECT_EQ(ring.points[i], ring_point_at(path, ring.positions[i]));
        EXPECT_TRUE(disc_fits_distance_field(repair.scene.mask.bytes, repair.scene.field.values, repair.scene.mask.w,
                                             repair.scene.mask.h, repair.scene.frame_w(), repair.scene.frame_h(),
                                             ring.points[i].x, ring.points[i].y, repair.scene.fit));
    }
}

// Rings laid evenly but with stones missing beside blocking stones: whatever the repair changes, the
// ring keeps a pitch between its stones and from the placed ones, fits, stays sorted, and is the same
// on a second run.
TEST(BandRingRepair, RepairedGeneratedRingsStaySound) {
    // The seed is fixed, so runs repeat. The distribution's algorithm is left to the standard
    // library, so another library may generate other rings.
    std::mt19937 rng(114);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int repaired = 0;
    for (int t = 0; t < 50; ++t) {
        test::TestMask m = test::empty_mask(100, 100);
        test::paint_disc(m, 50, 50, 45);
        // Every second run punches a hole of radius 2 to 6 into the disc, which may lie on the
        // ring or near it.
        if (t % 2 == 1) test::paint_disc(m, 20 + 60 * unit(rng), 20 + 60 * unit(rng), 2 + 4 * unit(rng), 0);
        const auto scene = test::ring_scene(std::move(m));
        const ContourPath path = test::circle_path(5000, 5000, 2500 + 1200 * unit(rng), 300 + t);
        StoneGrid placed = scene.grid();
        const int n = static_cast<int>(path.perimeter / 1150);
        std::vector<double> positions;
        // Stones are planned about 1150 apart and roughly one in five is left out. One missing
        // stone leaves about 2300 along the arc, which is in the range for repair; two in a row
        // leave about 3450, which is too far.
        for (int i = 0; i < n; ++i)
            if (unit(rng) > 0.2) positions.push_back((i + 0.5) * path.perimeter / n);
        const double a = 2 * std::numbers::pi * unit(rng);
        // This stone lies 4400 from the centre and the ring at most 3700, so they can come within
        // about 700 of each other, less than a pitch. It then blocks places for new stones.
        stone_grid_insert(placed, static_cast<std::int64_t>(5000 + 4400 * std::cos(a)),
                          static_cast<std::int64_t>(5000 + 4400 * std::sin(a)));
        test::Ring ring = test::ring_at(path, positions);
        // Only rings that are sound to begin with.
        bool sound = ring.points.size() >= 3;
        // The start may already break the rules, by a stone on the hole or too near the blocking
        // one. Such rings are skipped, since a fault found after the repair could not be put down
        // to it.
        for (std::size_t i = 0; i < ring.points.size() && sound; ++i) {
            sound = stone_grid_is_clear(placed, ring.points[i].x, ring.points[i].y, std::nullopt, std::nullopt) &&
                    disc_fits_distance_field(scene.mask.bytes, scene.field.values, scene.mask.w, scene.mask.h,
                                             scene.frame_w(), scene.frame_h(), ring.points[i].x, ring.points[i].y,
                                             scene.fit);
            for (std::size_t j = i + 1; j < ring.points.size() && sound; ++j)
                sound = squared_distance(ring.points[i], ring.points[j]) >= 1'000'000;
        }
        if (!sound) continue;
        // Copied before the first run, which changes the ring in place. Both runs get the same
        // ring_grid, so the second must not be affected by what the first left in it.
        test::Ring again = ring;
        StoneGrid ring_grid = scene.grid();
        const std::uint64_t repairs = place_v5_band_ring(path, ring.positions, ring.points, scene.raster(),
                                                         scene.fit, placed, ring_grid);
        EXPECT_EQ(repairs, place_v5_band_ring(path, again.positions, again.points, scene.raster(), scene.fit, placed,
                                              ring_grid));
        EXPECT_EQ(ring.points, again.points);
        if (repairs > 0) ++repaired;
        EXPECT_TRUE(std::ranges::is_sorted(ring.positions));
        for (std::size_t i = 0; i < ring.points.size(); ++i) {
            EXPECT_TRUE(stone_grid_is_clear(placed, ring.points[i].x, ring.points[i].y, std::nullopt, std::nullopt));
            EXPECT_TRUE(disc_fits_distance_field(scene.mask.bytes, scene.field.values, scene.mask.w, scene.mask.h,
                                                 scene.frame_w(), scene.frame_h(), ring.points[i].x, ring.points[i].y,
                                                 scene.fit));
            for (std::size_t j = i + 1; j < ring.points.size(); ++j)
                EXPECT_GE(squared_distance(ring.points[i], ring.points[j]), 1'000'000);
        }
    }
    // Without this the case could pass with no repair done at all, as skipped and unchanged rings
    // meet the checks trivially.
    EXPECT_GT(repaired, 10);
}

}  // namespace
}  // namespace corv
