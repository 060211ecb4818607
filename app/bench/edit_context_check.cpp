// The whole-layout inspection through a retained edit context, as the page runs it before saving or
// exporting: the opening in inspect mode with every stone selected (the time the registry lock is
// held, so the longest a release or clear can wait) and one check with every stone as a change, on
// a square lattice at exactly the required pitch (gap 0, density 100), so that every neighbouring
// pair sits on the boundary of the rule. The anchor, timed in the same iterations in alternating
// order, is the mixed-size "inspect" of the same stones.
//
// Two lattices: SS10 (3.0 mm holes with a 0.2 mm allowance) 200 x 200 = 40,000 stones fill the
// 600 x 600 mm frame, the largest valid SS10 square lattice (100,000 SS10 stones cannot be valid in
// the largest frame); SS3 (1.5 mm holes with a 0.1 mm allowance) 400 x 250 = 100,000 stones in a
// 600 x 375 mm frame reach the largest inspection the commands accept.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "editing/edit_contexts.hpp"
#include "spacing/mixed_size_validation.hpp"
#include "spacing/radius_request.hpp"

namespace {

using nlohmann::json;
using namespace corv;
using Clock = std::chrono::steady_clock;

struct Lattice {
    const char* size;
    double diameter;
    double hole_extra;
    std::int64_t pitch;  // 0.00001 mm: the hole diameter
    int columns;
    int rows;
};

constexpr Lattice kSS10{"SS10", 2.8, 0.2, 300'000, 200, 200};
constexpr Lattice kSS3{"SS3", 1.4, 0.1, 150'000, 400, 250};

double width_of(const Lattice& l) { return static_cast<double>(l.pitch * l.columns) / 100000.0; }
double height_of(const Lattice& l) { return static_cast<double>(l.pitch * l.rows) / 100000.0; }

// Centres at half a pitch from the frame's edges, so the outer holes touch it.
std::vector<EditStone> stones_of(const Lattice& l) {
    std::vector<EditStone> stones;
    stones.reserve(static_cast<std::size_t>(l.columns) * static_cast<std::size_t>(l.rows));
    const double radius = static_cast<double>(l.pitch / 2) / 100000.0;
    for (int row = 0; row < l.rows; ++row) {
        for (int column = 0; column < l.columns; ++column) {
            stones.push_back({static_cast<double>(l.pitch / 2 + column * l.pitch) / 100000.0,
                              static_cast<double>(l.pitch / 2 + row * l.pitch) / 100000.0, radius});
        }
    }
    return stones;
}

EditBegin edit_begin_of(const Lattice& l, const std::vector<EditStone>& stones, std::uint64_t session) {
    EditBegin begin;
    begin.identity = {1, "bench-inspect", 1, 1, session};
    begin.request.schema = 1;
    begin.request.algorithm = std::string(kEditCheckAlgorithm);
    begin.request.points = stones;
    for (std::size_t i = 0; i < stones.size(); ++i) begin.request.ignore.push_back(i);
    begin.request.options = {width_of(l), height_of(l), 0, 100};
    begin.protected_points.assign(stones.size(), false);
    begin.inspect = true;
    return begin;
}

RadiusRequest radius_request_of(const Lattice& l, const std::vector<EditStone>& stones) {
    json points = json::array();
    for (std::size_t i = 0; i < stones.size(); ++i) {
        points.push_back({{"id70a", "s70a-" + std::to_string(i)},
                          {"x", stones[i].x},
                          {"y", stones[i].y},
                          {"color", 0},
                          {"owner70a", "image"}});
    }
    const double hole = l.diameter + l.hole_extra;
    const json model = {{"version", 1},
                        {"catalog70s", "nominal70s-v1"},
                        {"objects",
                         {{"image",
                           {{"kind", "image"}, {"size", l.size}, {"diameter70s", l.diameter},
                            {"holeExtra", l.hole_extra}, {"holeDiameter70s", hole}}}}}};
    auto request = read_radius_request(json{{"schema", 1},
                                            {"algorithm", "radius70a-v1"},
                                            {"operation", "inspect"},
                                            {"points", std::move(points)},
                                            {"options", {{"width", width_of(l)}, {"height", height_of(l)}, {"gap", 0}, {"density", 100}}},
                                            {"model", model},
                                            {"layers", json::array({{{"color", "#ff0000"}, {"hidden", false}}})}});
    if (!request) std::abort();
    return std::move(*request);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void run_inspection(benchmark::State& state, const Lattice& l) {
    const std::vector<EditStone> stones = stones_of(l);
    std::vector<EditChange> changes;
    changes.reserve(stones.size());
    for (std::size_t i = 0; i < stones.size(); ++i) changes.push_back({static_cast<std::int64_t>(i), stones[i]});
    const RadiusRequest anchor_request = radius_request_of(l, stones);
    const CancelFlag anchor_cancel = make_cancel_flag();
    const MonotonicClock clock = steady_monotonic_clock();
    Editing registry;

    double begin_ms = 0, check_ms = 0, anchor_ms = 0, comparisons = 0;
    bool pass = true, anchor_pass = true;
    int rounds = 0;
    for (auto _ : state) {
        const EditBegin begin = edit_begin_of(l, stones, static_cast<std::uint64_t>(rounds) + 1);
        auto inspect = [&] {
            const auto t0 = Clock::now();
            auto opened = begin_edit_context(registry, begin, clock);
            const auto t1 = Clock::now();
            if (!opened) return state.SkipWithError(opened.error().c_str());
            std::shared_ptr<EditContext> context;
            {
                auto guard = registry.mutex.lock();
                context = registry.sessions.at((*opened)["handle"].get<std::uint64_t>());
            }
            const auto t2 = Clock::now();
            auto reply = run_edit_check_task(*context, begin.identity, changes, clock);
            const auto t3 = Clock::now();
            if (!reply) return state.SkipWithError(reply.error().c_str());
            begin_ms += ms(t1 - t0);
            check_ms += ms(t3 - t2);
            comparisons = (*reply)["comparisons"].get<double>();
            pass = pass && (*reply)["pass"].get<bool>();
            if (!clear_edit_contexts(registry)) state.SkipWithError("registry");
        };
        auto anchor = [&] {
            const auto t0 = Clock::now();
            auto report = run_mixed_size_validation(anchor_request, anchor_cancel);
            anchor_ms += ms(Clock::now() - t0);
            if (!report) return state.SkipWithError(report.error().c_str());
            anchor_pass = anchor_pass && (*report)["pass"].get<bool>();
        };
        // Taking turns at going first, so neither always meets the colder heap.
        if (rounds % 2 == 0) {
            inspect();
            anchor();
        } else {
            anchor();
            inspect();
        }
        ++rounds;
    }
    state.counters["stones"] = static_cast<double>(stones.size());
    state.counters["begin_ms"] = begin_ms / rounds;
    state.counters["check_ms"] = check_ms / rounds;
    state.counters["comparisons"] = comparisons;
    state.counters["pass"] = pass ? 1 : 0;
    state.counters["anchor_mixed_inspect_ms"] = anchor_ms / rounds;
    state.counters["anchor_pass"] = anchor_pass ? 1 : 0;
    state.counters["ratio_to_anchor"] = (begin_ms + check_ms) / anchor_ms;
}

void BM_InspectSS10Lattice(benchmark::State& state) { run_inspection(state, kSS10); }
BENCHMARK(BM_InspectSS10Lattice)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_InspectSS3Lattice(benchmark::State& state) { run_inspection(state, kSS3); }
BENCHMARK(BM_InspectSS3Lattice)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
