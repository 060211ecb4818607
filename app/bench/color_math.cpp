// sRGB to Oklab throughput on one thread: the bit-reproducible profiles against a plain
// C-library version of the same formula (the speed bound; its bits are not pinned).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "color/cube_root.hpp"
#include "color/oklab.hpp"
#include "common/portable_math.hpp"

namespace {

// Times whole-pixel sRGB to Oklab conversions over one shared random image, then the power and
// cube-root functions they lean on over a smaller array. Each pixel benchmark hands a converter to
// run_pixels, which fetches the image before the clock starts, folds all results into a sum and
// lets set_pixel_counters turn the iteration count into a cost per pixel. run_calls plays the same
// part for functions of one double.
constexpr std::size_t kPixels = 4'000'000;

// Built on the first call and kept for the whole run. The standard fixes the output of mt19937, so
// seed 2024 gives the same pixels on every platform.
const std::vector<corv::Rgb>& pixels() {
    static const std::vector<corv::Rgb> data = [] {
        std::mt19937 rng(2024);
        std::vector<corv::Rgb> v(kPixels);
        for (auto& p : v) {
            p = {static_cast<double>(rng() & 255), static_cast<double>(rng() & 255), static_cast<double>(rng() & 255)};
        }
        return v;
    }();
    return data;
}

double plain_decode(double c) {
    const double e = c / 255.0;
    // The two-part sRGB curve: c = 10 gives e = 0.0392 and takes the linear branch (0.00304),
    // while c = 11 gives 0.0431 and pays for std::pow.
    return e <= 0.04045 ? e / 12.92 : std::pow((e + 0.055) / 1.055, 2.4);
}

corv::Oklab plain_srgb_to_oklab(corv::Rgb p) {
    const double r = plain_decode(p.r), g = plain_decode(p.g), b = plain_decode(p.b);
    // Each row of weights sums to 1 within rounding, so white (1, 1, 1) gives three roots of about
    // 1.
    const double l = std::cbrt((0.4122214708 * r + 0.5363325363 * g) + 0.0514459929 * b);
    const double m = std::cbrt((0.2119034982 * r + 0.6806995451 * g) + 0.1073969566 * b);
    const double s = std::cbrt((0.0883024619 * r + 0.2817188376 * g) + 0.6299787005 * b);
    return corv::oklab_from_cone_roots(l, m, s);
}

void set_pixel_counters(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPixels));
    // The flags multiply by iterations, divide by time and invert, giving seconds per pixel: a 0.2
    // s pass over 4,000,000 pixels reads as 50 ns.
    state.counters["time_per_pixel"] =
        benchmark::Counter(static_cast<double>(kPixels), benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}

template <class Convert>
void run_pixels(benchmark::State& state, Convert convert) {
    const auto& px = pixels();
    for (auto _ : state) {
        double sum = 0.0;
        for (const auto& p : px) {
            const corv::Oklab lab = convert(p);
            // All three channels enter the sum, so the compiler cannot drop part of a conversion
            // as unused.
            sum += lab.L + lab.a + lab.b;
        }
        benchmark::DoNotOptimize(sum);
    }
    set_pixel_counters(state);
}

void BM_SrgbToOklab_PortableRounded(benchmark::State& state) {
    run_pixels(state, [](corv::Rgb p) { return corv::srgb_to_oklab(p, corv::ColorMathProfile::rounded_portable); });
}
void BM_SrgbToOklab_PortableLegacy(benchmark::State& state) {
    run_pixels(state, [](corv::Rgb p) { return corv::srgb_to_oklab(p, corv::ColorMathProfile::legacy_portable); });
}
void BM_SrgbToOklab_PlainStdPowCbrt(benchmark::State& state) { run_pixels(state, plain_srgb_to_oklab); }
void BM_OklabFromRgbBytes(benchmark::State& state) {
    run_pixels(state, [](corv::Rgb p) {
        // The casts lose nothing, because pixels() stores whole numbers from 0 to 255.
        return corv::oklab_from_rgb_bytes(static_cast<std::uint8_t>(p.r), static_cast<std::uint8_t>(p.g),
                                        static_cast<std::uint8_t>(p.b));
    });
}

// The building blocks, per call.
template <class F>
void run_calls(benchmark::State& state, F f) {
    std::mt19937_64 rng(11);
    // Inputs stay above zero. The standard leaves this distribution's algorithm open, so the
    // values can differ between standard libraries, though not between benchmarks of one build.
    std::uniform_real_distribution<double> unit(0.001, 1.0);
    std::vector<double> xs(1 << 16);
    for (auto& x : xs) x = unit(rng);
    for (auto _ : state) {
        double sum = 0.0;
        for (const double x : xs) sum += f(x);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * xs.size()));
}

void BM_PortablePow(benchmark::State& state) { run_calls(state, [](double x) { return corv::portable_pow(x, 2.4); }); }
void BM_StdPow(benchmark::State& state) { run_calls(state, [](double x) { return std::pow(x, 2.4); }); }
void BM_CbrtRounded(benchmark::State& state) { run_calls(state, [](double x) { return corv::cbrt_rounded(x); }); }
void BM_CbrtLegacy(benchmark::State& state) { run_calls(state, [](double x) { return corv::cbrt_legacy(x); }); }
void BM_StdCbrt(benchmark::State& state) { run_calls(state, [](double x) { return std::cbrt(x); }); }

}  // namespace

BENCHMARK(BM_SrgbToOklab_PortableRounded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SrgbToOklab_PortableLegacy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SrgbToOklab_PlainStdPowCbrt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OklabFromRgbBytes)->Unit(benchmark::kMillisecond);
// One iteration here is 65,536 calls, so the per-call cost comes from items per second, not from
// the printed time.
BENCHMARK(BM_PortablePow);
BENCHMARK(BM_StdPow);
BENCHMARK(BM_CbrtRounded);
BENCHMARK(BM_CbrtLegacy);
BENCHMARK(BM_StdCbrt);

BENCHMARK_MAIN();
