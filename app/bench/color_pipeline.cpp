// The combined colour pipeline on 2000 x 2000 sources: (a) a gradient with noise (far more than
// 65,536 distinct colours) and (b) a 16-colour poster. Beside it, each labelling pass alone, a plain
// pass that reads the pixels and mask (the bound) and the Oklab conversion of the distinct colours.
// Counters: ms, ns_per_pixel, distinct colours.

#include <chrono>
#include <random>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

#include "color/color_pipeline.hpp"
#include "color/oklab.hpp"

namespace {

using corv::ColorAnalysisRequest;
using json = nlohmann::json;

// Measures colour analysis on two synthetic images, chosen by the benchmark argument: 0 for the
// noisy gradient, 1 for the poster. The requests are built once and shared read-only by all
// benchmarks. Each one times its work with time_ms inside the benchmark loop and passes the figure
// to report, so the ms counter holds the last iteration, not an average.
constexpr std::uint64_t kSide = 2000;

ColorAnalysisRequest make_request(bool poster) {
    ColorAnalysisRequest r;
    r.schema = 1;
    r.algorithm = "source-color-assignment70z-v1";
    r.math_profile = "rr22-portable-rounded-rgb-research-v1";
    r.width = r.height = kSide;
    r.rgba.resize(kSide * kSide * 4);
    // With the mask all 1 and alpha 255 everywhere, no pixel is skipped by the test in
    // BM_ReadPassAndConversions.
    r.mask.assign(kSide * kSide, 1);
    std::mt19937 rng(3);
    for (std::uint64_t y = 0; y < kSide; ++y) {
        for (std::uint64_t x = 0; x < kSide; ++x) {
            std::uint8_t* p = r.rgba.data() + 4 * (y * kSide + x);
            if (poster) {
                // Sixteen squares of 500 pixels, numbered 0 to 15 down each column. At x = 1200, y
                // = 700 the cell is 2 * 4 + 1 = 9, which gives the colour (144, 120, 105). Red
                // alone differs in every cell, so there are exactly 16 colours.
                const unsigned cell = static_cast<unsigned>((x / 500) * 4 + y / 500);
                p[0] = static_cast<std::uint8_t>(cell * 16);
                p[1] = static_cast<std::uint8_t>(255 - cell * 15);
                p[2] = static_cast<std::uint8_t>((cell * 97) & 255);
            } else {
                // The product is 64-bit and the division truncates, so x = 1999 gives 254 and the
                // ramp stops short of 255.
                p[0] = static_cast<std::uint8_t>(x * 255 / kSide);
                p[1] = static_cast<std::uint8_t>(y * 255 / kSide);
                // The cast keeps the low 8 bits of the draw, so blue is noise over the smooth red
                // and green ramps.
                p[2] = static_cast<std::uint8_t>(rng());
            }
            p[3] = 255;
        }
    }
    // These values are matched by position, so their order must follow the members of the options
    // type.
    r.options = {300, 300, 3, 0.2, false, 250};
    r.gap = 0.5;
    r.limit = 8;
    r.settings = std::make_shared<const json>(json{{"mode", "auto"}});
    r.result = std::make_shared<const json>(json{{"stones", json::array()}});
    return r;
}

// The first call builds both images, whichever is asked for. Callers do this before their loop,
// which keeps the building out of the timings.
const ColorAnalysisRequest& request(bool poster) {
    static const ColorAnalysisRequest noise = make_request(false);
    static const ColorAnalysisRequest posterised = make_request(true);
    return poster ? posterised : noise;
}

// Packs red, green and blue into a 24-bit key and ignores alpha and mask, so it counts the colours
// of the whole image.
std::size_t distinct_colours(const ColorAnalysisRequest& r) {
    std::unordered_set<std::uint32_t> seen;
    for (std::size_t i = 0; i < r.mask.size(); ++i)
        seen.insert((std::uint32_t{r.rgba[4 * i]} << 16) | (std::uint32_t{r.rgba[4 * i + 1]} << 8) | r.rgba[4 * i + 2]);
    return seen.size();
}

void report(benchmark::State& state, double ms, const ColorAnalysisRequest& r) {
    state.counters["ms"] = ms;
    // For example, 40 ms over 4,000,000 pixels is 10 ns per pixel.
    state.counters["ns_per_pixel"] = ms * 1e6 / static_cast<double>(r.mask.size());
}

template <class F>
double time_ms(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_CombinedPipeline(benchmark::State& state) {
    const ColorAnalysisRequest& r = request(state.range(0) != 0);
    double ms = 0;
    for (auto _ : state) {
        ms = time_ms([&] {
            // The result is destroyed before time_ms reads the clock again, so ms includes freeing
            // it.
            auto out = corv::run_combined_color_pipeline(r, nullptr);
            if (!out) state.SkipWithError(out.error().c_str());
            benchmark::DoNotOptimize(out);
        });
    }
    report(state, ms, r);
    state.counters["distinct_colours"] = static_cast<double>(distinct_colours(r));
}
BENCHMARK(BM_CombinedPipeline)->Arg(0)->Arg(1)->ArgName("poster")->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_LabellingPass(benchmark::State& state) {
    const ColorAnalysisRequest& r = request(state.range(0) != 0);
    const std::vector<corv::Oklab> colours = {{0.3, 0.1, 0}, {0.6, -0.1, 0.1}, {0.8, 0, -0.1}, {0.5, 0.05, 0.05},
                                              {0.4, -0.05, -0.05}, {0.7, 0.1, 0.1}, {0.2, 0, 0}, {0.9, 0, 0}};
    // Labels pair with the eight colours by position, so both lists must keep the same length.
    const std::vector<std::uint8_t> labels = {1, 2, 3, 4, 5, 6, 7, 8};
    double ms = 0;
    for (auto _ : state) {
        ms = time_ms([&] {
            auto out = corv::label_source_pixels(r, colours, labels, corv::ColorMathProfile::rounded_portable, nullptr);
            benchmark::DoNotOptimize(out);
        });
    }
    report(state, ms, r);
}
BENCHMARK(BM_LabellingPass)->Arg(0)->Arg(1)->ArgName("poster")->Iterations(3)->Unit(benchmark::kMillisecond);

// The bound: one pass that reads every pixel and mask byte, plus the conversions of the distinct
// colours measured once each.
void BM_ReadPassAndConversions(benchmark::State& state) {
    const ColorAnalysisRequest& r = request(state.range(0) != 0);
    double ms = 0;
    double convert_ms = 0;
    for (auto _ : state) {
        ms = time_ms([&] {
            std::uint64_t sum = 0;
            for (std::size_t i = 0; i < r.mask.size(); ++i)
                if (r.mask[i] != 0 && r.rgba[4 * i + 3] >= 49) sum += r.rgba[4 * i] + r.rgba[4 * i + 1] + r.rgba[4 * i + 2];
            benchmark::DoNotOptimize(sum);
        });
        // Counting runs between the two time_ms calls, so it is in neither counter, but it does
        // add to the iteration time that the benchmark library prints.
        const std::size_t distinct = distinct_colours(r);
        convert_ms = time_ms([&] {
            double acc = 0;
            for (std::size_t k = 0; k < distinct; ++k) {
                const auto c = static_cast<std::uint32_t>(k * 2654435761u);
                acc += corv::srgb_to_oklab({double(c >> 16 & 255), double(c >> 8 & 255), double(c & 255)},
                                           corv::ColorMathProfile::rounded_portable)
                           .L;
            }
            benchmark::DoNotOptimize(acc);
        });
    }
    report(state, ms, r);
    state.counters["conversions_ms"] = convert_ms;
}
BENCHMARK(BM_ReadPassAndConversions)->Arg(0)->Arg(1)->ArgName("poster")->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
