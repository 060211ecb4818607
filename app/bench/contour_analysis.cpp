// The analysis of one contour region: a 1000 x 1000 letter-like mask (strokes of several widths,
// counters, dots inside counters, thin serifs) on a 300 mm frame, with the stone size SS10: hole
// radius 15,000 and pitch 36,000 units. `Analysis/workers:N` runs the whole analysis with N workers
// and reports the milliseconds of its steps (distance, labels with counter anchors, rows, skeleton)
// per call, the ratio to the kernel's distance field of the same mask (timed in the same run, with the
// same worker count) and the peak resident memory of the process. The single steps are timed on their
// own below it, and the thinning beside a naive form that rescans the whole raster in every
// sub-iteration.
//
// Memory: the C library is told to keep freed blocks (mallopt), so the runs time recycled memory;
// `Analysis/fresh` returns all freed memory to the system between calls (malloc_trim), so that every
// call pays for first touching its pages, as the first analysis of a solve does. Page faults are
// dear on virtual machines.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "common/scoped_workers.hpp"
#include "contour/component_labels.hpp"
#include "contour/counter_anchors.hpp"
#include "contour/edt.hpp"
#include "contour/offset_rings.hpp"
#include "contour/skeleton_graph.hpp"
#include "contour/solver_records.hpp"
#include "contour/source_analysis.hpp"
#include "contour/thinning.hpp"

namespace {

constexpr std::uint64_t kSide = 1000;
constexpr std::int64_t kFrame = 3'000'000;  // 300 mm
constexpr std::int64_t kRadius = 15'000;
constexpr std::int64_t kPitch = 36'000;

struct Canvas {
    std::vector<std::uint8_t> m = std::vector<std::uint8_t>(kSide * kSide, 0);
    void put(double x, double y, std::uint8_t v) {
        if (x < 0 || y < 0 || x >= kSide || y >= kSide) return;
        m[static_cast<std::size_t>(y) * kSide + static_cast<std::size_t>(x)] = v;
    }
    // Pixels whose centre lies within the ring [r0, r1] around (cx, cy).
    void ring(double cx, double cy, double r0, double r1, std::uint8_t v = 1) {
        for (double y = std::floor(cy - r1); y <= cy + r1; ++y)
            for (double x = std::floor(cx - r1); x <= cx + r1; ++x) {
                const double dx = x + 0.5 - cx, dy = y + 0.5 - cy, d2 = dx * dx + dy * dy;
                if (d2 <= r1 * r1 && d2 >= r0 * r0) put(x, y, v);
            }
    }
    // A stroke of the given width between two points.
    void stroke(double x0, double y0, double x1, double y1, double width, std::uint8_t v = 1) {
        const double half = width / 2, lx = x1 - x0, ly = y1 - y0, l2 = lx * lx + ly * ly;
        for (double y = std::floor(std::min(y0, y1) - half); y <= std::max(y0, y1) + half; ++y)
            for (double x = std::floor(std::min(x0, x1) - half); x <= std::max(x0, x1) + half; ++x) {
                const double px = x + 0.5 - x0, py = y + 0.5 - y0;
                const double t = std::clamp((px * lx + py * ly) / l2, 0.0, 1.0);
                const double ex = px - t * lx, ey = py - t * ly;
                if (ex * ex + ey * ey <= half * half) put(x, y, v);
            }
    }
};

// Nine glyph cells of about 330 pixels: "o" with a dot in its counter, "A", "i", "B"-like double
// counter, "e", "l" with a thin serif, "x", "8" and a ring of small dots.
std::vector<std::uint8_t> letter_mask() {
    Canvas c;
    auto cell = [](int k) { return std::pair<double, double>{(k % 3) * 333.0 + 20, (k / 3) * 333.0 + 20}; };
    auto [ox, oy] = cell(0);
    c.ring(ox + 145, oy + 145, 70, 135);
    c.ring(ox + 145, oy + 145, 0, 22);
    auto [ax, ay] = cell(1);
    c.stroke(ax + 20, ay + 290, ax + 145, ay + 10, 60);
    c.stroke(ax + 145, ay + 10, ax + 270, ay + 290, 60);
    c.stroke(ax + 80, ay + 190, ax + 210, ay + 190, 40);
    auto [ix, iy] = cell(2);
    c.stroke(ix + 145, iy + 110, ix + 145, iy + 290, 70);
    c.ring(ix + 145, iy + 40, 0, 38);
    auto [bx, by] = cell(3);
    c.stroke(bx + 50, by + 10, bx + 50, by + 290, 60);
    c.ring(bx + 130, by + 80, 30, 75);
    c.ring(bx + 140, by + 215, 35, 80);
    auto [ex, ey] = cell(4);
    c.ring(ex + 145, ey + 150, 65, 125);
    c.stroke(ex + 30, ey + 150, ex + 260, ey + 150, 45);
    c.stroke(ex + 200, ey + 200, ex + 280, ey + 230, 80, 0);  // the opening
    auto [lx, ly] = cell(5);
    c.stroke(lx + 145, ly + 10, lx + 145, ly + 290, 55);
    c.stroke(lx + 60, ly + 290, lx + 230, ly + 290, 8);  // a thin serif
    c.stroke(lx + 60, ly + 12, lx + 145, ly + 12, 5);
    auto [xx, xy] = cell(6);
    c.stroke(xx + 20, xy + 20, xx + 270, xy + 280, 50);
    c.stroke(xx + 270, xy + 20, xx + 20, xy + 280, 50);
    auto [ex8, ey8] = cell(7);
    c.ring(ex8 + 145, ey8 + 80, 35, 80);
    c.ring(ex8 + 145, ey8 + 215, 45, 95);
    auto [dx, dy] = cell(8);
    for (int k = 0; k < 12; ++k) {
        const double a = k * 3.141592653589793 / 6;
        c.ring(dx + 145 + 110 * std::cos(a), dy + 145 + 110 * std::sin(a), 0, 18 + 2 * (k % 4));
    }
    return c.m;
}

const std::vector<std::uint8_t>& mask() {
    static const std::vector<std::uint8_t> m = letter_mask();
    return m;
}

corv::ContourSourceRequest request(unsigned workers) {
    corv::ContourSourceRequest q;
    q.w = q.h = kSide;
    q.frame_w = q.frame_h = kFrame;
    q.cut_hole_radius = kRadius;
    q.pitch = kPitch;
    q.ring_count = 3;
    q.region = 1;
    q.workers = workers;
    q.want_skeleton = true;
    return q;
}

unsigned workers_of(const benchmark::State& state) {
    return state.range(0) == 0 ? corv::contour_worker_count() : static_cast<unsigned>(state.range(0));
}

double field_ms(unsigned workers) {
    double best = 1e300;
    for (int k = 0; k < 5; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        auto f = corv::compute_distance_field_bounded(mask(), kSide, kSide, workers, nullptr);
        benchmark::DoNotOptimize(f);
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void run_analysis(benchmark::State& state, bool fresh) {
    const unsigned workers = workers_of(state);
    const corv::SolverProfile profile = corv::built_in_solver_profile();
    corv::ContourSolveStats stats;
    std::size_t paths = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::uint8_t> copy = mask();
        if (fresh) malloc_trim(0);
        state.ResumeTiming();
        auto a = corv::analyse_contour_source(std::move(copy), request(workers), profile, nullptr, stats);
        paths = 0;
        for (const auto& row : a->rows) paths += row.size();
        benchmark::DoNotOptimize(a);
        state.PauseTiming();
        a.reset();
        state.ResumeTiming();
    }
    const auto n = static_cast<double>(state.iterations());
    const double total = (stats.distance_ms + stats.labels_ms + stats.rings_ms + stats.skeleton_ms) / n;
    const double anchor = field_ms(workers);
    state.counters["distance_ms"] = stats.distance_ms / n;
    state.counters["labels_anchors_ms"] = stats.labels_ms / n;
    state.counters["rings_ms"] = stats.rings_ms / n;
    state.counters["skeleton_ms"] = stats.skeleton_ms / n;
    state.counters["field_anchor_ms"] = anchor;
    state.counters["x_field"] = total / anchor;
    state.counters["paths"] = static_cast<double>(paths);
    state.counters["workers"] = workers;
    state.counters["peak_rss_MB"] = peak_rss_mb();
}

void BM_Analysis(benchmark::State& state) { run_analysis(state, false); }
BENCHMARK(BM_Analysis)->Name("Analysis")->ArgName("workers")->Arg(1)->Arg(0)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_AnalysisFresh(benchmark::State& state) { run_analysis(state, true); }
BENCHMARK(BM_AnalysisFresh)->Name("Analysis/fresh")->ArgName("workers")->Arg(0)->Unit(benchmark::kMillisecond);

void BM_Field(benchmark::State& state) {
    const unsigned workers = workers_of(state);
    for (auto _ : state) {
        auto f = corv::compute_distance_field_bounded(mask(), kSide, kSide, workers, nullptr);
        benchmark::DoNotOptimize(f);
    }
    state.counters["workers"] = workers;
}
BENCHMARK(BM_Field)->Name("DistanceField")->ArgName("workers")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_Labels(benchmark::State& state) {
    for (auto _ : state) {
        auto p = corv::label_components(mask(), kSide, kSide);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_Labels)->Name("Labels")->Unit(benchmark::kMillisecond);

void BM_Anchors(benchmark::State& state) {
    const unsigned workers = workers_of(state);
    const corv::LabelPlane plane = corv::label_components(mask(), kSide, kSide);
    std::size_t groups = 0;
    for (auto _ : state) {
        auto g = corv::find_counter_anchors(plane, kSide, kSide, kFrame, kFrame, kRadius, true, workers, nullptr);
        groups = g->groups.size();
        benchmark::DoNotOptimize(g);
    }
    state.counters["counters"] = static_cast<double>(groups);
    state.counters["workers"] = workers;
}
BENCHMARK(BM_Anchors)->Name("CounterAnchors")->ArgName("workers")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The same on the rounds of one kept team, as the analysis runs it: the centre field and the scan of
// the counters' rows on its members.
void BM_AnchorsOnTeam(benchmark::State& state) {
    const unsigned workers = workers_of(state);
    const corv::LabelPlane plane = corv::label_components(mask(), kSide, kSide);
    std::size_t groups = 0;
    corv::run_scoped_team(workers, [&](const corv::TeamRound& round, const corv::TeamRound&) {
        for (auto _ : state) {
            auto g = corv::find_counter_anchors(plane, kSide, kSide, kFrame, kFrame, kRadius, true, workers, nullptr,
                                                &round);
            groups = g->groups.size();
            benchmark::DoNotOptimize(g);
        }
    });
    state.counters["counters"] = static_cast<double>(groups);
    state.counters["workers"] = workers;
}
BENCHMARK(BM_AnchorsOnTeam)->Name("CounterAnchors/team")->ArgName("workers")->Arg(0)->Unit(benchmark::kMillisecond);

void BM_Rings(benchmark::State& state) {
    const auto field = corv::compute_distance_field_serial(mask(), kSide, kSide);
    const corv::LabelPlane plane = corv::label_components(mask(), kSide, kSide);
    corv::OffsetRingRequest q;
    q.cut_hole_radius = kRadius;
    q.pitch = kPitch;
    q.bounded_ring_tracing = state.range(0) != 0;
    q.distance = field.values;
    q.raster_w = q.raster_h = kSide;
    q.frame_w = q.frame_h = kFrame;
    q.foreground_box = corv::foreground_box(mask(), kSide, kSide);
    q.labels = plane.labels;
    q.label_kind = plane.label_kind;
    for (auto _ : state) {
        for (std::uint64_t a = 0; a < 3; ++a) {
            auto paths = corv::trace_offset_ring_contours(q, a);
            benchmark::DoNotOptimize(paths);
        }
    }
}
BENCHMARK(BM_Rings)->Name("ThreeRowsSerial")->ArgName("bounded")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_Skeleton(benchmark::State& state) {
    for (auto _ : state) {
        auto thin = corv::thin_mask(mask(), kSide, kSide, nullptr);
        auto branches = corv::trace_skeleton_graph(*thin, kSide, kSide);
        benchmark::DoNotOptimize(branches);
    }
}
BENCHMARK(BM_Skeleton)->Name("Skeleton")->Unit(benchmark::kMillisecond);

// Zhang and Suen's thinning with the same tables, rescanning every pixel in every sub-iteration.
std::vector<std::uint8_t> naive_thinning(const std::vector<std::uint8_t>& mask_bytes) {
    const corv::ThinningTables tables = corv::build_thinning_tables();
    const std::size_t stride = kSide + 2;
    std::vector<std::uint8_t> g(stride * (kSide + 2), 0);
    for (std::size_t y = 0; y < kSide; ++y)
        std::copy_n(mask_bytes.data() + y * kSide, kSide, g.data() + (y + 1) * stride + 1);
    const auto s = static_cast<std::ptrdiff_t>(stride);
    const std::ptrdiff_t around[8] = {-s, -s + 1, 1, s + 1, s, s - 1, -1, -s - 1};
    std::vector<std::size_t> gone;
    for (bool changed = true; changed;) {
        changed = false;
        for (int k = 0; k < 2; ++k) {
            gone.clear();
            for (std::size_t y = 1; y <= kSide; ++y)
                for (std::size_t x = 1; x <= kSide; ++x) {
                    const std::size_t at = y * stride + x;
                    if (!g[at]) continue;
                    unsigned code = 0;
                    for (unsigned d = 0; d < 8; ++d)
                        code |= static_cast<unsigned>(g[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(at) + around[d])]) << d;
                    if (tables[256 * static_cast<unsigned>(k) + code]) gone.push_back(at);
                }
            for (const std::size_t at : gone) g[at] = 0;
            changed = changed || !gone.empty();
        }
    }
    return g;
}

void BM_Thin(benchmark::State& state) {
    for (auto _ : state) {
        auto t = state.range(0) == 0   ? corv::thin_mask(mask(), kSide, kSide, nullptr)
                 : state.range(0) == 1 ? corv::thin_mask_whole_raster(mask(), kSide, kSide, nullptr)
                                       : std::optional<std::vector<std::uint8_t>>(naive_thinning(mask()));
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(BM_Thin)->Name("Thinning")->ArgName("table0_whole1_naive2")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    corv::bench::keep_large_blocks();
    return corv::bench::run_benchmarks(argc, argv);
}
