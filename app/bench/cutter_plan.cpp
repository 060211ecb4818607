// The cutter plan at its limits: 50,000 holes of 2.2 mm on a hexagonal grid over a 600 x 600 mm
// design, a 292.1 x 292.1 mm cutting area with a 2 mm margin, smart seams, split into sheets, run
// through the command's task (plan plus the exact re-check of every sheet). Its phases are timed
// one by one: validation and spacing (with the comparison count), seams, sheet SVGs and the exact
// re-check. Then the exact-decimal inspection of the same 50,000 circles at 4 and at 24 decimal
// places, beside the same pair test on 128-bit integers at 4 places (the bound).
//
// Counters: ms per phase; comparisons; sheets.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/exact_rounding.hpp"
#include "export/cutter_plan.hpp"
#include "export/cutter_plan_task.hpp"
#include "export/svg_decimal_check.hpp"

namespace {

using namespace corv;

// Builds one dense cutting request and times the planning task on it, then runs the phases again
// one by one to show where the time goes. The same holes, turned into decimal text, feed three
// inspection benchmarks that differ in the number of decimal places or in the arithmetic. The
// request is built before each timing loop and is not changed afterwards.
constexpr std::size_t kStones = 50'000;
constexpr double kDesign = 600;
constexpr double kRadius = 1.1;
constexpr double kGap = 0.6;
// Two holes need 2 * 1.1 + 0.6 = 2.8 between their centres. The extra 0.05 keeps the layout valid
// after coordinates are rounded to 4 decimals.
constexpr double kPitch = 2.85;

CutterRequest bench_request() {
    CutterRequest r;
    r.profile = {"Maker 12 x 12", "Cricut", "Maker (original)", 304.8, 304.8, 292.1, 292.1, 2, "mat"};
    r.width = kDesign;
    r.height = kDesign;
    r.gap = kGap;
    r.split = true;
    r.smart = true;
    const char* colours[] = {"#181818", "#f5f5f5", "#d32f2f", "#ff8800", "#00aa44", "#2874cf", "#7655c5", "#c9a227"};
    // The height of an equilateral triangle, about 2.468. With odd rows shifted by half a pitch, a
    // hole is also one pitch from its nearest neighbours in the next row.
    const double row_step = kPitch * std::sqrt(3.0) / 2.0;
    for (int row = 0; r.stones.size() < kStones; ++row) {
        const double y = round_to_4_decimals(kRadius + 0.5 + row * row_step);
        // The count is tested here too, so the list stops at exactly 50,000. A row holds 210
        // holes, so 238 rows give 49,980 and the last row adds 20. Its lower edge is near 590.1,
        // inside the design, which is why only x needs a bounds check.
        for (int col = 0; r.stones.size() < kStones; ++col) {
            const double x = round_to_4_decimals(kRadius + 0.5 + (row % 2 ? kPitch / 2 : 0) + col * kPitch);
            if (x + kRadius > kDesign) break;
            r.stones.push_back({r.stones.size(), x, y, kRadius, colours[(row * 3 + col) % 8]});
        }
    }
    return r;
}

// Runs the callable once on a monotonic clock. Results leave through the variables that the lambda
// captures by reference.
template <class F>
double time_ms(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The loop runs the task and then its phases separately, so the time the library reports for an
// iteration covers both. The counters hold the separate figures.
void BM_CutterPlanTask(benchmark::State& state) {
    const CutterRequest request = bench_request();
    double total = 0, spacing = 0, seams = 0, svgs = 0, recheck = 0;
    std::uint64_t comparisons = 0;
    std::size_t sheets = 0;
    for (auto _ : state) {
        total += time_ms([&] {
            auto plan = run_cutter_plan_task(request);
            if (!plan) state.SkipWithError(plan.error().c_str());
            else sheets = plan->tiles.size();
        });
        spacing += time_ms([&] {
            auto n = check_cutter_spacing(request.stones, kRadius, kGap);
            if (n) comparisons = *n;
        });
        // The span left for hole centres: 292.1 less the 2 mm margin on both sides and one hole
        // diameter, which is 285.9.
        const double area = 292.1 - 4 - 2 * kRadius;
        std::vector<double> sx, sy;
        seams += time_ms([&] {
            // On failure the vector keeps its value, which is empty because both vectors are
            // declared anew in each iteration.
            sx = place_axis_seams(kDesign, area, request.stones, SeamAxis::x, true, std::nullopt).value_or(sx);
            sy = place_axis_seams(kDesign, area, request.stones, SeamAxis::y, true, std::nullopt).value_or(sy);
        });
        // Planned outside the timers, since the two phases below only need its sheets; this cost
        // appears in no phase counter.
        auto plan = plan_cutter_ct01(request);
        if (!plan) continue;
        svgs += time_ms([&] {
            for (const CutterTile& tile : plan->tiles)
                benchmark::DoNotOptimize(write_grouped_cutting_svg(tile.width, tile.height, tile.stones));
        });
        recheck += time_ms([&] {
            // Building the inspection request for a sheet is part of the measured re-check time.
            for (const CutterTile& tile : plan->tiles)
                benchmark::DoNotOptimize(inspect_svg_decimal_r19(sheet_inspection_request(tile, kGap)));
        });
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["task_ms"] = total / n;
    state.counters["spacing_ms"] = spacing / n;
    state.counters["comparisons"] = static_cast<double>(comparisons);
    state.counters["seams_ms"] = seams / n;
    state.counters["sheet_svgs_ms"] = svgs / n;
    state.counters["recheck_ms"] = recheck / n;
    state.counters["sheets"] = static_cast<double>(sheets);
}
BENCHMARK(BM_CutterPlanTask)->Unit(benchmark::kMillisecond)->Iterations(3);

SvgDecimalRequest inspection_request(int places) {
    const CutterRequest r = bench_request();
    SvgDecimalRequest request{"600", "600", "0.6", "100", {}};
    auto text = [&](double v) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%.4f", v);
        std::string t = buf;
        // Pads the text to the wanted length and ends it in a non-zero digit, so the last place
        // counts. For 24 places, 4 decimals, 19 zeros and the final 1 make 24. Each coordinate
        // grows by the same tiny amount, so the distances between centres do not change.
        if (places > 4) t += std::string(static_cast<std::size_t>(places - 5), '0') + "1";
        return t;
    };
    for (const CutterStone& s : r.stones) request.stones.push_back({text(s.x), text(s.y), text(s.r)});
    return request;
}

// Forces big integers on input that has only 4 places, to compare with the next benchmark, which
// reads the same text but leaves the choice of arithmetic to the inspection.
void BM_InspectP4Exact(benchmark::State& state) {
    const SvgDecimalRequest request = inspection_request(4);
    for (auto _ : state) benchmark::DoNotOptimize(inspect_svg_decimal_r19(request, InspectionArithmetic::big_integers));
}
BENCHMARK(BM_InspectP4Exact)->Unit(benchmark::kMillisecond);

void BM_InspectP4Int128Bound(benchmark::State& state) {
    const SvgDecimalRequest request = inspection_request(4);
    for (auto _ : state) benchmark::DoNotOptimize(inspect_svg_decimal_r19(request, InspectionArithmetic::automatic));
}
BENCHMARK(BM_InspectP4Int128Bound)->Unit(benchmark::kMillisecond);

void BM_InspectP24Exact(benchmark::State& state) {
    const SvgDecimalRequest request = inspection_request(24);
    // An untimed first call confirms that the inspection really works at 24 places; otherwise the
    // benchmark reports an error and its loop does not run.
    auto r = inspect_svg_decimal_r19(request);
    if (!r || r->exact_decimal_places != 24) state.SkipWithError("not at 24 places");
    for (auto _ : state) benchmark::DoNotOptimize(inspect_svg_decimal_r19(request));
}
BENCHMARK(BM_InspectP24Exact)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
