// The whole outline engine on a 2000 x 2000 letter-like design (rings with holes, an island in a
// counter, thin strokes, a narrow neck, dots) on a 200 x 200 mm frame: diameter 2.8, holeExtra 0.2,
// gap 0.6, density 100 (pitch 3.6).
//
// OutlineRun/preparation: prepare_outline_contours alone on the working image (the anchor).
// OutlineRun/whole: run_outline_v265 end to end; counters ms, peak_MB (peak resident growth of one
//   run in a forked child), per-stage ms (routing, rescue, precision, metrics: time spent inside the
//   stage's calls), placeMs, stoneCount, and perimeter_ratio = stoneCount / (sum of final contour
//   perimeters / pitch): a single file of stones holds about one stone per pitch of contour.
// Goals: the whole run within 30 preparations; peak resident growth under 500 MB.
//
// OutlineRun/checkerboard_preparation: prepare_outline_contours alone on a 105 x 105 mm checkerboard
//   of 7 mm squares, 10 pixels per mm, the black squares touching at their corners (the anchor).
// OutlineRun/checkerboard: run_outline_v265 on it with stones of 1.4 mm, holeExtra 0.2, gap 0.6,
//   density 100: one area with many square holes, where each counter is routed with its own ring
//   and every hole of the area; counters ms, stoneCount and the result hash.
// Goal: the checkerboard run within 12 of its preparations.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include "common/json.hpp"

#include "bench_support.hpp"
#include "outline/mask_fixtures.hpp"  // test fixtures (app/tests on the include path)
#include "outline/mask_preprocess.hpp"
#include "outline/outline_entry.hpp"
#include "outline/spacing_metrics.hpp"

namespace {

using namespace corv;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSide = 2000;
constexpr double kFrame = 200.0;

struct Inputs {
    std::vector<std::uint8_t> mask;
    std::vector<std::uint8_t> rgba;
};

const Inputs& inputs() {
    static const Inputs in = [] {
        Inputs i;
        const test::Mask m = test::letter_mask(kSide);
        i.mask = m.bits;
        i.rgba = m.rgba();
        return i;
    }();
    return in;
}

// A square frame of `side` pixels over `frame_mm`, stones of `diameter` mm at the usual spacing.
OutlineContract square_contract(const std::vector<std::uint8_t>& mask, std::uint64_t side, double frame_mm,
                                double diameter) {
    OutlineContract c;
    c.mask = mask;
    c.width = side;
    c.height = side;
    c.widthMm = frame_mm;
    c.heightMm = frame_mm;
    c.diameter = diameter;
    c.holeExtra = 0.2;
    c.gap = 0.6;
    c.density = 100;
    c.cancel = make_cancel_flag();
    return c;
}

OutlineContract contract() { return square_contract(inputs().mask, kSide, kFrame, 2.8); }

struct StageTimes {
    double routing = 0;
    double rescue = 0;
    double precision = 0;
};

template <typename F>
auto timed_into(double& ms, F f) {
    return [&ms, f](auto&&... args) {
        const auto start = Clock::now();
        auto out = f(std::forward<decltype(args)>(args)...);
        ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        return out;
    };
}

OutlineEngineHooks timed_hooks(StageTimes& t) {
    OutlineEngineHooks h = shipped_outline_hooks();
    OutlineSolverCalls s = h.solvers;
    h.solvers.route = timed_into(t.routing, s.route);
    h.solvers.small_feature = timed_into(t.routing, s.small_feature);
    h.solvers.raw_rescue = timed_into(t.rescue, s.raw_rescue);
    h.solvers.p5 = timed_into(t.rescue, s.p5);
    h.solvers.p8 = timed_into(t.rescue, s.p8);
    PrecisionCalls p = h.precision;
    h.precision.inspect = timed_into(t.precision, p.inspect);
    h.precision.finalize = timed_into(t.precision, p.finalize);
    return h;
}

// Runs `run` once per iteration, sets the mean "ms" and, when a run failed, the benchmark's error;
// the last run's layout, or null.
template <class Run>
json timed_runs(benchmark::State& state, Run run) {
    double total = 0;
    json result;
    std::string failure;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto r = run();
        total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (r) {
            result = std::move(*r);
        } else {
            failure = r.error();
        }
    }
    if (!failure.empty()) state.SkipWithError(failure.c_str());
    state.counters["ms"] = total / static_cast<double>(state.iterations());
    return result;
}

// The layout's stone rings, whose coordinates make the result hash reported.
std::vector<std::vector<OutlinePoint>> report_ring_hash(benchmark::State& state, json& result) {
    std::vector<std::vector<OutlinePoint>> rings;
    std::uint64_t hash = 1469598103934665603ULL;
    for (const json& ring : result["finalStoneRingsFixed4"]) {
        std::vector<OutlinePoint> r;
        for (const json& p : ring) r.push_back({p[0].get<double>(), p[1].get<double>()});
        hash = bench::coordinate_hash(r, hash);
        rings.push_back(std::move(r));
    }
    bench::report_result_hash(state, hash);
    return rings;
}

void BM_Preparation(benchmark::State& state) {
    const Inputs& in = inputs();
    bench::run_timed_with_peak(state, [&] {
        benchmark::DoNotOptimize(prepare_outline_contours(in.rgba, kSide, kSide, kFrame, kFrame, 3.0, 3.6));
    });
}

void BM_Whole(benchmark::State& state) {
    const Inputs& in = inputs();
    const double peak = bench::forked_peak_mb([] {
        StageTimes t;
        benchmark::DoNotOptimize(run_outline_v265(contract(), timed_hooks(t)));
    });
    StageTimes t;
    json result = timed_runs(state, [&] {
        t = StageTimes{};
        return run_outline_v265(contract(), timed_hooks(t));
    });
    const PreparedOutline prepared = prepare_outline_contours(in.rgba, kSide, kSide, kFrame, kFrame, 3.0, 3.6);
    double perimeter = 0;
    for (const PreparedContour& c : prepared.contours) perimeter += c.perimeter;
    state.counters["peak_MB"] = peak;
    state.counters["routing_ms"] = t.routing;
    state.counters["rescue_ms"] = t.rescue;
    state.counters["precision_ms"] = t.precision;
    if (result.is_object()) {
        const std::vector<std::vector<OutlinePoint>> rings = report_ring_hash(state, result);
        const std::vector<json> diags = result["ringTopologies"].get<std::vector<json>>();
        const auto start = Clock::now();
        benchmark::DoNotOptimize(outline_spacing_metrics(rings, diags, 3.6));
        state.counters["metrics_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        state.counters["placeMs"] = result["placeMs"].get<double>();
        const double stones = result["stoneCount"].get<double>();
        state.counters["stoneCount"] = stones;
        state.counters["perimeter_ratio"] = stones / (perimeter / 3.6);
    }
}

constexpr std::uint64_t kBoardSquares = 15;
constexpr std::uint64_t kBoardSquarePx = 70;
constexpr std::uint64_t kBoardSide = kBoardSquares * kBoardSquarePx;
constexpr double kBoardFrame = 105.0;

const Inputs& board_inputs() {
    static const Inputs in = [] {
        test::Mask m(kBoardSide, kBoardSide);
        for (std::uint64_t r = 0; r < kBoardSquares; ++r)
            for (std::uint64_t c = 0; c < kBoardSquares; ++c)
                if ((r + c) % 2 == 0)
                    m.box(c * kBoardSquarePx, r * kBoardSquarePx, (c + 1) * kBoardSquarePx, (r + 1) * kBoardSquarePx);
        Inputs i;
        i.mask = m.bits;
        i.rgba = m.rgba();
        return i;
    }();
    return in;
}

void BM_BoardPreparation(benchmark::State& state) {
    const Inputs& in = board_inputs();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            prepare_outline_contours(in.rgba, kBoardSide, kBoardSide, kBoardFrame, kBoardFrame, 1.6, 2.2));
    }
}

void BM_Board(benchmark::State& state) {
    const OutlineContract c = square_contract(board_inputs().mask, kBoardSide, kBoardFrame, 1.4);
    json result = timed_runs(state, [&] { return run_outline_v265(c, shipped_outline_hooks()); });
    if (result.is_object()) {
        report_ring_hash(state, result);
        state.counters["stoneCount"] = result["stoneCount"].get<double>();
    }
}

BENCHMARK(BM_Preparation)->Name("OutlineRun/preparation")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Whole)->Name("OutlineRun/whole")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BoardPreparation)
    ->Name("OutlineRun/checkerboard_preparation")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_Board)->Name("OutlineRun/checkerboard")->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
