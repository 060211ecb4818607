/*
 * Builds a ready-to-solve scene from a painted mask. The shape functions each return a mask,
 * outer_row_scene analyses it and sets up grids and counters to match, and solve_outer_row runs
 * one region solve on what the scene holds. The analysis and the solver context get the same
 * frame, hole radius and pitch, because lengths in units fit the pixels only when both use one
 * scale. The grids, counts and stones stay in the scene after a solve, so a test that needs a
 * fresh start builds a new scene.
 */
#pragma once
// Regions for the outer-row tests and benchmark: letters with counters, two parallel bars and annuli
// painted on a raster of 3000-unit pixels (SS10 settings: hole radius 15,000, pitch 36,000 = 12
// pixels), analysed by the real region analysis, with the grids and counters a region solve needs.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "contour/contour_fixtures.hpp"
#include "contour/grid.hpp"
#include "contour/medial_scene.hpp"
#include "contour/parallel_rings.hpp"
#include "contour/region_solver.hpp"
#include "contour/solver_records.hpp"
#include "contour/source_analysis.hpp"

namespace corv::test {

// At this scale a hole's radius is 15,000 / 3000 = 5 pixels.
inline constexpr std::int64_t kOuterUnit = 3000;
inline constexpr std::int64_t kOuterHole = 15'000;
inline constexpr std::int64_t kOuterPitch = 36'000;

// Scanline fill of a closed polygon (pixel units).
inline void paint_polygon(TestMask& m, std::span<const std::pair<double, double>> poly, std::uint8_t value = 1) {
    // Each pixel is judged by its centre under the even-odd rule: it is inside when a ray from it
    // towards larger x crosses an odd number of edges.
    for (std::uint64_t y = 0; y < m.h; ++y) {
        const double py = static_cast<double>(y) + 0.5;
        for (std::uint64_t x = 0; x < m.w; ++x) {
            const double px = static_cast<double>(x) + 0.5;
            bool inside = false;
            // j trails i by one and starts at the last vertex, so the closing edge is tested
            // without repeating the first point in the list.
            for (std::size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
                const auto [xi, yi] = poly[i];
                const auto [xj, yj] = poly[j];
                // An edge counts only when its ends lie on different sides of py. That skips
                // horizontal edges, which would divide by zero, and counts a vertex shared by two
                // edges once where the outline passes through it.
                if ((yi > py) != (yj > py) && px < (xj - xi) * (py - yi) / (yj - yi) + xi) inside = !inside;
            }
            if (inside) m.bytes[y * m.w + x] = value;
        }
    }
}

// A thick "O": ring of outer radius R and stroke width `stroke` around (cx, cy).
inline TestMask letter_o(std::uint64_t side, double stroke) {
    TestMask m = empty_mask(side, side);
    const double c = static_cast<double>(side) / 2;
    paint_disc(m, c, c, 0.42 * static_cast<double>(side));
    // The smaller disc is painted with 0 after the larger one, so it cuts the counter out. With
    // side 100 and stroke 10 the radii are 42 and 32.
    paint_disc(m, c, c, 0.42 * static_cast<double>(side) - stroke, 0);
    return m;
}

// An annulus whose band is `width` pixels across.
inline TestMask annulus(std::uint64_t side, double outer, double width) {
    TestMask m = empty_mask(side, side);
    const double c = static_cast<double>(side) / 2;
    paint_disc(m, c, c, outer);
    paint_disc(m, c, c, outer - width, 0);
    return m;
}

// A mirror-symmetric "H" (axis at the raster's centre).
inline TestMask letter_h(std::uint64_t side, double stroke) {
    TestMask m = empty_mask(side, side);
    const auto s = static_cast<double>(side);
    // Coordinates are cut down to whole pixels. With side 100 and stroke 10 the uprights run from
    // x 15 to 25 and from 75 to 85, and the crossbar from y 45 to 55.
    const auto px = [](double v) { return static_cast<std::uint64_t>(v); };
    paint_rect(m, px(0.15 * s), px(0.1 * s), px(0.15 * s + stroke), px(0.9 * s));
    paint_rect(m, px(0.85 * s - stroke), px(0.1 * s), px(0.85 * s), px(0.9 * s));
    paint_rect(m, px(0.15 * s), px(0.5 * s - stroke / 2), px(0.85 * s), px(0.5 * s + stroke / 2));
    return m;
}

// An "A" with a triangular counter.
inline TestMask letter_a(std::uint64_t side, double stroke) {
    TestMask m = empty_mask(side, side);
    const auto s = static_cast<double>(side);
    // One outline for both legs: the first four points go round the outside and the last three
    // come back along the notch between the legs. With side 100 and stroke 10 the flat top is at y
    // 8 and the notch's tip at y 30.
    const std::vector<std::pair<double, double>> outer{{0.1 * s, 0.92 * s}, {0.42 * s, 0.08 * s},
                                                        {0.58 * s, 0.08 * s}, {0.9 * s, 0.92 * s},
                                                        {0.9 * s - stroke * 1.1, 0.92 * s}, {0.5 * s, 0.08 * s + stroke * 2.2},
                                                        {0.1 * s + stroke * 1.1, 0.92 * s}};
    paint_polygon(m, outer);
    // The crossbar closes the notch from below and so makes the counter. It must end inside the
    // legs: at side 100 and stroke 10 it starts at x 25, where the left leg spans about 22 to 36
    // at the bar's top.
    paint_rect(m, static_cast<std::uint64_t>(0.25 * s), static_cast<std::uint64_t>(0.6 * s),
               static_cast<std::uint64_t>(0.75 * s), static_cast<std::uint64_t>(0.6 * s + stroke));
    return m;
}

// Two parallel horizontal bars joined at both ends into one region, the strip between them a counter.
inline TestMask two_bars(std::uint64_t side, double bar, double gap) {
    TestMask m = empty_mask(side, side);
    const auto s = static_cast<double>(side);
    const auto px = [](double v) { return static_cast<std::uint64_t>(v); };
    const double y0 = 0.5 * s - gap / 2 - bar;
    paint_rect(m, px(0.1 * s), px(y0), px(0.9 * s), px(y0 + bar));
    paint_rect(m, px(0.1 * s), px(0.5 * s + gap / 2), px(0.9 * s), px(0.5 * s + gap / 2 + bar));
    return m;
}

struct OuterRowScene {
    ContourAnalysis region;
    RegionSolverContext context;
    StoneGrid placement;
    StoneGrid region_grid;
    std::vector<std::uint64_t> counts;
    std::vector<ResearchStone> stones;
    std::vector<std::size_t> unplaced;
    ContourSolveStats stats;

    // The planes come from the analysis and the sizes from the context, so both must describe the
    // same mask, as outer_row_scene sees to.
    RegionRaster raster() const {
        return RegionRaster{region.mask, region.distance.values, context.raster_w, context.raster_h, context.frame_w,
                            context.frame_h};
    }
};

inline RegionSolverContext outer_context(const TestMask& m, std::int64_t unit = kOuterUnit,
                                         std::int64_t hole = kOuterHole, std::int64_t pitch = kOuterPitch) {
    // The solver switches come from the same built-in profile that the analysis is given, and the
    // context's remaining fields keep their defaults.
    const SolverProfile profile = built_in_solver_profile();
    RegionSolverContext c;
    c.thin_ring_check = profile.thin_ring_check;
    c.band_ridge_pairs = profile.band_ridge_pairs;
    c.band_edge_pairs = profile.band_edge_pairs;
    c.ring_clearance_nudge = profile.ring_clearance_nudge;
    c.ring_polish = profile.ring_polish;
    c.pitch = pitch;
    // The frame is a whole number of units per pixel on both axes, so pixels are square: 100
    // pixels at 3000 units give 300,000.
    c.frame_w = unit * static_cast<std::int64_t>(m.w);
    c.frame_h = unit * static_cast<std::int64_t>(m.h);
    c.raster_w = m.w;
    c.raster_h = m.h;
    c.cut_hole_radius = hole;
    return c;
}

inline OuterRowScene outer_row_scene(const TestMask& m, std::int64_t unit = kOuterUnit, std::int64_t hole = kOuterHole,
                                     std::int64_t pitch = kOuterPitch) {
    OuterRowScene s;
    s.context = outer_context(m, unit, hole, pitch);
    ContourSourceRequest q;
    q.w = m.w;
    q.h = m.h;
    q.frame_w = s.context.frame_w;
    q.frame_h = s.context.frame_h;
    q.cut_hole_radius = hole;
    q.pitch = pitch;
    q.ring_count = 3;
    q.region = 1;
    q.workers = 1;
    q.want_skeleton = false;
    // The analysis counts into this local, which leaves the scene's own stats for the solve alone.
    ContourSolveStats stats;
    auto analysis = analyse_contour_source(m.bytes, q, built_in_solver_profile(), nullptr, stats);
    s.region = std::move(*analysis);
    const auto fw = static_cast<std::uint64_t>(s.context.frame_w), fh = static_cast<std::uint64_t>(s.context.frame_h);
    s.placement = new_stone_grid(pitch, fw, fh, 512);
    s.region_grid = new_stone_grid(pitch, fw, fh, 512);
    // One zeroed counter for each entry of the analysis's label table.
    s.counts.assign(s.region.label_pixels.size(), 0);
    return s;
}

inline std::expected<bool, std::string> solve_outer_row(OuterRowScene& s, std::uint64_t region_index = 0,
                                                        RingWorkspace* workspace = nullptr,
                                                        RegionSolverTally* tally = nullptr) {
    return solve_region_v5(s.context, region_index, s.region, s.placement, s.region_grid, s.counts, s.stones,
                           workspace, s.unplaced, s.stats, tally);
}

}  // namespace corv::test
