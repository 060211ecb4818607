// The mixed-size "inspect" on nearly the largest valid SS10 square lattice a frame holds: 199 x 199
// = 39,601 stones with 3.0 mm holes (SS10 with a 0.2 mm allowance) at exactly the required pitch of
// 3.0 mm (gap 0) in the 600 x 600 mm frame, so every neighbouring pair sits on the boundary of the
// rule. A lattice of 100,000 SS10 stones cannot be valid: at the smallest required pitch a 600 mm
// side holds 200 of them; one row and column fewer leave room for the shifted copy. The units path runs on centres with four decimals; the decimal
// path on the same lattice with every coordinate 0.00001 mm further on. The anchor resolves every
// stone's size and converts its centre to units, without any pair.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "common/json.hpp"

#include "bench_support.hpp"
#include "common/stone_sizes.hpp"
#include "spacing/mixed_size_validation.hpp"
#include "spacing/radius_request.hpp"

namespace {

using nlohmann::json;
using namespace corv;

constexpr int kSide = 199;
constexpr std::int64_t kPitch = 30'000;  // 0.0001 mm

json lattice_request(bool shifted) {
    json points = json::array();
    for (int row = 0; row < kSide; ++row) {
        for (int column = 0; column < kSide; ++column) {
            const std::int64_t x = 15'000 + column * kPitch;
            const std::int64_t y = 15'000 + row * kPitch;
            // Shifted: 0.00001 mm on, as the nearest doubles of those decimals.
            const double xd = shifted ? static_cast<double>(x * 10 + 1) / 100000.0 : static_cast<double>(x) / 10000.0;
            const double yd = shifted ? static_cast<double>(y * 10 + 1) / 100000.0 : static_cast<double>(y) / 10000.0;
            points.push_back({{"id70a", "s70a-" + std::to_string(row * kSide + column)},
                              {"x", xd},
                              {"y", yd},
                              {"color", 0},
                              {"owner70a", "image"}});
        }
    }
    const json model = {{"version", 1},
                        {"catalog70s", "nominal70s-v1"},
                        {"objects",
                         {{"image",
                           {{"kind", "image"}, {"size", "SS10"}, {"diameter70s", 2.8}, {"holeExtra", 0.2},
                            {"holeDiameter70s", 3.0}}}}}};
    return {{"schema", 1},
            {"algorithm", "radius70a-v1"},
            {"operation", "inspect"},
            {"points", points},
            {"options", {{"width", 600}, {"height", 600}, {"gap", 0}, {"density", 100}}},
            {"model", model},
            {"layers", json::array({{{"color", "#ff0000"}, {"hidden", false}}})}};
}

RadiusRequest request_of(bool shifted) {
    auto request = read_radius_request(lattice_request(shifted));
    if (!request) std::abort();
    return std::move(*request);
}

void run_inspect(benchmark::State& state, bool shifted) {
    const RadiusRequest request = request_of(shifted);
    const CancelFlag cancel = make_cancel_flag();
    json report;
    bench::run_timed_with_peak(state, [&] {
        auto r = run_mixed_size_validation(request, cancel);
        if (!r) std::abort();
        report = std::move(*r);
    });
    const double stones = static_cast<double>(request.points->size());
    state.counters["stones"] = stones;
    state.counters["pass"] = report["pass"].get<bool>() ? 1 : 0;
    state.counters["comparisons_per_stone"] = report["comparisons"].get<double>() / stones;
}

void BM_AnchorSizesAndUnits(benchmark::State& state) {
    const RadiusRequest request = request_of(false);
    const json& points = *request.points;
    const json& model = *request.model;
    bench::run_timed_with_peak(state, [&] {
        std::int64_t sum = 0;
        for (const json& stone : points) {
            auto size = read_stone_size_catalog(stone, model);
            auto x = to_mixed_units(stone["x"].get<double>());
            auto y = to_mixed_units(stone["y"].get<double>());
            if (!size || !x || !y) std::abort();
            sum += size->cutting_hole_units + *x + *y;
        }
        benchmark::DoNotOptimize(sum);
    });
    state.counters["stones"] = static_cast<double>(points.size());
}
BENCHMARK(BM_AnchorSizesAndUnits)->Unit(benchmark::kMillisecond);

void BM_InspectUnitsPath(benchmark::State& state) { run_inspect(state, false); }
BENCHMARK(BM_InspectUnitsPath)->Unit(benchmark::kMillisecond);

void BM_InspectDecimalPath(benchmark::State& state) { run_inspect(state, true); }
BENCHMARK(BM_InspectDecimalPath)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
