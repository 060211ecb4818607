// A Scatter layer at the largest design: a 600 x 600 mm field from a 1024 x 1024 mask of a 200 mm
// artwork disc of SS10 stones, preset luxury_sparkle, mixed sizes, density 1, keeping clear of the
// disc's stones (run_scatter, with its distance transform of the mask). The anchor is the radial
// effect composition's attempt loop on a 600 x 600 canvas with one recipe (band 80 mm, density 1,
// mixed) around the same stones as its base: the same number of attempts per layer, the same
// SplitMix64 draws and the same exact hole grid. The composition itself is not in the tree yet, so
// its loop is written out here as the composition describes it; when it lands, it replaces this.
// Counters: "ms" per run, "ns_per_attempt", "attempts_per_s", "holes". Goal: the scatter run's ns
// per attempt within twice the anchor's.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/exact_hole_grid.hpp"
#include "common/portable_math.hpp"
#include "common/splitmix64.hpp"
#include "scatter/effect_presets.hpp"
#include "scatter/scatter_fixtures.hpp"
#include "scatter/scatter_run.hpp"
#include "scatter/shape_distance.hpp"

namespace {

using namespace corv;

constexpr double kSide = 600;

const std::vector<ScatterStone>& disc() {
    static const std::vector<ScatterStone> stones = scatter_test::disc_stones(300, 300, 100, 1.5, 0.6);
    return stones;
}

std::uint64_t attempts_per_layer() {
    const auto cells = static_cast<std::uint64_t>(std::ceil(kSide / 2.8));
    return cells * cells * 3;
}

void report(benchmark::State& state, double total_ms, std::size_t holes) {
    const auto iterations = static_cast<double>(state.iterations());
    const double ms = total_ms / iterations;
    const auto attempts = static_cast<double>(attempts_per_layer());
    state.counters["ms"] = ms;
    state.counters["ns_per_attempt"] = ms * 1e6 / attempts;
    state.counters["attempts_per_s"] = attempts / (ms / 1000);
    state.counters["holes"] = static_cast<double>(holes);
}

void BM_ScatterRun(benchmark::State& state) {
    const ScatterField field = scatter_test::artwork_field(disc(), kSide, kSide);
    if (field.gw != 1024 || field.gh != 1024) {
        state.SkipWithError("the field is not 1024 x 1024");
        return;
    }
    ScatterRecipe recipe;
    recipe.id = "layer-1";
    recipe.preset = "luxury_sparkle";
    for (const EffectPreset& p : build_effect_presets()) {
        if (p.id != recipe.preset) continue;
        recipe.band_mm = p.band_mm;
        recipe.falloff = p.falloff;
        recipe.falloff_mode = p.falloff_mode;
        recipe.palette = {p.color1, p.color2};
        if (p.color3) recipe.palette.push_back(*p.color3);
    }
    recipe.density = 1;
    recipe.size_mode = "mixed";
    recipe.gap_mm = 0.6;
    double total_ms = 0;
    std::size_t holes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto run = run_scatter(field, recipe, disc(), {}, nullptr);
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!run) {
            state.SkipWithError(run.error().c_str());
            return;
        }
        holes = run->stones.size();
        benchmark::DoNotOptimize(run->stones.data());
    }
    report(state, total_ms, holes);
}

// The effect composition's layer: draws x, y and the size, the reach from the centre of the base's
// box, the (1 - t)^1.6 acceptance against the direction-free chance, one more draw for the colour,
// then the exact grid at the effect clearance.
std::size_t compose_layer(const std::vector<ScatterStone>& base) {
    constexpr double kBand = 80;
    constexpr double kDensity = 1;
    constexpr std::int64_t kClearance = 6'000;
    const auto w = static_cast<std::int64_t>(std::llround(kSide * 10000));
    ExactHoleGrid grid(kClearance + 2 * 20'000);
    double min_x = kSide, min_y = kSide, max_x = 0, max_y = 0;
    for (const ScatterStone& s : base) {
        grid.insert({std::llround(s.x * 10000), std::llround(s.y * 10000), std::llround(s.r * 10000)});
        min_x = std::min(min_x, s.x);
        max_x = std::max(max_x, s.x);
        min_y = std::min(min_y, s.y);
        max_y = std::max(max_y, s.y);
    }
    const double cx = (min_x + max_x) / 2;
    const double cy = (min_y + max_y) / 2;
    SplitMix64 draws(17);
    std::size_t placed = 0;
    for (std::uint64_t i = 0; i < attempts_per_layer(); ++i) {
        const std::int64_t x = std::llround(draws.next_unit() * kSide * 10000);
        const std::int64_t y = std::llround(draws.next_unit() * kSide * 10000);
        const double u3 = draws.next_unit();
        const std::int64_t r = u3 < 0.7 ? 11'000 : (u3 < 0.94 ? 15'000 : 20'000);
        if (x < r || x > w - r || y < r || y > w - r) continue;
        const double t = std::hypot(static_cast<double>(x) / 10000 - cx, static_cast<double>(y) / 10000 - cy) / kBand;
        if (!(t >= 0 && t < 1)) continue;
        if (draws.next_unit() > portable_pow(1 - t, 1.6) * kDensity) continue;
        benchmark::DoNotOptimize(draws.next_unit());
        const ExactHole hole{x, y, r};
        if (!grid.is_clear(hole, kClearance)) continue;
        grid.insert(hole);
        ++placed;
    }
    return placed;
}

// The composition's base: a lettering-sized disc of 40 mm, so that its 80 mm band reaches past it.
const std::vector<ScatterStone>& base() {
    static const std::vector<ScatterStone> stones = scatter_test::disc_stones(300, 300, 40, 1.5, 0.6);
    return stones;
}

void BM_EffectCompositionAnchor(benchmark::State& state) {
    double total_ms = 0;
    std::size_t holes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        holes = compose_layer(base());
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    report(state, total_ms, holes);
}

}  // namespace

// The part of a run that prepares the distance to the shape (the transform of the mask's window).
void BM_ShapeDistance(benchmark::State& state) {
    const ScatterField field = scatter_test::artwork_field(disc(), kSide, kSide);
    double total_ms = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto shape = ShapeDistance::prepare(field, 24, nullptr);
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(shape);
    }
    state.counters["ms"] = total_ms / static_cast<double>(state.iterations());
}

BENCHMARK(BM_EffectCompositionAnchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScatterRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShapeDistance)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
