// The outer row of one region: solve_region_v5 on a 1000 x 1000 raster (300 mm frame, SS10: hole
// radius 15,000, pitch 36,000 units = 12 pixels) holding thick letters with counters ("O", "A", "B",
// "H") and narrow bands: annuli whose band is about two rows wide (twin bands) and about one row wide
// (ridge variants). `OuterRow/bands:1` runs the profile as built (both band switches on);
// `OuterRow/bands:0` is the anchor, the same region with both band switches off (rings only), in the
// same run. Both report ms, stones, band probes made, twin bands laid and ring placements run; row 0
// is restored before every iteration, outside the timing. Goal: bands:1 within 2x bands:0.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include "contour/contour_fixtures.hpp"
#include "contour/outer_row_scene.hpp"
#include "contour/parallel_rings.hpp"
#include "contour/region_solver.hpp"

namespace {

using corv::test::TestMask;

constexpr std::uint64_t kSide = 1000;

void paint_letters(TestMask& m) {
    using corv::test::paint_disc;
    using corv::test::paint_rect;
    // "O": stroke 40 pixels, counter 80.
    paint_disc(m, 170, 170, 120);
    paint_disc(m, 170, 170, 80, 0);
    // "B": a bar with two bowls, two counters.
    paint_rect(m, 360, 50, 400, 300);
    paint_disc(m, 430, 112, 66);
    paint_disc(m, 430, 112, 30, 0);
    paint_disc(m, 430, 237, 66);
    paint_disc(m, 430, 237, 30, 0);
    paint_rect(m, 380, 78, 430, 146, 0);
    paint_rect(m, 380, 203, 430, 271, 0);
    paint_rect(m, 380, 78, 400, 146);
    paint_rect(m, 380, 203, 400, 271);
    // "H".
    paint_rect(m, 560, 50, 600, 300);
    paint_rect(m, 700, 50, 740, 300);
    paint_rect(m, 600, 155, 700, 195);
    // "A": two legs, a crossbar and a triangular counter.
    const double ax = 830, top = 50, bottom = 300;
    const std::vector<std::pair<double, double>> outer{{ax - 110, bottom}, {ax - 20, top}, {ax + 20, top},
                                                       {ax + 110, bottom}, {ax + 66, bottom}, {ax, top + 90},
                                                       {ax - 66, bottom}};
    corv::test::paint_polygon(m, outer);
    paint_rect(m, static_cast<std::uint64_t>(ax - 60), 210, static_cast<std::uint64_t>(ax + 60), 245);
    // Annuli with twin bands (22 pixels across) and ridge bands (17 pixels across).
    for (int k = 0; k < 4; ++k) {
        const double cx = 130 + 245 * k;
        const double band = k % 2 == 0 ? 22 : 17;
        paint_disc(m, cx, 470, 100);
        paint_disc(m, cx, 470, 100 - band, 0);
        paint_disc(m, cx, 760, 70 + 10 * k);
        paint_disc(m, cx, 760, 70 + 10 * k - (k % 2 == 0 ? 17 : 22), 0);
    }
    // A long bar pair: two strokes joined at their ends around a slot 20 pixels wide.
    paint_rect(m, 60, 900, 940, 980);
    paint_rect(m, 80, 930, 920, 950, 0);
}

struct Scene {
    corv::test::OuterRowScene base;
    std::vector<corv::ContourPath> row0;
};

const Scene& scene() {
    static const Scene s = [] {
        TestMask m = corv::test::empty_mask(kSide, kSide);
        paint_letters(m);
        Scene sc{corv::test::outer_row_scene(m), {}};
        sc.row0 = sc.base.region.rows.front();
        return sc;
    }();
    return s;
}

void OuterRow(benchmark::State& state) {
    const Scene& s = scene();
    const bool bands = state.range(0) != 0;
    corv::test::OuterRowScene work = s.base;
    work.context.band_ridge_pairs = bands;
    work.context.band_edge_pairs = bands;
    corv::RingWorkspace ws = corv::new_ring_workspace(work.context.pitch, work.context.frame_w, work.context.frame_h);
    corv::RegionSolverTally tally;
    double total_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        work.region.rows.front() = s.row0;
        work.region.outer_row_override.reset();
        work.region.outer_row_nudged = false;
        corv::stone_grid_clear(work.placement);
        corv::stone_grid_clear(work.region_grid);
        std::fill(work.counts.begin(), work.counts.end(), 0);
        work.stones.clear();
        work.unplaced.clear();
        tally = {};
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        auto done = corv::test::solve_outer_row(work, 0, &ws, &tally);
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!done) {
            state.SkipWithError(done.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(work.stones.data());
    }
    state.counters["ms"] = total_ms / static_cast<double>(state.iterations());
    state.counters["stones"] = static_cast<double>(work.stones.size());
    corv::bench::report_result_hash(state, corv::bench::coordinate_hash(work.stones));
    state.counters["paths"] = static_cast<double>(s.row0.size());
    state.counters["probes"] = static_cast<double>(tally.probes);
    state.counters["twin_bands"] = static_cast<double>(tally.twin_bands);
    state.counters["band_ms"] = tally.band_ms;
    state.counters["twin_ms"] = tally.twin_ms;
    state.counters["ring_calls"] = static_cast<double>(tally.ring_calls);
    state.counters["unplaced"] = static_cast<double>(work.unplaced.size());
}

BENCHMARK(OuterRow)->ArgName("bands")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
