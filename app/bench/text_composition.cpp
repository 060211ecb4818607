// Text composition on the largest design the page sends: 128 prepared lettering rows of 50,000
// stones in all, each stone with 20 members (about 1,000,000 values), merged into a 7-layer palette
// ("assemble"), then the whole-design budget of the merged design ("budget"). Timed together, with
// the limits walk each runs first. The anchor is the strict reader parsing the same request text
// (what the command host does before the core runs); the goal is the two operations together within
// one anchor. ns_per_value divides by the values of the assemble input. The request is consumed by
// the core, so each iteration's copy is made outside the timed region; the answer is released
// outside it too, as the command releases it only once the reply is sent (about 60 % of the work
// before that is the release of the 1,000,000 answered values). Run alone for a clean peak.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "common/json.hpp"

#include "bench_support.hpp"
#include "color/text_composition_limits.hpp"
#include "common/json_reader.hpp"
#include "common/ordered_json_writer.hpp"
#include "lettering/text_composition.hpp"

namespace {

using Json = nlohmann::json;

constexpr std::size_t kRows = 128;
constexpr std::size_t kStones = 50'000;
constexpr const char* kToken = "0d5c6f4e-8a1b-4c2d-9e3f-a0b1c2d3e4f5";

std::string color_of(std::size_t i) {
    char text[16];
    std::snprintf(text, sizeof text, "#%02X%02x%02x", static_cast<unsigned>(i * 40 % 256), static_cast<unsigned>(i * 7),
                  static_cast<unsigned>(255 - i));
    return text;
}

// Rows cycle through the palette's seven colours and one new colour (written in upper case, so the
// keys fold); every fifth stone carries its own literal colour.
const Json& assemble_input() {
    static const Json value = [] {
        Json layers = Json::array();
        for (std::size_t i = 0; i < 7; ++i) layers.push_back({{"color", color_of(i)}, {"hidden", false}});
        Json rows = Json::array();
        for (std::size_t r = 0; r < kRows; ++r) {
            const std::size_t first = r * kStones / kRows;
            const std::size_t last = (r + 1) * kStones / kRows;
            Json points = Json::array();
            for (std::size_t n = first; n < last; ++n) {
                const double x = static_cast<double>(n % 250) * 4.0;
                const double y = static_cast<double>(n / 250) * 4.0;
                Json stone = {{"x", x},
                              {"y", y},
                              {"homeX", x},
                              {"homeY", y},
                              {"size", "SS10"},
                              {"diameter", 2.8},
                              {"hole", 0.5},
                              {"text65", "t" + std::to_string(r % 12)},
                              {"textOrdinal65", n - first},
                              {"textTotal65", last - first},
                              {"textPhysical65", "[300,200,2.8,0.5,0.5,100,0,0]"},
                              {"generationId", r},
                              {"anchorId", "t" + std::to_string(r % 12) + ":" + std::to_string(n - first)},
                              {"owner70a", "t" + std::to_string(r % 12)},
                              {"id70a", "s70a-" + std::to_string(n)},
                              {"role", "text"},
                              {"angle", 0},
                              {"locked", false},
                              {"literalHex65", n % 5 == 0 ? Json(color_of(n % 7)) : Json(nullptr)},
                              {"color", 0}};
                points.push_back(std::move(stone));
            }
            rows.push_back({{"hex", color_of(r % 8)}, {"points", std::move(points)}});
        }
        return Json{{"basePoints", Json::array()}, {"baseLayers", std::move(layers)}, {"prepared", std::move(rows)}};
    }();
    return value;
}

corv::CompositionRequest make_request(const char* operation, Json input) {
    return corv::CompositionRequest{1, std::string(corv::kTextCompositionAlgorithm), kToken, operation,
                                    std::move(input)};
}

const std::string& request_text() {
    static const std::string text = [] {
        const Json request = {{"schema", 1},
                              {"algorithm", corv::kTextCompositionAlgorithm},
                              {"undefinedToken", kToken},
                              {"operation", "assemble"},
                              {"input", assemble_input()}};
        return *corv::render_ordered_json_value(request, nullptr);
    }();
    return text;
}

std::uint64_t input_values() {
    corv::TextMetadataCounters counters;
    (void)corv::check_text_composition_limits(assemble_input(), 0, counters, nullptr);
    return counters.nodes;
}

// "assemble" on `input`, then "budget" on its output; the answer, or null when either refused.
Json assemble_then_budget(Json input, const corv::CancelFlag& cancel) {
    auto assembled = corv::run_text_composition(make_request("assemble", std::move(input)), cancel);
    if (!assembled) return nullptr;
    Json budget = {{"out", std::move((*assembled)["out"])}, {"hasSource", true}, {"cap", 8}};
    auto checked = corv::run_text_composition(make_request("budget", std::move(budget)), cancel);
    if (!checked) return nullptr;
    return std::move(*checked);
}

void BM_AssembleThenBudget(benchmark::State& state) {
    const corv::CancelFlag cancel = corv::make_cancel_flag();
    if (assemble_then_budget(assemble_input(), cancel).is_null()) {
        state.SkipWithError("the composition refused its input");
        return;
    }
    // Freed heap of the warm-up would be reused by the measured child and hide its growth.
    malloc_trim(0);
    const double peak = corv::bench::forked_peak_mb([&] { (void)assemble_then_budget(assemble_input(), cancel); });
    double total_ms = 0;
    Json answer;
    for (auto _ : state) {
        state.PauseTiming();
        answer = nullptr;
        Json input = assemble_input();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        answer = assemble_then_budget(std::move(input), cancel);
        benchmark::DoNotOptimize(answer);
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    const double ms = total_ms / static_cast<double>(state.iterations());
    state.counters["ms"] = ms;
    state.counters["ns_per_value"] = ms * 1e6 / static_cast<double>(input_values());
    state.counters["values"] = static_cast<double>(input_values());
    state.counters["peak_MB"] = peak;
}
BENCHMARK(BM_AssembleThenBudget)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: the strict reader on the request text, as the command host reads it.
void BM_ParseRequestText(benchmark::State& state) {
    const std::string& text = request_text();
    (void)input_values();
    malloc_trim(0);
    corv::bench::run_timed_with_peak(state, [&] {
        auto value = corv::read_json(text);
        if (!value) state.SkipWithError("request text refused");
        benchmark::DoNotOptimize(value);
    });
    state.counters["ns_per_value"] = state.counters["ms"] * 1e6 / static_cast<double>(input_values());
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseRequestText)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
