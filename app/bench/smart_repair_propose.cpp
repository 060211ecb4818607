// Smart Repair's two calculations that the page waits for, on the benchmarks' shared 50,000-stone
// hex lattice with 200 pockets and 50 collisions (a stone moved 1 mm towards a neighbour), as a
// filled layout with the aggressive preset and no stone protected: "analyze" (assessment, pocket
// discovery and scoring) and "propose" (the whole proposal with its apply validation). The anchor
// is one assessment of the same layout in the same run.
//
// The lattice stands at exactly the nominal pitch, so it is rigid: no neighbour can give way, the
// pockets are physically blocked and the collisions need a larger change. What is timed is the
// whole search that proves so within the preset's budget (discovery's 120,000 tests, every pocket
// scored in the passes, again against the original and again for the open list, three
// assessments and the apply validation).

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "repair/layout_assessment.hpp"
#include "repair/smart_repair_entry.hpp"
#include "repair_lattice.hpp"

namespace {

using nlohmann::json;
using namespace corv;

const bench::RepairLattice& fixture() {
    static const bench::RepairLattice f = bench::repair_hex_lattice(200, 50, json{{"mode", "fill"}});
    return f;
}

const json kRun = {{"mode", "aggressive"}, {"protectManual", false}};

void BM_anchor_assess(benchmark::State& state) {
    const auto& f = fixture();
    bench::time_repair_assessment(state, f.stones, f.settings, kRun);
}

// The entry's reply of the last iteration, with counter "ms" the mean time of one call; null after
// reporting a failure.
json time_entry(benchmark::State& state, std::string_view operation) {
    const auto& f = fixture();
    double total_ms = 0.0;
    json reply;
    for (auto _ : state) {
        std::expected<json, std::string> answer;
        total_ms += bench::timed_ms(
            [&] { answer = build_smart_repair_proposal(f.stones, f.settings, kRun, operation, nullptr, nullptr); });
        if (!answer) {
            state.SkipWithError(answer.error().c_str());
            return nullptr;
        }
        reply = std::move(*answer);
    }
    state.counters["ms"] = total_ms / static_cast<double>(state.iterations());
    return reply;
}

void BM_analyze(benchmark::State& state) {
    const json reply = time_entry(state, "analyze");
    if (reply.is_null()) return;
    state.counters["tests"] = reply["budget"]["triangleTests"].get<double>();
    state.counters["pockets"] = reply.contains("gaps") ? reply["gaps"]["uniqueTargets"].get<double>() : 0.0;
}

void BM_propose(benchmark::State& state) {
    const json reply = time_entry(state, "propose");
    if (reply.is_null()) return;
    const json& budget = reply["budget"];
    state.counters["tests"] = budget["triangleTests"].is_number() ? budget["triangleTests"].get<double>() : 0.0;
    state.counters["moves"] = static_cast<double>(reply["moves"].size());
    state.counters["additions"] = static_cast<double>(reply["additions"].size());
    state.counters["valid"] = reply["applicationValidation"]["valid"] == true ? 1.0 : 0.0;
    state.counters["discarded"] = reply.contains("gaps") ? 0.0 : 1.0;
    state.counters["open_pockets"] = reply["gaps"].is_object() ? reply["gaps"]["leftUnchanged"].get<double>() : 0.0;
    state.counters["unresolved"] = static_cast<double>(reply["unresolved"].size());
}

BENCHMARK(BM_anchor_assess)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_analyze)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_propose)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
