/*
 * Checks the fill region (inward boundary normals, point containment and row intervals) and the
 * snapping of proposed centres into it. A region answers either from an index of edges by row or
 * by scanning its rings, and the tests hold both modes to the same answers and to point_in_rings
 * as an independent reference. RegionSnap is compared in the same way with snap_into_region_v3,
 * the plain search. The random tests use fixed seeds and count the cases they reached, so that a
 * run that exercised nothing fails.
 */
#include "filled/fill_region.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numbers>
#include <random>

#include "common/geometry_indexes.hpp"
#include "filled_fixtures.hpp"

namespace corv {
namespace {

using namespace filled_test;

// Each boundary segment's normal points to the side where the region is (probing 1e-4 off its midpoint).
void expect_inward_normals(const FillRegion& region) {
    // With an empty boundary the loop below would pass without checking anything. The ASSERT
    // leaves this helper, not the calling test.
    ASSERT_FALSE(region.boundary.empty());
    for (const FillBoundarySegment& s : region.boundary) {
        const double mx = (s.start.x + s.end.x) / 2;
        const double my = (s.start.y + s.end.y) / 2;
        EXPECT_TRUE(region_contains(region, mx + 1e-4 * s.normal.x, my + 1e-4 * s.normal.y));
        EXPECT_FALSE(region_contains(region, mx - 1e-4 * s.normal.x, my - 1e-4 * s.normal.y));
    }
}

// Nesting decides what is material, not winding: all eight combinations of ring directions must
// give the same normals and the same answers.
TEST(FillRegion, NormalsPointInwardForEitherWindingAndNesting) {
    for (const bool outer_ccw : {true, false}) {
        for (const bool hole_ccw : {true, false}) {
            for (const bool island_ccw : {true, false}) {
                const std::vector<PlaneRing> rings = {square(10, 10, 80, outer_ccw), square(30, 30, 40, hole_ccw),
                                                      square(45, 45, 10, island_ccw)};
                const FillRegion region = build_fill_region(rings, 2.61, 100, 100);
                expect_inward_normals(region);
                for (const FillBoundarySegment& s : region.boundary) {
                    if (s.start.y == 10 && s.end.y == 10) {
                        EXPECT_EQ(s.normal.y, 1.0);  // outer bottom: up
                    }
                    if (s.start.y == 30 && s.end.y == 30) {
                        EXPECT_EQ(s.normal.y, -1.0);  // hole bottom: down
                    }
                }
                // The squares span 10 to 90, 30 to 70 and 45 to 55. These points lie inside one,
                // two and three rings, and an odd number means material.
                EXPECT_TRUE(region_contains(region, 20, 50));   // material
                EXPECT_FALSE(region_contains(region, 35, 50));  // hole
                EXPECT_TRUE(region_contains(region, 50, 50));   // island
            }
        }
    }
}

TEST(FillRegion, ShortEdgesAndRowsOutsideTheIndex) {
    // Five points but four segments: the edge of 5e-9 is too short to give a normal and is
    // dropped. With rows 1.0 high, y from 10 to 20 fills rows 10 to 20, which makes 11.
    const FillRegion region = build_fill_region({{{10, 10}, {10 + 5e-9, 10}, {20, 10}, {20, 20}, {10, 20}}}, 1.0, 30, 30);
    EXPECT_EQ(region.boundary.size(), 4u);
    EXPECT_FALSE(region.ring_scan);
    EXPECT_EQ(region.first_row, 10);
    EXPECT_EQ(region.row_count, 11u);
    // 9.99 falls in row 9, before the first row, and 21.5 in row 21, after the last. Such rows,
    // and a NaN that has no row, must answer "outside" without reading the index.
    EXPECT_FALSE(region_contains(region, 15, 9.99));
    EXPECT_FALSE(region_contains(region, 15, 21.5));
    EXPECT_FALSE(region_contains(region, 15, std::nan("")));
    EXPECT_TRUE(region_contains(region, 15, 15));
    EXPECT_TRUE(row_intervals(region, 25).empty());
    // No ring at all: scanning mode, nothing inside.
    const FillRegion none = build_fill_region({}, 1.0, 30, 30);
    EXPECT_TRUE(none.ring_scan);
    EXPECT_FALSE(region_contains(none, 1, 1));
    EXPECT_TRUE(row_intervals(none, 1).empty());
}

TEST(FillRegion, RowIntervalsAroundAHole) {
    const std::vector<PlaneRing> rings = {square(10, 10, 80), square(30, 30, 40, false)};
    for (const bool scan : {false, true}) {
        const FillRegion region = scan ? build_fill_region_scanning_rings(rings, 2.61, 100, 100)
                                       : build_fill_region(rings, 2.61, 100, 100);
        EXPECT_EQ(region.ring_scan, scan);
        // At y = 50 the rings are crossed at x = 10, 30, 70 and 90. Taken in pairs these are the
        // two material intervals on either side of the hole; y = 20 passes below the hole and y =
        // 95 above everything.
        const auto two = row_intervals(region, 50);
        ASSERT_EQ(two.size(), 2u);
        EXPECT_EQ(two[0], (std::pair<double, double>{10, 30}));
        EXPECT_EQ(two[1], (std::pair<double, double>{70, 90}));
        EXPECT_EQ(row_intervals(region, 20).size(), 1u);
        EXPECT_TRUE(row_intervals(region, 95).empty());
    }
}

// Random wavy rings: an outer blob, holes and an island in a hole.
std::vector<PlaneRing> wavy_rings() {
    std::vector<PlaneRing> rings;
    // The radius swings between r * (1 - wobble) and r * (1 + wobble) in seven waves. Reversing
    // the points changes the winding but not the shape.
    const auto blob = [](double cx, double cy, double r, double wobble, int n, bool reverse) {
        PlaneRing ring;
        for (int i = 0; i < n; ++i) {
            const double a = 2 * std::numbers::pi * i / n;
            const double rr = r * (1 + wobble * std::sin(7 * a));
            ring.push_back({cx + rr * std::cos(a), cy + rr * std::sin(a)});
        }
        if (reverse) std::reverse(ring.begin(), ring.end());
        return ring;
    };
    // The sizes keep the rings from crossing: the outer radius stays at 36 or more, while the
    // holes reach at most about 29 from its centre, and the island (up to 4.4) fits in a hole of
    // at least 9.6. Windings are mixed on purpose, so neither mode can rely on them.
    rings.push_back(blob(50, 50, 40, 0.1, 300, false));
    rings.push_back(blob(40, 45, 12, 0.2, 120, false));
    rings.push_back(blob(40, 45, 4, 0.1, 60, true));
    rings.push_back(blob(68, 60, 7, 0.15, 80, true));
    return rings;
}

// Distance from a point to the nearest ring edge, infinity when there are no edges. It lets the
// random tests leave out points so close to an edge that rounding could put them on either side.
double distance_to_edges(const std::vector<PlaneRing>& rings, double x, double y) {
    double best = std::numeric_limits<double>::infinity();
    for (const PlaneRing& ring : rings) {
        for (std::size_t i = 0; i < ring.size(); ++i) {
            const PlanePoint& a = ring[i];
            const PlanePoint& b = ring[(i + 1) % ring.size()];
            const double dx = b.x - a.x;
            const double dy = b.y - a.y;
            // t is the foot of the perpendicular as a share of the edge; clamping it to 0..1 makes
            // the nearer end point count when the foot lies beyond the edge. The division needs
            // edges of non-zero length, which the rings used here have.
            const double t = std::clamp(((x - a.x) * dx + (y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
            best = std::min(best, std::hypot(x - (a.x + t * dx), y - (a.y + t * dy)));
        }
    }
    return best;
}

TEST(FillRegion, BothModesAgreeWithTheRingsTest) {
    const auto rings = wavy_rings();
    const FillRegion rows = build_fill_region(rings, 0.7, 100, 100);
    const FillRegion scan = build_fill_region_scanning_rings(rings, 0.7, 100, 100);
    ASSERT_FALSE(rows.ring_scan);
    ASSERT_TRUE(scan.ring_scan);
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> coord(-5, 105);
    int inside = 0;
    int checked = 0;
    for (int i = 0; i < 10'000; ++i) {
        const double x = coord(rng);
        const double y = coord(rng);
        if (distance_to_edges(rings, x, y) <= 1e-6) continue;
        ++checked;
        const bool expected = point_in_rings(rings, x, y);
        inside += expected ? 1 : 0;
        ASSERT_EQ(region_contains(rows, x, y), expected) << x << "," << y;
        ASSERT_EQ(region_contains(scan, x, y), expected) << x << "," << y;
    }
    // These bounds show that the loop met enough points inside the area and skipped few of them
    // near edges.
    EXPECT_GT(inside, 1000);
    EXPECT_GT(checked, 9000);
    // The steps run past the area at both ends, so empty rows are compared too, and 0.37 does not
    // divide the row height of 0.7, so lines cross rows at varying heights.
    for (double y = -1; y < 101; y += 0.37) {
        const auto a = row_intervals(rows, y);
        const auto b = row_intervals(scan, y);
        ASSERT_EQ(a.size(), b.size()) << y;
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i], b[i]);
            EXPECT_TRUE(point_in_rings(rings, (a[i].first + a[i].second) / 2, y));
        }
    }
}

TEST(FillRegion, TooManyRowsOrEntriesScanTheRingsWithTheSameAnswers) {
    // 250,000 rows of 0.0004 mm.
    const std::vector<PlaneRing> tall = {rectangle(0, 0, 2, 100), rectangle(0.5, 20, 1.5, 30)};
    // 12 edges of 100,000 rows each: 1,200,000 entries.
    PlaneRing comb;
    // Twelve zigzag points give 11 long edges; the twelfth runs from (11, 100) down to (12, -1).
    // The last two points close the comb below its teeth.
    for (int i = 0; i < 6; ++i) {
        comb.push_back({i * 2.0, 0});
        comb.push_back({i * 2.0 + 1, 100});
    }
    comb.push_back({12, -1});
    comb.push_back({-1, -1});
    const std::vector<std::pair<std::vector<PlaneRing>, double>> cases = {{tall, 0.0004}, {{comb}, 0.001}};
    for (const auto& [rings, pitch] : cases) {
        const FillRegion region = build_fill_region(rings, pitch, 100, 100);
        ASSERT_TRUE(region.ring_scan);
        // In scanning mode the row index stays empty, so code that reads row_edges must look at
        // ring_scan first.
        EXPECT_EQ(region.row_count, 0u);
        EXPECT_TRUE(region.row_edges.empty());
        // A coarser index of the same rings answers the same way.
        const FillRegion coarse = build_fill_region(rings, 1.0, 100, 100);
        ASSERT_FALSE(coarse.ring_scan);
        std::mt19937_64 rng(3);
        std::uniform_real_distribution<double> coord(-2, 102);
        for (int i = 0; i < 10'000; ++i) {
            // Scaling by 0.13 maps -2..102 to about -0.3..13.3, the width of the comb; unscaled,
            // most points would miss both shapes.
            const double x = coord(rng) * 0.13;
            const double y = coord(rng);
            if (distance_to_edges(rings, x, y) <= 1e-6) continue;
            ASSERT_EQ(region_contains(region, x, y), region_contains(coarse, x, y)) << x << "," << y;
            ASSERT_EQ(region_contains(region, x, y), point_in_rings(rings, x, y));
        }
        for (const double y : {25.3, 50.7, 99.1}) EXPECT_EQ(row_intervals(region, y), row_intervals(coarse, y));
    }
    // y = 25 crosses the hole that spans 20 to 30, which leaves 0 to 0.5 and 1.5 to 2.
    EXPECT_EQ(row_intervals(build_fill_region(tall, 0.0004, 100, 100), 25).size(), 2u);
}

TEST(SnapIntoRegion, BackInsideFallbackOrOnlyClamped) {
    // The defaults give a hole radius of (2.0 + 0.1) / 2 = 1.05 and a pitch of 2.0 + 0.1 + 0.51 =
    // 2.61. The last two arguments of each snap below are the fallback point.
    FillContext c = make_context({rectangle(10, 10, 90, 90)}, 100, 100);
    const double p = c.pitch;
    // Just outside the left edge: 0.0003 mm inside the nearest boundary point.
    const PlanePoint back = snap_into_region_v3(c, 9.5, 50, 11, 50);
    EXPECT_EQ(back.x, 10 + 0.0003);
    EXPECT_EQ(back.y, 50);
    // Inside: unchanged.
    const PlanePoint stay = snap_into_region_v3(c, 50, 50, 11, 50);
    EXPECT_EQ(stay.x, 50);
    // Far from every filed segment: only clamped into the frame margin, inside or not.
    const PlanePoint far = snap_into_region_v3(c, -20, 2.5 * p + 90, 11, 50);
    EXPECT_EQ(far.x, c.hole_radius);
    EXPECT_EQ(far.y, 2.5 * p + 90);
    // The clamped point lies outside, and the corrected point beyond the frame margin: the fallback.
    FillContext strip = make_context({rectangle(99.0, 10, 99.9, 90)}, 100, 100);
    ASSERT_EQ(strip.hole_radius, 1.05);
    // The margin pulls x from 99.5 to 98.95, just left of the strip. Correcting that would give
    // 99.0003, past the margin again, so (7, 8) comes back.
    const PlanePoint refused = snap_into_region_v3(strip, 99.5, 50, 7, 8);
    EXPECT_EQ(refused.x, 7);
    EXPECT_EQ(refused.y, 8);
    // With a smaller margin the same proposal is brought inside.
    strip.hole_radius = 0.05;
    // The margin now ends at 99.95 and the proposal is kept as it is. The nearest edge is x =
    // 99.9, and 0.0003 inside it is within the margin.
    const PlanePoint inside = snap_into_region_v3(strip, 99.95, 50, 7, 8);
    EXPECT_EQ(inside.x, 99.9 - 0.0003);
}

// The snap with its table of boundary-free cells answers every proposal as the search does: near
// segments, just beyond a window's reach, beyond the frame, and when segments are filed outside the
// grid's block (then windows reaching out of the block are searched).
TEST(RegionSnap, AnswersEveryProposalAsTheSearchDoes) {
    PlaneRing circle;
    for (int i = 0; i < 240; ++i) {
        const double a = i * 2.0 * std::numbers::pi / 240.0;
        circle.push_back({60 + 45 * std::cos(a), 50 + 40 * std::sin(a)});
    }
    struct Scene {
        const char* name;
        std::vector<PlaneRing> rings;
        double width, height;
    };
    const std::vector<Scene> scenes = {
        {"frame-filling rectangle", {rectangle(0, 0, 120, 100)}, 120, 100},
        {"star with a hole", {star(60, 50, 45, 50), square(54, 44, 12, false)}, 120, 100},
        {"many short segments", {circle}, 120, 100},
        {"outline beyond the grid's block", {rectangle(-30, 10, 110, 90)}, 120, 100},
        {"frame narrower than a window", {rectangle(2, 1, 6, 99)}, 8, 100},
    };
    std::size_t moved = 0;
    for (const Scene& scene : scenes) {
        const FillContext c = make_context(scene.rings, scene.width, scene.height);
        const RegionSnap snap(c);
        std::mt19937_64 rng(11);
        std::uniform_real_distribution<double> x_of(-10, scene.width + 10);
        std::uniform_real_distribution<double> y_of(-10, scene.height + 10);
        // Three pitches to either side cover proposals close to a segment as well as those beyond
        // the reach of its window.
        std::uniform_real_distribution<double> offset(-3 * c.pitch, 3 * c.pitch);
        for (int i = 0; i < 20'000; ++i) {
            double x = x_of(rng);
            double y = y_of(rng);
            if (i % 2 == 0) {
                // Near a segment's end or middle, where the window's edge decides.
                const FillBoundarySegment& s = c.region.boundary[rng() % c.region.boundary.size()];
                // i / 2 numbers the even rounds: one in three starts from the segment's start, the
                // others from its middle.
                const double t = (i / 2) % 3 == 0 ? 0.0 : 0.5;
                x = s.start.x + t * (s.end.x - s.start.x) + offset(rng);
                y = s.start.y + t * (s.end.y - s.start.y) + offset(rng);
            }
            // The fallback (-1, -2) lies below the frame margin, where no clamped or corrected
            // point can be, so a refusal cannot be mistaken for another answer.
            const PlanePoint want = snap_into_region_v3(c, x, y, -1, -2);
            const PlanePoint got = snap(x, y, -1, -2);
            // Comparing bits is stricter than ==, which would let 0.0 pass for -0.0. The table may
            // save work but must not change a result.
            ASSERT_EQ(std::bit_cast<std::uint64_t>(got.x), std::bit_cast<std::uint64_t>(want.x)) << scene.name << " " << x << "," << y;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(got.y), std::bit_cast<std::uint64_t>(want.y)) << scene.name << " " << x << "," << y;
            const double cx = std::min(std::max(x, c.hole_radius), c.width - c.hole_radius);
            const double cy = std::min(std::max(y, c.hole_radius), c.height - c.hole_radius);
            // A result that differs from the clamped proposal was either corrected or refused;
            // counting these shows that the boundary search took part.
            if (want.x != cx || want.y != cy) ++moved;
        }
    }
    // The proposals reach the boundary: many are brought back or refused.
    EXPECT_GT(moved, 1000u);
}

// A box the snap keeps answers every proposal inside it with the proposal itself, corners and edges
// included; boxes reaching the margin or holding a segment's window anywhere, not only at a corner,
// are not kept.
TEST(RegionSnap, AKeptBoxAnswersEveryProposalInsideWithItself) {
    PlaneRing circle;
    for (int i = 0; i < 240; ++i) {
        const double a = i * 2.0 * std::numbers::pi / 240.0;
        circle.push_back({60 + 45 * std::cos(a), 50 + 40 * std::sin(a)});
    }
    const std::vector<std::vector<PlaneRing>> areas = {
        {rectangle(0, 0, 120, 100)},
        {star(60, 50, 45, 50), square(54, 44, 12, false)},
        {circle},
        {rectangle(-30, 10, 110, 90)},
    };
    std::size_t kept = 0;
    std::size_t refused = 0;
    for (std::size_t a = 0; a < areas.size(); ++a) {
        const FillContext c = make_context(areas[a], 120, 100);
        const RegionSnap snap(c);
        std::mt19937_64 rng(23 + a);
        std::uniform_real_distribution<double> x_of(-5, 125);
        std::uniform_real_distribution<double> y_of(-5, 105);
        // Sides of up to four pitches (10.44 mm) give both boxes that fit between segments and
        // boxes that hold one.
        std::uniform_real_distribution<double> side(0, 4 * c.pitch);
        std::uniform_real_distribution<double> share(0, 1);
        for (int i = 0; i < 4'000; ++i) {
            const double x0 = x_of(rng);
            const double y0 = y_of(rng);
            const double x1 = x0 + side(rng);
            const double y1 = y0 + side(rng);
            if (!snap.keeps_box(x0, y0, x1, y1)) {
                ++refused;
                continue;
            }
            ++kept;
            for (int j = 0; j < 24; ++j) {
                // The first four rounds take the corners: (x0, y0), (x1, y0), (x0, y1), (x1, y1).
                // The other twenty take random points inside.
                const double x = j < 4 ? (j % 2 == 0 ? x0 : x1) : x0 + share(rng) * (x1 - x0);
                const double y = j < 4 ? (j / 2 == 0 ? y0 : y1) : y0 + share(rng) * (y1 - y0);
                // The plain search is asked, not the snap under test, so a wrongly kept box cannot
                // confirm itself.
                const PlanePoint got = snap_into_region_v3(c, x, y, -1, -2);
                ASSERT_EQ(std::bit_cast<std::uint64_t>(got.x), std::bit_cast<std::uint64_t>(x)) << a << " " << x << "," << y;
                ASSERT_EQ(std::bit_cast<std::uint64_t>(got.y), std::bit_cast<std::uint64_t>(y)) << a << " " << x << "," << y;
            }
        }
    }
    EXPECT_GT(kept, 1000u);
    EXPECT_GT(refused, 1000u);

    const FillContext rect = make_context({rectangle(0, 0, 120, 100)}, 120, 100);
    const RegionSnap rect_snap(rect);
    const double m = rect.hole_radius;
    // The nearest boundary is 40 mm away. The next two boxes differ from this one in a single side
    // that lies exactly on a margin: touching is already enough to be refused.
    EXPECT_TRUE(rect_snap.keeps_box(50, 40, 60, 50));
    EXPECT_FALSE(rect_snap.keeps_box(m, 40, 60, 50)) << "touching the margin";
    EXPECT_FALSE(rect_snap.keeps_box(50, 40, 120 - m, 50)) << "touching the far margin";
    EXPECT_FALSE(rect_snap.keeps_box(60, 40, 50, 50)) << "an empty box";
    // The star's hole lies between the box's corners, each far from every segment.
    const FillContext holed = make_context({star(60, 50, 45, 50), square(54, 44, 12, false)}, 120, 100);
    const RegionSnap holed_snap(holed);
    // The hole spans x from 54 to 66, 14 mm from each of these two small boxes. Both are kept, but
    // the box that joins them is not, which a test of the corners alone would miss.
    EXPECT_TRUE(holed_snap.keeps_box(38, 49, 40, 51));
    EXPECT_TRUE(holed_snap.keeps_box(80, 49, 82, 51));
    EXPECT_FALSE(holed_snap.keeps_box(38, 49, 82, 51));
}

}  // namespace
}  // namespace corv
