#include "contour/band_sampling.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "contour/band_stage.hpp"
#include "contour/contour_fixtures.hpp"
#include "contour/edt.hpp"
#include "contour/field_sampling.hpp"
#include "contour/ring_scene.hpp"

namespace corv {
namespace {

using test::TestMask;

// 3000-unit pixels: a lattice step of 1500 units; SS10 hole and pitch.
constexpr std::int64_t kUnit = 3000;
constexpr std::int64_t kHole = 15'000;
constexpr std::int64_t kPitch = 36'000;

struct Scene {
    TestMask mask;
    LatticeDistanceField field;
    RegionRaster raster() const {
        return {mask.bytes, field.values, mask.w, mask.h, kUnit * static_cast<std::int64_t>(mask.w),
                kUnit * static_cast<std::int64_t>(mask.h)};
    }
};

Scene scene(TestMask m) {
    Scene s{std::move(m), {}};
    s.field = compute_distance_field_serial(s.mask.bytes, s.mask.w, s.mask.h);
    return s;
}

// A vertical bar of columns [20, 40) on rows [5, 95): distance to the background is x - 60000 up to the
// ridge at x = 90000 (half-width 30000), away from the bar's ends.
Scene bar_scene() {
    TestMask m = test::empty_mask(60, 100);
    test::paint_rect(m, 20, 5, 40, 95);
    return scene(std::move(m));
}

PathSampleGrid tagged_samples(std::vector<std::pair<UnitPoint, std::uint64_t>> entries) {
    PathSampleGrid g{new_stone_grid(kPitch, 180'000, 300'000, 8), {}};
    for (const auto& [pt, tag] : entries) {
        stone_grid_insert(g.grid, pt.x, pt.y);
        g.tags.push_back(tag);
    }
    return g;
}

TEST(BandProbe, FlatFieldGivesTheStartPoint) {
    const Scene s = scene(test::empty_mask(60, 100));
    const BandProbe probe = march_band_normal(s.raster(), kHole, kPitch, 1234.5, 777, tagged_samples({}));
    EXPECT_EQ(probe.point, (PathPoint{1234.5, 777}));
    EXPECT_EQ(probe.normal, (PathPoint{0, 0}));
    EXPECT_EQ(probe.value, 0);
    EXPECT_EQ(probe.travel, 0);
    EXPECT_FALSE(probe.partner);
    EXPECT_FALSE(probe.far_tested);
}

TEST(BandProbe, WideRegionReturnsThePointInwardWithoutMarching) {
    TestMask m = test::empty_mask(100, 100);
    test::paint_rect(m, 5, 5, 95, 95);
    const Scene s = scene(std::move(m));
    // 16000 units inside the left edge (x = 15000): the point 0.68 pitch inward lies 40480 deep, in a
    // cell whose shallowest node is 26 steps deep, exactly the reach ceil((0.65 pitch + hole) / 1500).
    const BandProbe probe = march_band_normal(s.raster(), kHole, kPitch, 31'000, 150'000, tagged_samples({}));
    EXPECT_EQ(probe.normal, (PathPoint{1, 0}));
    EXPECT_DOUBLE_EQ(probe.travel, 0.68 * kPitch);
    EXPECT_DOUBLE_EQ(probe.point.x, 31'000 + 0.68 * kPitch);
    const std::uint32_t m_min = field_cell_min(s.field.values, 100, 100, 300'000, 300'000, probe.point.x, 150'000);
    EXPECT_EQ(m_min, 26u * 26u);
    EXPECT_DOUBLE_EQ(probe.value, 26.0 * 1500);
    EXPECT_FALSE(probe.far_tested);
}

TEST(BandProbe, MarchThatOnlyRisesEndsAtItsLastSample) {
    TestMask m = test::empty_mask(100, 100);
    test::paint_rect(m, 20, 5, 95, 95);  // 37.5 pixels deep at the middle: the march never passes a ridge
    const Scene s = scene(std::move(m));
    const double x = 65'000;                   // 5000 units deep
    const double step = 0.45 * 1500;           // within [0.015, 0.04] pitch
    const double count = std::ceil(0.78 * kPitch / step);  // 42 samples, under the cap of 62
    const BandProbe probe = march_band_normal(s.raster(), kHole, kPitch, x, 150'000, tagged_samples({}));
    EXPECT_DOUBLE_EQ(probe.travel, count * step);
    EXPECT_DOUBLE_EQ(probe.point.x, x + count * step);
    EXPECT_NEAR(probe.value, 5000 + count * step, 1e-6);
    EXPECT_FALSE(probe.far_tested);
}

TEST(BandProbe, DropBeforeAnyRiseKeepsTheStartPoint) {
    const Scene s = bar_scene();
    // 200 units before the ridge: the first sample is already past it, the second well below.
    const BandProbe probe = march_band_normal(s.raster(), kHole, kPitch, 89'800, 150'000, tagged_samples({}));
    EXPECT_EQ(probe.normal, (PathPoint{1, 0}));
    EXPECT_EQ(probe.point, (PathPoint{89'800, 150'000}));
    EXPECT_EQ(probe.travel, 0);
    EXPECT_NEAR(probe.value, 29'800, 1e-6);
    EXPECT_FALSE(probe.far_tested);
}

TEST(BandProbe, RidgeAndPartnerAcrossTheBand) {
    const Scene s = bar_scene();
    // From 5000 units deep the ridge lies 25000 further; the far point mirrors the start at x = 115000.
    const PathSampleGrid samples = tagged_samples({{{115'500, 150'000}, 7}, {{115'000, 160'000}, 3}});
    const BandProbe probe = march_band_normal(s.raster(), kHole, kPitch, 65'000, 150'000, samples);
    EXPECT_NEAR(probe.point.x, 90'000, 700);
    EXPECT_NEAR(probe.value, 30'000, 700);  // the parabola refines a V-shaped peak only roughly
    EXPECT_NEAR(probe.travel, probe.point.x - 65'000, 1e-6);
    EXPECT_TRUE(probe.far_tested);
    ASSERT_TRUE(probe.partner);
    EXPECT_EQ(*probe.partner, 7u);
}

TEST(BandProbe, FarPointTooDeepHasNoPartner) {
    const Scene s = bar_scene();
    // 24000 deep: the far point is as deep, beyond 0.22 pitch + hole (22920), though a sample lies there.
    const PathSampleGrid samples = tagged_samples({{{96'000, 150'000}, 1}});
    const BandProbe probe = march_band_normal(s.raster(), kHole, kPitch, 84'000, 150'000, samples);
    EXPECT_GT(probe.travel, 0);
    EXPECT_FALSE(probe.far_tested);
    EXPECT_FALSE(probe.partner);
}

TEST(PathCoverage, CountsCoveredSamples) {
    StoneGrid scratch = new_stone_grid(kPitch, 300'000, 300'000, 8);
    const ContourPath square = test::rectangle_path(100'000, 100'000, 102'700, 102'700);  // 0.3 pitch around
    const std::vector<UnitPoint> none;
    EXPECT_EQ(score_path_coverage(square, none, kPitch, scratch), 0u);
    const ContourPath dot = test::rectangle_path(100'000, 100'000, 100'000.1, 100'000.1);
    const std::vector<UnitPoint> at_dot{{100'000, 100'000}};
    EXPECT_EQ(score_path_coverage(dot, at_dot, kPitch, scratch), 0u);
    // Two samples: the corner at arc 0 and the opposite corner; a stone 25000 left of the first covers
    // it alone, one 27000 from each covers both (16 d^2 <= 9 pitch^2 includes the limit).
    const std::vector<UnitPoint> one{{75'000, 100'000}};
    EXPECT_EQ(score_path_coverage(square, one, kPitch, scratch), 1u);
    const std::vector<UnitPoint> both{{75'000, 100'000}, {102'700, 129'700}};
    EXPECT_EQ(score_path_coverage(square, both, kPitch, scratch), 2u);
    EXPECT_EQ(scratch.size(), 2u);  // refilled with the centres
}

TEST(SmoothBandValues, WindowCases) {
    const std::vector<double> a{1, 2, 3, 10}, b{5, 6, 7, 8, 99};
    auto [a0, b0] = smooth_band_values(a, b, 0);
    EXPECT_EQ(a0, a);
    EXPECT_EQ(b0, (std::vector<double>{5, 6, 7, 8}));

    // Half-width 5 on 4 entries wraps around the series more than once.
    auto [a5, b5] = smooth_band_values(a, b, 5);
    ASSERT_EQ(a5.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        double sa = 0, sw = 0;
        for (int j = -5; j <= 5; ++j) {
            const double w = 1.0 - std::abs(j) / 6.0;
            sa += w * a[static_cast<std::size_t>(((i + j) % 4 + 4) % 4)];
            sw += w;
        }
        EXPECT_DOUBLE_EQ(a5[static_cast<std::size_t>(i)], sa / sw);
    }

    auto [an, bn] = smooth_band_values(a, b, -1);
    ASSERT_EQ(an.size(), 4u);
    EXPECT_TRUE(std::isnan(an[0]) && std::isnan(bn[3]));
    EXPECT_TRUE(smooth_band_values({}, b, 3).first.empty());
}

TEST(DisplacePath, ShiftRulesAndFit) {
    TestMask m = test::empty_mask(100, 100);
    test::paint_rect(m, 10, 10, 90, 90);
    const Scene s = scene(std::move(m));
    ContourPath path = test::rectangle_path(100'000, 100'000, 200'000, 200'000);
    path.label = 9;
    path.region_kind = 2;
    path.encloses_background = true;
    const std::size_t n = 40;
    const double step = path.perimeter / n;

    const std::vector<double> small(n, 30.0), zero(n, 0.0);
    EXPECT_FALSE(displace_path(path, step, small, zero, 0.0001, s.raster(), kHole, kPitch));

    // Every sample 100 units right, one sample pushed far outside the frame: it stays on the path.
    std::vector<double> dx(n, 100.0);
    dx[5] = 1e7;
    auto moved = displace_path(path, step, dx, zero, 100, s.raster(), kHole, kPitch);
    ASSERT_TRUE(moved);
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const PathPoint q = path_point_at(path, static_cast<double>(i) * step, cursor);
        const double expect_x = i == 5 ? q.x : q.x + 100;
        EXPECT_DOUBLE_EQ(moved->points[i].x, expect_x) << i;
        EXPECT_DOUBLE_EQ(moved->points[i].y, q.y) << i;
    }
    EXPECT_EQ(moved->points.back(), moved->points.front());  // closed again
    EXPECT_EQ(moved->label, 9u);
    EXPECT_EQ(moved->region_kind, 2);
    EXPECT_TRUE(moved->encloses_background);
    EXPECT_DOUBLE_EQ(moved->perimeter, moved->cumulative.back());
    // A larger minimum shift than any sample moved: absent.
    EXPECT_FALSE(displace_path(path, step, dx, zero, 101, s.raster(), kHole, kPitch));
}

TEST(PushPathTowardEdge, CopyWhenNothingMovesFarEnough) {
    TestMask m = test::empty_mask(100, 100);
    test::paint_rect(m, 10, 10, 90, 90);  // foreground [30000, 270000]
    const Scene s = scene(std::move(m));
    // A path whose discs touch the edge already: no sample can move toward it.
    ContourPath tight = test::rectangle_path(30'000 + kHole, 30'000 + kHole, 270'000 - kHole, 270'000 - kHole);
    tight.label = 4;
    const ContourPath same = push_path_toward_edge(tight, s.raster(), kHole, kPitch);
    EXPECT_EQ(same.points, tight.points);
    EXPECT_EQ(same.cumulative, tight.cumulative);
    EXPECT_EQ(same.perimeter, tight.perimeter);
    EXPECT_EQ(same.label, 4u);

    // With room to spare the sides move 720 units out.
    const ContourPath loose = test::rectangle_path(50'000, 50'000, 250'000, 250'000);
    const ContourPath pushed = push_path_toward_edge(loose, s.raster(), kHole, kPitch);
    EXPECT_NE(pushed.points, loose.points);
    bool found_mid_left = false;
    for (const PathPoint q : pushed.points)
        if (std::fabs(q.y - 150'000) < 2000 && q.x < 100'000) {
            EXPECT_NEAR(q.x, 50'000 - 720, 1);
            found_mid_left = true;
        }
    EXPECT_TRUE(found_mid_left);
}

TEST(MirrorPolyline, MirrorsPointsAndKeepsArcLengths) {
    ContourPath path = test::rectangle_path(10, 20, 110, 70);
    const ContourPath m = mirror_polyline(path, 200, 5, true, 2);
    ASSERT_EQ(m.points.size(), path.points.size());
    for (std::size_t i = 0; i < path.points.size(); ++i) {
        EXPECT_EQ(m.points[i].x, 400 - path.points[i].x);
        EXPECT_EQ(m.points[i].y, path.points[i].y);
    }
    EXPECT_EQ(m.cumulative, path.cumulative);
    EXPECT_EQ(m.perimeter, path.perimeter);
    EXPECT_EQ(m.label, 5u);
    EXPECT_TRUE(m.encloses_background);
    EXPECT_EQ(m.region_kind, 2);
}

TEST(PathSampleGrid, SamplesEveryUsablePathWithItsIndex) {
    const std::vector<ContourPath> paths{test::rectangle_path(0, 0, 100'000, 100'000),
                                         test::rectangle_path(0, 0, 0.2, 0.1),  // perimeter under 1: skipped
                                         test::rectangle_path(200'000, 0, 210'000, 10'000)};
    const PathSampleGrid g = build_path_sample_grid(paths, kPitch, 300'000, 300'000);
    // Spacing 18000: ceil(400000 / 18000) = 23 samples, and the small square gets the minimum of 4.
    ASSERT_EQ(g.tags.size(), 27u);
    EXPECT_EQ(g.tags.front(), 0u);
    EXPECT_EQ(g.tags.back(), 2u);
    EXPECT_EQ(g.grid.xs.front(), 0);
    EXPECT_EQ(g.grid.size(), g.tags.size());
}

}  // namespace
}  // namespace corv
