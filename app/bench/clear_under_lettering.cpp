// Clearing room for new lettering at the studio's scale: 50,000 existing stones and 5,000 new
// lettering stones scattered over a 600 x 600 mm design (hole radii 1.1, 1.3, 1.5 and 2.0 mm,
// clearance 1.6 mm), against the anchor, the exact test of every existing stone against every new
// one (250,000,000 pair tests) on the same inputs. The goal is the stage at least 100 times faster
// than the anchor with the same stones removed; the label carries the hash of the removed stones.
// About three in five stones are removed, so the call spends much of its time releasing them.

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "bench_support.hpp"
#include "common/int128.hpp"
#include "common/json.hpp"
#include "studio_preview/clear_under_lettering.hpp"

namespace {

using namespace corv;

constexpr int kExisting = 50'000;
constexpr int kAdded = 5'000;
constexpr double kSide = 600;
constexpr double kClearance = 1.6;

struct Inputs {
    std::vector<ScatterStone> existing;
    std::vector<ScatterStone> added;
    nlohmann::json stones = nlohmann::json::array();
};

// Centres on the 0.0001 mm grid from a fixed linear congruential stream.
const Inputs& inputs() {
    static const Inputs in = [] {
        Inputs out;
        std::uint64_t state = 0x5EEDu;
        auto draw = [&](std::uint64_t range) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            return (state >> 33) % range;
        };
        const double radii[] = {1.1, 1.3, 1.5, 2.0};
        auto stone = [&](std::size_t ordinal) {
            return ScatterStone{.color = "#000000",
                                .ordinal = ordinal,
                                .x = static_cast<double>(draw(6'000'000)) / 1e4,
                                .y = static_cast<double>(draw(6'000'000)) / 1e4,
                                .r = radii[draw(4)]};
        };
        for (int i = 0; i < kExisting; ++i) {
            out.existing.push_back(stone(static_cast<std::size_t>(i)));
            out.stones.push_back({{"n", i}});
        }
        for (int i = 0; i < kAdded; ++i) out.added.push_back(stone(static_cast<std::size_t>(i)));
        return out;
    }();
    return in;
}

std::int64_t units(double mm) { return std::llround(mm * 1e4); }

// Hash of the indices of the removed stones, in order.
std::uint64_t removed_hash(const std::vector<int>& removed) {
    std::uint64_t hash = 1469598103934665603ULL;
    for (int n : removed) {
        hash ^= static_cast<std::uint64_t>(n);
        hash *= 1099511628211ULL;
    }
    return hash;
}

void BM_ClearUnderLettering(benchmark::State& state) {
    const Inputs& in = inputs();
    std::vector<int> removed;
    nlohmann::json stones;
    for (auto _ : state) {
        state.PauseTiming();
        // The last run's copy is released before the next is made, both outside the timing, so that
        // the copy is laid out in one go as a design read or copied by the program is; made while the
        // last copy's kept stones still stood, it filled the holes between them, and every stone the
        // call reads or releases was a cache miss of its own.
        stones = nullptr;
        stones = in.stones;
        state.ResumeTiming();
        const auto count = clear_under_lettering(stones, in.existing, in.added, {}, kClearance, nullptr);
        benchmark::DoNotOptimize(count);
        state.PauseTiming();
        removed.clear();
        std::size_t next = 0;
        for (int i = 0; i < kExisting; ++i) {
            if (next < stones.size() && stones[next].at("n") == i) {
                ++next;
            } else {
                removed.push_back(i);
            }
        }
        state.ResumeTiming();
    }
    state.counters["removed"] = static_cast<double>(removed.size());
    bench::report_result_hash(state, removed_hash(removed));
}
BENCHMARK(BM_ClearUnderLettering)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The same call on a design whose stones are all locked: every overlap is found and read, nothing is
// removed. Beside the call above it shows what removing the stone objects costs.
void BM_ClearLockedStones(benchmark::State& state) {
    const Inputs& in = inputs();
    nlohmann::json stones = in.stones;
    for (nlohmann::json& s : stones) s["locked"] = true;
    for (auto _ : state) {
        const auto count = clear_under_lettering(stones, in.existing, in.added, {}, kClearance, nullptr);
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(BM_ClearLockedStones)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_EveryPairAnchor(benchmark::State& state) {
    const Inputs& in = inputs();
    // The new stones in units once, as the stage files them once.
    std::vector<std::array<std::int64_t, 3>> added;
    for (const ScatterStone& a : in.added) added.push_back({units(a.x), units(a.y), units(a.r)});
    std::vector<int> removed;
    for (auto _ : state) {
        removed.clear();
        for (int i = 0; i < kExisting; ++i) {
            const ScatterStone& s = in.existing[static_cast<std::size_t>(i)];
            const std::int64_t x = units(s.x);
            const std::int64_t y = units(s.y);
            const std::int64_t e = units(s.r) + units(kClearance);
            bool overlaps = false;
            for (const auto& [ax, ay, ar] : added) {
                const i128 dx = x - ax;
                const i128 dy = y - ay;
                const i128 reach = e + ar;
                overlaps |= dx * dx + dy * dy < reach * reach;
            }
            if (overlaps) removed.push_back(i);
        }
        benchmark::DoNotOptimize(removed.data());
    }
    state.counters["removed"] = static_cast<double>(removed.size());
    bench::report_result_hash(state, removed_hash(removed));
}
BENCHMARK(BM_EveryPairAnchor)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
