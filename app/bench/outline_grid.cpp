// The exact stone grid under a full layout: 50,000 stones on a square lattice at pitch 2.6 mm in a
// 600 x 600 mm frame, hole diameter 2.0 mm. can_place_fixed4 over 10^6 random candidates beside the
// exact scan of every stone (the naive reference, 1,000 candidates); shared_prefix_grid over the
// 50,000 centres: the first call (the anchor), a second call with the same list, a call with 100
// more centres, and a proof hit. Time: per test or per call.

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
