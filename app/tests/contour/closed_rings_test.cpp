/*
 * Checks place_closed_rings, which sets stones along a closed path at least about a cell apart and
 * gives back an empty ring when it cannot reach the minimum count. The tests go from exact results
 * on plain circles to ellipses, a blocking stone and generated scenes, where only properties are
 * checked. There expect_sound_ring judges a ring against the grid of stones already placed, so it
 * must get the same grid as the placement, and score_ring_polyline counts long gaps and places
 * where the ring leaves the region.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "contour/closed_rings.hpp"
#include "contour/disc_tests.hpp"
#include "contour/ring_measures.hpp"
#include "ring_scene.hpp"

namespace corv {
namespace {

using test::circle_path;
using test::disc_scene;
using test::expect_sound_ring;

TEST(ClosedRings, PathTooShortForTheMinimumGivesNoRing) {
    const auto scene = disc_scene();
    const ContourPath path = circle_path(5000, 5000, 1200);  // 7.5 cells
    EXPECT_TRUE(place_closed_rings(path, scene.raster(), scene.fit, scene.grid(), 8).empty());
    EXPECT_FALSE(place_closed_rings(path, scene.raster(), scene.fit, scene.grid(), 3).empty());
}

TEST(ClosedRings, TwelveCellCircleGetsElevenEvenStones) {
    // A 720-gon whose perimeter is a hair over 12 cells: twelve stones would be 0.989 cell apart.
    const auto scene = disc_scene();
    // Inverts the perimeter of a 720-gon, 1440 * R * sin(pi / 720), to get 12000.5 units. Stones
    // are a chord apart, not an arc: with R near 1910, twelve give 2R * sin(pi / 12) = 989 units,
    // under the cell of 1000, and eleven give about 1076.
    const double radius = 12000.5 / (1440.0 * std::sin(std::numbers::pi / 720.0));
    const ContourPath path = circle_path(5000, 5000, radius);
    ASSERT_EQ(static_cast<int>(path.perimeter / 1000), 12);
    const auto ring = place_closed_rings(path, scene.raster(), scene.fit, scene.grid(), 8);
    EXPECT_EQ(ring, test::uniform_ring(path, 11).points);
}

TEST(ClosedRings, EllipseRowsAreCleanAndSound) {
    // An ellipse: the even row's chords differ between the flat and the curved parts.
    test::TestMask m = test::empty_mask(120, 80);
    test::paint_rect(m, 0, 0, 120, 80);
    const auto scene = test::ring_scene(std::move(m));
    // The flattest ellipse bends hardest: the radius of curvature at its tips is ry * ry / 4500,
    // about 222 units for 1000 and 1502 for 2600.
    for (const double ry : {1000.0, 1800.0, 2600.0}) {
        std::vector<PathPoint> pts;
        for (int i = 0; i <= 720; ++i) {
            // The modulo makes the last vertex equal the first to the bit, which closes the path;
            // cos and sin of a full turn could differ slightly from those of 0.
            const double a = 2.0 * std::numbers::pi * (i % 720) / 720;
            pts.push_back(PathPoint{6000 + 4500 * std::cos(a), 4000 + ry * std::sin(a)});
        }
        const ContourPath path = contour_path_from_vertices(pts);
        const auto ring = place_closed_rings(path, scene.raster(), scene.fit, scene.grid(), 8);
        ASSERT_GE(ring.size(), 8u);
        expect_sound_ring(scene, scene.grid(), ring);
        const auto stats = score_ring_polyline(ring, scene.raster(), scene.cell);
        EXPECT_EQ(stats.long_gaps, 0u);
        EXPECT_EQ(stats.leaving, 0u);
    }
}

TEST(ClosedRings, StoneBesideThePathStillLeavesAFullSoundRing) {
    const auto scene = disc_scene();
    const ContourPath path = circle_path(5000, 5000, 3000);
    StoneGrid placed = scene.grid();
    // Outside the ring, close enough to block one position of every even row.
    stone_grid_insert(placed, 5000 + 3800, 5000);
    const auto ring = place_closed_rings(path, scene.raster(), scene.fit, placed, 8);
    // The path is about 18850 units long, room for 18 stones, so the blocker may cost up to four.
    ASSERT_GE(ring.size(), 14u);
    expect_sound_ring(scene, placed, ring);
    EXPECT_EQ(score_ring_polyline(ring, scene.raster(), scene.cell).leaving, 0u);
}

TEST(ClosedRings, GeneratedRingsWithBlockingStonesAreSoundAndRepeatable) {
    // A fixed seed repeats the scenes, but one draw more or less changes those after it. Standard
    // libraries may also turn the same bits into different doubles, so the checks are on
    // properties, not positions.
    std::mt19937 rng(104);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int placed_rings = 0;
    for (int t = 0; t < 50; ++t) {
        test::TestMask m = test::empty_mask(100, 100);
        test::paint_disc(m, 50, 50, 45);
        if (t % 3 == 0) test::paint_disc(m, 50, 50, 12, 0);  // an annulus
        if (t % 3 == 1) test::paint_rect(m, 48, 0, 52, 50, 0);  // a notch
        const auto scene = test::ring_scene(std::move(m));
        const ContourPath path = circle_path(5000, 5000, 1800 + 2000 * unit(rng), 200 + t);
        StoneGrid placed = scene.grid();
        // The shape repeats every 3 rounds and the blocker count every 4, so 50 rounds cover all
        // twelve pairings. Rounds with t % 3 == 2 keep the plain disc.
        const int blockers = t % 4;
        for (int b = 0; b < blockers; ++b) {
            const double a = 2 * std::numbers::pi * unit(rng);
            const double r = 600 + 4000 * unit(rng);
            stone_grid_insert(placed, static_cast<std::int64_t>(5000 + r * std::cos(a)),
                              static_cast<std::int64_t>(5000 + r * std::sin(a)));
        }
        const std::uint64_t min_count = t % 2 == 0 ? 3 : 8;
        const auto ring = place_closed_rings(path, scene.raster(), scene.fit, placed, min_count);
        if (!ring.empty()) {
            ++placed_rings;
            EXPECT_GE(ring.size(), min_count);
        }
        expect_sound_ring(scene, placed, ring);
        // The second call gets the same grid, so a placement that left its own stones in it would
        // show up as a different ring.
        EXPECT_EQ(ring, place_closed_rings(path, scene.raster(), scene.fit, placed, min_count));
    }
    // Empty rings are allowed above, so without this floor the test could pass with hardly any
    // ring placed.
    EXPECT_GT(placed_rings, 40);
}

}  // namespace
}  // namespace corv
