// A move gesture on a 50,000-stone uniform hex layout, beside its bound measured in the same run.
//
// - begin: the time the sessions lock is held while the gesture captures its selection and builds
//   the exact drop context of every stone;
// - one preview and one drop of 128 selected stones moved into free space, and the drop's undo
//   entry in bytes;
// - the bound: the ordinary drop context built and profiled directly on the same stones, read from
//   a document parsed as the session's was. Goal: begin within 1.2 times the bound.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "color/color_math_profile.hpp"
#include "color/color_math_selftest.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/physical_settings.hpp"
#include "document/document_sessions.hpp"
#include "editing/drop_context.hpp"
#include "project/move_gesture.hpp"

namespace {

using nlohmann::json;
using namespace corv;
using Clock = std::chrono::steady_clock;

constexpr int kColumns = 250;
constexpr int kRows = 200;
constexpr int kSelected = 128;
constexpr double kPitch = 2.21;     // 1.5 mm stones, 0.2 mm hole allowance, 0.51 mm gap (the least for 1.7 mm holes)
constexpr double kRowStep = 1.914;  // just over pitch * sqrt(3) / 2, so diagonal pairs clear the pitch
constexpr std::string_view kOwner = "main";

double grid(double v) { return std::round(v * 10000.0) / 10000.0; }

// 250 columns by 200 rows, odd rows shifted by half a pitch, every centre on the 0.0001 mm grid,
// inside a 600 mm frame whose upper third stays empty.
json hex_project() {
    json stones = json::array();
    for (int row = 0; row < kRows; ++row) {
        for (int column = 0; column < kColumns; ++column) {
            const double x = grid(1.2 + column * kPitch + (row % 2 != 0 ? kPitch / 2 : 0));
            const double y = grid(1.2 + row * kRowStep);
            stones.push_back({{"x", x}, {"y", y}, {"color", 0}, {"homeX", x}, {"homeY", y}});
        }
    }
    return {{"format", "CorvensteadDivurarozoRurade"},
            {"version", 1},
            {"name", "Hex"},
            {"options", {{"width", 600}, {"height", 600}, {"diameter", 1.5}, {"holeExtra", 0.2}, {"gap", 0.51},
                         {"density", 100}, {"mode", "fill"}}},
            {"layers", json::array({{{"color", "#101010"}, {"hidden", false}}})},
            {"stones", std::move(stones)}};
}

const json& project() {
    static const json document = hex_project();
    return document;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_MoveGestureOf128On50000(benchmark::State& state) {
    const std::string text = *encode_ordered_project_json(project(), nullptr);
    std::vector<std::uint64_t> selection;
    for (int i = 0; i < kSelected; ++i) selection.push_back(static_cast<std::uint64_t>(i));  // row 0
    const double dy = 430;  // above the last row: free space

    const json& options = project()["options"];
    json physical = json::object();
    for (const char* key : {"width", "height", "diameter", "holeExtra", "gap", "density"}) physical[key] = options[key];
    auto settings = read_style_physical(physical);
    auto profile = select_default_color_math_profile();
    if (!settings || !profile) return state.SkipWithError("fixture settings");

    double begin_ms = 0, preview_ms = 0, drop_ms = 0, bound_ms = 0, history_bytes = 0;
    int rounds = 0;
    for (auto _ : state) {
        DocumentSessionsState sessions;
        auto parsed = parse_native_document(kOwner, text);
        if (!parsed) return state.SkipWithError(parsed.error().c_str());
        const std::uint64_t id = *insert_document_session(sessions.data, std::move(*parsed));

        const auto t0 = Clock::now();
        auto begun = begin_move_gesture(sessions, kOwner, id, 0, selection);
        const auto t1 = Clock::now();
        if (!begun) return state.SkipWithError(begun.error().c_str());
        const std::uint64_t number = (*begun)["gesture"];

        auto claimed = claim_move_gesture(sessions, kOwner, number);
        if (!claimed) return state.SkipWithError(claimed.error().c_str());
        const auto t2 = Clock::now();
        auto preview = preview_or_drop_move_gesture(sessions, kOwner, *claimed, 0, dy, 1, false);
        const auto t3 = Clock::now();
        if (!preview) return state.SkipWithError(preview.error().c_str());

        claimed = claim_move_gesture(sessions, kOwner, number);
        if (!claimed) return state.SkipWithError(claimed.error().c_str());
        const auto t4 = Clock::now();
        auto dropped = preview_or_drop_move_gesture(sessions, kOwner, *claimed, 0, dy, 1, true);
        const auto t5 = Clock::now();
        if (!dropped) return state.SkipWithError(dropped.error().c_str());

        // The bound reads the stones as a session holds them: a document parsed from the same text
        // just before, as the begin's was.
        auto bound_document = parse_native_document(kOwner, text);
        if (!bound_document) return state.SkipWithError(bound_document.error().c_str());
        const json& stones = (*bound_document->document)["stones"];
        const auto t6 = Clock::now();
        auto context = build_ordinary_drop_context(stones_of(stones), selection, *settings, make_cancel_flag());
        if (!context) return state.SkipWithError(context.error().c_str());
        if (auto profiled = init_drop_context(*context, color_math_profile_name(*profile)); !profiled)
            return state.SkipWithError(profiled.error().c_str());
        const auto t7 = Clock::now();
        benchmark::DoNotOptimize(context);

        begin_ms += ms(t1 - t0);
        preview_ms += ms(t3 - t2);
        drop_ms += ms(t5 - t4);
        bound_ms += ms(t7 - t6);
        history_bytes = static_cast<double>(sessions.data.sessions.at(id).undo.back().size);
        ++rounds;
    }
    state.counters["begin_ms"] = begin_ms / rounds;
    state.counters["preview_128_ms"] = preview_ms / rounds;
    state.counters["drop_128_ms"] = drop_ms / rounds;
    state.counters["bound_context_ms"] = bound_ms / rounds;
    state.counters["begin_per_bound"] = begin_ms / bound_ms;
    state.counters["drop_history_bytes"] = history_bytes;
}
BENCHMARK(BM_MoveGestureOf128On50000)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
