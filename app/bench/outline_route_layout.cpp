// The route layout on a 400 mm five-point star ring at pitch 2.6 mm (about 150 route stones), both
// flags off (pins, spans, relaxation, pruning, bridges and the corner redistribution all run): with
// no placed stones (the anchor) and with 5,000 placed stones on a lattice around the shape, the
// nearest just outside it. The "staged" runs repeat the layout's stages by hand to time the corner
// redistribution alone; its share of the call is reported as the counter "redistribute_share".
// Within an engine run the placed stones' grid base is built once and shared by every later grid
// (the shared prefix cache of the run context): the "run" variants keep one context across calls,
// as consecutive contours of one run do; the plain ones start a fresh run every call and so build
// the base of 5,000 stones each time ("PlacedGrid" times that build alone, warm). A fresh run's base
// is filed into blocks the heap kept from the last freed base (the program's heap policy keeps
// blocks of this size), so such a call pays for the filing, not for the first touch of fresh pages.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include "outline/ring_arc.hpp"
#include "outline/ring_profile.hpp"
#include "outline/ring_redistribution.hpp"
#include "outline/route_layout.hpp"
#include "outline/route_layout_stages.hpp"
#include "outline/run_context.hpp"
#include "outline/trial_grid.hpp"

namespace {

using corv::OutlinePoint;
using corv::Ring;

constexpr double kPitch = 2.6;
constexpr double kFrame = 240;

Ring star_ring() {
    Ring out;
    // Outer radius 60, inner 30: ten sides of about 39.8 mm, each cut into 20 points.
    std::vector<OutlinePoint> v;
    for (int i = 0; i < 10; ++i) {
        const double a = std::numbers::pi * i / 5 + std::numbers::pi / 2;
        const double r = i % 2 == 0 ? 60 : 30;
        v.push_back({120 + r * std::cos(a), 120 + r * std::sin(a)});
    }
    for (int i = 0; i < 10; ++i) {
        const OutlinePoint a = v[static_cast<std::size_t>(i)];
        const OutlinePoint b = v[static_cast<std::size_t>((i + 1) % 10)];
        for (int k = 0; k < 20; ++k) out.push_back({a.x + (b.x - a.x) * k / 20, a.y + (b.y - a.y) * k / 20});
    }
    return out;
}

double distance_to_ring(const Ring& ring, OutlinePoint q) {
    double best = INFINITY;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const OutlinePoint a = ring[i];
        const OutlinePoint b = ring[(i + 1) % ring.size()];
        const double dx = b.x - a.x;
        const double dy = b.y - a.y;
        const double t = std::clamp(((q.x - a.x) * dx + (q.y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
        best = std::min(best, std::hypot(a.x + t * dx - q.x, a.y + t * dy - q.y));
    }
    return best;
}

const std::vector<OutlinePoint>& placed_stones() {
    static const std::vector<OutlinePoint> out = [] {
        const Ring ring = star_ring();
        std::vector<OutlinePoint> v;
        for (int i = 0; i < 90 && v.size() < 5000; ++i) {
            for (int j = 0; j < 90 && v.size() < 5000; ++j) {
                const OutlinePoint q{3 + 2.65 * i, 3 + 2.65 * j};
                if (corv::ring_contains(ring, q.x, q.y) || distance_to_ring(ring, q) < 1.2 * kPitch) continue;
                v.push_back(q);
            }
        }
        return v;
    }();
    return out;
}

corv::OutlineRunContext run_context() {
    corv::OutlineRunContext ctx;
    ctx.prefix_cache = corv::SharedPrefixCache::fresh(true, false);
    return ctx;
}

void BM_PlacedGrid(benchmark::State& state) {
    for (auto _ : state) {
        corv::OutlineRunContext ctx = run_context();
        auto g = corv::shared_prefix_grid(ctx, kFrame, kFrame, 2.0, kPitch, placed_stones());
        benchmark::DoNotOptimize(g);
    }
}
BENCHMARK(BM_PlacedGrid)->Unit(benchmark::kMillisecond);

void BM_RouteLayout(benchmark::State& state) {
    const Ring ring = star_ring();
    const bool with_placed = state.range(0) != 0;
    const bool one_run = state.range(1) != 0;
    corv::OutlineRunContext run = run_context();
    const std::vector<OutlinePoint> none;
    const std::vector<OutlinePoint>& placed = with_placed ? placed_stones() : none;
    corv::RouteLayoutRequest req;
    req.route_ring = ring;
    req.frame = {kFrame, kFrame, 2.0, kPitch};
    req.placed = placed;
    req.label = "p2_v26_corner_sym";
    std::size_t stones = 0;
    for (auto _ : state) {
        corv::OutlineRunContext fresh = run_context();
        auto r = corv::build_route_layout(one_run ? run : fresh, req);
        stones = r ? r->points.size() : 0;
        benchmark::DoNotOptimize(r);
    }
    state.counters["stones"] = static_cast<double>(stones);
    state.counters["placed"] = static_cast<double>(placed.size());
}
BENCHMARK(BM_RouteLayout)
    ->ArgNames({"placed", "run"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

void BM_RouteLayoutStaged(benchmark::State& state) {
    const Ring ring = star_ring();
    const bool with_placed = state.range(0) != 0;
    const std::vector<OutlinePoint> none;
    const std::vector<OutlinePoint>& placed = with_placed ? placed_stones() : none;
    double total = 0;
    double redistribute = 0;
    std::uint64_t passes = 0;
    corv::OutlineRunContext ctx = run_context();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::vector<double> cumulative = corv::cumulative_ring_lengths(ring);
        const auto corners = corv::find_ring_corners(ring, cumulative, cumulative.back(), 2.2, 42);
        corv::RouteLayoutState st =
            corv::new_route_layout_state(ctx, ring, ring, {}, {kFrame, kFrame, 2.0, kPitch}, placed);
        corv::place_corner_pins(st, corners);
        const corv::SpanPlan plan = corv::plan_span_counts(st.pins, st.twin_pins, st.length, kPitch);
        corv::fill_spans(st, plan);
        corv::relax_route(st, 60, true);
        corv::prune_route(st);
        corv::bridge_route(st);
        const auto r0 = std::chrono::steady_clock::now();
        corv::redistribute_route(st);
        const auto r1 = std::chrono::steady_clock::now();
        auto result = corv::assemble_route_graph(st, "x");
        benchmark::DoNotOptimize(result);
        const auto t1 = std::chrono::steady_clock::now();
        total += std::chrono::duration<double>(t1 - t0).count();
        redistribute += std::chrono::duration<double>(r1 - r0).count();
        passes = st.counters.redistribution_passes;
    }
    state.counters["redistribute_share"] = total > 0 ? redistribute / total : 0;
    state.counters["redistribution_passes"] = static_cast<double>(passes);
}
BENCHMARK(BM_RouteLayoutStaged)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The ring stone redistribution alone on the star ring, with stones every 1.1 pitch and every tenth
// one taken out (15 long links, so that all 16 passes run), without and with the 5,000 placed stones.
void BM_Redistribute(benchmark::State& state) {
    const Ring ring = star_ring();
    const std::vector<OutlinePoint> none;
    const std::vector<OutlinePoint>& placed = state.range(0) != 0 ? placed_stones() : none;
    const double L = corv::cumulative_ring_lengths(ring).back();
    std::vector<double> positions;
    for (std::size_t k = 0; static_cast<double>(k) * 1.1 * kPitch < L - kPitch; ++k) {
        if (k % 10 != 5) positions.push_back(static_cast<double>(k) * 1.1 * kPitch);
    }
    corv::OutlineRunContext ctx = run_context();
    std::size_t passes = 0;
    double ratio = 0;
    for (auto _ : state) {
        auto r = corv::redistribute_ring_stones(ctx, ring, ring, {}, positions, kPitch, {}, placed,
                                                corv::RingRedistributionFrame{kFrame, kFrame, 2.0});
        passes = r.passes;
        ratio = r.final_max_ratio;
        benchmark::DoNotOptimize(r);
    }
    state.counters["passes"] = static_cast<double>(passes);
    state.counters["final_max_ratio"] = ratio;
    state.counters["stones"] = static_cast<double>(positions.size());
}
BENCHMARK(BM_Redistribute)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
