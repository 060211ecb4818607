// The v2.5 closed-loop route over a corpus of 50 rings (circles, ellipses, stars and letter
// outlines, 20 to 400 mm round) laid out in a 1400 x 700 mm frame with 5,000 stones placed around
// them, pitch 2.6 mm, hole 2.0 mm. Each ring is solved in turn and its stones join the placed list,
// as the layout run does. Shared: the grids stand on the run's shared prefix cache and the smooth
// trials roll back. Plain (the anchor): every grid and every trial is rebuilt from the placed list.
// Counters: mean and maximum ms per call, and the trial-grid counters of one corpus run. The plain
// run checks that it returns exactly the routes of the shared one.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include "common/json.hpp"

#include "outline/closed_loop_route.hpp"
#include "outline/exact_grid.hpp"
#include "outline/ring.hpp"
#include "outline/ring_arc.hpp"
#include "outline/run_context.hpp"
#include "outline/outline_fixtures.hpp"
#include "outline/route_fixtures.hpp"

namespace {

using corv::OutlinePoint;
using corv::Ring;

constexpr double kPitch = 2.6;
constexpr double kHole = 2.0;
constexpr double kCell = 140;
constexpr int kColumns = 10;
constexpr int kRows = 5;
constexpr double kWidth = kCell * kColumns;
constexpr double kHeight = kCell * kRows;
constexpr std::size_t kStonesPerCell = 100;

// Scales a ring about its box centre so that its perimeter becomes `perimeter`.
Ring with_perimeter(Ring ring, double perimeter, double cx, double cy) {
    const double L = corv::cumulative_ring_lengths(ring).back();
    const corv::RingBox b = corv::ring_box(ring);
    const double mx = (b.min_x + b.max_x) / 2;
    const double my = (b.min_y + b.max_y) / 2;
    const double f = perimeter / L;
    for (OutlinePoint& p : ring) p = {cx + (p.x - mx) * f, cy + (p.y - my) * f};
    return ring;
}

struct Corpus {
    std::vector<Ring> rings;
    std::vector<OutlinePoint> placed;
};

const Corpus& corpus() {
    static const Corpus c = [] {
        Corpus out;
        for (int i = 0; i < kColumns * kRows; ++i) {
            const double cx = kCell * (i % kColumns) + kCell / 2;
            const double cy = kCell * (i / kColumns) + kCell / 2;
            // Perimeters spread geometrically from 20 to 400 mm.
            const double perimeter = 20 * std::pow(20.0, static_cast<double>(i) / (kColumns * kRows - 1));
            Ring shape;
            switch (i % 7) {
                case 0: shape = corv::test::circle(0, 0, 10, 240, 0.1 * i); break;
                case 1: shape = corv::test::ellipse(0, 0, 10, 5.5, 240, 0.2 * i); break;
                case 2: shape = corv::test::star(0, 0, 10, 5, 5 + i % 4, 0.05 * i); break;
                case 3: shape = corv::test::letter_l(0, 0, 10); break;
                case 4: shape = corv::test::letter_t(0, 0, 10); break;
                case 5: shape = corv::test::letter_e(0, 0, 10); break;
                default: shape = corv::test::letter_c(0, 0, 10); break;
            }
            out.rings.push_back(with_perimeter(std::move(shape), perimeter, cx, cy));
        }
        // Stones around each ring, within its cell, the pitch apart; some close enough to the ring
        // to block positions on it.
        corv::ExactStoneGrid grid = corv::new_exact_grid(kWidth, kHeight, kHole, kPitch);
        std::mt19937_64 rng(2026);
        for (int i = 0; i < kColumns * kRows; ++i) {
            const Ring& ring = out.rings[static_cast<std::size_t>(i)];
            const corv::RingBox b = corv::ring_box(ring);
            const double x0 = std::max(kCell * (i % kColumns) + 2, b.min_x - 12);
            const double x1 = std::min(kCell * (i % kColumns + 1) - 2, b.max_x + 12);
            const double y0 = std::max(kCell * (i / kColumns) + 2, b.min_y - 12);
            const double y1 = std::min(kCell * (i / kColumns + 1) - 2, b.max_y + 12);
            std::uniform_real_distribution<double> ux(x0, x1);
            std::uniform_real_distribution<double> uy(y0, y1);
            std::size_t placed = 0;
            for (std::size_t tries = 0; placed < kStonesPerCell && tries < 200000; ++tries) {
                const OutlinePoint p{ux(rng), uy(rng)};
                if (corv::ring_contains(ring, p.x, p.y) || corv::distance_to_polyline(p.x, p.y, ring) < 0.5 * kPitch) {
                    continue;
                }
                if (!corv::can_place_fixed4(grid, p.x, p.y)) continue;
                corv::insert_stone_fixed4(grid, p.x, p.y);
                out.placed.push_back(p);
                ++placed;
            }
        }
        return out;
    }();
    return c;
}

struct CorpusRun {
    std::vector<nlohmann::json> routes;
    std::vector<double> ms;
    corv::TrialGridProfile profile;
};

CorpusRun run_corpus(bool shared) {
    const Corpus& c = corpus();
    corv::OutlineRunContext ctx;
    if (shared) ctx.prefix_cache = corv::SharedPrefixCache::fresh(true, true);
    ctx.grid_profile.on = true;
    std::vector<OutlinePoint> placed = c.placed;
    CorpusRun out;
    for (const Ring& ring : c.rings) {
        const auto start = std::chrono::steady_clock::now();
        nlohmann::json route = corv::solve_closed_loop_v25(ctx, ring, kWidth, kHeight, kHole, kPitch, placed, shared);
        out.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (route.is_object()) {
            for (const auto& p : route["points"]) placed.push_back({p["x"].get<double>(), p["y"].get<double>()});
        }
        out.routes.push_back(std::move(route));
    }
    out.profile = ctx.grid_profile;
    return out;
}

void report(benchmark::State& state, const std::vector<double>& totals, const CorpusRun& last) {
    double sum = 0;
    for (const double t : last.ms) sum += t;
    state.counters["mean_ms"] = sum / static_cast<double>(last.ms.size());
    state.counters["max_ms"] = *std::max_element(last.ms.begin(), last.ms.end());
    double corpus_ms = 0;
    for (const double t : totals) corpus_ms += t;
    state.counters["corpus_ms"] = corpus_ms / static_cast<double>(totals.size());
    std::size_t found = 0;
    for (const auto& r : last.routes) found += r.is_object() ? 1 : 0;
    state.counters["routes"] = static_cast<double>(found);
    const corv::TrialGridProfile& p = last.profile;
    state.counters["trials"] = static_cast<double>(p.trials);
    state.counters["prefix_builds"] = static_cast<double>(p.prefix_builds);
    state.counters["prefix_inserts"] = static_cast<double>(p.prefix_inserts);
    state.counters["rolled_back"] = static_cast<double>(p.rolled_back);
    state.counters["shared_base_inserts"] = static_cast<double>(p.shared_base_inserts);
    state.counters["shared_prefix_checked"] = static_cast<double>(p.shared_prefix_checked);
    std::uint64_t hash = 1469598103934665603ULL;
    for (const auto& r : last.routes) {
        if (!r.is_object()) continue;
        std::vector<OutlinePoint> points;
        for (const auto& p : r["points"]) points.push_back({p["x"].get<double>(), p["y"].get<double>()});
        hash = corv::bench::coordinate_hash(points, hash);
    }
    corv::bench::report_result_hash(state, hash);
}

void run(benchmark::State& state, bool shared) {
    static const CorpusRun reference = run_corpus(true);
    std::vector<double> totals;
    CorpusRun last;
    for (auto _ : state) {
        last = run_corpus(shared);
        double t = 0;
        for (const double m : last.ms) t += m;
        totals.push_back(t);
    }
    if (last.routes != reference.routes) {
        state.SkipWithError("the shared and the plain grids gave different routes");
        return;
    }
    report(state, totals, last);
}

void BM_ClosedLoopV25Shared(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_ClosedLoopV25Shared)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ClosedLoopV25Plain(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_ClosedLoopV25Plain)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
