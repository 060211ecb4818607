// The final colour policy gate on a large layout: 99,856 stones (a 316 x 316 grid at 3.5 mm
// pitch) in 8 clusters, two of them eligible for the palette-relationship policy and two for colour
// fidelity. The bound is one deep copy of the layout value plus one compact write of it; the goal is
// the whole gate within three times that bound.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "common/json.hpp"

#include "color/color_policies.hpp"
#include "common/ordered_json_writer.hpp"

namespace {

using Json = nlohmann::json;

// Times the configured colour policy gate and its separate stages on one synthetic layout, next to
// a copy-and-write bound. layout() builds the stones, palette and clusters once, and settings()
// and configured_request() derive their inputs from it, so all the benchmarks see the same data.
// Calls that consume their input get a fresh copy made while timing is paused. Run with --debug,
// the program prints one reply instead of benchmarking.
constexpr int kSide = 316;
constexpr double kPitch = 3.5;

struct Cluster {
    const char* source;
    const char* mapped;
};

// Red and blue shown in grey (palette-relationship work), two greys shown in tinted colours
// (fidelity work), four clusters on their own stone colours.
constexpr Cluster kClusters[8] = {
    {"#d32f2f", "#808080"}, {"#2874cf", "#c0c0c0"}, {"#7f7f7f", "#957c62"}, {"#303030", "#3a3048"},
    {"#00aa44", "#00aa44"}, {"#f2cf24", "#f2cf24"}, {"#7655c5", "#7655c5"}, {"#f5f5f5", "#f5f5f5"},
};

// The + 1 steps over the '#', so cluster 0 becomes "src-d32f2f". Stones and clusters both take
// their ids from here, which keeps the references matched.
std::string cluster_id(int i) { return std::string("src-") + (kClusters[i].source + 1); }

const Json& layout() {
    static const Json value = [] {
        Json clusters = Json::array();
        Json palette = Json::array();
        for (int i = 0; i < 8; ++i) {
            clusters.push_back({{"id", cluster_id(i)}, {"sourceHex", kClusters[i].source}, {"mappedHex", kClusters[i].mapped},
                                {"mappedId", "custom"}, {"manual", false}, {"weight", 0.125}});
            // Palette entry i is the mapped colour of cluster i, so one index serves a stone as
            // both its colour and its cluster.
            palette.push_back(kClusters[i].mapped);
        }
        Json stones = Json::array();
        // Centres the grid on zero: 315 gaps of 3.5 put the first stone at -551.25 and the last at
        // 551.25.
        const double origin = -(kSide - 1) * kPitch / 2;
        for (int row = 0; row < kSide; ++row) {
            for (int col = 0; col < kSide; ++col) {
                // Splits the columns into eight vertical bands. 316 / 8 is 39.5, so widths
                // alternate between 40 and 39: column 39 gives 312 / 316 = 0 and column 40 gives
                // 320 / 316 = 1.
                const int c = col * 8 / kSide;
                stones.push_back({{"x", origin + col * kPitch}, {"y", origin + row * kPitch}, {"color", static_cast<unsigned>(c)},
                                  {"sourceColorId", cluster_id(c)}});
            }
        }
        return Json{{"stones", std::move(stones)}, {"palette", std::move(palette)},
                    {"colorAnalysis", {{"clusters", std::move(clusters)}}}};
    }();
    return value;
}

const Json kPhysical = {{"diameter", 2.8}, {"holeExtra", 0.2}, {"gap", 0.9}};
// Const and false, so a call that is given this flag can never see it set.
const std::atomic<bool> kIdle{false};

// Copies the cluster list on each call. Where a timed loop calls it, as in BM_ReadInputs, that
// small copy is part of the measured time.
Json settings() { return Json{{"mode", "auto"}, {"clusters", layout()["colorAnalysis"]["clusters"]}}; }

void BM_Bound_CopyAndWrite(benchmark::State& state) {
    for (auto _ : state) {
        Json copy = layout();
        auto text = corv::render_ordered_json_value(copy, nullptr);
        benchmark::DoNotOptimize(text);
    }
}

// The configured gate over the benchmark layout: palette relationships on, fidelity as asked.
corv::FinalColorPolicyRequest configured_request(bool fidelity) {
    corv::FinalColorPolicyRequest r;
    r.algorithm = "final-color-policies70z-v1";
    r.mathProfile = "rr22-portable-rounded-rgb-research-v1";
    r.mode = "configured";
    // The request owns deep copies of its inputs, so a call that consumes it cannot disturb the
    // shared layout.
    r.layout = std::make_unique<Json>(layout());
    r.physical = std::make_unique<Json>(kPhysical);
    r.settings = std::make_unique<Json>(settings());
    r.schema = 1;
    r.enabled57b = true;
    r.enabled60 = fidelity;
    return r;
}

void BM_WholeGate_Configured(benchmark::State& state) {
    for (auto _ : state) {
        // Copying 99,856 stones into the request would otherwise be charged to the gate, which is
        // meant to be compared with the bound.
        state.PauseTiming();
        corv::FinalColorPolicyRequest r = configured_request(true);
        state.ResumeTiming();
        auto out = corv::apply_color_policies70z(std::move(r), nullptr);
        if (!out) {
            state.SkipWithError(out.error().c_str());
            break;
        }
        state.counters["changed57b"] = static_cast<double>(out->at("color57b").at("changedStones").get<std::uint64_t>());
        state.counters["changed60"] = static_cast<double>(out->at("color60").at("changedStones").get<std::uint64_t>());
        state.PauseTiming();
        // Replaces the reply with an empty value while the clock is stopped, so freeing its stones
        // is not counted.
        out = Json();
        state.ResumeTiming();
    }
    // The whole reply, stones included, in its written form: a change of speed keeps it.
    auto out = corv::apply_color_policies70z(configured_request(true), nullptr);
    // The hash comes from one extra run after the loop, so neither that run nor the dump affects
    // the timing. If the run fails, no hash is reported.
    if (out) corv::bench::report_result_hash(state, corv::bench::text_hash(out->dump()));
}

void BM_ReadInputs(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(corv::read_policy_inputs(layout(), settings(), false));
}

void BM_Contacts(benchmark::State& state) {
    const auto inputs = corv::read_policy_inputs(layout(), settings(), false).value();
    std::size_t rows = 0;
    // The distance is (0.9 + 3.0) * 1.6 = 6.24, which lies above the grid's diagonal spacing of
    // 4.95 and below the two-step spacing of 7.0. It repeats the numbers in kPhysical by hand, so
    // the two must change together.
    for (auto _ : state) rows = corv::count_cluster_contacts(inputs, (0.9 + (2.8 + 0.2)) * 1.6, kIdle).value().size();
    state.counters["rows"] = static_cast<double>(rows);
}

void BM_Remap(benchmark::State& state) {
    const auto inputs = corv::read_policy_inputs(layout(), settings(), false).value();
    std::vector<std::string> assignment = inputs.mappedHex;
    // Puts the first cluster on its own red in place of the grey from kClusters, so the assignment
    // differs from the current mapping in one entry.
    assignment[0] = "#d32f2f";
    for (auto _ : state) benchmark::DoNotOptimize(corv::remap_policy_stones(inputs, assignment, false));
}

void BM_PalettePolicy(benchmark::State& state) {
    for (auto _ : state) {
        // A new cache for each iteration keeps later passes from reusing colour work done by
        // earlier ones.
        auto cache = corv::new_policy_color_cache(corv::ColorMathProfile::rounded_portable);
        benchmark::DoNotOptimize(corv::apply_palette_relationships(layout(), kPhysical, settings(), true, cache, kIdle));
    }
}

void BM_FidelityPolicy(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        // The policy takes its layout by move, so each iteration needs its own copy, made off the
        // clock.
        Json copy = layout();
        state.ResumeTiming();
        auto cache = corv::new_policy_color_cache(corv::ColorMathProfile::rounded_portable);
        auto out = corv::apply_color_fidelity60(std::move(copy), kPhysical, settings(), cache, kIdle);
        benchmark::DoNotOptimize(out);
        state.PauseTiming();
        out = Json();
        state.ResumeTiming();
    }
}

BENCHMARK(BM_Bound_CopyAndWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeGate_Configured)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadInputs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Contacts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Remap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PalettePolicy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FidelityPolicy)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Handled before the benchmark library sees the arguments, and with fidelity off. The stones
    // are removed so that the printed reply stays readable.
    if (argc > 1 && std::string(argv[1]) == "--debug") {
        corv::FinalColorPolicyRequest r = configured_request(false);
        auto out = corv::apply_color_policies70z(std::move(r), nullptr).value();
        out.erase("stones");
        std::printf("%s\n", out.dump(1).c_str());
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
}
