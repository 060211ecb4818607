// Queries on one outline shape: an outer ring of 10,000 points with 100 round holes of 100 points
// each, pitch p = 1 mm. Point location (10^6 random points) through the row buckets, through the
// segment tree and by the plain even-odd scan over all rings; segment containment (10^5 random links
// up to 2.4 p long) through the index on a first call (no memo answer, nothing stored), on a memo
// hit, and by the plain form over the rings. Counter ns_per_query: time per query.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "outline/point_location.hpp"
#include "outline/segment_containment.hpp"
#include "outline/shape_index.hpp"

namespace {

using corv::OutlinePoint;
using corv::Ring;

// Both the scale of the random links and the pitch passed to the containment queries, so changing
// it moves the two together.
constexpr double kPitch = 1.0;

// The shared input of the benchmarks. Queries are drawn in advance so that random number
// generation stays out of the timed loops.
struct Scene {
    Ring outer;
    std::vector<Ring> holes;
    std::vector<OutlinePoint> points;
    std::vector<std::pair<OutlinePoint, OutlinePoint>> links;
};

// Built once, on the first call, and read-only afterwards; the fixed seed gives the benchmarks of
// a run the same queries to compare on.
const Scene& scene() {
    static const Scene s = [] {
        Scene out;
        constexpr int kOuter = 10'000;
        constexpr double kR = 100;
        // The radius stays within 92 and 108 around the centre (100, 100). At i = 0 it is 100 * (1
        // + 0 + 0.02) = 102, which puts the first point at (202, 100).
        for (int i = 0; i < kOuter; ++i) {
            const double a = 2 * std::numbers::pi * i / kOuter;
            const double r = kR * (1 + 0.06 * std::sin(9 * a) + 0.02 * std::cos(31 * a));
            out.outer.push_back({kR + r * std::cos(a), kR + r * std::sin(a)});
        }
        // Hole centres run from 40 to 159.7 on both axes. A hole radius is at most 3.85, so
        // neighbours 13.3 apart cannot touch, and the farthest hole reaches about 84.9 + 3.85 =
        // 88.7 from the centre, inside the outer ring's minimum of 92.
        for (int gx = 0; gx < 10; ++gx) {
            for (int gy = 0; gy < 10; ++gy) {
                const double cx = kR - 60 + gx * 13.3;
                const double cy = kR - 60 + gy * 13.3;
                Ring h;
                for (int i = 0; i < 100; ++i) {
                    const double a = 2 * std::numbers::pi * i / 100;
                    const double r = 3.5 * (1 + 0.1 * std::sin(5 * a));
                    h.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
                }
                out.holes.push_back(std::move(h));
            }
        }
        std::mt19937_64 rng(2024);
        // The square from 0 to 200 also covers corners outside the outline, so the queries mix
        // inside and outside answers.
        std::uniform_real_distribution<double> coord(0, 2 * kR);
        std::uniform_real_distribution<double> angle(0, 2 * std::numbers::pi);
        std::uniform_real_distribution<double> length(0, 2.4 * kPitch);
        for (int i = 0; i < 1'000'000; ++i) out.points.push_back({coord(rng), coord(rng)});
        // These draws continue the same generator after the points, so changing the number of
        // points changes every link too.
        for (int i = 0; i < 100'000; ++i) {
            const OutlinePoint a{coord(rng), coord(rng)};
            const double phi = angle(rng);
            const double len = length(rng);
            out.links.push_back({a, {a.x + len * std::cos(phi), a.y + len * std::sin(phi)}});
        }
        return out;
    }();
    return s;
}

// Builds an index on each call, so callers do it before their timed loop.
corv::OutlineShape shape(bool row_buckets) {
    const Scene& s = scene();
    return {s.outer, s.holes, corv::build_region_index(s.outer, s.holes, row_buckets)};
}

// Inverting the rate gives seconds per iteration, which is time per query only while each
// iteration makes one query: 4,000,000 iterations in 1 s give 2.5e-7, printed as 250n.
void report(benchmark::State& state) {
    state.counters["ns_per_query"] = benchmark::Counter(
        static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Argument 0 builds without row buckets and 1 with them, so the difference is what the buckets add
// to the build.
void BM_BuildIndex(benchmark::State& state) {
    const Scene& s = scene();
    const bool rows = state.range(0) != 0;
    for (auto _ : state) benchmark::DoNotOptimize(corv::build_region_index(s.outer, s.holes, rows));
}
BENCHMARK(BM_BuildIndex)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_PointInShape(benchmark::State& state) {
    const Scene& s = scene();
    const corv::OutlineShape sh = shape(state.range(0) != 0);
    std::size_t i = 0;
    for (auto _ : state) {
        const OutlinePoint p = s.points[i];
        benchmark::DoNotOptimize(corv::point_in_shape(sh, p.x, p.y));
        // Wraps by comparison, which keeps a division out of the timed loop; the points repeat
        // after 1,000,000 iterations.
        if (++i == s.points.size()) i = 0;
    }
    report(state);
}
BENCHMARK(BM_PointInShape)->ArgName("row_buckets")->Arg(1)->Arg(0);

void BM_PointPlainScan(benchmark::State& state) {
    const Scene& s = scene();
    std::size_t i = 0;
    for (auto _ : state) {
        const OutlinePoint p = s.points[i];
        benchmark::DoNotOptimize(corv::point_in_rings(s.outer, s.holes, p.x, p.y));
        if (++i == s.points.size()) i = 0;
    }
    report(state);
}
BENCHMARK(BM_PointPlainScan);

// First calls: the memo is full of unrelated keys, so every query is computed and nothing is stored.
void BM_SegmentInsideShapeFirstCall(benchmark::State& state) {
    const Scene& s = scene();
    const corv::OutlineShape sh = shape(true);
    // The loop tests the memo's size, not k, so it ends only when the memo is full. With room
    // left, links would be stored and answered from the memo once the iterations pass 100,000 and
    // the list repeats.
    for (std::uint64_t k = 0; sh.index->segment_memo.size() < corv::kSegmentMemoLimit; ++k) {
        sh.index->segment_memo.emplace(corv::SegmentMemoKey{k, k, k, k, 0}, false);
    }
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& [a, b] = s.links[i];
        benchmark::DoNotOptimize(corv::segment_inside_shape(sh, a.x, a.y, b.x, b.y, kPitch));
        if (++i == s.links.size()) i = 0;
    }
    report(state);
}
BENCHMARK(BM_SegmentInsideShapeFirstCall);

void BM_SegmentInsideShapeMemoHit(benchmark::State& state) {
    const Scene& s = scene();
    const corv::OutlineShape sh = shape(true);
    // Warming more links than the memo holds would leave some unanswered by it. The limit must
    // also not exceed the 100,000 links, since the indexing below is unchecked.
    const std::size_t n = corv::kSegmentMemoLimit;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& [a, b] = s.links[i];
        corv::segment_inside_shape(sh, a.x, a.y, b.x, b.y, kPitch);
    }
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& [a, b] = s.links[i];
        benchmark::DoNotOptimize(corv::segment_inside_shape(sh, a.x, a.y, b.x, b.y, kPitch));
        // Wraps at n, not at the end of the list, to stay on the links warmed above.
        if (++i == n) i = 0;
    }
    report(state);
}
BENCHMARK(BM_SegmentInsideShapeMemoHit);

// Works from the bare rings with no index or memo, so repeated links are computed in full again.
void BM_SegmentInsideRings(benchmark::State& state) {
    const Scene& s = scene();
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& [a, b] = s.links[i];
        benchmark::DoNotOptimize(corv::segment_inside_rings(a.x, a.y, b.x, b.y, s.outer, s.holes, kPitch));
        if (++i == s.links.size()) i = 0;
    }
    report(state);
}
BENCHMARK(BM_SegmentInsideRings);

}  // namespace

BENCHMARK_MAIN();
