// The exact "inspect" of the precision contract on a full 600 x 600 mm frame: 99,856 stones on a
// square lattice at exactly the pitch (hole 1.4 mm, gap 0.5 mm, pitch 1.9 mm). The grid layout stays
// on the 0.0001 mm grid; the fine layout shifts one coordinate by 0.00001 mm, which sends the whole
// question to the fine-decimal path. The bound is a plain double-precision neighbour check over the
// same cell grid, which is what the exact answer costs at the least.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"

#include "outline/precision_contract.hpp"
#include "precision_lattice.hpp"

namespace {

using nlohmann::json;
using namespace corv;

constexpr int kSide = 316;  // 316 x 316 = 99,856 stones

json lattice(bool shifted) {
    json stones = json::array();
    for (int row = 0; row < kSide; ++row) {
        for (int column = 0; column < kSide; ++column) {
            // 0.7 mm + k * 1.9 mm, as the nearest doubles of those decimals.
            stones.push_back({{"x", (7'000 + column * 19'000) / 10000.0}, {"y", (7'000 + row * 19'000) / 10000.0}});
        }
    }
    if (shifted) stones[kSide / 2]["x"] = stones[kSide / 2]["x"].get<double>() + 0.00001;
    return stones;
}

void run_inspect(benchmark::State& state, bool shifted) {
    const json stones = lattice(shifted);
    const PrecisionRequest request = bench::lattice_request(stones);
    const CancelFlag cancel = make_cancel_flag();
    bool pass = false;
    for (auto _ : state) {
        auto report = run_precision_operation(request, "inspect", false, cancel);
        pass = report && (*report)["pass"].get<bool>();
        benchmark::DoNotOptimize(report);
    }
    // The units the inspection counts, measured once outside the timed loop.
    std::uint64_t units = 0;
    if (shifted) {
        WorkMeter meter{cancel, 1};
        (void)inspect_exact_layout(stones_of(stones), bench::lattice_options(), meter);
        units = meter.units;
    } else {
        WorkMeter meter{cancel, 0};
        auto positions = collect_stone_units(stones_of(stones));
        (void)inspect_grid_layout(*positions, *derive_grid_settings(bench::lattice_options()), meter);
        units = meter.units;
    }
    state.counters["stones"] = static_cast<double>(stones.size());
    state.counters["work_units"] = static_cast<double>(units);
    state.counters["pass"] = pass ? 1 : 0;
}

void BM_InspectGridPath(benchmark::State& state) { run_inspect(state, false); }
BENCHMARK(BM_InspectGridPath)->Unit(benchmark::kMillisecond);

void BM_InspectFinePath(benchmark::State& state) { run_inspect(state, true); }
BENCHMARK(BM_InspectFinePath)->Unit(benchmark::kMillisecond);

// The bound: read the centres, file them in pitch-wide cells and compare every 3 x 3 neighbour in
// doubles. No exactness, no report.
void BM_DoubleNeighbourBound(benchmark::State& state) {
    const json stones = lattice(false);
    const double pitch = 1.9;
    struct Key {
        std::int64_t cx, cy;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept {
            return static_cast<std::size_t>(static_cast<std::uint64_t>(k.cx) * 0x9E3779B97F4A7C15ULL ^
                                            static_cast<std::uint64_t>(k.cy));
        }
    };
    std::size_t close = 0;
    for (auto _ : state) {
        std::vector<std::pair<double, double>> centres;
        centres.reserve(stones.size());
        for (const json& s : stones) centres.emplace_back(s["x"].get<double>(), s["y"].get<double>());
        std::unordered_map<Key, std::vector<std::uint32_t>, KeyHash> cells;
        cells.reserve(centres.size());
        auto key = [&](std::pair<double, double> c) {
            return Key{static_cast<std::int64_t>(std::floor(c.first / pitch)),
                       static_cast<std::int64_t>(std::floor(c.second / pitch))};
        };
        for (std::uint32_t i = 0; i < centres.size(); ++i) cells[key(centres[i])].push_back(i);
        close = 0;
        for (std::uint32_t i = 0; i < centres.size(); ++i) {
            const Key home = key(centres[i]);
            for (std::int64_t dx = -1; dx <= 1; ++dx) {
                for (std::int64_t dy = -1; dy <= 1; ++dy) {
                    const auto it = cells.find(Key{home.cx + dx, home.cy + dy});
                    if (it == cells.end()) continue;
                    for (const std::uint32_t j : it->second) {
                        if (j <= i) continue;
                        const double ex = centres[i].first - centres[j].first;
                        const double ey = centres[i].second - centres[j].second;
                        if (ex * ex + ey * ey < pitch * pitch * (1 - 1e-12)) ++close;
                    }
                }
            }
        }
        benchmark::DoNotOptimize(close);
    }
    state.counters["close_pairs"] = static_cast<double>(close);
}
BENCHMARK(BM_DoubleNeighbourBound)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
