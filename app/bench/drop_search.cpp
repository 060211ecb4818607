// The drop slot search on a 100,000-stone square lattice at the SS10 pitch with scattered holes:
// 200 "preview" drops of one stone and of 128 stones near a hole, under the fdlibm profile
// "rr22-portable-legacy-rgb-research-v1" (the anchor of the same run) and under the exact profile
// "rr22-portable-rounded-rgb-research-v1", the latter measured after 200 warm-up drops on the same
// context so that its trigonometry cache is warm. Reports p50 and p99 in ms, the search steps used
// (the budget is 2,000,000 per search) and the cache's hit rate.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/json.hpp"

#include "common/physical_fixture.hpp"
#include "editing/drop_search.hpp"

namespace {

using nlohmann::json;
using namespace corv;

constexpr int kColumns = 250;
constexpr int kRows = 400;
constexpr int kDrops = 200;

PhysicalSettings ss10() { return test::physical(600, 600, 2.8, 0.2, 0, 100); }

// On the 0.0001 mm grid, every centre within 1200 mm of the origin; the frame holds the part from
// column 0 and row 72 on.
double lattice_x(int column) { return (15'000 + column * 35'100) / 10000.0; }
double lattice_y(int row) { return (-2'500'000 + row * 35'100) / 10000.0; }

// Every 37th stone is missing: holes scattered over the frame.
bool is_hole(int row, int column) { return (row * kColumns + column) % 37 == 0; }

const json& lattice() {
    static const json points = [] {
        json out = json::array();
        for (int row = 0; row < kRows; ++row) {
            for (int column = 0; column < kColumns; ++column) {
                if (!is_hole(row, column)) out.push_back({{"x", lattice_x(column)}, {"y", lattice_y(row)}});
            }
        }
        return out;
    }();
    return points;
}

// Drops near holes inside the frame: one stone, or a block of 128 (16 x 8) requested a little off
// the lattice, with the hole at its first stone.
std::vector<std::vector<json>> drops(int stones, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int> row_of(75, 220), column_of(2, 150);
    std::uniform_real_distribution<double> nudge(-0.9, 0.9);
    std::vector<std::vector<json>> out;
    while (static_cast<int>(out.size()) < kDrops) {
        const int row = row_of(random), column = column_of(random);
        if (!is_hole(row, column)) continue;
        const double dx = nudge(random), dy = nudge(random);
        std::vector<json> changes;
        for (int k = 0; k < stones; ++k) {
            const int r = row + k / 16, c = column + k % 16;
            changes.push_back({{"x", lattice_x(c) + dx}, {"y", lattice_y(r) + dy}, {"color", 1}});
        }
        out.push_back(std::move(changes));
    }
    return out;
}

OrdinaryDropContext context_for(std::string_view profile) {
    auto context = build_ordinary_drop_context(stones_of(lattice()), {}, ss10(), make_cancel_flag());
    if (!context) throw std::runtime_error(context.error());
    if (auto p = init_drop_context(*context, profile); !p) throw std::runtime_error(p.error());
    return std::move(*context);
}

void run(benchmark::State& state, std::string_view profile, int stones) {
    const OrdinaryDropContext context = context_for(profile);
    const auto warm = drops(stones, 7);
    const auto measured = drops(stones, 11);
    if (profile == "rr22-portable-rounded-rgb-research-v1") {
        for (const auto& changes : warm) benchmark::DoNotOptimize(search_drop_slot(context, changes, 10));
    }
    const DropTrigStats before = *read_drop_trig_stats(*context.trig);
    std::vector<double> ms;
    std::uint64_t snaps = 0, steps = 0, most_steps = 0;
    for (auto _ : state) {
        ms.clear();
        snaps = steps = most_steps = 0;
        for (const auto& changes : measured) {
            std::uint64_t used = 0;
            const auto start = std::chrono::steady_clock::now();
            auto reply = search_drop_slot(context, changes, 10, &used);
            steps += used;
            most_steps = std::max(most_steps, used);
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            if (!reply) state.SkipWithError(reply.error().c_str());
            else if ((*reply)["kind"] == "snap") ++snaps;
        }
    }
    std::sort(ms.begin(), ms.end());
    const DropTrigStats after = *read_drop_trig_stats(*context.trig);
    const double lookups = static_cast<double>((after.hits - before.hits) + (after.misses - before.misses));
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
    state.counters["snaps"] = static_cast<double>(snaps);
    state.counters["mean_steps"] = static_cast<double>(steps) / static_cast<double>(measured.size());
    state.counters["most_steps"] = static_cast<double>(most_steps);
    state.counters["cache_hit_rate"] = lookups > 0 ? static_cast<double>(after.hits - before.hits) / lookups : 0.0;
}

void BM_FdlibmOne(benchmark::State& s) { run(s, "rr22-portable-legacy-rgb-research-v1", 1); }
void BM_ExactOne(benchmark::State& s) { run(s, "rr22-portable-rounded-rgb-research-v1", 1); }
void BM_FdlibmGroup(benchmark::State& s) { run(s, "rr22-portable-legacy-rgb-research-v1", 128); }
void BM_ExactGroup(benchmark::State& s) { run(s, "rr22-portable-rounded-rgb-research-v1", 128); }

BENCHMARK(BM_FdlibmOne)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ExactOne)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FdlibmGroup)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ExactGroup)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
