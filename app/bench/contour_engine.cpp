// The contour engine end to end on a 1000 x 1000 label plane of 16 Voronoi regions (seeded) on a
// 300 x 300 mm frame with SS10 settings (hole 3.0 mm, gap 0.6 mm, density 100: pitch 3.6 mm).
// `Engine` runs the solver once per iteration and reports its total and per-stage milliseconds, the
// stones laid and the peak resident growth of one run. The anchors of the same run: stage 1 (the
// region analyses) for time, and `AnalysisRecords`, the summed size of the 16 analysis records
// (mask, component labels, distance field, traced rows) for memory.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "contour/solver_driver.hpp"

namespace {

constexpr std::uint64_t kSide = 1000;
const corv::ContourFrame kFrame{kSide, kSide, 3'000'000, 3'000'000, 15'000, 36'000};

const std::vector<std::uint8_t>& labels() {
    static const std::vector<std::uint8_t> plane = [] {
        std::vector<std::uint8_t> out(kSide * kSide, 0);
        std::mt19937 rng(11);
        std::uniform_real_distribution<double> at(50, kSide - 50);
        std::vector<std::pair<double, double>> seeds;
        for (int i = 0; i < 16; ++i) seeds.emplace_back(at(rng), at(rng));
        for (std::uint64_t y = 0; y < kSide; ++y)
            for (std::uint64_t x = 0; x < kSide; ++x) {
                const double px = static_cast<double>(x) + 0.5, py = static_cast<double>(y) + 0.5;
                // A margin of background round the frame and a thin background seam between regions.
                if (px < 20 || py < 20 || px > kSide - 20 || py > kSide - 20) continue;
                double best = 1e300, second = 1e300;
                std::size_t label = 0;
                for (std::size_t i = 0; i < seeds.size(); ++i) {
                    const double dx = px - seeds[i].first, dy = py - seeds[i].second;
                    const double d = std::sqrt(dx * dx + dy * dy);
                    if (d < best) {
                        second = best;
                        best = d;
                        label = i + 1;
                    } else if (d < second) {
                        second = d;
                    }
                }
                if (second - best > 3) out[y * kSide + x] = static_cast<std::uint8_t>(label);
            }
        return out;
    }();
    return plane;
}

void Engine(benchmark::State& state) {
    const auto& plane = labels();
    const unsigned budget = static_cast<unsigned>(state.range(0));
    const double peak = corv::bench::forked_peak_mb([&] {
        auto out = corv::solve_gm06_er02_c2_using(plane, kFrame, nullptr, budget);
        benchmark::DoNotOptimize(out);
    });
    corv::ContourStageTimes sum;
    double total = 0;
    std::size_t stones = 0;
    std::uint64_t hash = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto out = corv::solve_gm06_er02_c2_using(plane, kFrame, nullptr, budget);
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!out) {
            state.SkipWithError(out.error().c_str());
            return;
        }
        stones = out->stones.size();
        hash = corv::bench::coordinate_hash(out->stones);
        sum.analysis_ms += out->times.analysis_ms;
        sum.symmetry_ms += out->times.symmetry_ms;
        sum.outer_ms += out->times.outer_ms;
        sum.inner_rings_ms += out->times.inner_rings_ms;
        sum.repairs_ms += out->times.repairs_ms;
        sum.gap_fill_ms += out->times.gap_fill_ms;
        sum.recovery_ms += out->times.recovery_ms;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["total_ms"] = total / n;
    state.counters["s1_analysis_ms"] = sum.analysis_ms / n;
    state.counters["s2_symmetry_ms"] = sum.symmetry_ms / n;
    state.counters["s4_outer_ms"] = sum.outer_ms / n;
    state.counters["s5_rings_ms"] = sum.inner_rings_ms / n;
    state.counters["s6_repair_ms"] = sum.repairs_ms / n;
    state.counters["s6_gapfill_ms"] = sum.gap_fill_ms / n;
    state.counters["s7_recovery_ms"] = sum.recovery_ms / n;
    state.counters["stages2to8_ms"] =
        (sum.symmetry_ms + sum.outer_ms + sum.inner_rings_ms + sum.repairs_ms + sum.gap_fill_ms + sum.recovery_ms) / n;
    state.counters["stones"] = static_cast<double>(stones);
    state.counters["peak_MB"] = peak;
    corv::bench::report_result_hash(state, hash);
}

void AnalysisRecords(benchmark::State& state) {
    const auto& plane = labels();
    double bytes = 0;
    for (auto _ : state) {
        auto regions = corv::analyse_regions(plane, kFrame, corv::built_in_solver_profile(), 8, nullptr);
        bytes = 0;
        if (regions && *regions) {
            for (const auto& r : **regions) {
                bytes += static_cast<double>(r.mask.size() + r.labels.size() * 4 + r.distance.values.size() * 4);
                for (const auto& row : r.rows)
                    for (const auto& path : row) bytes += static_cast<double>(path.points.size() * 24);
            }
        }
    }
    state.counters["records_MB"] = bytes / (1024.0 * 1024.0);
}

}  // namespace

BENCHMARK(Engine)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(AnalysisRecords)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
