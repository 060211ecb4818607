// Relaxation of a full filled layout: a 600 x 400 mm rectangle, stones of diameter 2.0 with holeExtra
// 0.1, gap 0.51 and density 100 (pitch 2.61 mm) on the widened hexagonal lattice (about 40,000
// stones), 55 iterations. BM_FilledRegionBuild times the fill region; BM_FilledRelax runs the 55
// iterations with 1, 2 and all processors (and 4 and 8 for the scaling). Counters: ms_per_iteration, peak_rss_mb (the process's
// high-water mark so far) and position_hash (low 32 bits of a hash of every coordinate's bits, which
// must be the same for every thread count). BM_FilledRelaxIterationParts times, one after the other on
// one thread, the parts of an iteration that set its wall with eight workers: the refill on the
// calling thread (and the filing alone, what the workers leave of it), each of the eight ranges, and
// the hand-over of eight bodies to the workers.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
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

double thread_cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) * 1e-3;
}

// An iteration of the middle of the run (after 27 of the 55), taken apart. With T workers its wall is
// at least the refill, plus the slowest range, plus the hand-over: `bound_8` is the one-thread
// iteration (refill and every range) over that, the speed-up eight workers can reach at best when
// nothing else (shared caches, clock rate) slows them. Thread CPU times, so the machine's load counts
// little; the hand-over is wall time (the calling thread sleeps through it).
void BM_FilledRelaxIterationParts(benchmark::State& state) {
    constexpr std::size_t kWorkers = 8;
    FillContext context = make_context();
    std::vector<Stone> stones = lattice(context);
    if (!relax_filled_v3(stones, context, 27, 1)) state.SkipWithError("relaxation failed");
    const std::size_t n = stones.size();
    CellGrid grid = new_cell_grid(1.5 * context.pitch, context.width, context.height, n);
    std::vector<PlanePoint> snapshot;
    snapshot.reserve(n);
    std::vector<Stone> proposals(n);
    const std::vector<ItemRange> ranges = cut_into_ranges(n, kWorkers);
    std::vector<double> range_us(ranges.size(), 0.0);
    double refill_us = 0.0;
    double filing_us = 0.0;
    std::vector<std::int64_t> cells(n);
    double handover_us = 0.0;
    double parallel_us = 0.0;
    double last_start_us = 0.0;
    double parallel_cpu_max_us = 0.0;
    // One range's relaxation, as a worker of the engine runs it.
    const auto relax_range = [&](std::size_t k) {
        RelaxScratch scratch;
        scratch.candidates.reserve(64);
        scratch.neighbors.reserve(32);
        for (std::size_t j = ranges[k].begin; j < ranges[k].end; ++j) {
            auto proposal = relax_stone_v3(j, stones[j], stones, snapshot, grid, context, scratch);
            if (proposal) proposals[j] = *proposal;
        }
    };
    for (auto _ : state) {
        const double t0 = thread_cpu_us();
        snapshot.clear();
        for (const Stone& stone : stones) snapshot.push_back({stone.x, stone.y});
        rebuild_cell_grid(grid, snapshot);
        refill_us += thread_cpu_us() - t0;
        // What is left of it on the calling thread when the workers have worked out the cells.
        for (std::size_t j = 0; j < n; ++j) cells[j] = cell_grid_dense_cell(grid, snapshot[j].x, snapshot[j].y);
        const double f0 = thread_cpu_us();
        rebuild_cell_grid(grid, snapshot, cells);
        filing_us += thread_cpu_us() - f0;
        for (std::size_t k = 0; k < ranges.size(); ++k) {
            const double r0 = thread_cpu_us();
            relax_range(k);
            range_us[k] += thread_cpu_us() - r0;
        }
        const auto h0 = std::chrono::steady_clock::now();
        run_scoped_workers(kWorkers, [&](std::size_t k) { benchmark::DoNotOptimize(range_us[k]); });
        handover_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - h0).count();
        // The same ranges on the workers at once: when each began after the hand-over started, its
        // own CPU time, and the wall of the whole step.
        std::vector<double> began(ranges.size()), cpu(ranges.size());
        const auto w0 = std::chrono::steady_clock::now();
        run_scoped_workers(ranges.size(), [&](std::size_t k) {
            began[k] = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - w0).count();
            const double r0 = thread_cpu_us();
            relax_range(k);
            cpu[k] = thread_cpu_us() - r0;
        });
        parallel_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - w0).count();
        last_start_us += *std::max_element(began.begin(), began.end());
        parallel_cpu_max_us += *std::max_element(cpu.begin(), cpu.end());
    }
    const double count = static_cast<double>(state.iterations());
    double sum = 0.0;
    double slowest = 0.0;
    double fastest = range_us.empty() ? 0.0 : range_us.front();
    for (const double us : range_us) {
        sum += us;
        slowest = std::max(slowest, us);
        fastest = std::min(fastest, us);
    }
    const double mean = sum / static_cast<double>(std::max<std::size_t>(range_us.size(), 1));
    state.counters["refill_us"] = refill_us / count;
    state.counters["filing_us"] = filing_us / count;
    state.counters["range_mean_us"] = mean / count;
    state.counters["range_max_us"] = slowest / count;
    state.counters["range_min_us"] = fastest / count;
    state.counters["handover_us"] = handover_us / count;
    state.counters["parallel_wall_us"] = parallel_us / count;
    state.counters["last_start_us"] = last_start_us / count;
    state.counters["parallel_range_max_us"] = parallel_cpu_max_us / count;
    state.counters["bound_8"] = (refill_us + sum) / (refill_us + slowest + handover_us);
}
BENCHMARK(BM_FilledRelaxIterationParts)->Unit(benchmark::kMillisecond)->Iterations(20);

// The hand-over alone: eight empty bodies after a serial step as long as the refill (busy on the
// calling thread), by a fresh call per step (arg 0) or as rounds of one team (arg 1). Wall time per
// hand-over, the serial step excluded.
void BM_RelaxHandOver(benchmark::State& state) {
    constexpr std::size_t kWorkers = 8;
    constexpr int kSteps = 50;
    const auto serial = std::chrono::microseconds(450);
    auto busy = [&] {
        const auto until = std::chrono::steady_clock::now() + serial;
        while (std::chrono::steady_clock::now() < until) {
        }
    };
    std::vector<double> sink(kWorkers);
    double handover_us = 0.0;
    for (auto _ : state) {
        if (state.range(0) == 0) {
            for (int step = 0; step < kSteps; ++step) {
                busy();
                const auto t0 = std::chrono::steady_clock::now();
                run_scoped_workers(kWorkers, [&](std::size_t k) { benchmark::DoNotOptimize(sink[k]); });
                handover_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
            }
        } else {
            run_scoped_rounds(kWorkers, [&](std::size_t k) { benchmark::DoNotOptimize(sink[k]); },
                              [&](const std::function<void()>& run_round) {
                                  for (int step = 0; step < kSteps; ++step) {
                                      busy();
                                      const auto t0 = std::chrono::steady_clock::now();
                                      run_round();
                                      handover_us += std::chrono::duration<double, std::micro>(
                                                         std::chrono::steady_clock::now() - t0)
                                                         .count();
                                  }
                              });
        }
    }
    state.counters["handover_us"] = handover_us / (kSteps * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_RelaxHandOver)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
