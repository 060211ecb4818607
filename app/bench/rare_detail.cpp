// Rare-colour detail and source-colour attribution on a drawn 2000 x 2000 source: a red and blue
// field with five more baseline-like colours in bands and three rare colours in enclosed squares (8
// raw clusters, 3 candidates). Detail runs on its 500 x 500 label grid; attribution places 100,000
// stones in "hybrid" mode over the resulting detail map. Anchors, in the same run: the label-grid
// pass alone (sampling, Oklab conversion with the colour cache, nearest raw cluster) for detail, and
// the 25-sample pixel reads alone (pixel index, mask and alpha of every sample) for attribution.

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"

#include "bench_support.hpp"
#include "color/color_math_profile.hpp"
#include "color/stone_attribution.hpp"
#include "color/source_color_analysis.hpp"
#include "color/rare_color_detail.hpp"
#include "color/oklab.hpp"

namespace {

using nlohmann::json;
using namespace corv;
using Rgb3 = std::array<std::uint8_t, 3>;

// Paints one image in memory and times two colour analyses on it, each beside a hand-written loop
// that does only part of the work. The four benchmarks share a single lazily built fixture, and
// each fetches it before its timed lambda, so painting and cluster conversion stay out of the
// measurements. Building the fixture also runs the detail search once and stores its result, which
// the attribution benchmark takes as input. Frame size, stone diameter and hole allowance are
// repeated as literals in several places and have to stay equal for the pairs to remain
// comparable.
constexpr const char* kProfile = "rr22-portable-rounded-rgb-research-v1";
constexpr std::uint64_t kSide = 2000;
constexpr std::size_t kPoints = 100'000;

struct Fixture {
    std::vector<std::uint8_t> rgba = std::vector<std::uint8_t>(kSide * kSide * 4, 255);
    std::vector<std::uint8_t> mask = std::vector<std::uint8_t>(kSide * kSide, 1);
    std::vector<json> raw;
    std::vector<json> baseline;
    std::vector<std::pair<double, double>> points;
    json detail;

    // Fills a half-open rectangle, so x1 and y1 are excluded and adjacent bands meet without
    // overlap. Only three channels are written; alpha keeps its initial 255. Bounds are not
    // checked, so callers must stay within kSide.
    void paint(std::uint64_t x0, std::uint64_t y0, std::uint64_t x1, std::uint64_t y1, Rgb3 c) {
        for (std::uint64_t y = y0; y < y1; ++y)
            for (std::uint64_t x = x0; x < x1; ++x)
                for (int k = 0; k < 3; ++k) rgba[4 * (y * kSide + x) + k] = c[k];
    }
};

json cluster(Rgb3 c, double weight) {
    const Oklab l = srgb_to_oklab({double(c[0]), double(c[1]), double(c[2])}, *parse_color_math_profile(kProfile));
    // Eight bytes hold the hash sign, six hex digits and the terminating null exactly.
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%02x%02x%02x", c[0], c[1], c[2]);
    return {{"sourceHex", hex}, {"lab", {l.L, l.a, l.b}}, {"weight", weight}};
}

RareDetailRequest detail_request(const Fixture& f) {
    RareDetailRequest r;
    r.math_profile = kProfile;
    r.rgba = f.rgba;
    r.mask = f.mask;
    r.width = r.height = kSide;
    r.raw_clusters = f.raw;
    r.baseline_clusters = f.baseline;
    r.options.width = r.options.height = 300;
    r.options.diameter = 2.8;
    r.options.hole_extra = 0.2;
    r.options.white = 256;
    r.limit = 8;
    return r;
}

const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture f;
        const std::array<Rgb3, 5> common = {{{230, 20, 20}, {20, 40, 220}, {240, 200, 30}, {30, 30, 30}, {200, 120, 200}}};
        // The bands go first because paint overwrites: the squares drawn afterwards would vanish
        // under a later band.
        for (std::uint64_t band = 0; band < 5; ++band) f.paint(0, band * 400, kSide, band * 400 + 400, common[band]);
        const std::array<Rgb3, 3> rare = {{{20, 210, 40}, {0, 200, 200}, {255, 128, 0}}};
        // The squares start at x = 200, 800 and 1400 and span rows 150 to 249, so all three lie
        // inside the first band (rows 0 to 399) and are surrounded by its red.
        for (std::uint64_t k = 0; k < 3; ++k) f.paint(200 + k * 600, 150, 300 + k * 600, 250, rare[k]);
        for (const Rgb3& c : common) {
            f.raw.push_back(cluster(c, 0.19));
            f.baseline.push_back(cluster(c, 0.2));
        }
        // 0.0025 is the true share of one square: 100 x 100 pixels out of 4,000,000. The rare
        // clusters follow the five common ones, so the anchor below labels them 6 to 8.
        for (const Rgb3& c : rare) f.raw.push_back(cluster(c, 0.0025));
        // Needs the finished pixels and both cluster lists, so it has to stay after the painting
        // and the loops above.
        auto reply = find_rare_detail59(detail_request(f), nullptr);
        if (!reply) std::abort();
        f.detail = (*reply)["detail"];
        // Stones on a jittered lattice over the whole frame, denser over the rare squares.
        std::uint64_t state = 7;
        // A fixed-seed generator that wraps modulo 2^64, giving the same sequence in each run.
        // Dropping 11 bits leaves 53, and dividing by 2^53 maps them to [0, 1) without rounding up
        // to 1.
        auto next = [&] {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            return static_cast<double>(state >> 11) / 9007199254740992.0;
        };
        // Each coordinate is an independent uniform draw from [1.5, 298.5), which keeps a stone of
        // radius 1.4 inside the 300 mm frame.
        for (std::size_t i = 0; i < kPoints; ++i) f.points.emplace_back(1.5 + next() * 297, 1.5 + next() * 297);
        return f;
    }();
    return f;
}

void BM_DetailLabelGridAnchor(benchmark::State& state) {
    const Fixture& f = fixture();
    const ColorMathProfile profile = *parse_color_math_profile(kProfile);
    std::vector<Oklab> raw;
    for (const json& c : f.raw) raw.push_back({c["lab"][0].get<double>(), c["lab"][1].get<double>(), c["lab"][2].get<double>()});
    bench::run_timed_with_peak(state, [&] {
        // The step is rounded up so that the grid never exceeds 512 cells a side: 2511 / 512 gives
        // 4, and 2003 / 4 then gives 500 cells.
        const std::uint64_t s = (kSide + 511) / 512;
        const std::uint64_t cells = (kSide + s - 1) / s;
        std::vector<std::uint8_t> labels(cells * cells);
        // Declared inside the timed lambda so that each run starts with a cold cache.
        std::unordered_map<std::uint32_t, std::uint8_t> cache;
        for (std::uint64_t r = 0; r < cells; ++r) {
            // Samples the middle of the cell, so row 499 reads y = 1998. The clamp matters only
            // when the step does not divide the side and the last cell is cut short.
            const std::uint64_t y = std::min(kSide - 1, r * s + s / 2);
            for (std::uint64_t c = 0; c < cells; ++c) {
                const std::uint64_t x = std::min(kSide - 1, c * s + s / 2);
                const std::uint8_t* px = f.rgba.data() + 4 * (y * kSide + x);
                // Skipped cells keep label 0, which is why cluster labels start at 1.
                if (f.mask[y * kSide + x] == 0 || px[3] < 49) continue;
                const std::uint32_t key = (std::uint32_t{px[0]} << 16) | (std::uint32_t{px[1]} << 8) | px[2];
                if (auto hit = cache.find(key); hit != cache.end()) {
                    labels[r * cells + c] = hit->second;
                    continue;
                }
                const Oklab lab = srgb_to_oklab({double(px[0]), double(px[1]), double(px[2])}, profile);
                std::size_t best = 0;
                // The strict comparison leaves a tie with the lower cluster index.
                for (std::size_t k = 1; k < raw.size(); ++k)
                    if (oklab_distance_squared(lab, raw[k]) < oklab_distance_squared(lab, raw[best])) best = k;
                const auto label = static_cast<std::uint8_t>(best + 1);
                // A full cache stops growing but still answers for the colours it holds; further
                // colours are converted each time.
                if (cache.size() < 32'768) cache.emplace(key, label);
                labels[r * cells + c] = label;
            }
        }
        benchmark::DoNotOptimize(labels.data());
    });
}
BENCHMARK(BM_DetailLabelGridAnchor)->Unit(benchmark::kMillisecond);

void BM_FindRareDetail(benchmark::State& state) {
    const Fixture& f = fixture();
    const RareDetailRequest request = detail_request(f);
    json reply;
    bench::run_timed_with_peak(state, [&] {
        auto r = find_rare_detail59(request, nullptr);
        if (!r) std::abort();
        // Kept outside the lambda so that the counters can be read from the last reply once timing
        // is over.
        reply = std::move(*r);
    });
    state.counters["added"] = static_cast<double>(reply["detail"]["retained"].size());
    state.counters["candidates"] = static_cast<double>(reply["detail"]["candidates"].size());
}
BENCHMARK(BM_FindRareDetail)->Unit(benchmark::kMillisecond);

void BM_AttributionSampleReadsAnchor(benchmark::State& state) {
    const Fixture& f = fixture();
    const auto offsets = attribution_sample_offsets();
    bench::run_timed_with_peak(state, [&] {
        std::uint64_t opaque = 0;
        for (const auto& [x, y] : f.points) {
            for (const auto& [ox, oy] : offsets) {
                // Offsets are scaled by the stone's radius, 2.8 * 0.5 = 1.4 mm.
                const double sx = x + ox * 2.8 * 0.5;
                const double sy = y + oy * 2.8 * 0.5;
                // Floor, not a plain cast: a sample at -0.03 mm gives -0.2, which a cast would
                // turn into column 0 and let past the check below. Floor gives -1, and the signed
                // type keeps it negative.
                const auto col = static_cast<std::int64_t>(std::floor(sx / 300 * kSide));
                const auto row = static_cast<std::int64_t>(std::floor(sy / 300 * kSide));
                if (col < 0 || row < 0 || col >= static_cast<std::int64_t>(kSide) || row >= static_cast<std::int64_t>(kSide)) continue;
                const std::size_t i = static_cast<std::size_t>(row) * kSide + static_cast<std::size_t>(col);
                // Adds 0 or 1 per sample; the sum exists so that the reads cannot be optimised
                // away.
                opaque += f.mask[i] != 0 && f.rgba[4 * i + 3] >= 49;
            }
        }
        benchmark::DoNotOptimize(opaque);
    });
}
BENCHMARK(BM_AttributionSampleReadsAnchor)->Unit(benchmark::kMillisecond);

void BM_AttributeHybrid(benchmark::State& state) {
    const Fixture& f = fixture();
    AttributionRequest request;
    request.math_profile = kProfile;
    request.method = "hybrid";
    request.rgba = f.rgba;
    request.mask = f.mask;
    request.width = request.height = kSide;
    for (std::size_t g = 0; g < 8; ++g) request.palette.push_back({{"mappedHex", "#00c000"}});
    request.points = f.points;
    request.frame_width = request.frame_height = 300;
    request.diameter = 2.8;
    request.hole_extra = 0.2;
    request.gap = 0.5;
    // Reuses the map computed while the fixture was built, so the detail search is not part of
    // this timing.
    request.detail = f.detail;
    json reply;
    bench::run_timed_with_peak(state, [&] {
        auto r = attribute_source_colors59c(request, nullptr);
        if (!r) std::abort();
        reply = std::move(*r);
    });
    state.counters["assigned"] = reply["metrics"]["newAssignments"].get<double>() +
                                 reply["metrics"]["baselineAssignments"].get<double>();
}
BENCHMARK(BM_AttributeHybrid)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
