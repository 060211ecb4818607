// The original-colour analysis on 2000 x 2000 pixels with 50,000 stones of 3 mm on a 300 x 300 mm
// frame and cap 8, beside the same footprint walk that only sums raw bytes (the bound); and the
// worst legal point: a 1 mm frame with 12 mm stones, every footprint the whole 4 MP source.

#include <chrono>
#include <cmath>
#include <random>

#include <benchmark/benchmark.h>
#include "common/json.hpp"

#include "bench_support.hpp"

#include "color/original_colors.hpp"

namespace {

using corv::OriginalColorRequest;

// noisy: about four million distinct colours (every footprint pixel a new colour to convert);
// otherwise a 64-colour poster.
OriginalColorRequest make_request(double frame, double diameter, std::size_t points, bool noisy = true) {
    OriginalColorRequest r;
    r.schema = 1;
    r.algorithm = "original-footprint64-70-v1";
    r.math_profile = "rr22-portable-rounded-rgb-research-v1";
    r.width = r.height = 2000;
    r.rgba.resize(2000 * 2000 * 4);
    std::mt19937 rng(5);
    for (std::size_t i = 0; i < 2000 * 2000; ++i) {
        r.rgba[4 * i] = static_cast<std::uint8_t>((i % 2000) / 8);
        r.rgba[4 * i + 1] = static_cast<std::uint8_t>((i / 2000) / 8);
        r.rgba[4 * i + 2] = static_cast<std::uint8_t>(noisy ? (rng() & 0x3f) : 0);
        if (!noisy) {
            r.rgba[4 * i] &= 0xe0;
            r.rgba[4 * i + 1] &= 0xe0;
        }
        r.rgba[4 * i + 3] = 255;
    }
    r.options = {frame, frame, diameter};
    std::uniform_real_distribution<double> at(0, frame);
    for (std::size_t i = 0; i < points; ++i) r.points.push_back({at(rng), at(rng), {}});
    r.cap = 8;
    r.capture_timing = true;
    return r;
}

void BM_OriginalColors(benchmark::State& state) {
    static const OriginalColorRequest noisy = make_request(300, 3, 50'000, true);
    static const OriginalColorRequest poster = make_request(300, 3, 50'000, false);
    const OriginalColorRequest& r = state.range(0) != 0 ? noisy : poster;
    nlohmann::json last;
    for (auto _ : state) {
        auto out = corv::analyze_original_colors(r, nullptr);
        if (!out) state.SkipWithError(out.error().c_str());
        else last = *out;
    }
    state.counters["sample_ms"] = last.value("sampleMS", 0.0);
    state.counters["selection_ms"] = last.value("selectionMS", 0.0);
    // The hash covers the colours, the palette and the targets, not the timings.
    for (const char* timing : {"sampleMS", "selectionMS", "totalMS"}) last.erase(timing);
    corv::bench::report_result_hash(state, corv::bench::text_hash(last.dump()));
}
BENCHMARK(BM_OriginalColors)->Arg(1)->Arg(0)->ArgName("noisy")->Iterations(2)->Unit(benchmark::kMillisecond);

// The same rows, columns and ellipse test, summing the raw bytes: no colour math at all.
void BM_FootprintWalkBound(benchmark::State& state) {
    static const OriginalColorRequest r = make_request(300, 3, 50'000);
    double ms = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::uint64_t sum = 0;
        const double W = 2000, H = 2000;
        for (const auto& p : r.points) {
            const double px = p.x * W / r.options.width, py = p.y * H / r.options.height;
            const double rx = (r.options.diameter * W / r.options.width) * 0.5;
            const double ry = (r.options.diameter * H / r.options.height) * 0.5;
            const auto row0 = static_cast<std::int64_t>(std::max(std::ceil(py - ry), 0.0));
            const auto row1 = static_cast<std::int64_t>(std::min(std::max(std::ceil(py + ry), 0.0), H));
            const auto col0 = static_cast<std::int64_t>(std::max(std::ceil(px - rx), 0.0));
            const auto col1 = static_cast<std::int64_t>(std::min(std::max(std::ceil(px + rx), 0.0), W));
            for (std::int64_t row = row0; row < row1; ++row) {
                const double dy = ((row + 0.5) - py) / ry;
                for (std::int64_t col = col0; col < col1; ++col) {
                    const double dx = ((col + 0.5) - px) / rx;
                    if (dx * dx + dy * dy > 1) continue;
                    const std::uint8_t* q = r.rgba.data() + 4 * (row * 2000 + col);
                    if (q[3] >= 49) sum += q[0] + q[1] + q[2];
                }
            }
        }
        benchmark::DoNotOptimize(sum);
        ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["walk_ms"] = ms;
}
BENCHMARK(BM_FootprintWalkBound)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_WorstLegalPoint(benchmark::State& state) {
    static const OriginalColorRequest r = make_request(1, 12, 4);
    for (auto _ : state) {
        auto out = corv::analyze_original_colors(r, nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.counters["ms_per_point"] = benchmark::Counter(4.0, benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
}
BENCHMARK(BM_WorstLegalPoint)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
