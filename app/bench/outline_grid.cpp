// The exact stone grid under a full layout: 50,000 stones on a square lattice at pitch 2.6 mm in a
// 600 x 600 mm frame, hole diameter 2.0 mm. can_place_fixed4 over 10^6 random candidates beside the
// exact scan of every stone (the naive reference, 1,000 candidates); shared_prefix_grid over the
// 50,000 centres: the first call (the anchor), a second call with the same list, a call with 100
// more centres, and a proof hit. Time: per test or per call. BM_CanPlaceDenseStudy times the same
// rule over a dense layout of the same stones, the bound a change of layout could reach.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/int128.hpp"
#include "outline/exact_grid.hpp"
#include "outline/fixed4.hpp"
#include "outline/run_context.hpp"
#include "outline/trial_grid.hpp"

namespace {

using corv::ExactStoneGrid;
using corv::OutlinePoint;

constexpr double kFrame = 600;
constexpr double kHole = 2.0;
constexpr double kPitch = 2.6;
constexpr std::size_t kStones = 50'000;

struct Scene {
    std::vector<OutlinePoint> stones;      // kStones + 100
    std::vector<OutlinePoint> candidates;  // 10^6
};

const Scene& scene() {
    static const Scene s = [] {
        Scene out;
        const std::size_t side = 224;  // 224^2 >= kStones + 100
        for (std::size_t i = 0; i < kStones + 100; ++i) {
            out.stones.push_back({5 + kPitch * static_cast<double>(i % side), 5 + kPitch * static_cast<double>(i / side)});
        }
        std::mt19937_64 rng(11);
        std::uniform_real_distribution<double> u(0, kFrame);
        out.candidates.resize(1'000'000);
        for (auto& c : out.candidates) c = {u(rng), u(rng)};
        return out;
    }();
    return s;
}

std::span<const OutlinePoint> first_stones(std::size_t n) { return {scene().stones.data(), n}; }

ExactStoneGrid full_grid() {
    ExactStoneGrid g = corv::new_exact_grid(kFrame, kFrame, kHole, kPitch);
    for (const OutlinePoint& p : first_stones(kStones)) corv::insert_stone_fixed4(g, p.x, p.y);
    return g;
}

corv::OutlineRunContext run_context() {
    corv::OutlineRunContext ctx;
    ctx.prefix_cache = corv::SharedPrefixCache::fresh(true, true);
    return ctx;
}

void per_query(benchmark::State&) {}

// The placement test over the candidates, their coordinates scaled by `scale`.
void run_can_place(benchmark::State& state, double scale) {
    const ExactStoneGrid g = full_grid();
    const auto& c = scene().candidates;
    std::size_t i = 0;
    std::size_t accepted = 0;
    for (auto _ : state) {
        const OutlinePoint p = c[i];
        accepted += corv::can_place_fixed4(g, p.x * scale, p.y * scale) ? 1 : 0;
        if (++i == c.size()) i = 0;
    }
    benchmark::DoNotOptimize(accepted);
    per_query(state);
}

void BM_CanPlace(benchmark::State& state) { run_can_place(state, 1.0); }
BENCHMARK(BM_CanPlace);

// The same test when the stones it reads stay in cache: candidates in the first 60 x 60 mm only.
void BM_CanPlaceCacheResident(benchmark::State& state) { run_can_place(state, 0.1); }
BENCHMARK(BM_CanPlaceCacheResident);

// The naive reference: the frame rule, then every stone in 128-bit integers.
void BM_CanPlaceScan(benchmark::State& state) {
    const ExactStoneGrid g = full_grid();
    const auto& c = scene().candidates;
    std::size_t i = 0;
    std::size_t accepted = 0;
    for (auto _ : state) {
        const OutlinePoint p = c[i];
        const corv::i128 fx = corv::fixed4(p.x);
        const corv::i128 fy = corv::fixed4(p.y);
        const corv::i128 d = g.diameter_fixed;
        bool ok = !(2 * fx < d || 2 * fy < d || 2 * fx > 2 * g.width_fixed - d || 2 * fy > 2 * g.height_fixed - d);
        for (std::size_t j = 0; ok && j < g.fixed_points.size(); ++j) {
            const corv::i128 dx = fx - g.fixed_points[j].x;
            const corv::i128 dy = fy - g.fixed_points[j].y;
            if (dx * dx + dy * dy < g.pitch_sq) ok = false;
        }
        accepted += ok ? 1 : 0;
        if (++i == 1000) i = 0;
    }
    benchmark::DoNotOptimize(accepted);
    per_query(state);
}
BENCHMARK(BM_CanPlaceScan);

// What the layout alone would give (a study of the bound, not the program's grid): the same stones in
// a dense table of cells, 32-bit offsets (213 KB for this frame) and 32-bit centres stored by cell
// (400 KB), both within the second level of a processor's cache, tested by the same rule over the same
// candidates. A row of three cells is one run of centres. It agrees with can_place_fixed4 on the first
// 100,000 candidates before it is timed.
struct DenseStudy {
    std::int64_t cell = 1, columns = 0, rows = 0;
    std::int64_t width = 0, height = 0, diameter = 0, pitch_sq = 0;
    std::vector<std::uint32_t> start;     // columns * rows + 1
    std::vector<std::int32_t> centres;    // x, y by cell
};

DenseStudy dense_study(const ExactStoneGrid& g) {
    DenseStudy d;
    d.cell = static_cast<std::int64_t>(g.cell_size);
    d.width = static_cast<std::int64_t>(g.width_fixed);
    d.height = static_cast<std::int64_t>(g.height_fixed);
    d.diameter = static_cast<std::int64_t>(g.diameter_fixed);
    d.pitch_sq = static_cast<std::int64_t>(g.pitch_sq);
    d.columns = d.width / d.cell + 1;
    d.rows = d.height / d.cell + 1;
    d.start.assign(static_cast<std::size_t>(d.columns * d.rows) + 1, 0);
    auto slot = [&](const corv::Fixed4Point& f) {
        return static_cast<std::size_t>(static_cast<std::int64_t>(f.y) / d.cell * d.columns +
                                        static_cast<std::int64_t>(f.x) / d.cell);
    };
    for (const auto& f : g.fixed_points) ++d.start[slot(f) + 1];
    for (std::size_t s = 1; s < d.start.size(); ++s) d.start[s] += d.start[s - 1];
    d.centres.resize(2 * g.fixed_points.size());
    std::vector<std::uint32_t> next(d.start.begin(), d.start.end() - 1);
    for (const auto& f : g.fixed_points) {
        const std::uint32_t at = next[slot(f)]++;
        d.centres[2 * at] = static_cast<std::int32_t>(f.x);
        d.centres[2 * at + 1] = static_cast<std::int32_t>(f.y);
    }
    return d;
}

bool dense_can_place(const DenseStudy& d, double x, double y) {
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    const auto fx = static_cast<std::int64_t>(corv::fixed4(x));
    const auto fy = static_cast<std::int64_t>(corv::fixed4(y));
    if (2 * fx < d.diameter || 2 * fy < d.diameter || 2 * fx > 2 * d.width - d.diameter ||
        2 * fy > 2 * d.height - d.diameter)
        return false;
    const std::int64_t cx = fx / d.cell, cy = fy / d.cell;  // both non-negative inside the frame
    const std::int64_t c0 = std::max<std::int64_t>(cx - 1, 0), c1 = std::min(cx + 1, d.columns - 1);
    for (std::int64_t row = std::max<std::int64_t>(cy - 1, 0); row <= std::min(cy + 1, d.rows - 1); ++row) {
        const std::size_t first = d.start[static_cast<std::size_t>(row * d.columns + c0)];
        const std::size_t last = d.start[static_cast<std::size_t>(row * d.columns + c1 + 1)];
        for (std::size_t i = first; i < last; ++i) {
            const std::int64_t dx = fx - d.centres[2 * i], dy = fy - d.centres[2 * i + 1];
            if (dx * dx + dy * dy < d.pitch_sq) return false;
        }
    }
    return true;
}

void BM_CanPlaceDenseStudy(benchmark::State& state) {
    const ExactStoneGrid g = full_grid();
    const DenseStudy d = dense_study(g);
    const auto& c = scene().candidates;
    for (std::size_t k = 0; k < 100'000; ++k) {
        if (dense_can_place(d, c[k].x, c[k].y) != corv::can_place_fixed4(g, c[k].x, c[k].y)) {
            state.SkipWithError("the dense study disagrees with the grid");
            return;
        }
    }
    std::size_t i = 0;
    std::size_t accepted = 0;
    for (auto _ : state) {
        const OutlinePoint p = c[i];
        accepted += dense_can_place(d, p.x, p.y) ? 1 : 0;
        if (++i == c.size()) i = 0;
    }
    benchmark::DoNotOptimize(accepted);
    state.counters["table_kb"] = static_cast<double>(d.start.size() * 4 + d.centres.size() * 4) / 1024.0;
}
BENCHMARK(BM_CanPlaceDenseStudy);

void BM_SharedPrefixFirst(benchmark::State& state) {
    for (auto _ : state) {
        corv::OutlineRunContext ctx = run_context();
        ExactStoneGrid g = corv::shared_prefix_grid(ctx, kFrame, kFrame, kHole, kPitch, first_stones(kStones));
        benchmark::DoNotOptimize(g.base.get());
    }
}
BENCHMARK(BM_SharedPrefixFirst)->Unit(benchmark::kMicrosecond);

void BM_SharedPrefixSameList(benchmark::State& state) {
    corv::OutlineRunContext ctx = run_context();
    (void)corv::shared_prefix_grid(ctx, kFrame, kFrame, kHole, kPitch, first_stones(kStones));
    for (auto _ : state) {
        ExactStoneGrid g = corv::shared_prefix_grid(ctx, kFrame, kFrame, kHole, kPitch, first_stones(kStones));
        benchmark::DoNotOptimize(g.base.get());
    }
}
BENCHMARK(BM_SharedPrefixSameList)->Unit(benchmark::kMicrosecond);

void BM_SharedPrefixPlus100(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        corv::OutlineRunContext ctx = run_context();
        (void)corv::shared_prefix_grid(ctx, kFrame, kFrame, kHole, kPitch, first_stones(kStones));
        state.ResumeTiming();
        ExactStoneGrid g = corv::shared_prefix_grid(ctx, kFrame, kFrame, kHole, kPitch, first_stones(kStones + 100));
        benchmark::DoNotOptimize(g.base.get());
        state.PauseTiming();
        {
            const corv::OutlineRunContext drop = std::move(ctx);
            const ExactStoneGrid drop_grid = std::move(g);
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SharedPrefixPlus100)->Unit(benchmark::kMicrosecond);

void BM_SharedPrefixProofHit(benchmark::State& state) {
    corv::OutlineRunContext ctx = run_context();
    const auto list = first_stones(kStones);
    corv::ProofScope scope(ctx, list);
    (void)corv::shared_prefix_grid(ctx, kFrame, kFrame, kHole, kPitch, list);
    for (auto _ : state) {
        ExactStoneGrid g = corv::shared_prefix_grid(ctx, kFrame, kFrame, kHole, kPitch, list);
        benchmark::DoNotOptimize(g.base.get());
    }
}
BENCHMARK(BM_SharedPrefixProofHit)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
