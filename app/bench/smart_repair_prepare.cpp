// Labelling the pixels of a Smart Repair source: a 2,000 x 2,000 RGBA image against 8 colour
// groups, (a) in 8 distinct colours, every pixel a cache hit, and (b) in about 1,000,000 distinct
// colours, so the cache fills at 4,096 and most pixels pay the Oklab conversion with its correctly
// rounded cube roots. The anchor is a plain pass that reads each pixel's four bytes and writes one
// label byte. The whole prepare of (b), tracing a disc-shaped mask included, is measured as well.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "repair/smart_repair_source.hpp"

namespace {

using nlohmann::json;
using namespace corv;

constexpr std::uint64_t kSide = 2000;
constexpr std::uint64_t kPixels = kSide * kSide;
constexpr unsigned kGroupColors[8] = {0xe6194b, 0x3cb44b, 0xffe119, 0x4363d8, 0xf58231, 0x911eb4, 0x46f0f0, 0xf032e6};

json color_settings() {
    json clusters = json::array();
    for (int g = 0; g < 8; ++g) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "#%06x", kGroupColors[g]);
        clusters.push_back({{"id", std::to_string(g)}, {"sourceHex", hex}, {"mappedHex", hex}});
    }
    return {{"clusters", clusters}};
}

struct Image {
    std::vector<std::uint8_t> mask;
    std::vector<std::uint8_t> pixels;
};

// (a) the eight group colours in horizontal bands; (b) a new colour for each of 1,000,000 pixels
// in turn, from a walk through a 100 x 100 x 100 colour cube. Both over a disc-shaped mask.
Image make_image(bool many_colours) {
    Image out;
    out.mask.assign(kPixels, 0);
    out.pixels.assign(4 * kPixels, 255);
    for (std::uint64_t p = 0; p < kPixels; ++p) {
        const auto x = static_cast<std::int64_t>(p % kSide) - 1000;
        const auto y = static_cast<std::int64_t>(p / kSide) - 1000;
        out.mask[p] = x * x + y * y < 900 * 900 ? 1 : 0;
        std::uint8_t* px = &out.pixels[4 * p];
        if (!many_colours) {
            const unsigned value = kGroupColors[(p / kSide) * 8 / kSide];
            px[0] = static_cast<std::uint8_t>(value >> 16);
            px[1] = static_cast<std::uint8_t>(value >> 8);
            px[2] = static_cast<std::uint8_t>(value);
        } else {
            const std::uint64_t c = p % 1000000;
            px[0] = static_cast<std::uint8_t>(c % 100 * 2 + 28);
            px[1] = static_cast<std::uint8_t>(c / 100 % 100 * 2 + 28);
            px[2] = static_cast<std::uint8_t>(c / 10000 * 2 + 28);
        }
    }
    return out;
}

const Image& image(bool many_colours) {
    static const Image few = make_image(false);
    static const Image many = make_image(true);
    return many_colours ? many : few;
}

const json kOptions = {{"width", 200}, {"height", 200}, {"diameter", 2.8}, {"holeExtra", 0.2}};

std::vector<Oklab> groups() {
    const json settings = color_settings();
    return cluster_source_oklab(settings["clusters"].get_ref<const json::array_t&>());
}

void report(benchmark::State& state, double total_ms) {
    const double ms = total_ms / static_cast<double>(state.iterations());
    state.counters["ms"] = ms;
    state.counters["ns_per_pixel"] = ms * 1e6 / static_cast<double>(kPixels);
}

void BM_anchor_plain_pass(benchmark::State& state) {
    const Image& img = image(false);
    double total_ms = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::uint8_t> plane(kPixels);
        for (std::uint64_t p = 0; p < kPixels; ++p) {
            const std::uint8_t* px = &img.pixels[4 * p];
            plane[p] = static_cast<std::uint8_t>((px[0] ^ px[1] ^ px[2] ^ px[3]) & 7);
        }
        benchmark::DoNotOptimize(plane.data());
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    report(state, total_ms);
}

void label_case(benchmark::State& state, bool many_colours) {
    const Image& img = image(many_colours);
    const auto settings = check_repair_settings(kOptions, make_cancel_flag());
    const std::vector<Oklab> g = groups();
    double total_ms = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto plane = label_repair_source_pixels(img.mask, img.pixels, g, *settings);
        benchmark::DoNotOptimize(plane);
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    report(state, total_ms);
}

void BM_label_eight_colours(benchmark::State& state) { label_case(state, false); }
void BM_label_million_colours(benchmark::State& state) { label_case(state, true); }

void BM_prepare_million_colours(benchmark::State& state) {
    const Image& img = image(true);
    const json colors = color_settings();
    const json layers = json::array({{{"color", "#e6194b"}}, {{"color", "#3cb44b"}}});
    double total_ms = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto source = prepare_smart_repair_source(kSide, kSide, img.mask, std::span<const std::uint8_t>(img.pixels), kOptions,
                                                  layers.get_ref<const json::array_t&>(), colors, make_cancel_flag());
        if (!source) state.SkipWithError(source.error().c_str());
        benchmark::DoNotOptimize(source);
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    report(state, total_ms);
}

BENCHMARK(BM_anchor_plain_pass)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_label_eight_colours)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_label_million_colours)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_prepare_million_colours)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
