// Relaxation of a full filled layout: a 600 x 400 mm rectangle, stones of diameter 2.0 with holeExtra
// 0.1, gap 0.51 and density 100 (pitch 2.61 mm) on the widened hexagonal lattice (about 40,000
// stones), 55 iterations. BM_FilledRegionBuild times the fill region; BM_FilledRelax runs the 55
// iterations with 1, 2 and all processors (and 4 and 8 for the scaling). Counters: ms_per_iteration, peak_rss_mb (the process's
// high-water mark so far) and position_hash (low 32 bits of a hash of every coordinate's bits, which
// must be the same for every thread count).

#include <benchmark/benchmark.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/scoped_workers.hpp"
#include "filled/fill_context.hpp"
#include "filled/fill_region.hpp"
#include "filled/filled_fixtures.hpp"
#include "filled/relaxation.hpp"

namespace {

using namespace corv;

constexpr double kWidth = 600.0;
constexpr double kHeight = 400.0;

std::vector<PlaneRing> rectangle() { return {{{0, 0}, {kWidth, 0}, {kWidth, kHeight}, {0, kHeight}}}; }

// The tests' context and lattice, over the whole frame.
FillContext make_context() { return filled_test::make_context(rectangle(), kWidth, kHeight); }

using filled_test::lattice;

double peak_rss_mb() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0.0;
    char line[256];
    double kb = 0.0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::strtod(line + 6, nullptr);
    }
    std::fclose(f);
    return kb / 1024.0;
}

std::uint64_t position_hash(const std::vector<Stone>& stones) {
    std::uint64_t h = 1469598103934665603ULL;
    for (const Stone& s : stones) {
        for (const double v : {s.x, s.y}) {
            h ^= std::bit_cast<std::uint64_t>(v);
            h *= 1099511628211ULL;
        }
    }
    return h;
}

void BM_FilledRegionBuild(benchmark::State& state) {
    const FillContext c = make_context();
    for (auto _ : state) {
        FillRegion region = build_fill_region(rectangle(), c.pitch, kWidth, kHeight);
        benchmark::DoNotOptimize(region.row_count);
    }
}
BENCHMARK(BM_FilledRegionBuild)->Unit(benchmark::kMillisecond);

void BM_FilledRelax(benchmark::State& state) {
    const std::size_t processors = state.range(0) == 0 ? reported_processor_count() : static_cast<std::size_t>(state.range(0));
    FillContext context = make_context();
    const std::vector<Stone> start = lattice(context);
    std::uint64_t hash = 0;
    double seconds = 0.0;
    for (auto _ : state) {
        std::vector<Stone> stones = start;
        context.work = 0;
        const auto t0 = std::chrono::steady_clock::now();
        const auto done = relax_filled_v3(stones, context, 55, processors);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!done) state.SkipWithError(done.error().c_str());
        hash = position_hash(stones);
    }
    state.counters["stones"] = static_cast<double>(start.size());
    state.counters["workers"] = static_cast<double>(relaxation_workers(start.size(), processors));
    state.counters["ms_per_iteration"] = seconds * 1e3 / (55.0 * static_cast<double>(state.iterations()));
    state.counters["peak_rss_mb"] = peak_rss_mb();
    state.counters["position_hash"] = static_cast<double>(hash & 0xFFFFFFFFULL);
}
BENCHMARK(BM_FilledRelax)->Arg(1)->Arg(2)->Arg(0)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
