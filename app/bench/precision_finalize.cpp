// "finalize" of the precision contract on a full 600 x 600 mm frame: 99,856 stones on a square
// lattice at exactly the pitch (hole 1.4 mm, gap 0.5 mm, pitch 1.9 mm), 1,000 of them pushed
// 0.0003 mm towards their right neighbour. The grid layout stays on the 0.0001 mm grid; the fine
// layout moves every coordinate by 0.00001 mm, which sends the whole repair to the fine-decimal
// path. The bound, in the same run, is "inspect" of the same layout.


#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "common/json.hpp"

#include "outline/precision_contract.hpp"
#include "outline/precision_finalize.hpp"
#include "precision_lattice.hpp"

namespace {

using nlohmann::json;
using namespace corv;

constexpr int kSide = 316;  // 316 x 316 = 99,856 stones
constexpr int kPushed = 1'000;

// Coordinates in 0.00001 mm: 0.7 mm + k * 1.9 mm, plus 0.00001 mm on the fine layout; a pushed stone
// is 0.0003 mm nearer its right neighbour. Each double is the nearest one to its decimal.
json lattice(bool fine) {
    json stones = json::array();
    const std::int64_t offset = fine ? 1 : 0;
    for (int row = 0; row < kSide; ++row) {
        for (int column = 0; column < kSide; ++column) {
            stones.push_back({{"x", static_cast<double>(70'000 + column * 190'000 + offset) / 1e5},
                              {"y", static_cast<double>(70'000 + row * 190'000 + offset) / 1e5}});
        }
    }
    // Every 99th stone (never a neighbour of another pushed one), skipping the last column.
    int pushed = 0;
    for (int i = 50; pushed < kPushed && i < kSide * kSide; i += 99) {
        const int column = i % kSide;
        if (column == kSide - 1) continue;
        const std::int64_t x = 70'000 + column * 190'000 + offset + 30;
        stones[i]["x"] = static_cast<double>(x) / 1e5;
        ++pushed;
    }
    return stones;
}

PrecisionRequest request_of(const json& stones) {
    PrecisionRequest r = bench::lattice_request(stones);
    r.enabled = true;
    return r;
}

void run_finalize(benchmark::State& state, bool fine) {
    const json stones = lattice(fine);
    const PrecisionRequest request = request_of(stones);
    const CancelFlag cancel = make_cancel_flag();
    double modified = -1;
    std::string failure;
    for (auto _ : state) {
        WorkMeter meter{cancel, 1};
        auto reply = finalize_layout(request, meter);
        modified = reply ? (*reply)["metrics"]["modified"].get<double>() : -1;
        if (!reply) failure = reply.error();
        benchmark::DoNotOptimize(reply);
    }
    // The units, counted once outside the timed loop. The grid path keeps a count of its own, so it
    // is measured on the grid finaliser directly.
    WorkMeter meter{cancel, 1};
    if (fine) {
        (void)finalize_layout(request, meter);
    } else {
        PrecisionRequest grid = request;
        grid.algorithm = std::string(kGridFinalizationAlgorithm);
        (void)finalize_stone_positions_metered(grid, meter);
    }
    const std::uint64_t units = meter.units;
    state.counters["stones"] = static_cast<double>(stones.size());
    state.counters["work_units"] = static_cast<double>(units);
    state.counters["modified"] = modified;
    if (!failure.empty()) state.SetLabel(failure);
}

void run_inspect(benchmark::State& state, bool fine) {
    const json stones = lattice(fine);
    PrecisionRequest request = request_of(stones);
    const CancelFlag cancel = make_cancel_flag();
    for (auto _ : state) {
        auto report = run_precision_operation(request, "inspect", false, cancel);
        benchmark::DoNotOptimize(report);
    }
    state.counters["stones"] = static_cast<double>(stones.size());
}

void BM_FinalizeGridPath(benchmark::State& state) { run_finalize(state, false); }
BENCHMARK(BM_FinalizeGridPath)->Unit(benchmark::kMillisecond);

void BM_InspectGridPath(benchmark::State& state) { run_inspect(state, false); }
BENCHMARK(BM_InspectGridPath)->Unit(benchmark::kMillisecond);

void BM_FinalizeFinePath(benchmark::State& state) { run_finalize(state, true); }
BENCHMARK(BM_FinalizeFinePath)->Unit(benchmark::kMillisecond);

void BM_InspectFinePath(benchmark::State& state) { run_inspect(state, true); }
BENCHMARK(BM_InspectFinePath)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
