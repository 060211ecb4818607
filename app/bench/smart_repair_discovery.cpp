// Smart Repair pocket discovery and apply validation on the assessment's shared fixture: 50,000
// stones on a hex lattice of 221 stones per row at the nominal pitch (diameter 2, hole allowance
// 0.2, gap 0.5 raised to 0.51, pitch 2.71) inside a 600 x 600 mm frame, with one closed outline of
// 20,000 points around the lattice, and 200 stones removed at random (fixed seed) to leave pockets.
// Discovery runs with the aggressive budget of 120,000 tests; validation checks the unchanged
// layout as a proposal with the page's identity proofs. The anchor is one assessment of the same
// layout in the same run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/json.hpp"
#include "common/ordered_json_writer.hpp"
#include "repair/layout_assessment.hpp"
#include "repair/smart_repair_discovery.hpp"
#include "repair/smart_repair_validation.hpp"
#include "repair_lattice.hpp"

namespace {

using nlohmann::json;
using namespace corv;

constexpr int kRemoved = 200;
constexpr std::uint64_t kBudget = 120000;

struct Fixture {
    std::vector<json> stones;
    SmartRepairSettings settings;
    json run = {{"protectManual", true}};
    json proposal;
    IdentityProof proof;
};

const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture out;
        bench::RepairLattice lattice = bench::repair_hex_lattice(kRemoved, 0);
        out.stones = std::move(lattice.stones);
        out.settings = std::move(lattice.settings);
        out.proposal = json{{"version", "3-gap-refinement-review"}, {"stones", out.stones}};
        for (const json& stone : out.stones) {
            const auto text = render_ordered_json_value(*stone_identity(stone), nullptr);
            out.proof.original.push_back(*text);
            out.proof.proposed.push_back(*text);
        }
        return out;
    }();
    return f;
}

void BM_anchor_assess(benchmark::State& state) {
    const Fixture& f = fixture();
    bench::time_repair_assessment(state, f.stones, f.settings, f.run);
}

void BM_discovery(benchmark::State& state) {
    const Fixture& f = fixture();
    double total_ms = 0.0;
    json report;
    for (auto _ : state) {
        std::expected<json, std::string> reply;
        total_ms += bench::timed_ms([&] { reply = discover_repair_candidates(f.stones, f.settings, kBudget); });
        if (!reply) return state.SkipWithError(reply.error().c_str());
        report = std::move(*reply);
    }
    const double ms = total_ms / static_cast<double>(state.iterations());
    const double tests = report["tests"].get<double>();
    state.counters["ms"] = ms;
    state.counters["tests"] = tests;
    state.counters["candidates"] = static_cast<double>(report["candidates"].size());
    state.counters["ns_per_test"] = ms * 1e6 / tests;
}

void BM_validation(benchmark::State& state) {
    const Fixture& f = fixture();
    double total_ms = 0.0;
    bool valid = false;
    for (auto _ : state) {
        std::expected<json, std::string> answer;
        total_ms += bench::timed_ms([&] { answer = validate_repair_proposal(f.stones, f.proposal, f.settings, f.run, &f.proof); });
        if (!answer) return state.SkipWithError(answer.error().c_str());
        valid = (*answer)["valid"].get<bool>();
    }
    state.counters["ms"] = total_ms / static_cast<double>(state.iterations());
    state.counters["valid"] = valid ? 1.0 : 0.0;
}

BENCHMARK(BM_anchor_assess)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_discovery)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_validation)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
