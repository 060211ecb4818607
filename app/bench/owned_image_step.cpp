// The owned image step on a retained mixed project under "Original Image Colors": 50,000 current
// image stones, regenerated from a 1000 x 1000 two-colour source that fills the frame, so that the
// new layout holds about 50,000 SS6 stones sampled from the source. Reported: the generation, the
// colour step, the stamping with the lettering merge, the new document and its ordered tree, and the
// projection with its spacing report. Anchor of the same run: the ordered encoding of the resulting
// document with its tree. Goal: stamping plus the ordered tree within 3x the anchor.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "common/json.hpp"

#include "common/ordered_json_writer.hpp"
#include "owned/image_step_fixtures.hpp"
#include "owned/owned_generation_engines.hpp"
#include "owned/owned_image_fixtures.hpp"
#include "owned/owned_image_step.hpp"

namespace {

using nlohmann::json;
using namespace corv;
using Clock = std::chrono::steady_clock;

constexpr double kFrame = 592;  // mm, square
constexpr double kGap = 0.6;
constexpr double kDiameter = 2.0;  // SS6, 2.2 mm holes
constexpr std::size_t kCurrentStones = 50'000;
constexpr std::size_t kPerRow = 224;
constexpr double kPitch = 2.55;
constexpr std::uint64_t kSide = 1000;

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

json retained_project() {
    json document = test::image_owner_project(0, 0, false);
    json& base = document["base"];
    base["options"]["width"] = kFrame;
    base["options"]["height"] = kFrame;
    base["options"]["gap"] = kGap;
    base["options"]["diameter"] = kDiameter;
    document["mixed"]["objects"]["image"] = {{"kind", "image"}, {"size", "SS6"}, {"diameter70s", kDiameter},
                                             {"holeExtra", 0.2}, {"holeDiameter70s", 2.2}};
    base["source"]["colorSettings"] = {{"mode", "original"}, {"clusters", json::array()}};
    for (std::size_t i = 0; i < kCurrentStones; ++i) {
        base["stones"].push_back(test::image_owner_stone(2.0 + kPitch * static_cast<double>(i % kPerRow),
                                                         2.0 + kPitch * static_cast<double>(i / kPerRow),
                                                         static_cast<int>(i + 1), static_cast<int>(i % 2)));
    }
    document["integration"]["color"] = {
        {"mode", "original"}, {"cap", 8}, {"nativeColorProfile70z", "rr22-portable-rounded-rgb-research-v1"}};
    return document;
}

void BM_OwnedImageStep(benchmark::State& state) {
    const json document = retained_project();
    const GenerationEngines engines = program_generation_engines();
    ImageStepTimings totals;
    double anchor = 0, stones = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ImageRegenerationInput input =
            test::image_regeneration_input(document, test::two_colour_source(kSide, kFrame, kFrame, kGap, false, kDiameter));
        ImageStepTimings timings;
        ImageStepHooks hooks;
        hooks.timings = &timings;
        state.ResumeTiming();

        auto result = regenerate_owned_image_g160(std::move(input), engines, hooks);
        if (!result) {
            state.SkipWithError(result.error().c_str());
            return;
        }

        state.PauseTiming();
        totals.generation += timings.generation;
        totals.colors += timings.colors;
        totals.stamping += timings.stamping;
        totals.projection += timings.projection;
        stones = static_cast<double>(result->preview.document["base"]["stones"].size());
        const auto anchor_start = Clock::now();
        auto encoded = encode_ordered_project_json(result->preview.document, &result->preview.order);
        anchor += ms(Clock::now() - anchor_start);
        benchmark::DoNotOptimize(encoded);
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["stones"] = stones;
    state.counters["generation_ms"] = ms(totals.generation) / n;
    state.counters["colors_ms"] = ms(totals.colors) / n;
    state.counters["stamping_tree_ms"] = ms(totals.stamping) / n;
    state.counters["projection_ms"] = ms(totals.projection) / n;
    state.counters["anchor_ms"] = anchor / n;
    state.counters["stamping_per_anchor"] = ms(totals.stamping) / anchor;
}

}  // namespace

BENCHMARK(BM_OwnedImageStep)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
