// The manual workflow after a regeneration at the stone limit: a previous layout of 50,000 stones
// (49,600 artwork stones on a 1.9 mm lattice and 400 old lettering stones), a new layout of the same
// 49,600 lattice stones, 1,000 previous stones locked or coloured by hand, 1,000 carrying a reviewed
// automatic colour, and two prepared lettering objects of 200 points each: the final layout holds
// 50,000 stones, the most the merge accepts.
//
// Cases: the whole workflow; the workflow without lettering (refresh, matching, one exact check,
// budget); preservation alone (matching and one exact check); and the anchor, the exact "inspect"
// of the final 50,000 stones alone. The goal is the whole workflow within three anchors.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "common/json.hpp"

#include "editing/manual_workflow.hpp"
#include "outline/precision_contract.hpp"

namespace {

using nlohmann::json;
using namespace corv;

constexpr int kColumns = 248;
constexpr int kRows = 200;  // 49,600 lattice stones
constexpr int kLetteringPoints = 200;
const char* const kColors[] = {"#aa0000", "#00aa00", "#0000aa", "#aaaa00", "#00aaaa", "#aa00aa", "#555555", "#ffffff"};

json options() {
    return json{{"width", 600}, {"height", 600}, {"diameter", 1.4}, {"holeExtra", 0}, {"gap", 0.5}, {"density", 100}};
}

double at(int k) { return (7'000 + k * 19'000) / 10000.0; }

json lattice_stone(int row, int column) {
    const int cluster = (row + column) % 8;
    return json{{"x", at(column)},
                {"y", at(row)},
                {"color", cluster},
                {"sourceColorId", "c" + std::to_string(cluster)},
                {"anchorId", "s" + std::to_string(row * kColumns + column)},
                {"homeX", at(column)},
                {"homeY", at(row)}};
}

json lettering_points(double y) {
    json points = json::array();
    for (int i = 0; i < kLetteringPoints; ++i) points.push_back(json{{"x", 10 + i * 2.5}, {"y", y}});
    return points;
}

json settings() {
    json clusters = json::array();
    for (int k = 0; k < 8; ++k)
        clusters.push_back(json{{"id", "c" + std::to_string(k)}, {"sourceHex", kColors[k]}, {"mappedHex", kColors[k]}});
    return json{{"mode", "auto"}, {"clusters", clusters}};
}

json workflow_json(bool lettering) {
    json old_points = json::array();
    json new_stones = json::array();
    for (int row = 0; row < kRows; ++row) {
        for (int column = 0; column < kColumns; ++column) {
            const int n = row * kColumns + column;
            json old = lattice_stone(row, column);
            // 1,000 stones with manual work, every 49th, alternately locked and coloured by hand,
            // and 1,000 reviewed ones next to them.
            if (n % 49 == 0 && n / 49 < 1000) old[(n / 49) % 2 == 0 ? "locked" : "perStoneManual59"] = true;
            if (n % 49 == 20 && n / 49 < 1000) old["autoColor70"] = kColors[(row + column) % 8];
            old_points.push_back(std::move(old));
            new_stones.push_back(lattice_stone(row, column));
        }
    }
    for (int i = 0; i < 2 * kLetteringPoints; ++i)
        old_points.push_back(json{{"x", 10 + (i % kLetteringPoints) * 2.5}, {"y", i < kLetteringPoints ? 450 : 500},
                                  {"color", 0}, {"text65", true}});
    json layers = json::array();
    json palette = json::array();
    for (const char* c : kColors) {
        layers.push_back(json{{"color", c}, {"hidden", false}});
        palette.push_back(c);
    }
    const json cfg = settings();
    json core = {{"schema", 1},
                 {"algorithm", "manual59-preserve70w-v1"},
                 {"result", {{"stones", std::move(new_stones)}, {"palette", palette}}},
                 {"oldPoints", std::move(old_points)},
                 {"oldLayers", layers},
                 {"cfg", cfg},
                 {"oldCfg", cfg},
                 {"options", options()},
                 {"sameSource", true}};
    json prepared = json::array({json{{"hex", kColors[0]}, {"points", lettering_points(450)}},
                                 json{{"hex", kColors[1]}, {"points", lettering_points(500)}}});
    return json{{"schema", 1}, {"algorithm", "manual70w-workflow-v1"}, {"core", std::move(core)},
                {"currentCfg", cfg}, {"cap", 8}, {"hasText", lettering}, {"prepared", std::move(prepared)}};
}

// Each run consumes its request: a fresh one is read while the timer is paused. As in the command,
// what is left of the request is released after the reply is given, outside the timed work.
template <class Request, class Read, class Run>
void run_consuming(benchmark::State& state, const json& source, Read read, Run run) {
    const CancelFlag cancel = make_cancel_flag();
    std::size_t stones = 0;
    std::uint64_t preserved = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Request request = *read(source);
        state.ResumeTiming();
        auto reply = run(std::move(request), cancel);
        state.PauseTiming();
        if (!reply) {
            state.SkipWithError(reply.error().c_str());
            break;
        }
        stones = (*reply)["stones"].size();
        preserved = reply->contains("manual59") ? (*reply)["manual59"]["preserved"].template get<std::uint64_t>() : 0;
        reply = {};
        request = Request{};
        state.ResumeTiming();
    }
    state.counters["stones"] = static_cast<double>(stones);
    state.counters["preserved"] = static_cast<double>(preserved);
}

void BM_Workflow(benchmark::State& state) {
    const json request = workflow_json(state.range(0) != 0);
    run_consuming<ManualWorkflowRequest>(
        state, request, [](const json& v) { return read_manual_workflow_request(v); },
        [](ManualWorkflowRequest&& r, const CancelFlag& c) { return run_manual_workflow(std::move(r), c); });
}
BENCHMARK(BM_Workflow)->Arg(1)->ArgName("lettering")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Workflow)->Arg(0)->ArgName("lettering")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PreservationAlone(benchmark::State& state) {
    json core = workflow_json(false)["core"];
    // What the workflow hands over: the old lettering stones removed.
    json& old = core["oldPoints"];
    old.erase(old.begin() + kRows * kColumns, old.end());
    run_consuming<ManualPreserveRequest>(
        state, core, [](const json& v) { return read_manual_preserve_request(v); },
        [](ManualPreserveRequest&& r, const CancelFlag& c) { return preserve_manual_stones(std::move(r), c); });
}
BENCHMARK(BM_PreservationAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: the exact check of the final layout alone.
void BM_InspectFinalLayout(benchmark::State& state) {
    auto typed = read_manual_workflow_request(workflow_json(true));
    auto reply = run_manual_workflow(std::move(*typed), make_cancel_flag());
    if (!reply) {
        state.SkipWithError(reply.error().c_str());
        return;
    }
    PrecisionRequest request;
    request.schema = 1;
    request.algorithm = std::string(kPrecisionAlgorithm);
    request.points = make_shared_json((*reply)["stones"]);
    request.options = *read_style_physical(options());
    const CancelFlag cancel = make_cancel_flag();
    for (auto _ : state) {
        auto report = run_precision_operation(request, "inspect", false, cancel);
        benchmark::DoNotOptimize(report);
    }
    state.counters["stones"] = static_cast<double>((*reply)["stones"].size());
}
BENCHMARK(BM_InspectFinalLayout)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
