// One studio preview at the studio's scale: an ordinary project of 40,000 SS6 artwork stones filling
// 560 x 560 mm of a 600 x 600 mm design, and a new Scatter layer (soft_halo, "mixed") around it. The
// preview is split into its own steps (preparation, the change less its stage, the checks, writing),
// the Scatter stage and the clearance inspection. The anchor, measured in the same run on the same
// inputs, is the work the preview cannot avoid: the scatter engine's run over the same field and
// existing stones, and the mixed-size inspection of the same candidate. The goal is the whole preview
// within 1.5 times the anchor; the label carries the hash of the candidate's stones.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "bench_support.hpp"
#include "common/json.hpp"
#include "scatter/scatter_run.hpp"
#include "spacing/mixed_size_validation.hpp"
#include "spacing/radius_request.hpp"
#include "studio/color_rows.hpp"
#include "studio_preview/layer_placement.hpp"
#include "studio_preview/scatter_layer.hpp"
#include "studio_preview/studio_engine_fixtures.hpp"

namespace {

using namespace corv;
using namespace corv::studio_test;

constexpr int kSide = 200;  // stones a side
constexpr double kPitch = 2.8;
constexpr double kArea = 600;

json artwork_project() {
    json stones = json::array();
    for (int j = 0; j < kSide; ++j) {
        for (int i = 0; i < kSide; ++i) stones.push_back(artwork_stone(21.1 + kPitch * i, 21.1 + kPitch * j));
    }
    return ordinary_project(std::move(stones), kArea, kArea,
                            json{{"size", "SS6"}, {"diameter", 2.0}, {"holeExtra", 0.2}, {"gap", 0.6}});
}

struct Centre {
    double x = 0;
    double y = 0;
};

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_StudioPreview(benchmark::State& state) {
    const StudioSessionView view = ordinary_view(artwork_project());
    const StudioIntent intent = new_scatter(scatter_settings("soft_halo", "mixed"));

    // The anchor's inputs, as the preview builds them: the artwork's records and field, the recipe of
    // the Scatter stage, and the inspection request of the candidate.
    auto design = prepare_studio_design(view, std::nullopt, nullptr);
    auto records = resolve_studio_stones(design->stones, design->rows, design->mixed);
    auto field = build_artwork_field(*records, kArea, kArea);
    auto plan = plan_scatter_layer(scatter_settings("soft_halo", "mixed"), "layer-1", *field, 0.6, false);
    auto probe = run_preview(view, intent);
    if (!design || !records || !field || !plan || !probe || !probe->preview.can_apply()) {
        state.SkipWithError("the inputs could not be prepared");
        return;
    }
    const json& candidate = probe->document;
    // The candidate's own members, borrowed as the engine hands its working copies to the inspection
    // (the request reader would copy them into fresh memory first).
    const RadiusRequest request{.schema = 1,
                                .algorithm = std::string(kRadiusAlgorithm),
                                .operation = "inspect",
                                .points = borrow_shared_json(candidate["base"]["stones"]),
                                .options = borrow_shared_json(view.options),
                                .model = borrow_shared_json(candidate["mixed"]),
                                .layers = borrow_shared_json(candidate["base"]["layers"]),
                                .mirror = false};

    // One preview and one anchor, each timed; the order alternates between iterations so that neither
    // always runs in the memory the other has just released.
    StudioPreviewTimings total;
    double preview_ms = 0;
    double anchor_scatter = 0;
    double anchor_inspection = 0;
    std::uint64_t hash = 0;
    const auto preview = [&](StudioPreviewTimings* timings) {
        StudioSessionView copy = view;
        const auto start = std::chrono::steady_clock::now();
        auto outcome = compute_studio_preview(std::move(copy), intent, std::nullopt, shared_lettering_cache(),
                                              real_engines(), nullptr, timings);
        const double ms = ms_since(start);
        if (!outcome || !outcome->preview.can_apply()) return -1.0;
        std::vector<Centre> placed;
        for (const json& s : outcome->document["base"]["stones"]) placed.push_back(Centre{.x = s["x"], .y = s["y"]});
        hash = bench::coordinate_hash(placed);
        return ms;
    };
    const auto anchor = [&](double& scatter_ms, double& inspection_ms) {
        auto start = std::chrono::steady_clock::now();
        auto run = run_scatter(*field, plan->recipe, *records, {}, nullptr);
        scatter_ms += ms_since(start);
        start = std::chrono::steady_clock::now();
        auto report = run_mixed_size_validation(request, nullptr);
        inspection_ms += ms_since(start);
        benchmark::DoNotOptimize(run);
        benchmark::DoNotOptimize(report);
    };
    double warm_scatter = 0;
    double warm_inspection = 0;
    if (preview(nullptr) < 0) {
        state.SkipWithError("the preview failed");
        return;
    }
    anchor(warm_scatter, warm_inspection);

    bool preview_first = true;
    for (auto _ : state) {
        if (!preview_first) anchor(anchor_scatter, anchor_inspection);
        const double ms = preview(&total);
        if (ms < 0) {
            state.SkipWithError("the preview failed");
            return;
        }
        preview_ms += ms;
        if (preview_first) anchor(anchor_scatter, anchor_inspection);
        preview_first = !preview_first;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["preview_ms"] = preview_ms / n;
    state.counters["preparation_ms"] = total.preparation / n;
    state.counters["change_ms"] = (total.intent - total.stage) / n;
    state.counters["scatter_stage_ms"] = total.stage / n;
    state.counters["checks_ms"] = total.checks / n;
    state.counters["inspection_ms"] = total.inspection / n;
    state.counters["writing_ms"] = total.writing / n;
    state.counters["anchor_scatter_ms"] = anchor_scatter / n;
    state.counters["anchor_inspection_ms"] = anchor_inspection / n;
    state.counters["ratio"] = preview_ms / (anchor_scatter + anchor_inspection);
    state.counters["stones"] = static_cast<double>(probe->document["base"]["stones"].size());
    bench::report_result_hash(state, hash);
}
BENCHMARK(BM_StudioPreview)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace

BENCHMARK_MAIN();
