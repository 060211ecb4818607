/*
 * Drives the band placement on annulus scenes, whose region yields an outer and an inner contour
 * line as its front row. The two lines go in as line A and line B together with half the band's
 * width, the raster and a grid of stones already placed, and a result holds one row of stones per
 * line. The checks are geometric: stone discs must fit the raster exactly, and centres must keep
 * the pitch within and across the rows. Further tests compare a single worker's answer with that
 * of several, and cover inputs that must give no band.
 */
#include "contour/twin_band.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <vector>

#include "contour/disc_tests.hpp"
#include "contour/field_sampling.hpp"
#include "contour/outer_row_scene.hpp"
#include "contour/ring_scene.hpp"

namespace corv {
namespace {

using test::kOuterHole;
using test::kOuterPitch;

// Rebuilds the path from its vertices in reverse instead of only swapping the points, so whatever
// the builder derives from the vertex order matches the new direction. The builder sees nothing
// but points, so label, region kind and the background flag are carried over by hand.
ContourPath reversed(const ContourPath& path) {
    std::vector<PathPoint> pts(path.points.rbegin(), path.points.rend());
    ContourPath out = contour_path_from_vertices(pts);
    out.label = path.label;
    out.region_kind = path.region_kind;
    out.encloses_background = path.encloses_background;
    return out;
}

TEST(SettleBandPoint, FitsNudgesOrRefuses) {
    test::OuterRowScene s = test::outer_row_scene(test::annulus(200, 80, 22));
    const RegionRaster r = s.raster();
    // The annulus band spans radii 58 .. 80 pixels around (100, 100): its middle at radius 69.
    const double cx = 300'000, mid = 300'000 + 69 * 3000.0;
    // The centre has the same x and y, so cx also serves as the y coordinate here. The x of
    // 507000.4 rounds down to 507000, which is mid.
    const auto fitted = settle_band_point(r, kOuterHole, mid + 0.4, cx - 0.5);
    ASSERT_TRUE(fitted);
    EXPECT_EQ(*fitted, (UnitPoint{static_cast<std::int64_t>(mid), 300'000}));  // 299999.5 rounds away from zero

    // 14900 units inside the outer edge: the disc does not fit, a nudge up the gradient does.
    const double edge = 300'000 + 80 * 3000.0;
    const auto nudged = settle_band_point(r, kOuterHole, edge - 14'900, cx);
    ASSERT_TRUE(nudged);
    // The start is x = 525100. The band lies at smaller x than its outer edge at 540000, so a
    // nudge towards the middle must lower x.
    EXPECT_LT(nudged->x, static_cast<std::int64_t>(edge - 14'900));
    EXPECT_TRUE(disc_fits_exact(r.mask, r.w, r.h, r.frame_w, r.frame_h, nudged->x, nudged->y, kOuterHole));

    // Outside the shape the field is flat: none.
    EXPECT_FALSE(settle_band_point(r, kOuterHole, 5000, 5000));
}

TEST(PlaceV5Band, AnnulusInTheTwinWindowGivesTwoCleanRows) {
    test::OuterRowScene s = test::outer_row_scene(test::annulus(200, 80, 22));
    ASSERT_EQ(s.region.rows.front().size(), 2u);
    const ContourPath& outer = s.region.rows.front()[0];
    const ContourPath& inner = s.region.rows.front()[1];
    const RegionRaster r = s.raster();
    const double half_width = 11 * 3000.0;
    // These two bounds are the window this test is about. If the hole or pitch constants move, the
    // test stops here and does not go on to judge a band of another kind.
    ASSERT_GE(half_width, 0.382 * kOuterPitch + kOuterHole);
    ASSERT_LE(half_width, 0.59 * kOuterPitch + kOuterHole);
    // The inner line is tried in both directions, because the result must not depend on which way
    // line B runs.
    for (const bool flip : {false, true}) {
        const ContourPath other = flip ? reversed(inner) : inner;
        auto band = place_v5_band(outer, nullptr, other, half_width, r, kOuterHole, kOuterPitch, s.placement);
        ASSERT_TRUE(band) << flip;
        EXPECT_EQ(band->long_gaps, 0u);
        EXPECT_EQ(band->breaks, 0u);
        EXPECT_EQ(band->short_breaks, 0u);
        ASSERT_EQ(band->stones_a.size(), band->stones_b.size());
        EXPECT_GE(band->stones_a.size(), 3u);
        // Both rows go into one list so that the spacing check also covers pairs with one stone in
        // each row.
        std::vector<UnitPoint> all = band->stones_a;
        all.insert(all.end(), band->stones_b.begin(), band->stones_b.end());
        const i128 p_sq = static_cast<i128>(kOuterPitch) * kOuterPitch;
        for (std::size_t i = 0; i < all.size(); ++i) {
            EXPECT_TRUE(disc_fits_exact(r.mask, r.w, r.h, r.frame_w, r.frame_h, all[i].x, all[i].y, kOuterHole));
            for (std::size_t j = i + 1; j < all.size(); ++j) EXPECT_GE(squared_distance(all[i], all[j]), p_sq);
        }
        // Row B in increasing arc position along its line.
        std::vector<double> arcs;
        for (const UnitPoint b : band->stones_b) arcs.push_back(*path_nearest_position(band->line_b, b.x, b.y));
        int descents = 0;
        // Counts backward steps: arcs of 10, 20, 15, 30 give one and pass, while 10, 5, 20, 15
        // give two and fail.
        for (std::size_t k = 1; k < arcs.size(); ++k) descents += arcs[k] < arcs[k - 1] ? 1 : 0;
        EXPECT_LE(descents, 1);  // settled points sit near, not exactly on, their arc positions
        EXPECT_EQ(band->line_a.label, outer.label);
    }
}

// The attempts are taken by workers as each finishes; the answer must be the one of the attempts taken one
// after the other, whatever the worker count: bands narrow enough that early attempts fail or score worse.
TEST(PlaceV5Band, AnyWorkerCountGivesTheSameRows) {
    struct Band {
        std::uint64_t side;
        double outer, width;
    };
    for (const auto& [side, outer_radius, width] : {Band{300, 140, 23}, Band{300, 120, 24}, Band{240, 100, 22},
                                                    Band{200, 80, 25}}) {
        test::OuterRowScene s = test::outer_row_scene(test::annulus(side, outer_radius, width));
        ASSERT_EQ(s.region.rows.front().size(), 2u);
        const ContourPath& outer = s.region.rows.front()[0];
        const ContourPath& inner = s.region.rows.front()[1];
        const RegionRaster r = s.raster();
        // Widths are in pixels of 3000 units, so a width of 23 gives a half width of 34500.
        const double half_width = width * 0.5 * 3000.0;
        for (const bool flip : {false, true}) {
            const ContourPath other = flip ? reversed(inner) : inner;
            const auto one = place_v5_band_using(outer, nullptr, other, half_width, r, kOuterHole, kOuterPitch,
                                                 s.placement, 1);
            for (const unsigned workers : {2u, 3u, 8u}) {
                const auto many = place_v5_band_using(outer, nullptr, other, half_width, r, kOuterHole, kOuterPitch,
                                                      s.placement, workers);
                // Both sides finding no band counts as agreement. Presence has to match before any
                // field is read, since the lines below dereference both results.
                ASSERT_EQ(one.has_value(), many.has_value()) << width << " " << flip << " " << workers;
                if (!one) continue;
                EXPECT_EQ(one->stones_a, many->stones_a) << width << " " << flip << " " << workers;
                EXPECT_EQ(one->stones_b, many->stones_b) << width << " " << flip << " " << workers;
                EXPECT_TRUE(one->max_gap_sq == many->max_gap_sq);
                EXPECT_EQ(one->long_gaps, many->long_gaps);
                EXPECT_EQ(one->breaks, many->breaks);
                EXPECT_EQ(one->short_breaks, many->short_breaks);
                // Compares the bits of the doubles, so even a last-digit difference from summing
                // in another order fails; a plain comparison would also take 0.0 and -0.0 as
                // equal.
                EXPECT_EQ(std::bit_cast<std::uint64_t>(one->spread), std::bit_cast<std::uint64_t>(many->spread));
                EXPECT_EQ(one->line_b.points.size(), many->line_b.points.size());
            }
        }
    }
}

TEST(PlaceV5Band, ShortOrMismatchedLinesGiveNone) {
    test::OuterRowScene s = test::outer_row_scene(test::annulus(200, 80, 22));
    const RegionRaster r = s.raster();
    const ContourPath& outer = s.region.rows.front()[0];
    // Line B under 3 pitches.
    const ContourPath tiny = test::circle_path(300'000, 300'000 + 69 * 3000.0, 15'000, 90);
    // Keeps the case tied to the pitch: with a smaller pitch this circle might hold three stones
    // and no longer be the short line the case needs.
    ASSERT_LT(tiny.perimeter, 3 * kOuterPitch);
    EXPECT_FALSE(place_v5_band(outer, nullptr, tiny, 33'000, r, kOuterHole, kOuterPitch, s.placement));
    // Line A far too long for the counts line B allows (nMin > nMax).
    const ContourPath& inner = s.region.rows.front()[1];
    const ContourPath small = test::circle_path(300'000, 300'000, 20'000 * 3, 360);
    // Here the inner line plays line A and the outer one fills the second argument, which the
    // other calls leave null.
    EXPECT_FALSE(place_v5_band(inner, &outer, small, 33'000, r, kOuterHole, kOuterPitch, s.placement));
    // A placed grid full of stones along both lines.
    StoneGrid full = s.placement;
    // Steps of half a pitch leave each position on either line within a quarter pitch of an
    // inserted stone, measured along the line.
    for (const ContourPath* path : {&outer, &inner})
        for (double t = 0; t < path->perimeter; t += kOuterPitch * 0.5) {
            const UnitPoint q = ring_point_at(*path, t);
            stone_grid_insert(full, q.x, q.y);
        }
    // The same lines and half width as in the annulus test above, which does give a band, so the
    // filled grid is what makes the difference.
    EXPECT_FALSE(place_v5_band(outer, nullptr, inner, 33'000, r, kOuterHole, kOuterPitch, full));
}

}  // namespace
}  // namespace corv
