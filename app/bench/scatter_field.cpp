// A Scatter layer at the largest design: a 600 x 600 mm field from a 1024 x 1024 mask of a 200 mm
// artwork disc of SS10 stones, preset luxury_sparkle, mixed sizes, density 1, keeping clear of the
// disc's stones (run_scatter, with its distance transform of the mask). The anchor is the radial
// effect composition's attempt loop on a 600 x 600 canvas with one recipe (band 80 mm, density 1,
// mixed) around the same stones as its base: the same number of attempts per layer, the same
// SplitMix64 draws and the same exact hole grid, through compose_scatter_effect itself.
// Counters: "ms" per run, "ns_per_attempt", "attempts_per_s", "holes"; the scatter run's label "hash="
// of its layout. Goal: the scatter run's ns per attempt within twice the anchor's.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "bench_support.hpp"

#include "common/json.hpp"
#include "scatter/effect_presets.hpp"
#include "scatter/scatter_fixtures.hpp"
#include "scatter/scatter_run.hpp"
#include "scatter/shape_distance.hpp"
#include "studio/effect_composition.hpp"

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

// The layout's hash: every centre, then every radius and colour, in order (outside the timed span).
std::uint64_t layout_hash(const std::vector<ScatterStone>& stones) {
    struct Radius {
        double x;
        double y;
    };
    std::vector<Radius> radii;
    radii.reserve(stones.size());
    for (const ScatterStone& s : stones) radii.push_back(Radius{s.r, 0});
    std::uint64_t hash = bench::coordinate_hash(radii, bench::coordinate_hash(stones));
    for (const ScatterStone& s : stones) hash = bench::text_hash(s.color, hash);
    return hash;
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
    std::uint64_t hash = 0;
    bool hashed = false;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto run = run_scatter(field, recipe, disc(), {}, nullptr);
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!run) {
            state.SkipWithError(run.error().c_str());
            return;
        }
        holes = run->stones.size();
        if (!hashed) {
            hash = layout_hash(run->stones);
            hashed = true;
        }
        benchmark::DoNotOptimize(run->stones.data());
    }
    report(state, total_ms, holes);
    bench::report_result_hash(state, hash);
}

// The composition's base: a lettering-sized disc of 40 mm, so that its 80 mm band reaches past it.
// Its holes are put on the 0.0001 mm grid, with a base clearance of 0.59 mm against their 0.6 mm
// gap so that the rounding keeps them clear; the effects keep the usual 0.6 mm.
const nlohmann::json& base() {
    static const nlohmann::json stones = [] {
        nlohmann::json out = nlohmann::json::array();
        for (const ScatterStone& s : scatter_test::disc_stones(300, 300, 40, 1.5, 0.6)) {
            out.push_back(nlohmann::json{{"x", std::round(s.x * 10000) / 10000}, {"y", std::round(s.y * 10000) / 10000}});
        }
        return nlohmann::json{{"stones", std::move(out)}, {"precision57b", {{"final", {{"pass", true}}}}}};
    }();
    return stones;
}

std::size_t compose_layer() {
    static const nlohmann::json geometry = {{"width", kSide}, {"height", kSide}, {"diameter", 2.8}, {"holeExtra", 0.2},
                                            {"gap", 0.59},    {"spaceX", 0},     {"spaceY", 0}};
    EffectLayer recipe;
    recipe.id = "effect-1";
    recipe.seed = 17;
    recipe.color = "#aa0000";
    recipe.secondary = "#00aa00";
    recipe.density = 1;
    recipe.band = 80;
    recipe.mixed = true;
    recipe.visible = true;
    const std::vector<EffectLayer> recipes = {recipe};
    auto layers = compose_scatter_effect(base(), geometry, recipes, nullptr);
    return layers && layers->size() == 1 ? (*layers)[0]["stones"].size() : 0;
}

void BM_EffectCompositionAnchor(benchmark::State& state) {
    double total_ms = 0;
    std::size_t holes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        holes = compose_layer();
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
