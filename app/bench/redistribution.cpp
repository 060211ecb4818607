// Count-preserving redistribution on one fixture: an 80 x 80 mm frame with a 60 x 60 mm square
// source ring, stones at a pitch of 4 mm on a lattice 6 mm apart, each nudged by a fixed
// pseudo-random offset, one interior stone missing, and a selected 7 x 7 patch of 48 stones whose
// box gives the full 40 x 40 sample grid. r16 runs its whole relaxation until it settles (reported
// as "iterations"; no fixture tried kept moving to the 128-iteration limit: the damped steps settle
// within about 45); r15 runs until its 2,048-candidate budget. The anchor is 128 coverage measures
// over the same samples: one nearest-stone query per sample and iteration, what 128 relaxation
// iterations need at the least. Per iteration, r16's cost is "ms" / "iterations".

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "common/json.hpp"
#include "repair/redistribution_area_balance.hpp"
#include "repair/redistribution_coverage.hpp"
#include "repair/repair_fixture.hpp"

namespace {

using nlohmann::json;
using namespace corv;

struct Fixture {
    SmartRepairSettings context;
    std::vector<json> stones;
    json settings;
};

const Fixture& fixture() {
    static const Fixture f = [] {
        const json options = {{"mode", "fill"}, {"width", 80},   {"height", 80}, {"diameter", 2.5},
                              {"holeExtra", 0.5}, {"gap", 1.0}, {"density", 100}};
        const json model = {{"paths", json::array({test::square_path(10, 10, 70, 70)})}};
        Fixture out{test::repair_settings(options, test::repair_source(model)), {}, {}};
        json ids = json::array();
        std::uint32_t seed = 12345;
        const auto jitter = [&seed] {
            seed = seed * 1103515245u + 12345u;
            return (static_cast<double>((seed >> 16) % 1001) / 1000.0 - 0.5) * 1.6;  // +-0.8 mm
        };
        for (int ky = 0; ky <= 9; ++ky) {
            for (int kx = 0; kx <= 9; ++kx) {
                if (kx == 5 && ky == 5) continue;
                const bool inner = kx >= 2 && kx <= 8 && ky >= 2 && ky <= 8;
                const double dx = inner && kx > 2 && kx < 8 ? jitter() : 0.0;
                const double dy = inner && ky > 2 && ky < 8 ? jitter() : 0.0;
                if (inner) ids.push_back(out.stones.size());
                const double x = 15 + 6 * kx + dx;
                const double y = 15 + 6 * ky + dy;
                out.stones.push_back(json{{"x", x}, {"y", y}, {"color", 0}, {"homeX", x}, {"homeY", y}});
            }
        }
        out.settings = json{{"redistributionIds", ids}, {"protectManual", false}};
        return out;
    }();
    return f;
}

template <class Run>
void timed(benchmark::State& state, Run run) {
    double total_ms = 0;
    json budget;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto proposal = run();
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!proposal) {
            state.SkipWithError(proposal.error().c_str());
            return;
        }
        const json& reply = *proposal;
        budget = reply["budget"];
        state.counters["samples"] = reply["redistribution"]["samples"].get<double>();
        state.counters["moved"] = reply["summary"]["moved"].get<double>();
    }
    state.counters["ms"] = total_ms / static_cast<double>(state.iterations());
    state.counters["sampleVisits"] = budget["sampleVisits"].get<double>();
    state.counters["candidateTests"] = budget["candidateTests"].get<double>();
    state.counters["limited"] = budget["limited"].get<bool>() ? 1 : 0;
    if (budget.contains("iterations")) state.counters["iterations"] = budget["iterations"].get<double>();
}

void BM_anchor_coverage_x128(benchmark::State& state) {
    const Fixture& f = fixture();
    auto frame = check_redistribution_request(f.stones, f.context, f.settings);
    if (!frame) return state.SkipWithError(frame.error().c_str());
    auto samples = collect_area_balance_samples(*frame);
    if (!samples) return state.SkipWithError(samples.error().c_str());
    auto index = index_repair_stones(f.stones, f.context);
    double total_ms = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < 128; ++k) {
            auto coverage = measure_sample_coverage(f.context, *index, *samples, f.context.pitch);
            benchmark::DoNotOptimize(coverage);
        }
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["ms"] = total_ms / static_cast<double>(state.iterations());
    state.counters["samples"] = static_cast<double>(samples->size());
}

void BM_r16(benchmark::State& state) {
    const Fixture& f = fixture();
    timed(state, [&] { return redistribute_r16_core(f.stones, f.context, f.settings); });
}

void BM_r15(benchmark::State& state) {
    const Fixture& f = fixture();
    timed(state, [&] { return redistribute_r15_core(f.stones, f.context, f.settings); });
}

BENCHMARK(BM_anchor_coverage_x128)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_r16)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_r15)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
