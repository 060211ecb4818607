/*
 * Turns a painted mask into the inputs for a medial placement call. A test paints capsules by hand
 * or from a seed and passes the mask to medial_scene, which derives the field, the labels and the
 * branches from it. The resulting scene then hands out the placement input, while its grids and
 * counters come new and empty on each request, so runs on one scene share no placement state.
 */
#pragma once
// Stroke masks for the medial tests and benchmark: capsules painted on a raster of 100-unit pixels,
// with their real distance field, component labels and skeleton branches.

#include <cstdint>
#include <random>
#include <vector>

#include "contour/component_labels.hpp"
#include "contour/contour_fixtures.hpp"
#include "contour/edt.hpp"
#include "contour/grid.hpp"
#include "contour/medial_placement.hpp"
#include "contour/skeleton_graph.hpp"
#include "contour/thinning.hpp"

namespace corv::test {

// Pixels whose centre lies within `radius` of the segment (pixel units).
inline void paint_capsule(TestMask& m, double x0, double y0, double x1, double y1, double radius) {
    const double dx = x1 - x0, dy = y1 - y0;
    const double len_sq = dx * dx + dy * dy;
    for (std::uint64_t y = 0; y < m.h; ++y) {
        for (std::uint64_t x = 0; x < m.w; ++x) {
            const double px = static_cast<double>(x) + 0.5 - x0, py = static_cast<double>(y) + 0.5 - y0;
            // Position of the pixel's projection along the segment; a zero-length segment gets 0
            // and paints a disc. The clamp below rounds the ends: from (8, 20) to (112, 20), pixel
            // (5, 20) gives t = -260 / 10816, clamped to 0, and is measured from the start point.
            double t = len_sq > 0 ? (px * dx + py * dy) / len_sq : 0.0;
            t = t < 0 ? 0 : (t > 1 ? 1 : t);
            const double ex = px - t * dx, ey = py - t * dy;
            if (ex * ex + ey * ey <= radius * radius) m.bytes[y * m.w + x] = 1;
        }
    }
}

// `count` random capsules, each `min_radius`..`max_radius` pixels in half width.
inline TestMask capsule_strokes(std::uint64_t w, std::uint64_t h, std::uint32_t seed, int count, double min_radius,
                                double max_radius) {
    TestMask m = empty_mask(w, h);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> ux(4.0, static_cast<double>(w) - 4.0);
    std::uniform_real_distribution<double> uy(4.0, static_cast<double>(h) - 4.0);
    std::uniform_real_distribution<double> ur(min_radius, max_radius);
    std::uniform_real_distribution<double> ulen(-30.0, 30.0);
    for (int i = 0; i < count; ++i) {
        // The order of draws is part of the result: adding or swapping one changes the masks that
        // existing seeds give.
        const double x0 = ux(rng), y0 = uy(rng);
        // Only the segment's end is clamped: at w = 90, 80 + 25 becomes 87. The radius may still
        // reach past the raster, where nothing is painted.
        const double x1 = std::clamp(x0 + ulen(rng), 3.0, static_cast<double>(w) - 3.0);
        const double y1 = std::clamp(y0 + ulen(rng), 3.0, static_cast<double>(h) - 3.0);
        paint_capsule(m, x0, y0, x1, y1, ur(rng));
    }
    return m;
}

struct MedialScene {
    TestMask mask;
    LatticeDistanceField field;
    LabelPlane plane;
    std::vector<SkeletonBranch> branches;
    std::int64_t unit = 100;  // pixel size
    // Like p, in frame units: 300 is 3 pixels.
    std::int64_t r = 300;
    std::int64_t p = 1000;
    std::vector<std::uint8_t> tags;

    std::int64_t frame_w() const { return unit * static_cast<std::int64_t>(mask.w); }
    std::int64_t frame_h() const { return unit * static_cast<std::int64_t>(mask.h); }
    MedialPlacementInput input(bool accelerated, bool refine) const {
        MedialPlacementInput in;
        in.chains = branches;
        in.mask = mask.bytes;
        in.field = field.values;
        in.labels = plane.labels;
        in.label_tags = tags;
        in.w = mask.w;
        in.h = mask.h;
        in.frame_w = frame_w();
        in.frame_h = frame_h();
        in.r = r;
        in.p = p;
        in.region_tag = 7;
        in.accelerated = accelerated;
        in.refine = refine;
        return in;
    }
    StoneGrid grid() const {
        return new_stone_grid(p, static_cast<std::uint64_t>(frame_w()), static_cast<std::uint64_t>(frame_h()), 64);
    }
    // Tests index this by label: label_pixels resized to 3 gives 4 counters, enough for labels 1
    // and 2.
    std::vector<std::uint64_t> counts() const { return std::vector<std::uint64_t>(plane.label_pixels.size() + 1, 0); }
};

inline MedialScene medial_scene(TestMask mask, std::int64_t r = 300, std::int64_t p = 1000) {
    MedialScene scene;
    // The parameter is moved from here, so the steps below must read scene.mask.
    scene.mask = std::move(mask);
    scene.r = r;
    scene.p = p;
    scene.field = compute_distance_field_serial(scene.mask.bytes, scene.mask.w, scene.mask.h);
    scene.plane = label_components(scene.mask.bytes, scene.mask.w, scene.mask.h);
    scene.tags = scene.plane.label_kind;
    const auto thinned = thin_mask(scene.mask.bytes, scene.mask.w, scene.mask.h, nullptr);
    // When thinning yields no result, branches stays empty and the scene has no chains.
    if (thinned) scene.branches = trace_skeleton_graph(*thinned, scene.mask.w, scene.mask.h);
    return scene;
}

}  // namespace corv::test
