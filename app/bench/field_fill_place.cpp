// The complete v5 placement core on a 2000 x 2000 mask of 600 x 600 mm: a filled disc of radius
// 235 mm (about 45,000 stones of diameter 1.4 mm, holeExtra 0.2, gap 0.51: pitch 2.11 mm) inside a
// spiral stroke three pixels wide. BM_V5Place reports the core's seed_ms and exact_ms, the geometry
// stage and the recovery pass timed on their own, and the peak resident growth of one core run.
// recovery_scan_ms is the same recovery pass answering its nearness questions by scanning every
// existing centre (the bound the grid is measured against); both must propose the same centres.
// recovery_thin_ms and recovery_label_ms time the thinning and the labels, which both forms share.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "bench_support.hpp"
#include "contour/component_labels.hpp"
#include "contour/thinning.hpp"
#include "filled/skeleton_recovery.hpp"
#include "filled/field_fill_core.hpp"
#include "filled/field_fill_exact.hpp"
#include "filled/field_fill_fields.hpp"
#include "filled/field_fill_gap_fill.hpp"
#include "filled/field_fill_placement.hpp"
#include "filled/field_fill_point_grid.hpp"

namespace {

using namespace corv;

// Two benchmarks time placement on the same synthetic mask and settings, deriving the fields
// before the timed loop and handing the core a view that points into them. The first runs the
// core, then repeats its stages by hand, in order, because the geometry stage and recovery work on
// the centres that the earlier stages leave in the store. The second runs only the core, with a
// varying number of workers. A failure marks the run as skipped and returns before the counters
// are set.
constexpr std::uint64_t kPixels = 2000;
constexpr double kFrame = 600.0;
// Goes to the parameters, the core and the seed stages alike; a different value in one of them
// would pair fields with parameters they were not computed for.
constexpr double kDetail = 65.0;

// Diameter, extra and gap add up to the pitch: 1.4 + 0.2 + 0.51 = 2.11 mm, about seven pixels of
// 0.3 mm.
PhysicalSettings settings() {
    PhysicalSettings p;
    p.width = kFrame;
    p.height = kFrame;
    p.diameter = 1.4;
    p.hole_extra = 0.2;
    p.gap = 0.51;
    p.density = 100;
    return p;
}

// Row-major, one byte per pixel, 1 inside the shape and 0 outside. The stroke starts 10 mm outside
// the disc, so the two are separate shapes; at 0.9 mm it is narrower than a 1.4 mm stone.
std::vector<std::uint8_t> make_mask() {
    std::vector<std::uint8_t> mask(kPixels * kPixels, 0);
    // 600 / 2000 = 0.3 mm per pixel; one value serves both axes because frame and mask are square.
    const double px = kFrame / static_cast<double>(kPixels);
    const double c = kFrame / 2.0;
    for (std::uint64_t y = 0; y < kPixels; ++y) {
        for (std::uint64_t x = 0; x < kPixels; ++x) {
            // The half pixel measures from the pixel's centre, which keeps the disc symmetric:
            // columns 999 and 1000 lie at -0.15 and +0.15 mm.
            const double dx = (static_cast<double>(x) + 0.5) * px - c;
            const double dy = (static_cast<double>(y) + 0.5) * px - c;
            if (dx * dx + dy * dy <= 235.0 * 235.0) mask[y * kPixels + x] = 1;
        }
    }
    // A spiral from 245 mm out to about 293 mm, 12 mm further per turn, three pixels wide.
    const double turns = 4.0;
    // The angle step must stay fine enough to leave no holes in the stroke: at the outer radius of
    // 293 mm it moves 0.0002 x 293 = 0.059 mm, about a fifth of a pixel.
    for (double s = 0.0; s < turns * 2.0 * std::numbers::pi; s += 0.0002) {
        const double radius = 245.0 + 12.0 * s / (2.0 * std::numbers::pi);
        const double cx = c + radius * std::cos(s);
        const double cy = c + radius * std::sin(s);
        const auto col = static_cast<std::int64_t>(cx / px);
        const auto row = static_cast<std::int64_t>(cy / px);
        for (std::int64_t oy = -1; oy <= 1; ++oy) {
            for (std::int64_t ox = -1; ox <= 1; ++ox) {
                const std::int64_t xx = col + ox, yy = row + oy;
                // The signed test must come before the casts to unsigned, where a negative index
                // would turn huge. The present spiral stays inside: its farthest reach is 300 +
                // 293 = 593 mm, column 1976. The last condition drops the corners, so each step
                // stamps a plus of five pixels.
                if (xx >= 0 && yy >= 0 && xx < static_cast<std::int64_t>(kPixels) && yy < static_cast<std::int64_t>(kPixels) &&
                    (ox == 0 || oy == 0)) {
                    mask[static_cast<std::uint64_t>(yy) * kPixels + static_cast<std::uint64_t>(xx)] = 1;
                }
            }
        }
    }
    return mask;
}

// Borrows the centres through a span, so the vector behind it must outlive this object and must
// not be resized meanwhile.
class ScanAllCentres final : public CentreNearness {
public:
    explicit ScanAllCentres(std::span<const SeedPoint> centres) : centres_(centres) {}
    // Takes the limit already squared, which avoids a root per centre, and counts a centre exactly
    // at the limit as near. With no centres the answer is false.
    bool any_within(double x, double y, double limit_sq) const override {
        for (const SeedPoint& p : centres_) {
            const double dx = x - p.x;
            const double dy = y - p.y;
            if (dx * dx + dy * dy <= limit_sq) return true;
        }
        return false;
    }

private:
    std::span<const SeedPoint> centres_;
};

double since_ms(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
}

// An iteration holds the core run, the repeated stages and the slow scan together, so the
// benchmark's own time is not the core's; read the counters instead.
void BM_V5Place(benchmark::State& state) {
    const std::vector<std::uint8_t> mask = make_mask();
    const PhysicalSettings physical = settings();
    const PlacementParams params = placement_params(physical, kPixels, kPixels, kDetail);
    const auto computed =
        compute_nextgen_v5_fields(mask, kPixels, kPixels, params.sx, params.sy, params.r, params.t, nullptr);
    if (!computed) {
        state.SkipWithError(computed.error().c_str());
        return;
    }
    const NextGenFields& f = *computed;
    // The hole and wide planes are optional and become null when absent. The pointers lead into
    // the computed fields, which therefore have to outlive the view.
    const PlacementFields view{mask, f.fill(), f.edge, f.hole ? &*f.hole : nullptr, f.wide ? &*f.wide : nullptr};
    const auto run_core = [&] { return place_nextgen_v5(view, kPixels, kPixels, physical, kDetail, nullptr); };

    // Only the memory growth matters here, so the placement result is dropped.
    const double peak = bench::forked_peak_mb([&] { (void)run_core(); });
    // These are overwritten in each iteration, not summed, so the counters show the last one.
    double seed_ms = 0, exact_ms = 0, geometry_ms = 0, recovery_ms = 0, scan_ms = 0, thin_ms = 0, label_ms = 0;
    std::size_t stones = 0, proposals = 0;
    std::uint64_t hash = 0;
    for (auto _ : state) {
        const auto result = run_core();
        if (!result) {
            state.SkipWithError(result.error().c_str());
            return;
        }
        seed_ms = result->seed_ms;
        exact_ms = result->exact_ms;
        stones = result->points.size();
        hash = bench::coordinate_hash(result->points);

        // The later stages once more, each timed on its own.
        const auto seeds = run_seed_stages_nextgen_v5(view, kPixels, kPixels, physical, kDetail, nullptr,
                                                      std::chrono::steady_clock::now());
        // Keeps the addresses of the seed parameters and the view, so both must stay alive and in
        // place while the stages below use it.
        const ExactAcceptance a{&seeds->params, &view, exact_quantities(seeds->params, physical.density)};
        StoneStore store;
        accept_exact_seeds(store, a, seeds->seeds);
        fine_fill_nextgen_v5(store, a);
        // The clock starts only after acceptance and fine fill, which prepare the store but do not
        // belong to the geometry figure.
        auto from = std::chrono::steady_clock::now();
        shape_nextgen_v5(store, a);
        geometry_ms = since_ms(from);

        // Taken after the geometry stage, so recovery measures nearness against the final centres.
        // The scan reads this same vector, which must stay unchanged until both passes are done.
        const std::vector<SeedPoint> existing = copy_points(store.points);
        RecoveryInput input;
        input.mask = mask;
        input.edge = f.edge;
        input.w = kPixels;
        input.h = kPixels;
        input.width = params.width;
        input.height = params.height;
        input.r = params.r;
        input.t = params.t;
        input.pitch = params.P;
        input.symmetric = seeds->params.symmetric;
        input.axis = seeds->params.axis_x;
        input.existing = existing;
        input.settings = nextgen_recovery_settings();
        from = std::chrono::steady_clock::now();
        const auto grid = recover_filled_f1f2(input, nullptr);
        recovery_ms = since_ms(from);
        const ScanAllCentres scan(existing);
        from = std::chrono::steady_clock::now();
        // Gets the same input as the grid pass, so the two times can be compared directly.
        const auto plain = recover_filled_f1f2_with(input, scan, &thin_mask, nullptr);
        scan_ms = since_ms(from);
        // Comparing the sizes first keeps the index in the loop below valid for both lists.
        if (!grid || !plain || grid->size() != plain->size()) {
            state.SkipWithError("the grid and the scan propose different centres");
            return;
        }
        for (std::size_t i = 0; i < grid->size(); ++i) {
            // Coordinates are compared exactly and in order, without tolerance: both forms must
            // make the same decisions in the same sequence.
            if ((*grid)[i].x != (*plain)[i].x || (*grid)[i].y != (*plain)[i].y) {
                state.SkipWithError("the grid and the scan propose different centres");
                return;
            }
        }
        proposals = grid->size();

        // The fixed part of the pass that no nearness question touches.
        from = std::chrono::steady_clock::now();
        const auto thinned = thin_mask(mask, kPixels, kPixels, nullptr);
        thin_ms = since_ms(from);
        from = std::chrono::steady_clock::now();
        const LabelPlane labels = label_components(mask, kPixels, kPixels);
        label_ms = since_ms(from);
        // The two results are not used otherwise; this keeps the compiler from removing the work
        // being timed.
        benchmark::DoNotOptimize(thinned);
        benchmark::DoNotOptimize(labels);
    }
    state.counters["stones"] = static_cast<double>(stones);
    state.counters["seed_ms"] = seed_ms;
    state.counters["exact_ms"] = exact_ms;
    state.counters["geometry_ms"] = geometry_ms;
    state.counters["recovery_ms"] = recovery_ms;
    state.counters["recovery_scan_ms"] = scan_ms;
    state.counters["recovery_thin_ms"] = thin_ms;
    state.counters["recovery_label_ms"] = label_ms;
    state.counters["recovery_proposals"] = static_cast<double>(proposals);
    state.counters["peak_MB"] = peak;
    bench::report_result_hash(state, hash);
}

// The placement core alone with 1, 2, 4 and 8 workers (its seed stages cut by them): the scaling of
// the threaded stages, each run giving the same centres (the hash).
void BM_V5PlaceProcessors(benchmark::State& state) {
    // Mask and fields are static, so the first call builds them and the runs for other worker
    // counts reuse them. That holds because neither depends on the worker count; a failed
    // computation is kept too, and every later run then skips with the same error.
    static const std::vector<std::uint8_t> mask = make_mask();
    const PhysicalSettings physical = settings();
    const PlacementParams params = placement_params(physical, kPixels, kPixels, kDetail);
    static const auto computed =
        compute_nextgen_v5_fields(mask, kPixels, kPixels, params.sx, params.sy, params.r, params.t, nullptr);
    if (!computed) {
        state.SkipWithError(computed.error().c_str());
        return;
    }
    const NextGenFields& f = *computed;
    const PlacementFields view{mask, f.fill(), f.edge, f.hole ? &*f.hole : nullptr, f.wide ? &*f.wide : nullptr};
    const auto processors = static_cast<std::size_t>(state.range(0));
    std::uint64_t hash = 0;
    double seed_ms = 0;
    for (auto _ : state) {
        const auto result = place_nextgen_v5(view, kPixels, kPixels, physical, kDetail, nullptr, processors);
        if (!result) {
            state.SkipWithError(result.error().c_str());
            return;
        }
        // The hash is only reported here; agreement between worker counts shows by comparing the
        // runs.
        hash = bench::coordinate_hash(result->points);
        seed_ms = result->seed_ms;
    }
    state.counters["seed_ms"] = seed_ms;
    state.counters["processors"] = static_cast<double>(processors);
    bench::report_result_hash(state, hash);
}

}  // namespace

BENCHMARK(BM_V5Place)->Iterations(1)->Unit(benchmark::kMillisecond);
// Wall time is the main figure, since it shows the gain from threads. CPU time covers the whole
// process: four workers busy for 100 ms each count as 400 ms, not just the calling thread's share.
BENCHMARK(BM_V5PlaceProcessors)
    ->ArgName("processors")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(2)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
