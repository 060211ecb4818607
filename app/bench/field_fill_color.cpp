// The filled v5 colour stage on a 2000 x 2000 continuous-tone image (a smooth gradient plus seeded
// noise, full mask) over a 200 x 200 mm frame with about 31,000 stone centres (stones of 0.7 mm at
// the 1.21 mm pitch of gap 0.51, on the hexagonal lattice).
//
// BM_PlainOklabBound/fresh: one plain single-threaded sRGB -> Oklab pass over the 4,000,000 pixels
// with std::pow and std::cbrt per channel, into a reused (0) or a new (1) output; the colour stage's
// goal is 1.5 times this on one worker.
// BM_ColorStage/workers: the whole stage with 1 and with all workers (at most 8); counters
// planes_ms, palette_ms (sampling, seeding, k-means, pruning), labels_regions_ms,
// votes_smoothing_ms, color_ms, and peak_MB (resident growth of one forked run).
// CPU times are of the whole process (all threads), which on a busy machine tell the work better than
// the wall time does.
// BM_Engine: generate_filled_nextgen_v5 on the same image and frame; counters totalEngineMs, its
// parts, stones, and peak_MB.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "common/json.hpp"

#include "bench_support.hpp"
#include "common/geometry_indexes.hpp"
#include "common/scoped_workers.hpp"
#include "filled/field_fill_color.hpp"
#include "filled/field_fill_engine.hpp"

namespace {

using namespace corv;

constexpr std::size_t kSide = 2000;
constexpr double kFrame = 200.0;
constexpr double kPitch = 1.21;

struct Image {
    std::vector<std::uint8_t> rgba;
    std::vector<std::uint8_t> mask;
};

const Image& image() {
    static const Image img = [] {
        Image out;
        out.rgba.resize(4 * kSide * kSide);
        out.mask.assign(kSide * kSide, 255);
        std::mt19937 gen(20261217);
        for (std::size_t y = 0; y < kSide; ++y) {
            for (std::size_t x = 0; x < kSide; ++x) {
                const double u = static_cast<double>(x) / kSide;
                const double v = static_cast<double>(y) / kSide;
                const double base[3] = {255.0 * u, 255.0 * v, 128.0 + 100.0 * std::sin(6.0 * (u + v))};
                for (std::size_t c = 0; c < 3; ++c) {
                    const double noisy = base[c] + static_cast<double>(static_cast<int>(gen() % 13) - 6);
                    out.rgba[4 * (y * kSide + x) + c] =
                        static_cast<std::uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, noisy))));
                }
                out.rgba[4 * (y * kSide + x) + 3] = 255;
            }
        }
        return out;
    }();
    return img;
}

const std::vector<SeedPoint>& centres() {
    static const std::vector<SeedPoint> points = [] {
        std::vector<SeedPoint> out;
        const double row_step = kPitch * std::sqrt(3.0) / 2.0;
        std::size_t row = 0;
        for (double y = 0.35; y <= kFrame - 0.35; y += row_step, ++row) {
            for (double x = 0.35 + (row % 2 == 1 ? kPitch / 2 : 0.0); x <= kFrame - 0.35; x += kPitch) {
                out.push_back(SeedPoint{x, y});
            }
        }
        return out;
    }();
    return points;
}

ColorStageInput stage_input() {
    ColorStageInput in;
    in.centres = centres();
    in.rgba = image().rgba;
    in.mask = image().mask;
    in.width = kSide;
    in.height = kSide;
    in.frame_width = kFrame;
    in.frame_height = kFrame;
    in.diameter = 0.7;
    in.pitch = kPitch;
    return in;
}

// The plain pass writes into an output that is either reused (warm) or new for every pass (fresh, so
// that it pays for its page faults as the colour stage does for its planes).
void BM_PlainOklabBound(benchmark::State& state) {
    const bool fresh = state.range(0) != 0;
    const Image& img = image();
    std::vector<Oklab> warm(kSide * kSide);
    const auto decode = [](std::uint8_t byte) {
        const double c = byte / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<Oklab> fresh_out;
        if (fresh) fresh_out.resize(kSide * kSide);
        std::vector<Oklab>& out = fresh ? fresh_out : warm;
        for (std::size_t i = 0; i < kSide * kSide; ++i) {
            const double r = decode(img.rgba[4 * i]);
            const double g = decode(img.rgba[4 * i + 1]);
            const double b = decode(img.rgba[4 * i + 2]);
            const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
            const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
            const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
            out[i] = Oklab{0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
                           1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
                           0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["ms"] = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PlainOklabBound)->ArgName("fresh")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime();

void BM_ColorStage(benchmark::State& state) {
    const auto workers = static_cast<std::size_t>(state.range(0));
    const ColorStageInput in = stage_input();
    const nlohmann::json settings = nlohmann::json::object();
    const double peak = bench::forked_peak_mb([&] { (void)color_nextgen_v5(in, settings, nullptr, {workers}); });
    ColorStageTimings sum;
    double total = 0;
    std::size_t colours = 0;
    for (auto _ : state) {
        ColorStageTimings t;
        const auto start = std::chrono::steady_clock::now();
        const auto result = color_nextgen_v5(in, settings, nullptr, ColorStageTuning{workers, &t});
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!result) {
            state.SkipWithError(result.error().c_str());
            return;
        }
        colours = result->palette.size();
        sum.planes_ms += t.planes_ms;
        sum.palette_ms += t.palette_ms;
        sum.labels_regions_ms += t.labels_regions_ms;
        sum.votes_smoothing_ms += t.votes_smoothing_ms;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["planes_ms"] = sum.planes_ms / n;
    state.counters["palette_ms"] = sum.palette_ms / n;
    state.counters["labels_regions_ms"] = sum.labels_regions_ms / n;
    state.counters["votes_smoothing_ms"] = sum.votes_smoothing_ms / n;
    state.counters["color_ms"] = total / n;
    state.counters["peak_MB"] = peak;
    state.counters["stones"] = static_cast<double>(in.centres.size());
    state.counters["colours"] = static_cast<double>(colours);
}
BENCHMARK(BM_ColorStage)
    ->Arg(1)
    ->Arg(static_cast<std::int64_t>(std::min<std::size_t>(reported_processor_count(), 8)))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->MeasureProcessCPUTime();

void BM_Engine(benchmark::State& state) {
    const Image& img = image();
    PhysicalSettings physical;
    physical.width = kFrame;
    physical.height = kFrame;
    physical.diameter = 0.7;
    physical.hole_extra = 0.0;
    physical.gap = 0.5;
    physical.density = 100;
    const nlohmann::json settings = nlohmann::json::object();
    const auto run = [&] {
        return generate_filled_nextgen_v5(img.rgba, img.mask, kSide, kSide, physical, 65.0, settings, 1, nullptr, 0.0);
    };
    const double peak = bench::forked_peak_mb([&] { (void)run(); });
    nlohmann::json timings;
    double stones = 0;
    std::uint64_t hash = 0;
    for (auto _ : state) {
        const auto result = run();
        if (!result) {
            state.SkipWithError(result.error().c_str());
            return;
        }
        timings = (*result)["qaEngineTimings"];
        stones = static_cast<double>((*result)["stones"].size());
        std::vector<PlanePoint> centres;
        for (const nlohmann::json& stone : (*result)["stones"]) {
            centres.push_back({stone["x"].get<double>(), stone["y"].get<double>()});
        }
        hash = bench::coordinate_hash(centres);
    }
    for (const char* key : {"distContourMs", "placementMs", "colorMs", "finalizeMs", "totalEngineMs"}) {
        state.counters[key] = timings[key].is_number() ? timings[key].get<double>() : -1.0;
    }
    state.counters["stones"] = stones;
    state.counters["peak_MB"] = peak;
    bench::report_result_hash(state, hash);
}
BENCHMARK(BM_Engine)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
