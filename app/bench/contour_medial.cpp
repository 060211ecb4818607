// Medial placement on a 1000 x 1000 mask of 200 capsule strokes, 1 to 2 pitches wide, on a 300 mm
// frame with the stone size SS10 (hole radius 15,000, pitch 36,000 units), its branches from the real
// thinning and skeleton tracer. `Medial/accelerated:1` runs the sorted sub-pixel search with its
// pre-checks and the fast segment test, `Medial/accelerated:0` the plain form, the anchor of the same
// run. Both report the stones placed and the milliseconds per 1,000 stones.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include "contour/component_labels.hpp"
#include "contour/edt.hpp"
#include "contour/grid.hpp"
#include "contour/medial_placement.hpp"
#include "contour/skeleton_graph.hpp"
#include "contour/thinning.hpp"

namespace {

constexpr std::uint64_t kSide = 1000;
constexpr std::int64_t kFrame = 3'000'000;
constexpr std::int64_t kRadius = 15'000;
// One pixel spans 3,000,000 / 1000 = 3,000 units, so the pitch is 12 pixels and the hole radius 5.
// The literal 12.0 in scene() relies on this ratio and has to follow a change to kSide, kFrame or
// kPitch.
constexpr std::int64_t kPitch = 36'000;

// The field, the plane and the branches are all computed from the mask, so a change to the mask
// means rebuilding all three.
struct Scene {
    std::vector<std::uint8_t> mask = std::vector<std::uint8_t>(kSide * kSide, 0);
    corv::LatticeDistanceField field;
    corv::LabelPlane plane;
    std::vector<corv::SkeletonBranch> branches;
};

// Sets the pixels whose centre lies within `half` of the segment and never clears one, so
// overlapping strokes merge into one shape.
void capsule(std::vector<std::uint8_t>& m, double x0, double y0, double x1, double y1, double half) {
    const double dx = x1 - x0, dy = y1 - y0, len_sq = dx * dx + dy * dy;
    // The bounds stop at 0 and kSide - 1, which keeps the unsigned index below inside the raster.
    // A box wholly outside gives an empty loop: a start of 1100 against an end of 999.
    const auto lo = [](double v) { return static_cast<std::int64_t>(std::max(0.0, std::floor(v))); };
    const auto hi = [](double v) { return static_cast<std::int64_t>(std::min<double>(kSide - 1, std::ceil(v))); };
    for (std::int64_t y = lo(std::min(y0, y1) - half); y <= hi(std::max(y0, y1) + half); ++y) {
        for (std::int64_t x = lo(std::min(x0, x1) - half); x <= hi(std::max(x0, x1) + half); ++x) {
            const double px = static_cast<double>(x) + 0.5 - x0, py = static_cast<double>(y) + 0.5 - y0;
            // Clamping t to the segment's ends is what rounds the caps. A segment of zero length
            // takes t = 0 and draws a disc instead of dividing by zero.
            const double t = std::clamp(len_sq > 0 ? (px * dx + py * dy) / len_sq : 0.0, 0.0, 1.0);
            const double ex = px - t * dx, ey = py - t * dy;
            if (ex * ex + ey * ey <= half * half) m[static_cast<std::uint64_t>(y) * kSide + static_cast<std::uint64_t>(x)] = 1;
        }
    }
}

const Scene& scene() {
    // Built once, on the first call, which Medial makes before its timed loop; both variants then
    // share the same scene.
    static const Scene s = [] {
        Scene sc;
        std::mt19937 rng(2026);
        std::uniform_real_distribution<double> pos(30.0, 970.0);
        std::uniform_real_distribution<double> angle(0.0, 6.283185307179586);
        std::uniform_real_distribution<double> length(40.0, 160.0);
        std::uniform_real_distribution<double> width(1.0, 2.0);  // in pitches (12 pixels)
        for (int i = 0; i < 200; ++i) {
            // The order of these draws, with the width drawn last, fixes the scene for the seed;
            // reordering them changes the mask and the reported hash.
            const double x0 = pos(rng), y0 = pos(rng), a = angle(rng), l = length(rng);
            // Ends stay 20 pixels from the border and the half width is at most 12, so no stroke
            // is cut off by the raster's edge.
            const double x1 = std::clamp(x0 + std::cos(a) * l, 20.0, 980.0);
            const double y1 = std::clamp(y0 + std::sin(a) * l, 20.0, 980.0);
            // A drawn width of 1.5 pitches gives 1.5 * 12 / 2 = 9 pixels on each side of the axis.
            capsule(sc.mask, x0, y0, x1, y1, width(rng) * 12.0 / 2);
        }
        sc.field = corv::compute_distance_field_serial(sc.mask, kSide, kSide);
        sc.plane = corv::label_components(sc.mask, kSide, kSide);
        const auto thinned = corv::thin_mask(sc.mask, kSide, kSide, nullptr);
        if (thinned) sc.branches = corv::trace_skeleton_graph(*thinned, kSide, kSide);
        return sc;
    }();
    return s;
}

void Medial(benchmark::State& state) {
    const Scene& s = scene();
    corv::MedialPlacementInput in;
    in.chains = s.branches;
    in.mask = s.mask;
    in.field = s.field.values;
    in.labels = s.plane.labels;
    in.label_tags = s.plane.label_kind;
    in.w = kSide;
    in.h = kSide;
    in.frame_w = kFrame;
    in.frame_h = kFrame;
    in.r = kRadius;
    in.p = kPitch;
    in.accelerated = state.range(0) != 0;
    in.refine = true;
    std::size_t placed = 0;
    std::uint64_t hash = 0;
    double total_ms = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        // The grids, counts and output are made anew in each pass so that no stones carry over;
        // total_ms therefore includes their set-up, and the hashing too.
        corv::StoneGrid layout = corv::new_stone_grid(kPitch, kFrame, kFrame, 4096);
        corv::StoneGrid region = corv::new_stone_grid(kPitch, kFrame, kFrame, 4096);
        std::vector<std::uint64_t> counts(s.plane.label_pixels.size() + 1, 0);
        std::vector<corv::ResearchStone> out;
        benchmark::DoNotOptimize(corv::place_medial_stones(in, layout, region, counts, out));
        placed = out.size();
        hash = corv::bench::coordinate_hash(out);
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    }
    state.counters["stones"] = static_cast<double>(placed);
    corv::bench::report_result_hash(state, hash);
    const double runs = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    // With 30 ms over 2 passes and 1,500 stones this gives 30 / 2 / 1500 * 1000 = 10 ms. No stones
    // placed reports 0 instead of dividing by zero.
    state.counters["ms_per_1000_stones"] = placed == 0 ? 0.0 : total_ms / runs / static_cast<double>(placed) * 1000.0;
}
BENCHMARK(Medial)->ArgName("accelerated")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
