// The studio's per-stone pass at the stone limit: colour-row compaction, then the stone resolver
// (resolve_studio_stone of every stone, as the preview engine runs it) over 50,000 stone objects (48 colour rows; a mixed-size record with the artwork owner "image" and
// three studio owners), against the anchor, a plain pass that only reads `color`, `x` and `y` of the
// same stone objects. Counter "ns_per_stone" for both; the goal is the studio pass within six
// anchors. The design is the preview's usual one: compact already (compaction checks every stone and
// copies every row, and renumbers none); the first run compacts it from 48 rows in another order.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/json.hpp"

#include "common/stone_sizes.hpp"
#include "studio/color_rows.hpp"

namespace {

using nlohmann::json;
using namespace corv;

constexpr int kStones = 50'000;
constexpr int kRows = 48;
constexpr const char* kOwners[] = {"image", "rr06-SS6", "rr06-SS10", "rr06-SS16"};

json mixed_record() {
    json objects = {{"image", {{"kind", "image"}, {"size", "SS10"}, {"diameter70s", 2.8}, {"holeExtra", 0.2},
                               {"holeDiameter70s", 3.0}}}};
    for (const StudioSize& s : kStudioSizes) {
        if (s.size == "SS8") continue;
        objects[std::string(s.owner)] = {{"kind", "image"},           {"size", std::string(s.size)},
                                         {"diameter70s", s.diameter}, {"holeExtra", s.hole_extra},
                                         {"holeDiameter70s", 2 * s.hole_radius}};
    }
    return {{"catalog70s", "nominal70s-v1"}, {"objects", objects}};
}

json color_rows() {
    json rows = json::array();
    for (int i = 0; i < kRows; ++i) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "#%02X%02x%02X", (i * 37) & 255, (i * 91) & 255, (i * 53) & 255);
        rows.push_back(json{{"color", hex}, {"hidden", i % 7 == 0}});
    }
    return rows;
}

json stones() {
    json out = json::array();
    for (int i = 0; i < kStones; ++i) {
        const double x = 1.5 + (i % 250) * 2.4;
        const double y = 1.5 + (i / 250) * 2.4;
        json s = {{"x", x}, {"y", y}, {"homeX", x}, {"homeY", y}, {"color", (i * 7) % kRows},
                  {"owner70a", kOwners[i % 4]}};
        if (i % 4 != 0) s["layerRR06"] = "layer-" + std::to_string(i % 4);
        out.push_back(std::move(s));
    }
    return out;
}

template <class Pass>
void run_per_stone(benchmark::State& state, Pass pass) {
    double total_ns = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!pass()) {
            state.SkipWithError("the pass failed");
            return;
        }
        total_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["ns_per_stone"] = total_ns / static_cast<double>(state.iterations()) / kStones;
}

void BM_CompactAndResolve(benchmark::State& state) {
    json design = stones();
    json rows = color_rows();
    const json mixed = mixed_record();
    run_per_stone(state, [&] {
        if (!compact_color_rows(design, rows)) return false;
        auto resolved = resolve_studio_stones(design, rows, mixed);
        if (!resolved) return false;
        benchmark::DoNotOptimize(resolved->data());
        return true;
    });
}
BENCHMARK(BM_CompactAndResolve)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: read `color`, `x` and `y` of every stone object.
void BM_ReadColorAndCentre(benchmark::State& state) {
    const json design = stones();
    run_per_stone(state, [&] {
        double sum = 0;
        std::uint64_t colors = 0;
        for (const json& s : design) {
            colors += s.at("color").get<std::uint64_t>();
            sum += s.at("x").get<double>() + s.at("y").get<double>();
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(colors);
        return true;
    });
}
BENCHMARK(BM_ReadColorAndCentre)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
