// Stroke following on a 1,000 x 1,000 mask with 15% ink drawn in code (diagonal bands 6 pixels
// across, rings 6 pixels wide and three 3-pixel lines: a diagonal band's skeleton is the shortest for
// its ink, so the skeleton stays under 20,000 pixels), SS10 at 2.8 mm on a 250 x 250 mm frame, stage
// by stage, beside its bound in the same run: one plain 3 x 3 neighbour-count pass over the same
// mask. Goals: one thinning pass within 3x the bound; the whole call (main algorithm, the research
// preparation of the diagnostic included) within 100x the bound. Each benchmark reports its own ms,
// the bound's ms measured just before it (best of three), and the ratio.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/json.hpp"

#include "lettering/detached_dots.hpp"
#include "lettering/stroke_following.hpp"
#include "lettering/stroke_masks.hpp"
#include "lettering/thin_line_diagnostic.hpp"

namespace {

using namespace corv;
using nlohmann::json;

constexpr std::uint64_t kSide = 1000;
constexpr std::uint64_t kInkLimit = kSide * kSide * 15 / 100;

testing::StrokeMask draw_mask() {
    testing::StrokeMask mask(kSide, kSide);
    const double root2 = std::sqrt(2.0);
    for (std::uint64_t r = 0; r < kSide; ++r) {
        for (std::uint64_t c = 0; c < kSide; ++c) {
            const double col = static_cast<double>(c);
            const double row = static_cast<double>(r);
            // Diagonal bands 6 pixels across, every 56 pixels, in the upper four fifths.
            const double along = std::fmod(col - row + 5600.0, 56.0);
            if (r < 800 && std::fabs(along - 28.0) / root2 <= 3.0) mask.set(c, r);
            // Three horizontal lines 3 pixels high below them.
            if (r >= 808 && r < 830 && (r - 808) % 8 < 3 && c >= 20 && c < 980) mask.set(c, r);
            // Rings 6 pixels wide along the bottom.
            const double cx = 60.0 + 120.0 * std::floor(col / 120.0);
            const double d = std::hypot(col + 0.5 - cx, row + 0.5 - 920.0);
            if (r >= 850 && d >= 44 && d <= 50) mask.set(c, r);
        }
    }
    // Never above 15%: the engine declines denser artwork.
    for (std::uint64_t i = mask.bytes.size(); i-- > 0 && mask.ink() > kInkLimit;) mask.bytes[i] = 0;
    return mask;
}

struct Input {
    testing::StrokeMask mask = draw_mask();
    PhysicalSettings physical = testing::stroke_physical(250, 250);
    StrokeGeometry g = derive_stroke_geometry(physical, kSide, kSide);
    StrokeRequest request;
    std::vector<std::uint8_t> thinned;
    std::uint32_t passes = 0;
    std::vector<std::uint64_t> skeleton;
    CenterlineTrace trace;
    StrokePhases phases;
    json points;
};

WorkBudget budget() { return WorkBudget(kStrokeBudget, make_cancel_flag(), steady_monotonic_clock()); }

const Input& input() {
    static const Input in = [] {
        Input d;
        d.request.schema = 1;
        d.request.algorithm = std::string(kStrokeMainAlgorithm);
        d.request.width = kSide;
        d.request.height = kSide;
        d.request.mask = d.mask.bytes;
        d.request.physical = d.physical;
        d.request.size = "SS10";
        WorkBudget b = budget();
        auto thinned = thin_stroke_mask(d.mask.bytes, kSide, kSide, b);
        d.thinned = std::move(thinned->pixels);
        d.passes = thinned->passes;
        d.skeleton = *list_skeleton_pixels(d.thinned);
        d.trace = *trace_centerlines(d.thinned, d.skeleton, d.g, b);
        d.phases = *walk_stroke_phases(d.mask.bytes, d.g, d.trace, d.skeleton, b);
        auto reply = generate_stroke_centers(d.request, make_cancel_flag());
        d.points = (*reply)["points"];
        return d;
    }();
    return in;
}

// The bound: every pixel's count of set pixels in its 3 x 3 block (the raster's outside as unset).
double bound_ms() {
    const auto& mask = input().mask.bytes;
    std::vector<std::uint8_t> counts(mask.size());
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t r = 0; r < kSide; ++r) {
        for (std::uint64_t c = 0; c < kSide; ++c) {
            unsigned n = 0;
            for (std::uint64_t y = r == 0 ? 0 : r - 1; y <= std::min(r + 1, kSide - 1); ++y)
                for (std::uint64_t x = c == 0 ? 0 : c - 1; x <= std::min(c + 1, kSide - 1); ++x) n += mask[y * kSide + x];
            counts[r * kSide + c] = static_cast<std::uint8_t>(n);
        }
    }
    benchmark::DoNotOptimize(counts.data());
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void timed(benchmark::State& state, const std::function<void()>& work, double per = 1) {
    double bound = 1e300;
    for (int i = 0; i < 3; ++i) bound = std::min(bound, bound_ms());
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        work();
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    const double ms = total / static_cast<double>(state.iterations()) / per;
    state.counters["ms"] = ms;
    state.counters["bound_ms"] = bound;
    state.counters["ratio"] = ms / bound;
}

void BM_Bound(benchmark::State& state) {
    const Input& in = input();
    state.counters["ink_fraction"] = static_cast<double>(in.mask.ink()) / static_cast<double>(kSide * kSide);
    state.counters["skeleton"] = static_cast<double>(in.skeleton.size());
    state.counters["passes"] = in.passes;
    state.counters["paths"] = static_cast<double>(in.trace.paths.size());
    state.counters["stones"] = static_cast<double>(in.points.size());
    timed(state, [] { benchmark::DoNotOptimize(bound_ms()); });
}

// One pass: the first pass of the mask (two sub-iterations), failing at the cap of one.
void BM_ThinningPass(benchmark::State& state) {
    timed(state, [] {
        WorkBudget b = budget();
        benchmark::DoNotOptimize(thin_stroke_mask(input().mask.bytes, kSide, kSide, b, 1));
    });
}

void BM_Thinning(benchmark::State& state) {
    timed(state, [] {
        WorkBudget b = budget();
        benchmark::DoNotOptimize(thin_stroke_mask(input().mask.bytes, kSide, kSide, b));
    });
}

void BM_Tracing(benchmark::State& state) {
    timed(state, [] {
        const Input& in = input();
        WorkBudget b = budget();
        auto skeleton = list_skeleton_pixels(in.thinned);
        benchmark::DoNotOptimize(trace_centerlines(in.thinned, *skeleton, in.g, b));
    });
}

void BM_FourPhases(benchmark::State& state) {
    timed(state, [] {
        const Input& in = input();
        WorkBudget b = budget();
        benchmark::DoNotOptimize(walk_stroke_phases(in.mask.bytes, in.g, in.trace, in.skeleton, b));
    });
}

void BM_Dots(benchmark::State& state) {
    timed(state, [] {
        const Input& in = input();
        WorkBudget b = budget();
        benchmark::DoNotOptimize(place_detached_dots(in.mask.bytes, in.g, in.phases.stones, b));
    });
}

void BM_ExactCheck(benchmark::State& state) {
    timed(state, [] {
        const Input& in = input();
        benchmark::DoNotOptimize(prove_stroke_clearance(in.points, in.g, in.physical, make_cancel_flag(), "refused"));
    });
}

void BM_Diagnostic(benchmark::State& state) {
    timed(state, [] {
        const Input& in = input();
        benchmark::DoNotOptimize(build_thin_line_diagnostic(
            {in.mask.bytes, kSide, kSide, in.physical, 65, in.skeleton, in.passes, in.trace.paths.size(),
             in.trace.omitted_short_chains},
            make_cancel_flag()));
    });
}

void BM_WholeCall(benchmark::State& state) {
    timed(state, [] { benchmark::DoNotOptimize(generate_stroke_centers(input().request, make_cancel_flag())); });
}

BENCHMARK(BM_Bound)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ThinningPass)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Thinning)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Tracing)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FourPhases)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Dots)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ExactCheck)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Diagnostic)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WholeCall)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
