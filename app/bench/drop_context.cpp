// The ordinary drop context at its limit: 100,000 stones on a square lattice at the SS10 pitch
// (2.8 mm stones, 0.2 mm hole allowance, effective gap 0.51 mm: pitch 3.51 mm), then 10,000
// single-stone checks at random centres of the 600 x 600 mm frame, and 10,000 checks of selected
// stones put back beside their homes.
//
// Anchors of the same run: for the build, one pass that reads every point's x and y; for the
// checks, the floating-point screen alone over the same 3 x 3 cells for the same centres.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "common/json.hpp"

#include "bench_support.hpp"
#include "common/physical_fixture.hpp"
#include "editing/drop_checks.hpp"

namespace {

using nlohmann::json;
using namespace corv;

constexpr int kColumns = 250;
constexpr int kRows = 400;
constexpr int kChecks = 10'000;

PhysicalSettings ss10() { return test::physical(600, 600, 2.8, 0.2, 0, 100); }

const json& lattice() {
    static const json points = [] {
        json out = json::array();
        for (int row = 0; row < kRows; ++row) {
            for (int column = 0; column < kColumns; ++column) {
                // On the 0.0001 mm grid, every centre within 1200 mm of the origin.
                out.push_back({{"x", (15'000 + column * 35'100) / 10000.0}, {"y", (-2'500'000 + row * 35'100) / 10000.0}});
            }
        }
        return out;
    }();
    return points;
}

const std::vector<json>& centres() {
    static const std::vector<json> out = [] {
        std::mt19937_64 random(71);
        std::uniform_real_distribution<double> coordinate(1.5, 598.5);
        std::vector<json> v;
        for (int i = 0; i < kChecks; ++i) {
            v.push_back({{"x", std::round(coordinate(random) * 10000) / 10000},
                         {"y", std::round(coordinate(random) * 10000) / 10000}});
        }
        return v;
    }();
    return out;
}

OrdinaryDropContext build_context(std::span<const std::uint64_t> selected = {}) {
    auto context = build_ordinary_drop_context(stones_of(lattice()), selected, ss10(), make_cancel_flag());
    if (!context) throw std::runtime_error(context.error());
    return std::move(*context);
}

// Every 997th stone whose home lies inside the frame is selected; each check puts one of them back
// within 0.0003 mm of its home, so its four neighbours sit at the least pitch within the screen's
// margin and only the exact test settles them.
struct NearHomeChecks {
    std::vector<std::uint64_t> selected;
    std::vector<json> centres;
};

const NearHomeChecks& near_home() {
    static const NearHomeChecks out = [] {
        NearHomeChecks v;
        const json& points = lattice();
        for (std::uint64_t i = 0; i < points.size(); i += 997) {
            const double x = points[i]["x"].get<double>(), y = points[i]["y"].get<double>();
            if (x > 3 && x < 597 && y > 3 && y < 597) v.selected.push_back(i);
        }
        std::mt19937_64 random(72);
        std::uniform_int_distribution<std::size_t> pick(0, v.selected.size() - 1);
        std::uniform_int_distribution<int> offset(-3, 3);  // 0.0001 mm steps: within the screen's margin
        for (int i = 0; i < kChecks; ++i) {
            const json& home = points[v.selected[pick(random)]];
            v.centres.push_back({{"x", std::round(home["x"].get<double>() * 10000 + offset(random)) / 10000},
                                 {"y", std::round(home["y"].get<double>() * 10000 + offset(random)) / 10000}});
        }
        return v;
    }();
    return out;
}

void BM_BuildContext(benchmark::State& state) {
    lattice();  // made before the clock starts, whichever benchmark runs first
    bench::run_timed_with_peak(state, [] { benchmark::DoNotOptimize(build_context()); });
}

// The anchor of the build: every point's x and y read once.
void BM_ReadEveryPoint(benchmark::State& state) {
    for (auto _ : state) {
        double sum = 0;
        for (const json& p : lattice()) sum += p["x"].get<double>() + p["y"].get<double>();
        benchmark::DoNotOptimize(sum);
    }
}

void run_checks(benchmark::State& state, const OrdinaryDropContext& context, const std::vector<json>& checks) {
    std::uint64_t exact = 0, passed = 0;
    for (auto _ : state) {
        exact = passed = 0;
        for (const json& c : checks) {
            DropWorkCounter work;
            auto r = check_drop_selection(context, std::span(&c, 1), &work);
            exact += work.exact_tests > 0 ? 1 : 0;
            passed += r && *r ? 1 : 0;
        }
    }
    state.counters["s_per_check"] = benchmark::Counter(static_cast<double>(checks.size()) * state.iterations(),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["exact_share"] = static_cast<double>(exact) / static_cast<double>(checks.size());
    state.counters["passed"] = static_cast<double>(passed);
}

// The anchor of the checks: the screen alone, over the same cells for the same centres.
void run_screen(benchmark::State& state, const OrdinaryDropContext& context, const std::vector<json>& checks) {
    const double screen = (context.pitch - 0.0002) * (context.pitch - 0.0002);
    std::vector<IndexedStone> near;
    for (auto _ : state) {
        std::uint64_t blocked = 0;
        for (const json& c : checks) {
            const double x = c["x"].get<double>(), y = c["y"].get<double>();
            gather_indexed_neighbours(context.index, x, y, context.pitch, near);
            for (const IndexedStone& n : near) {
                if (screen > (x - n.x) * (x - n.x) + (y - n.y) * (y - n.y)) {
                    ++blocked;
                    break;
                }
            }
        }
        benchmark::DoNotOptimize(blocked);
    }
    state.counters["s_per_check"] = benchmark::Counter(static_cast<double>(checks.size()) * state.iterations(),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Random centres of the frame: each lands inside the lattice, so the screen settles nearly all.
void BM_ScreenAlone(benchmark::State& state) { run_screen(state, build_context(), centres()); }
void BM_CheckSingleStones(benchmark::State& state) { run_checks(state, build_context(), centres()); }

// Selected stones dropped beside their home: the exact path's share of the work.
void BM_ScreenAloneNearHome(benchmark::State& state) {
    run_screen(state, build_context(near_home().selected), near_home().centres);
}
void BM_CheckNearHome(benchmark::State& state) {
    run_checks(state, build_context(near_home().selected), near_home().centres);
}

BENCHMARK(BM_ReadEveryPoint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildContext)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ScreenAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckSingleStones)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScreenAloneNearHome)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckNearHome)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
