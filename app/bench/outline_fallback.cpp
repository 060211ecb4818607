// The thin-stroke chain pass on a 40 mm S-shaped stroke 0.9 p wide (p = 2.6 mm) nested in an
// enclosing ring, rasterised at 0.2 mm per cell (about 2,300 design cells), with 500 placed stones
// around it: the whole pass beside its candidate generation alone (the anchor: for every interior
// cell, 25 sub-cell points rounded and put through the in-ring test and the exact placement test).
// Counters: candidates kept, links, labels expanded. Also, without a goal, the P5 local guide on a
// 300 mm square band contour with its hole.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/exact_rounding.hpp"
#include "outline/exact_grid.hpp"
#include "outline/nested_ring_pass.hpp"
#include "outline/ring_coverage.hpp"
#include "outline/run_context.hpp"
#include "outline/stroke_skeleton.hpp"
#include "outline/thin_stroke_chain.hpp"
#include "outline/trial_grid.hpp"
#include "outline/outline_fixtures.hpp"

namespace {

using corv::OutlinePoint;
using corv::Ring;

constexpr double kPitch = 2.6;
constexpr double kCell = 0.2;
// The counts times kCell also give the frame handed to the passes, so a change of cell size alone
// rescales that frame while the stroke and its parent stay put in millimetres. At 0.1 mm per cell
// the raster would cover 40 x 25 mm and cut off a stroke that runs to x = 54.
constexpr std::uint64_t kCols = 400;  // 80 mm
constexpr std::uint64_t kRows = 250;  // 50 mm

// The rings and stones are in millimetres; the mask holds the same stroke by cell, row by row, at
// y * kCols + x.
struct Scene {
    Ring ring;
    Ring parent;
    std::vector<std::uint8_t> mask;
    corv::MaskComponentLabels raster;
    std::vector<OutlinePoint> placed;
};

// One full sine period: x runs from 20 to 54 mm while y swings 5 mm either side of 25, at its
// extremes at t = 0.25 and 0.75.
OutlinePoint centre_line(double t) {  // t in [0, 1]
    return {20 + 34 * t, 25 + 5 * std::sin(2 * std::numbers::pi * t)};
}

const Scene& scene() {
    // Built on the first call and then shared as const, so repeated benchmark runs neither rebuild
    // it nor change each other's input.
    static const Scene s = [] {
        Scene out;
        const int n = 160;
        const double half = 0.45 * kPitch;
        std::vector<OutlinePoint> left;
        std::vector<OutlinePoint> right;
        for (int i = 0; i <= n; ++i) {
            const double t = static_cast<double>(i) / n;
            // The tangent comes from two nearby points on the curve. At t = 0 and t = 1 the clamp
            // makes the difference one-sided, which still leaves a non-zero length to divide by.
            const OutlinePoint a = centre_line(std::max(0.0, t - 1e-3));
            const OutlinePoint b = centre_line(std::min(1.0, t + 1e-3));
            const double dx = b.x - a.x;
            const double dy = b.y - a.y;
            const double len = std::hypot(dx, dy);
            const OutlinePoint c = centre_line(t);
            // The unit tangent turned by 90 degrees, times 1.17 mm, gives one side of the stroke;
            // the opposite sign gives the other.
            left.push_back({c.x - dy / len * half, c.y + dx / len * half});
            right.push_back({c.x + dy / len * half, c.y - dx / len * half});
        }
        out.ring = left;
        // The right side is appended backwards so that the outline runs up one side and back down
        // the other; in forward order the two joining edges would cross the stroke lengthwise.
        out.ring.insert(out.ring.end(), right.rbegin(), right.rend());
        out.parent = corv::test::rect(4, 4, 76, 46);
        out.mask.assign(kCols * kRows, 0);
        for (std::uint64_t y = 0; y < kRows; ++y) {
            for (std::uint64_t x = 0; x < kCols; ++x) {
                const double cx = (static_cast<double>(x) + 0.5) * kCell;
                const double cy = (static_cast<double>(y) + 0.5) * kCell;
                // A cell belongs to the stroke when its centre does, so cells the outline merely
                // clips may stay 0.
                if (corv::ring_contains(out.ring, cx, cy)) out.mask[y * kCols + x] = 1;
            }
        }
        out.raster = corv::label_mask_components(out.mask, kCols, kRows, kCols * kCell, kRows * kCell);
        // 500 stones on a lattice around the stroke, at least 1.2 pitches from its outline.
        for (int i = 0; i < 40 && out.placed.size() < 500; ++i) {
            for (int j = 0; j < 20 && out.placed.size() < 500; ++j) {
                const OutlinePoint q{6 + 2.7 * i, 6 + 2.0 * j + (i % 2) * 1.0};
                double d = INFINITY;
                // This measures to the vertices, not the edges. The longest edges are the 2.34 mm
                // stroke ends, so a nearest vertex can be up to 1.17 mm further off than the
                // outline; the extra 1.2 mm below absorbs that. A stone kept at 4.32 mm from the
                // vertices is thus still at least 3.12 mm from the outline.
                for (const OutlinePoint& v : out.ring) d = std::min(d, std::hypot(v.x - q.x, v.y - q.y));
                if (d < 1.2 * kPitch + 1.2 || corv::ring_contains(out.ring, q.x, q.y)) continue;
                out.placed.push_back(q);
            }
        }
        return out;
    }();
    return s;
}

// Called inside the timed loops, so that no iteration finds a prefix cache filled by the one
// before.
corv::OutlineRunContext run_context() {
    corv::OutlineRunContext ctx;
    ctx.prefix_cache = corv::SharedPrefixCache::fresh(true, false);
    return ctx;
}

void BM_ThinStrokePass(benchmark::State& state) {
    const Scene& s = scene();
    corv::ThinStrokeStats stats;
    std::size_t stones = 0;
    for (auto _ : state) {
        corv::OutlineRunContext ctx = run_context();
        // Cleared each time, so the counters describe the last iteration and not a running total.
        stats = {};
        auto r = corv::run_p8_p5d4_passes(ctx, s.ring, s.parent, {kCols * kCell, kRows * kCell, 2.0, kPitch}, s.placed,
                                          s.raster, &stats);
        stones = r.is_object() ? r["points"].size() : 0;
        benchmark::DoNotOptimize(r);
    }
    state.counters["stones"] = static_cast<double>(stones);
    state.counters["candidates"] = static_cast<double>(stats.candidates);
    state.counters["links"] = static_cast<double>(stats.links);
    state.counters["labels"] = static_cast<double>(stats.labels_expanded);
}
BENCHMARK(BM_ThinStrokePass)->Unit(benchmark::kMillisecond);

void BM_CandidateGeneration(benchmark::State& state) {
    const Scene& s = scene();
    // Extracted before the loop, so the medial path is not part of the anchor's time; building the
    // grid of placed stones is.
    const auto medial = corv::extract_stroke_medial_path(s.ring, s.raster);
    std::size_t kept = 0;
    for (auto _ : state) {
        corv::OutlineRunContext ctx = run_context();
        const corv::ExactStoneGrid grid =
            corv::shared_prefix_grid(ctx, kCols * kCell, kRows * kCell, 2.0, kPitch, s.placed);
        kept = 0;
        for (const auto& [col, row] : medial->interior_cells) {
            for (int a = 0; a < 5; ++a) {
                for (int b = 0; b < 5; ++b) {
                    // The five offsets are 0.1, 0.3, 0.5, 0.7 and 0.9 of a cell: column 100 gives
                    // x = 20.02, 20.06 and so on to 20.18. Rounding comes before the tests, so
                    // both judge the four-decimal position.
                    const double x = corv::round_to_4_decimals((static_cast<double>(col) + (b + 0.5) / 5) * kCell);
                    const double y = corv::round_to_4_decimals((static_cast<double>(row) + (a + 0.5) / 5) * kCell);
                    // Kept points are counted but not inserted, so they are tested against the
                    // placed stones alone and may lie 0.04 mm apart.
                    if (corv::ring_contains(s.ring, x, y) && corv::can_place_fixed4(grid, x, y)) ++kept;
                }
            }
        }
        benchmark::DoNotOptimize(kept);
    }
    state.counters["cells"] = static_cast<double>(medial ? medial->interior_cells.size() : 0);
    state.counters["points_kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_CandidateGeneration)->Unit(benchmark::kMillisecond);

void BM_LocalGuide300(benchmark::State& state) {
    // A square band of 75 mm sides (300 mm round) 2.8 mm wide.
    const Ring outer = corv::test::rect(10, 10, 85, 85);
    const std::vector<Ring> holes = {corv::test::rect(12.8, 12.8, 82.2, 82.2)};
    std::size_t stones = 0;
    for (auto _ : state) {
        corv::OutlineRunContext ctx = run_context();
        auto r = corv::try_local_guide(ctx, outer, holes, {100, 100, 2.0, kPitch}, {});
        // No guide counts as 0 stones, so a zero counter can mean that the route was not found.
        stones = r ? r->points.size() : 0;
        benchmark::DoNotOptimize(r);
    }
    state.counters["stones"] = static_cast<double>(stones);
}
BENCHMARK(BM_LocalGuide300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
