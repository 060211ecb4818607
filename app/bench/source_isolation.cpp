// Isolated-stone removal on a 2000 x 2000 source (0.1 mm pixels, a 200 x 200 mm frame) with 50,000
// stones: a dense grid at 0.85 mm with forty 10 mm gaps, each holding one isolated stone over a
// black dot on a red patch (so the exact check runs its fills to acceptance). Beside it, the bound:
// one O(n) pass that reads every stone's coordinates. Counter: stones per second.

#include <cmath>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include "common/json.hpp"

#include "artwork/source_isolation.hpp"

namespace {

using json = nlohmann::json;

constexpr std::uint64_t kSide = 2000;
// Millimetres per pixel: 2000 pixels make 200 mm, and dividing a millimetre position by it gives
// pixels.
constexpr double kPixel = 0.1;
constexpr std::size_t kStones = 50'000;

// Starts as an opaque white image with an empty mask. Seeds are in millimetres, while paint works
// in pixels.
struct Fixture {
    std::vector<std::uint8_t> rgba = std::vector<std::uint8_t>(4 * kSide * kSide, 255);
    std::vector<std::uint8_t> mask = std::vector<std::uint8_t>(kSide * kSide, 0);
    std::vector<json> seeds;

    // Fills a square, or a disc if round, and marks the same pixels in the mask. Nothing is
    // clipped, so the shape must lie inside the image; the lowest patch here ends at row 1780.
    void paint(double cx, double cy, double half, std::uint8_t r, std::uint8_t g, std::uint8_t b, bool round) {
        const auto lo_x = static_cast<std::int64_t>(cx - half), hi_x = static_cast<std::int64_t>(cx + half);
        const auto lo_y = static_cast<std::int64_t>(cy - half), hi_y = static_cast<std::int64_t>(cy + half);
        for (std::int64_t y = lo_y; y <= hi_y; ++y) {
            for (std::int64_t x = lo_x; x <= hi_x; ++x) {
                // Distance is taken from the pixel's centre, hence the added half.
                const double dx = static_cast<double>(x) + 0.5 - cx, dy = static_cast<double>(y) + 0.5 - cy;
                if (round && dx * dx + dy * dy > half * half) continue;
                const auto i = static_cast<std::size_t>(y) * kSide + static_cast<std::size_t>(x);
                rgba[4 * i] = r, rgba[4 * i + 1] = g, rgba[4 * i + 2] = b, rgba[4 * i + 3] = 255;
                mask[i] = 1;
            }
        }
    }

    Fixture() {
        std::vector<std::pair<double, double>> gaps;
        // Eight columns 22 mm apart and five rows 40 mm apart; k = 39 gives (169, 175).
        for (int k = 0; k < 40; ++k) gaps.emplace_back(15.0 + 22.0 * (k % 8), 15.0 + 40.0 * (k / 8));
        for (auto [gx, gy] : gaps) {
            seeds.push_back(json{{"x", gx}, {"y", gy}});
            // The red patch, 6 mm wide, must come before the black dot of 0.9 mm radius, which
            // would otherwise be painted over.
            paint(gx / kPixel, gy / kPixel, 30, 255, 0, 0, false);
            paint(gx / kPixel, gy / kPixel, 9, 0, 0, 0, true);
        }
        // A full grid would be 235 x 235 stones. The gaps take out 5,640, so with the forty
        // isolated stones this reaches 49,625.
        for (double y = 0.4; y < 200 && seeds.size() < kStones; y += 0.85) {
            for (double x = 0.4; x < 200 && seeds.size() < kStones; x += 0.85) {
                bool in_gap = false;
                // Grid stones stay at least 5 mm from a gap's centre along one axis, well clear of
                // the patch, which ends at 3 mm.
                for (auto [gx, gy] : gaps) in_gap = in_gap || (std::fabs(x - gx) < 5 && std::fabs(y - gy) < 5);
                if (!in_gap) seeds.push_back(json{{"x", x}, {"y", y}});
            }
        }
        // Tops the list up to exactly kStones, which the rate counter relies on: the last 375
        // stones form a row at y = 210, below the 200 mm frame.
        for (double x = 0.4; seeds.size() < kStones; x += 0.85) seeds.push_back(json{{"x", x}, {"y", 210.0}});
    }

    // Apart from exact_check, every request is the same, so the two isolation runs differ in that
    // setting alone.
    corv::IsolationRequest request(bool exact) const {
        corv::IsolationRequest r;
        r.version = 1;
        r.contract = std::string(corv::kIsolationContract);
        r.width = r.height = kSide;
        r.rgba = rgba;
        r.mask = mask;
        r.seeds = seeds;
        r.source_math_profile = std::string(corv::kRoundedByteProfile);
        r.width_mm = r.height_mm = 200.0;
        r.diameter = 0.8;
        r.allowance_mm = 0.0;
        r.gap = 0.1;  // pitch 0.9 mm
        r.density = 100.0;
        r.white = 250.0;
        r.exact_check = exact;
        return r;
    }
};

// Built once on first use, and callers fetch it before their loops, so painting and seeding are
// not timed.
const Fixture& fixture() {
    static const Fixture f;
    return f;
}

void report(benchmark::State& state) {
    // The library multiplies this value by the iterations and divides by the time: 50,000 stones
    // at 10 ms a run show as 5 million per second.
    state.counters["stones"] =
        benchmark::Counter(static_cast<double>(kStones), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ReadEveryStone(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        double sum = 0;
        for (const json& seed : f.seeds) {
            auto p = corv::read_isolation_point(seed);
            sum += p->x + p->y;
        }
        // Keeps the otherwise unused sum, and with it the reads, from being optimised away.
        benchmark::DoNotOptimize(sum);
    }
    report(state);
}

void BM_Isolation(benchmark::State& state) {
    const Fixture& f = fixture();
    // Request and cancel flag are made once before the loop; nothing here raises the flag, so each
    // run goes to its end or to an error.
    const corv::IsolationRequest request = f.request(state.range(0) != 0);
    const corv::CancelFlag flag = corv::make_cancel_flag();
    std::size_t kept = 0;
    for (auto _ : state) {
        auto result = corv::isolate_source_component70e(request, flag);
        if (!result) {
            state.SkipWithError(result.error().c_str());
            return;
        }
        // Overwritten by each run, so the counter shows the last run's number of retained stones.
        kept = result->at("retainedIds").size();
        benchmark::DoNotOptimize(kept);
    }
    state.counters["kept"] = static_cast<double>(kept);
    report(state);
}

}  // namespace

BENCHMARK(BM_ReadEveryStone)->Unit(benchmark::kMillisecond);
// Registered without and with the exact check, so the difference between the two rates shows what
// that check costs.
BENCHMARK(BM_Isolation)->Arg(0)->ArgName("exact")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Isolation)->Arg(1)->ArgName("exact")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
