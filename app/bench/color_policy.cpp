// The page's colour edits on a large design: 50,000 stones (a 250 x 200 grid at 4 mm pitch) on 256
// palette layers with 256 source clusters, every 50th stone coloured by hand. Timed: the image
// colour policy's "prepare", then "finish" in mode "original" with one sampled colour per free
// stone, and one manual recolour plan of every seventh stone on the same stones. The anchor is the
// strict reader parsing the same input JSON text; the goal is each operation within three anchors.
// The engine consumes its request, so each iteration's copy of the input is made outside the
// timed region.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "color/image_color_policy.hpp"
#include "color/manual_recolor.hpp"
#include "common/json_reader.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/typed_reader.hpp"

namespace {

using Json = nlohmann::json;
using corv::CancelFlag;

constexpr int kColumns = 250;
constexpr int kRows = 200;
constexpr double kPitch = 4.0;
constexpr unsigned kLayers = 256;
constexpr const char* kToken = "0d5c6f4e-8a1b-4c2d-9e3f-a0b1c2d3e4f5";

std::string layer_color(unsigned i) {
    char text[32];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", i, 255 - i, (i * 37) & 255);
    return text;
}

// The finish input in mode "original"; "prepare" reads the same members and ignores the others.
const Json& policy_input() {
    static const Json value = [] {
        Json layers = Json::array();
        Json clusters = Json::array();
        for (unsigned i = 0; i < kLayers; ++i) {
            layers.push_back({{"color", layer_color(i)}, {"hidden", false}});
            clusters.push_back({{"id", "c" + std::to_string(i)}, {"manual", false}, {"sourceHex", layer_color(i)}});
        }
        Json stones = Json::array();
        std::size_t free = 0;
        for (int row = 0; row < kRows; ++row) {
            for (int col = 0; col < kColumns; ++col) {
                const int n = row * kColumns + col;
                // Hand-set stones all sit on layer 0, so one colour is reserved.
                const unsigned color = n % 50 == 0 ? 0u : 1u + static_cast<unsigned>(n % (kLayers - 1));
                Json stone = {{"x", -498.0 + col * kPitch}, {"y", -398.0 + row * kPitch}, {"color", color},
                              {"sourceColorId", "c" + std::to_string(color)}};
                if (n % 50 == 0) stone["perStoneManual59"] = true;
                else ++free;
                stones.push_back(std::move(stone));
            }
        }
        Json assigned = Json::array();
        for (std::size_t k = 0; k < free; ++k) assigned.push_back(layer_color(1 + static_cast<unsigned>(k % (kLayers - 1))));
        return Json{{"list", std::move(stones)},     {"layers", std::move(layers)},  {"clusters", std::move(clusters)},
                    {"config", {{"cap", 256}, {"mode", "original"}}},                {"excluded", Json::array()},
                    {"sameList", true},               {"prepared", Json::array()},   {"assigned", std::move(assigned)}};
    }();
    return value;
}

const std::string& policy_input_text() {
    static const std::string text = *corv::render_ordered_json_value(policy_input(), nullptr);
    return text;
}

void run_policy(benchmark::State& state, const char* operation) {
    const CancelFlag cancel = corv::make_cancel_flag();
    for (auto _ : state) {
        state.PauseTiming();
        corv::ColorPolicyRequest request{1, std::string(corv::kColorPolicyAlgorithm), kToken, operation,
                                         policy_input()};
        state.ResumeTiming();
        auto reply = corv::apply_color_policy_g136(std::move(request), cancel);
        if (!reply) {
            state.SkipWithError(reply.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(reply);
        state.PauseTiming();
        reply = Json();  // freeing the reply is not the operation's cost
        state.ResumeTiming();
    }
}

void BM_PolicyPrepare(benchmark::State& state) { run_policy(state, "prepare"); }
BENCHMARK(BM_PolicyPrepare)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PolicyFinishOriginal(benchmark::State& state) { run_policy(state, "finish"); }
BENCHMARK(BM_PolicyFinishOriginal)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ManualRecolorPlan(benchmark::State& state) {
    const Json& input = policy_input();
    std::vector<std::uint64_t> colors;
    std::vector<std::uint64_t> selected;
    for (std::size_t i = 0; i < input["list"].size(); ++i) {
        colors.push_back(input["list"][i]["color"].get<std::uint64_t>());
        if (i % 7 == 0) selected.push_back(i);
    }
    const corv::SharedJson layers = corv::make_shared_json(input["layers"]);
    const CancelFlag cancel = corv::make_cancel_flag();
    for (auto _ : state) {
        state.PauseTiming();
        corv::ColorSelectionRequest request{1, std::string(corv::kManualRecolorAlgorithm), colors, layers, selected,
                                            layer_color(5)};
        state.ResumeTiming();
        auto plan = corv::recolor_manual_g140(std::move(request), cancel);
        if (!plan) {
            state.SkipWithError(plan.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(plan);
    }
}
BENCHMARK(BM_ManualRecolorPlan)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: the strict reader on the same input text.
void BM_ReadInputText(benchmark::State& state) {
    const std::string& text = policy_input_text();
    for (auto _ : state) {
        auto value = corv::read_json(text);
        if (!value) {
            state.SkipWithError("input text refused");
            return;
        }
        benchmark::DoNotOptimize(value);
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadInputText)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
