// A whole filled generation: the 600 x 400 mm rectangle of the relaxation benchmark (stones of
// diameter 2.0, holeExtra 0.1, gap 0.51, density 100: pitch 2.61 mm, about 40,000 stones), and a
// 400 x 300 mm one. On these rectangles the overlap separation never settles and runs its 130 passes
// twice; the large one used to end with "Native Filled work budget exceeded" when every examined pair
// was charged to the budget. A failure names the work after each finished stage.
// BM_FilledGenerate runs generate_filled_v3 with 1, 2, 4 and 8 processors and with all of them (the
// relaxation and the neighbour stages use at most 8 workers; the separations run on one); counters:
// nativeMs, ms of each stage (stage0_lattice ... stage7_pockets), work_units (of the 100,000,000
// budget), stones, hex_fill (stones / (area / (0.866 x (1.012 p)^2))), peak_MB (resident growth of
// one forked run) and result_hash (low 32 bits over every coordinate: the same for every thread
// count; the label carries all 64). BM_FilledRelaxBound times 75 relaxation iterations alone on the
// same lattice: the generation's goal is at most twice that, with hex_fill at least 0.95.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "common/scoped_workers.hpp"
#include "filled/filled_fixtures.hpp"
#include "filled/lattice_fill.hpp"
#include "filled/relaxation.hpp"

namespace {

using namespace corv;

FilledRequest request(double width, double height) {
    FilledRequest r;
    r.contours = {{{0, 0}, {width, 0}, {width, height}, {0, height}}};
    r.width = width;
    r.height = height;
    r.diameter = 2.0;
    r.hole_extra = 0.1;
    r.gap = 0.51;
    r.density = 100;
    return r;
}

// Arguments: frame width and height in mm, processors (0: all).
std::size_t processors_of(const benchmark::State& state) {
    return state.range(2) == 0 ? reported_processor_count() : static_cast<std::size_t>(state.range(2));
}

void BM_FilledGenerate(benchmark::State& state) {
    const std::size_t processors = processors_of(state);
    const FilledRequest r = request(static_cast<double>(state.range(0)), static_cast<double>(state.range(1)));
    const double peak = bench::forked_peak_mb([&] { benchmark::DoNotOptimize(generate_filled_v3(r, nullptr, processors)); });
    FilledRunStats stats;
    std::uint64_t hash = 0;
    double native_ms = 0.0;
    std::size_t stones = 0;
    for (auto _ : state) {
        stats = {};
        auto result = generate_filled_v3(r, nullptr, processors, &stats);
        if (!result) {
            std::string why = result.error() + " after " + std::to_string(stats.stage_ms.size()) +
                                    " stages, work";
            for (const std::uint64_t w : stats.stage_work) why += " " + std::to_string(w);
            state.SkipWithError(why.c_str());
            return;
        }
        native_ms = result->native_ms;
        stones = result->points.size();
        hash = bench::coordinate_hash(result->points);
    }
    const double pitch = filled_pitch(r.diameter, r.hole_extra, r.gap, r.density);
    const double cell = 1.012 * pitch;
    state.counters["nativeMs"] = native_ms;
    const char* names[] = {"lattice", "relax55", "clear1", "gap", "relax20", "clear2", "spacing", "pockets"};
    for (std::size_t k = 0; k < stats.stage_ms.size() && k < 8; ++k) {
        state.counters["stage" + std::to_string(k) + "_" + names[k]] = stats.stage_ms[k];
    }
    state.counters["work_units"] = static_cast<double>(stats.work);
    state.counters["stones"] = static_cast<double>(stones);
    state.counters["hex_fill"] = static_cast<double>(stones) / (r.width * r.height / (0.866 * cell * cell));
    state.counters["peak_MB"] = peak;
    state.counters["result_hash"] = static_cast<double>(hash & 0xffffffffULL);
    bench::report_result_hash(state, hash);
}
BENCHMARK(BM_FilledGenerate)->Args({600, 400, 1})->Args({600, 400, 2})->Args({600, 400, 4})->Args({600, 400, 8})->Args({600, 400, 0})->Args({400, 300, 1})->Args({400, 300, 2})->Args({400, 300, 4})->Args({400, 300, 8})->Args({400, 300, 0})->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_FilledRelaxBound(benchmark::State& state) {
    const std::size_t processors = processors_of(state);
    const FilledRequest r = request(static_cast<double>(state.range(0)), static_cast<double>(state.range(1)));
    FillContext context = filled_test::make_context(r.contours, r.width, r.height);
    const std::vector<Stone> start = filled_test::lattice(context);
    double ms = 0.0;
    for (auto _ : state) {
        std::vector<Stone> stones = start;
        context.work = 0;
        const auto t0 = std::chrono::steady_clock::now();
        auto done = relax_filled_v3(stones, context, 75, processors);
        ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (!done) {
            state.SkipWithError(done.error().c_str());
            return;
        }
    }
    state.counters["relax75_ms"] = ms;
    state.counters["stones"] = static_cast<double>(start.size());
}
BENCHMARK(BM_FilledRelaxBound)->Args({600, 400, 1})->Args({600, 400, 2})->Args({600, 400, 4})->Args({600, 400, 8})->Args({600, 400, 0})->Args({400, 300, 1})->Args({400, 300, 2})->Args({400, 300, 4})->Args({400, 300, 8})->Args({400, 300, 0})->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
