#pragma once
// Scenes for the ring solver tests: a painted mask on 100-unit pixels with its distance field, closed
// paths traced as polygons (circles, rectangles), and rings laid on them at given arc positions.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "contour/contour_fixtures.hpp"
#include "contour/contour_path.hpp"
#include "contour/disc_tests.hpp"
#include "contour/edt.hpp"
#include "contour/grid.hpp"
#include "contour/ring_measures.hpp"
#include "contour/segment_walk.hpp"

namespace corv::test {

struct RingScene {
    TestMask mask;
    LatticeDistanceField field;
    std::int64_t unit = 100;
    std::int64_t cell = 1000;
    std::int64_t fit = 300;

    std::int64_t frame_w() const { return unit * static_cast<std::int64_t>(mask.w); }
    std::int64_t frame_h() const { return unit * static_cast<std::int64_t>(mask.h); }
    RegionRaster raster() const { return RegionRaster{mask.bytes, field.values, mask.w, mask.h, frame_w(), frame_h()}; }
    StoneGrid grid(std::uint64_t capacity = 64) const {
        return new_stone_grid(cell, static_cast<std::uint64_t>(frame_w()), static_cast<std::uint64_t>(frame_h()),
                              capacity);
    }
};

// Every stone of `ring` keeps a cell from every other and from the placed stones, and its disc fits.
inline void expect_sound_ring(const RingScene& scene, const StoneGrid& placed, const std::vector<UnitPoint>& ring) {
    const i128 cell_sq = static_cast<i128>(scene.cell) * scene.cell;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        EXPECT_TRUE(stone_grid_is_clear(placed, ring[i].x, ring[i].y, std::nullopt, std::nullopt)) << i;
        EXPECT_TRUE(disc_fits_distance_field(scene.mask.bytes, scene.field.values, scene.mask.w, scene.mask.h,
                                             scene.frame_w(), scene.frame_h(), ring[i].x, ring[i].y, scene.fit))
            << i;
        for (std::size_t j = i + 1; j < ring.size(); ++j) EXPECT_GE(squared_distance(ring[i], ring[j]), cell_sq);
    }
}

inline RingScene ring_scene(TestMask mask) {
    RingScene scene;
    scene.mask = std::move(mask);
    scene.field = compute_distance_field_serial(scene.mask.bytes, scene.mask.w, scene.mask.h);
    return scene;
}

// A 100 x 100 pixel disc of radius 45 pixels around the raster's centre (frame 10000 x 10000).
inline RingScene disc_scene() {
    TestMask m = empty_mask(100, 100);
    paint_disc(m, 50, 50, 45);
    return ring_scene(std::move(m));
}

// A closed polygon approximating a circle, clockwise on screen, first vertex at angle 0.
inline ContourPath circle_path(double cx, double cy, double radius, int vertices = 720) {
    std::vector<PathPoint> pts;
    for (int i = 0; i <= vertices; ++i) {
        const double a = 2.0 * std::numbers::pi * (i % vertices) / vertices;
        pts.push_back(PathPoint{cx + radius * std::cos(a), cy + radius * std::sin(a)});
    }
    return contour_path_from_vertices(pts);
}

inline ContourPath rectangle_path(double x0, double y0, double x1, double y1) {
    const std::vector<PathPoint> pts{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}};
    return contour_path_from_vertices(pts);
}

struct Ring {
    std::vector<double> positions;
    std::vector<UnitPoint> points;
};

inline Ring ring_at(const ContourPath& path, const std::vector<double>& positions) {
    Ring ring;
    for (const double s : positions) {
        ring.positions.push_back(reduce_arc(s, path.perimeter));
        ring.points.push_back(ring_point_at(path, s));
    }
    return ring;
}

// n stones evenly spread, the first at arc position phase * P / n; the listed indices left out.
inline Ring uniform_ring(const ContourPath& path, int n, double phase = 0, std::vector<int> skip = {}) {
    std::vector<double> positions;
    for (int i = 0; i < n; ++i) {
        bool skipped = false;
        for (const int k : skip) skipped = skipped || k == i;
        if (!skipped) positions.push_back((i + phase) * path.perimeter / n);
    }
    return ring_at(path, positions);
}

}  // namespace corv::test
