// The parallel ring solver on ring 0 of a disc region: a 1000 x 1000 mask on a 300 mm frame with the
// stone size SS10 (hole radius 15,000, pitch 36,000 units), the ring 18,800 units inside the
// disc's edge (about 220 stones). Four stones placed on the ring block a position of every uniform
// row and leave a gap of two pitches in every greedy ring, so the partial row and all eight greedy
// phase jobs run (no job ends the merge early). `Rings/workers:8` runs the
// jobs on eight threads, `Rings/workers:1` on the calling thread, the anchor of the same run
// (`Rings/workers:2` and `:4` for the scaling); all
// report the stones placed, floor(P / pitch) and the processor count.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include "common/scoped_workers.hpp"
#include "contour/contour_path.hpp"
#include "contour/edt.hpp"
#include "contour/grid.hpp"
#include "contour/parallel_rings.hpp"

namespace {

constexpr std::uint64_t kSide = 1000;
constexpr std::int64_t kFrame = 3'000'000;
constexpr std::int64_t kHole = 15'000;
constexpr std::int64_t kPitch = 36'000;
constexpr double kDiscPx = 430.0;

struct Scene {
    std::vector<std::uint8_t> mask = std::vector<std::uint8_t>(kSide * kSide, 0);
    corv::LatticeDistanceField field;
    corv::ContourPath path;
    corv::StoneGrid placed;
};

const Scene& scene() {
    static const Scene s = [] {
        Scene sc;
        const double c = static_cast<double>(kSide) / 2;
        for (std::uint64_t y = 0; y < kSide; ++y)
            for (std::uint64_t x = 0; x < kSide; ++x) {
                const double dx = static_cast<double>(x) + 0.5 - c, dy = static_cast<double>(y) + 0.5 - c;
                if (dx * dx + dy * dy <= kDiscPx * kDiscPx) sc.mask[y * kSide + x] = 1;
            }
        sc.field = corv::compute_distance_field_serial(sc.mask, kSide, kSide);
        const double unit = static_cast<double>(kFrame) / static_cast<double>(kSide);
        const double centre = static_cast<double>(kFrame) / 2;
        const double radius = kDiscPx * unit - static_cast<double>(kHole + 800 + 3000);  // a pixel more than the traced ring, for the pixel steps of the edge
        std::vector<corv::PathPoint> pts;
        for (int i = 0; i <= 4000; ++i) {
            const double a = 2 * std::numbers::pi * (i % 4000) / 4000;
            pts.push_back({centre + radius * std::cos(a), centre + radius * std::sin(a)});
        }
        sc.path = corv::contour_path_from_vertices(pts);
        sc.placed = corv::new_stone_grid(kPitch, kFrame, kFrame, 64);
        for (const double a : {0.3, 1.9, 3.4, 5.0}) {
            const double r = radius;
            corv::stone_grid_insert(sc.placed, static_cast<std::int64_t>(centre + r * std::cos(a)),
                                    static_cast<std::int64_t>(centre + r * std::sin(a)));
        }
        return sc;
    }();
    return s;
}

void Rings(benchmark::State& state) {
    const Scene& s = scene();
    const corv::RegionRaster raster{s.mask, s.field.values, kSide, kSide, kFrame, kFrame};
    corv::RingWorkspace ws = corv::new_ring_workspace(kPitch, kFrame, kFrame);
    const auto workers = static_cast<unsigned>(state.range(0));
    std::size_t stones = 0;
    std::uint64_t hash = 0;
    for (auto _ : state) {
        auto ring = corv::solve_rings_parallel_using(s.path, raster, kHole, s.placed, 8, false, ws, workers);
        if (!ring) {
            state.SkipWithError(ring.error().c_str());
            return;
        }
        stones = ring->size();
        hash = corv::bench::coordinate_hash(*ring);
        benchmark::DoNotOptimize(ring);
    }
    state.counters["stones"] = static_cast<double>(stones);
    corv::bench::report_result_hash(state, hash);
    state.counters["floor_P_over_pitch"] = std::floor(s.path.perimeter / kPitch);
    state.counters["cores"] = static_cast<double>(corv::reported_processor_count());
}

BENCHMARK(Rings)->ArgName("workers")->Arg(8)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
