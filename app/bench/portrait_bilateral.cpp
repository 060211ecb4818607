// The portrait's bilateral filter of a 640 x 640 gray plane on one thread, against the same filter
// written straight from its definition (both exponentials per tap, taps summed row by row): the
// anchor of the same run. The two outputs must be byte-identical ("identical" 1). Counters: ms per
// call and ns_per_pixel.
//
// The three-pass box blur at r = 26 and at r = 1 shows its cost per pixel not growing with r.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "portrait/bilateral_filter.hpp"
#include "portrait/bilateral_reference.hpp"
#include "portrait/portrait_planes.hpp"

namespace {

constexpr double kPixels = 409600.0;

std::vector<std::uint8_t> seeded_gray() {
    std::mt19937 rng(640);
    std::uniform_int_distribution<int> level(0, 255);
    std::vector<std::uint8_t> gray(corv::kPortraitPlaneSize);
    for (auto& v : gray) v = static_cast<std::uint8_t>(level(rng));
    return gray;
}

void report(benchmark::State& state, double total_ms) {
    const double per_call = total_ms / static_cast<double>(state.iterations());
    state.counters["ms"] = per_call;
    state.counters["ns_per_pixel"] = per_call * 1e6 / kPixels;
}

void BM_BilateralFilter(benchmark::State& state) {
    const auto gray = seeded_gray();
    const auto reference = corv::test::bilateral_reference(gray);
    double total_ms = 0;
    bool identical = true;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto out = corv::bilateral_gray640(gray);
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        identical = identical && out.has_value() && std::ranges::equal(*out, reference);
        benchmark::DoNotOptimize(out);
    }
    report(state, total_ms);
    state.counters["identical"] = identical ? 1 : 0;
}

void BM_BilateralNaiveAnchor(benchmark::State& state) {
    const auto gray = seeded_gray();
    double total_ms = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto out = corv::test::bilateral_reference(gray);
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(out);
    }
    report(state, total_ms);
}

void BM_BoxBlur3(benchmark::State& state) {
    const auto gray = seeded_gray();
    const std::vector<float> plane(gray.begin(), gray.end());
    double total_ms = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto out = corv::box_blur3_640(plane, static_cast<int>(state.range(0)));
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(out);
    }
    report(state, total_ms);
}

}  // namespace

BENCHMARK(BM_BilateralFilter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BilateralNaiveAnchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoxBlur3)->Arg(1)->Arg(26)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
