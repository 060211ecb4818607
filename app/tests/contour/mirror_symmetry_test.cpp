#include "contour/mirror_symmetry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "contour/contour_fixtures.hpp"
#include "contour/disc_tests.hpp"
#include "contour/ring_scene.hpp"

namespace corv {
namespace {

using test::TestMask;

TEST(DetectMirrorAxis, SizeSampleCountAndLabels) {
    // Squares at columns [5, 5 + side) of a 40 x 40 raster, frame 400000 units wide.
    auto square = [](std::uint64_t side, std::uint64_t rows) {
        std::vector<std::uint8_t> l(40 * 40, 0);
        for (std::uint64_t y = 3; y < 3 + rows; ++y)
            for (std::uint64_t x = 5; x < 5 + side; ++x) l[y * 40 + x] = 1;
        return l;
    };
    EXPECT_FALSE(detect_mirror_axis(square(12, 30), 40, 40, 400'000).symmetric);  // 11 steps across
    EXPECT_FALSE(detect_mirror_axis(square(30, 12), 40, 40, 400'000).symmetric);  // 11 steps down
    // 13 x 13: 13 rows of 7 samples = 91, however well they match.
    EXPECT_FALSE(detect_mirror_axis(square(13, 13), 40, 40, 400'000).symmetric);
    // 15 x 15: 120 samples. The axis is the box centre (5 + 19) / 2 + 0.5 = 12.5 pixels.
    const SymmetryAxis ok = detect_mirror_axis(square(15, 15), 40, 40, 400'000);
    EXPECT_TRUE(ok.symmetric);
    EXPECT_EQ(ok.axis_x, 125'000);

    // Two labels split down the middle: a symmetric outline, asymmetric labels.
    std::vector<std::uint8_t> split = square(20, 20);
    for (std::uint64_t y = 0; y < 40; ++y)
        for (std::uint64_t x = 15; x < 40; ++x)
            if (split[y * 40 + x] != 0) split[y * 40 + x] = 2;
    EXPECT_FALSE(detect_mirror_axis(split, 40, 40, 400'000).symmetric);
}

TEST(DetectMirrorAxis, RatioLimitIsInclusive) {
    // Columns 5 .. 23 (x1 - x0 = 18, 10 samples per row) on 20 rows: 200 samples. A foreign label at
    // column x0 spoils both the sample at x0 and the one at x1, which compares back to x0.
    auto with_spoiled = [](int spoiled) {
        std::vector<std::uint8_t> l(40 * 40, 0);
        for (std::uint64_t y = 10; y < 30; ++y)
            for (std::uint64_t x = 5; x <= 23; ++x) l[y * 40 + x] = 1;
        for (int k = 0; k < spoiled; ++k) l[(10 + static_cast<std::uint64_t>(k)) * 40 + 5] = 3;
        return l;
    };
    EXPECT_TRUE(detect_mirror_axis(with_spoiled(9), 40, 40, 400'000).symmetric);    // 182 / 200 = 0.91
    EXPECT_FALSE(detect_mirror_axis(with_spoiled(10), 40, 40, 400'000).symmetric);  // 180 / 200
    EXPECT_FALSE(detect_mirror_axis(std::vector<std::uint8_t>(40 * 40, 0), 40, 40, 400'000).symmetric);
}

TEST(PathStraddlesAxis, Table) {
    const std::int64_t p = 1000;
    struct Case {
        ContourPath path;
        std::int64_t axis;
        bool straddles;
    };
    const std::vector<Case> cases{
        {test::rectangle_path(0, 0, 2000, 500), 1000, true},
        {test::rectangle_path(0, 0, 2000, 500), 1412, true},    // extents differ by 824
        {test::rectangle_path(0, 0, 2000, 500), 1413, false},   // by 826: beyond 0.825 pitch
        {test::rectangle_path(0, 0, 2000, 500), 2001, false},   // outside the x-range
        {test::rectangle_path(0, 0, 2000, 500), 0, false},      // touching at the edge, mean far
        {test::rectangle_path(0, 0, 400, 500), 400, true},      // range end, mean 200, extents 400
    };
    for (const Case& c : cases) EXPECT_EQ(path_straddles_axis(c.path, c.axis, p), c.straddles) << c.axis;
    // Uneven sides: points at x = 0 (three of them) and 2000 keep the mean near 500.
    const ContourPath lopsided = contour_path_from_vertices(
        std::vector<PathPoint>{{0, 0}, {0, 100}, {0, 200}, {2000, 100}, {0, 0}});
    EXPECT_TRUE(path_straddles_axis(lopsided, 940, p));    // mean 440 from the axis, extents 120 apart
    EXPECT_FALSE(path_straddles_axis(lopsided, 1060, p));  // mean 560 from it, extents still 120 apart
}

// A disc region of 100-unit pixels, frame 20000 square, axis x = 10000.
test::RingScene mirror_disc() {
    TestMask m = test::empty_mask(200, 200);
    test::paint_disc(m, 100, 100, 90);
    return test::ring_scene(std::move(m));
}

void expect_mirror_image(const std::vector<UnitPoint>& ring, std::int64_t a) {
    for (const UnitPoint q : ring) {
        const bool has_twin = std::any_of(ring.begin(), ring.end(), [&](UnitPoint o) {
            return o.y == q.y && static_cast<i128>(o.x) == static_cast<i128>(2) * a - q.x;
        });
        EXPECT_TRUE(has_twin || q.x == a) << q.x << ", " << q.y;
    }
}

TEST(PlaceSymmetricRing, MirrorImageHalvesAndAnchor) {
    const test::RingScene s = mirror_disc();
    const StoneGrid placed = s.grid();
    for (const double radius : {5000.0, 6137.0, 7411.0}) {
        const ContourPath circle = test::circle_path(10'000, 10'000, radius, 719);
        auto ring = place_symmetric_ring(circle, 10'000, s.raster(), s.fit, placed, 3);
        ASSERT_TRUE(ring) << radius;
        EXPECT_LE(ring->size(), static_cast<std::size_t>(circle.perimeter / s.cell));
        expect_mirror_image(*ring, 10'000);
        // Phase 0 starts on the axis at the top crossing and, for an even count, has a second axis
        // stone at c / 2; phase 0.5 has one at floor(c / 2) only for an odd count.
        const std::size_t c = ring->size();
        std::vector<std::size_t> on_axis;
        for (std::size_t i = 0; i < c; ++i)
            if ((*ring)[i].x == 10'000) on_axis.push_back(i);
        if (!on_axis.empty() && on_axis.front() == 0) {
            EXPECT_LT((*ring)[0].y, 10'000);
            EXPECT_EQ(on_axis, c % 2 == 0 ? (std::vector<std::size_t>{0, c / 2}) : (std::vector<std::size_t>{0}));
        } else {
            EXPECT_EQ(on_axis, c % 2 == 1 ? (std::vector<std::size_t>{c / 2}) : (std::vector<std::size_t>{}));
        }
        for (std::size_t i = 0; i < ring->size(); ++i) {
            const UnitPoint q = (*ring)[i];
            EXPECT_TRUE(disc_fits_exact(s.mask.bytes, s.mask.w, s.mask.h, s.frame_w(), s.frame_h(), q.x, q.y, s.fit));
            const UnitPoint n = (*ring)[(i + 1) % ring->size()];
            EXPECT_LE(4 * squared_distance(q, n), 9 * static_cast<i128>(s.cell) * s.cell);
            for (std::size_t j = i + 1; j < ring->size(); ++j)
                EXPECT_GE(squared_distance(q, (*ring)[j]), static_cast<i128>(s.cell) * s.cell);
        }
    }

    // A diamond touching the axis at its top and bottom vertices: anchored at the top vertex.
    const ContourPath diamond = contour_path_from_vertices(std::vector<PathPoint>{
        {10'000, 4000}, {16'000, 10'000}, {10'000, 16'000}, {4000, 10'000}, {10'000, 4000}});
    auto ring = place_symmetric_ring(diamond, 10'000, s.raster(), s.fit, placed, 3);
    ASSERT_TRUE(ring);
    expect_mirror_image(*ring, 10'000);
    const bool phase_zero = (*ring)[0] == UnitPoint{10'000, 4000};
    const bool phase_half = (*ring)[0].y < 10'000 && (*ring)[0].x > 10'000 &&
                            ring->back() == UnitPoint{20'000 - (*ring)[0].x, (*ring)[0].y};
    EXPECT_TRUE(phase_zero || phase_half);
}

TEST(PlaceSymmetricRing, Refusals) {
    const test::RingScene s = mirror_disc();
    const StoneGrid placed = s.grid();
    const ContourPath circle = test::circle_path(10'000, 10'000, 5000, 719);
    const auto count0 = static_cast<std::uint64_t>(circle.perimeter / s.cell);
    EXPECT_FALSE(place_symmetric_ring(circle, 10'000, s.raster(), s.fit, placed, count0 + 1));
    EXPECT_FALSE(place_symmetric_ring(circle, 30'000, s.raster(), s.fit, placed, 3));  // no crossing
    const ContourPath one = contour_path_from_vertices(std::vector<PathPoint>{{10'000, 10'000}});
    EXPECT_FALSE(place_symmetric_ring(one, 10'000, s.raster(), s.fit, placed, 3));
    // Stones already all round the ring leave no room.
    StoneGrid crowded = s.grid(64);
    for (int k = 0; k < 36; ++k) {
        const UnitPoint q = ring_point_at(circle, k * circle.perimeter / 36);
        stone_grid_insert(crowded, q.x, q.y);
    }
    EXPECT_FALSE(place_symmetric_ring(circle, 10'000, s.raster(), s.fit, crowded, 3));
}

TEST(MeasurePathExtents, PairingRules) {
    const double p = 1000;
    // Squares of side `side` centred at (cx, 5000); perimeter 4 side.
    auto square = [](double cx, double cy, double side) {
        return test::rectangle_path(cx - side / 2, cy - side / 2, cx + side / 2, cy + side / 2);
    };
    const std::int64_t a = 50'000;
    {
        // 0.59 pitch from the axis: never a first member; 0.6 may be.
        const std::vector<ContourPath> near{square(50'590, 5000, 500), square(49'410, 5000, 500)};
        EXPECT_TRUE(measure_path_extents(near, a, 1000).empty());
        const std::vector<ContourPath> at{square(50'600, 5000, 500), square(49'400, 5000, 500)};
        EXPECT_EQ(measure_path_extents(at, a, 1000), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}}));
    }
    {
        // Perimeter 100 pitch against twins of 107 and 109 pitch.
        const std::vector<ContourPath> ok{square(40'000, 5000, 25 * p), square(60'000, 5000, 26.75 * p)};
        EXPECT_EQ(measure_path_extents(ok, a, 1000).size(), 1u);
        const std::vector<ContourPath> too_long{square(40'000, 5000, 25 * p), square(60'000, 5000, 27.25 * p)};
        EXPECT_TRUE(measure_path_extents(too_long, a, 1000).empty());
    }
    {
        // Two twins at the same distance from the mirror target: the smaller index; a used twin is not
        // offered again, so path 2 pairs with path 3 only.
        const std::vector<ContourPath> paths{square(40'000, 5000, 500), square(60'000, 5500, 500),
                                             square(40'000, 5000, 500), square(60'000, 4500, 500)};
        EXPECT_EQ(measure_path_extents(paths, a, 1000),
                  (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {2, 3}}));
    }
    {
        // Too far from the mirror target (0.86 pitch).
        const std::vector<ContourPath> paths{square(40'000, 5000, 500), square(60'860, 5000, 500)};
        EXPECT_TRUE(measure_path_extents(paths, a, 1000).empty());
    }
}

TEST(MirrorPointsAcrossAxis, OrderAndRefusals) {
    const test::RingScene s = mirror_disc();
    const StoneGrid empty = s.grid();
    const std::vector<UnitPoint> three{{6000, 9000}, {6500, 10'500}, {7000, 12'000}};
    auto m = mirror_points_across_axis(three, 10'000, s.raster(), s.fit, empty);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (std::vector<UnitPoint>{{13'000, 12'000}, {13'500, 10'500}, {14'000, 9000}}));
    const std::vector<UnitPoint> two{{6000, 9000}, {7000, 12'000}};
    EXPECT_FALSE(mirror_points_across_axis(two, 10'000, s.raster(), s.fit, empty));

    StoneGrid blocked = s.grid();
    stone_grid_insert(blocked, 13'500, 11'000);  // within a pitch of m(c1)
    EXPECT_FALSE(mirror_points_across_axis(three, 10'000, s.raster(), s.fit, blocked));
    // Mirrored stones crowding each other, or off the shape.
    const std::vector<UnitPoint> close{{6000, 9000}, {6000, 9500}, {7000, 12'000}};
    EXPECT_FALSE(mirror_points_across_axis(close, 10'000, s.raster(), s.fit, empty));
    const std::vector<UnitPoint> outside{{6000, 9000}, {6500, 10'500}, {19'900, 10'000}};
    EXPECT_FALSE(mirror_points_across_axis(outside, 10'000, s.raster(), s.fit, empty));
}

}  // namespace
}  // namespace corv
