// Four radial Scatter effects (band 80 mm, density 1, mixed sizes) around a 5,000-hole lettering in
// the middle of a 600 x 600 mm canvas: compose_scatter_effect as the live preview calls it, beside the
// same attempt loop with a linear scan over every placed hole instead of the exact cell grid (the
// anchor, written out here; it must place exactly the holes the composition places).
// Counters: "ms" per call, "ns_per_attempt", "attempts" (checked: 4 x 138,675), "holes" placed by
// the effects, and the label "hash=" of the effect holes' positions. Goal: at least 20x faster than
// the linear scan. Of the 554,700 seeded attempts only about 11,600 reach the spacing test, so
// BM_SpacingTests also replays exactly those tests through the grid and through the scan
// ("scan_ratio"): the speed-up of the index itself.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "bench_support.hpp"
#include "common/int128.hpp"
#include "common/json.hpp"
#include "common/portable_math.hpp"
#include "common/splitmix64.hpp"
#include "studio/effect_composition.hpp"
#include "studio/effect_fixtures.hpp"

namespace {

using namespace corv;
using json = nlohmann::json;

constexpr std::uint64_t kExpectedAttempts = 4 * 138'675;

struct Design {
    json base;
    json geometry = effect_test::geometry(600, 600, 1.0, 0, 0);
    std::vector<EffectLayer> recipes;
};

// 5,000 holes of 1 mm, 1.6 mm apart, in a 113 mm block around the centre of the canvas: the 80 mm
// reach runs past its edges, so most attempts inside it meet a lettering hole.
const Design& design() {
    static const Design d = [] {
        Design out;
        const std::int64_t first = 3'000'000 - 35 * 16'000;
        out.base = effect_test::validated_base(effect_test::block(first, first, 71, 71, 16'000, 5'000));
        for (std::uint32_t i = 0; i < 4; ++i) {
            out.recipes.push_back(effect_test::recipe("effect-" + std::to_string(i + 1), 17 + i, 1, 80, true));
        }
        return out;
    }();
    return d;
}

struct Placed {
    double x, y;
};

std::vector<Placed> effect_holes(const json& layers) {
    std::vector<Placed> holes;
    for (const json& layer : layers) {
        for (const json& s : layer["stones"]) holes.push_back({s["x"].get<double>(), s["y"].get<double>()});
    }
    return holes;
}

bool clear_by_scan(const std::vector<ExactHole>& placed, const ExactHole& h, std::int64_t clearance) {
    for (const ExactHole& o : placed) {
        const i128 dx = static_cast<i128>(h.x) - o.x;
        const i128 dy = static_cast<i128>(h.y) - o.y;
        const i128 reach = static_cast<i128>(h.r) + o.r + clearance;
        if (dx * dx + dy * dy < reach * reach) return false;
    }
    return true;
}

// The spacing tests of one composition in order: the base holes at the base clearance, then every
// effect candidate that reached the test at the effect clearance.
struct SpacingTest {
    ExactHole hole;
    bool base;
};

// The composition's attempt loop over one list of every placed hole, each test scanning all of it
// (the base holes are checked the same way as they are filed).
std::vector<Placed> linear_scan_compose(const Design& d, std::uint64_t& attempts, std::vector<SpacingTest>* tests) {
    auto g = read_effect_geometry(d.geometry).value();
    std::vector<ExactHole> placed;
    const std::int64_t base_r = effect_units(g.base_hole_radius);
    const std::int64_t base_clearance = effect_units(g.base_clearance);
    double min_x = g.width, min_y = g.height, max_x = 0, max_y = 0;
    for (const json& s : d.base["stones"]) {
        const double x = s["x"].get<double>();
        const double y = s["y"].get<double>();
        const ExactHole hole{effect_units(x), effect_units(y), base_r};
        if (tests != nullptr) tests->push_back({hole, true});
        if (!clear_by_scan(placed, hole, base_clearance)) return {};
        placed.push_back(hole);
        min_x = std::min(min_x, x);
        min_y = std::min(min_y, y);
        max_x = std::max(max_x, x);
        max_y = std::max(max_y, y);
    }
    const double cx = (min_x + max_x) / 2;
    const double cy = (min_y + max_y) / 2;
    const std::int64_t clearance = effect_units(g.effect_clearance);
    std::vector<Placed> out;
    attempts = 0;
    for (const EffectLayer& recipe : d.recipes) {
        SplitMix64 draws(recipe.seed);
        for (std::uint64_t i = 0; i < g.attempts_per_effect; ++i) {
            ++attempts;
            const auto x = static_cast<std::int64_t>(std::round(draws.next_unit() * g.width * 10000));
            const auto y = static_cast<std::int64_t>(std::round(draws.next_unit() * g.height * 10000));
            const double u3 = draws.next_unit();
            const double radius = u3 < 0.7 ? 1.1 : (u3 < 0.94 ? 1.5 : 2.0);
            const std::int64_t r = effect_units(radius);
            if (x < r || x > g.width_units - r || y < r || y > g.height_units - r) continue;
            const double dx = static_cast<double>(x) / 10000 - cx;
            const double dy = static_cast<double>(y) / 10000 - cy;
            const double squared = dx * dx + dy * dy;
            if (squared > recipe.band * recipe.band * (1 + 1e-9)) continue;
            const double t = std::sqrt(squared) / recipe.band;
            if (!(t >= 0 && t < 1)) continue;
            // Bias 0: the direction plays no part.
            const double u4 = draws.next_unit();
            if (u4 > recipe.density || u4 > portable_pow(1 - t, 1.6) * recipe.density * 1.0) continue;
            benchmark::DoNotOptimize(draws.next_unit());
            const ExactHole hole{x, y, r};
            if (tests != nullptr) tests->push_back({hole, false});
            if (!clear_by_scan(placed, hole, clearance)) continue;
            placed.push_back(hole);
            out.push_back({static_cast<double>(x) / 10000, static_cast<double>(y) / 10000});
        }
    }
    return out;
}

void report(benchmark::State& state, double total_ms, std::uint64_t attempts, const std::vector<Placed>& holes) {
    const double ms = total_ms / static_cast<double>(state.iterations());
    state.counters["ms"] = ms;
    state.counters["ns_per_attempt"] = ms * 1e6 / static_cast<double>(attempts);
    state.counters["attempts"] = static_cast<double>(attempts);
    state.counters["holes"] = static_cast<double>(holes.size());
    bench::report_result_hash(state, bench::coordinate_hash(holes));
}

void BM_ComposeScatter(benchmark::State& state) {
    const Design& d = design();
    const auto attempts = read_effect_geometry(d.geometry).value().attempts_per_effect * d.recipes.size();
    if (attempts != kExpectedAttempts) {
        state.SkipWithError("the attempts are not 4 x 138,675");
        return;
    }
    const CancelFlag cancel = make_cancel_flag();
    double total_ms = 0;
    json layers;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto composed = compose_scatter_effect(d.base, d.geometry, d.recipes, cancel);
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!composed) {
            state.SkipWithError(composed.error().c_str());
            return;
        }
        layers = std::move(*composed);
    }
    report(state, total_ms, attempts, effect_holes(layers));
}

void BM_ComposeScatterLinearScan(benchmark::State& state) {
    const Design& d = design();
    const auto composed = compose_scatter_effect(d.base, d.geometry, d.recipes, make_cancel_flag());
    double total_ms = 0;
    std::uint64_t attempts = 0;
    std::vector<Placed> holes;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        holes = linear_scan_compose(d, attempts, nullptr);
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    if (!composed || bench::coordinate_hash(holes) != bench::coordinate_hash(effect_holes(*composed))) {
        state.SkipWithError("the linear scan does not place the composition's holes");
        return;
    }
    report(state, total_ms, attempts, holes);
}

// The spacing index alone: the composition's own sequence of tests (each hole that passes is filed)
// through the exact cell grid, and through the linear scan. Counter "ns_per_test"; the grid's run
// also reports "scan_ratio", the scan's time over its own.
std::size_t replay_on_grid(const std::vector<SpacingTest>& tests, const EffectGeometry& g) {
    EffectClearanceGrid grid(g.cell_units, g.width_units, g.height_units);
    const std::int64_t base = effect_units(g.base_clearance);
    const std::int64_t effect = effect_units(g.effect_clearance);
    std::size_t filed = 0;
    for (const SpacingTest& t : tests) {
        if (!can_place_effect_stone(grid, t.hole, t.base ? base : effect)) continue;
        insert_effect_stone(grid, t.hole);
        ++filed;
    }
    return filed;
}

std::size_t replay_by_scan(const std::vector<SpacingTest>& tests, const EffectGeometry& g) {
    std::vector<ExactHole> placed;
    const std::int64_t base = effect_units(g.base_clearance);
    const std::int64_t effect = effect_units(g.effect_clearance);
    for (const SpacingTest& t : tests) {
        if (clear_by_scan(placed, t.hole, t.base ? base : effect)) placed.push_back(t.hole);
    }
    return placed.size();
}

double time_ms(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_SpacingTests(benchmark::State& state) {
    const Design& d = design();
    const EffectGeometry g = read_effect_geometry(d.geometry).value();
    std::vector<SpacingTest> tests;
    std::uint64_t attempts = 0;
    linear_scan_compose(d, attempts, &tests);
    std::size_t grid_filed = 0;
    std::size_t scan_filed = 0;
    double grid_ms = 0;
    for (auto _ : state) grid_ms += time_ms([&] { grid_filed = replay_on_grid(tests, g); });
    const double scan_ms = time_ms([&] { scan_filed = replay_by_scan(tests, g); });
    if (grid_filed != scan_filed) {
        state.SkipWithError("the grid and the scan file different holes");
        return;
    }
    const double ms = grid_ms / static_cast<double>(state.iterations());
    state.counters["ms"] = ms;
    state.counters["tests"] = static_cast<double>(tests.size());
    state.counters["ns_per_test"] = ms * 1e6 / static_cast<double>(tests.size());
    state.counters["scan_ms"] = scan_ms;
    state.counters["scan_ratio"] = scan_ms / ms;
}

}  // namespace

BENCHMARK(BM_ComposeScatter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComposeScatterLinearScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpacingTests)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
