// The next-generation filled engine's exact distance field and field stage on a 2000 x 2000 mask (a
// disc with counters and thin strokes) at 0.3 mm per pixel, with 1, 2 and all workers; the seed
// stages on a 254 x 254 mm square at hole 3.0 mm / pitch 3.51 mm. Beside them, in the same run: the
// memory bound (four memcpy passes over the 32 MB working array of one field) and, when OpenCV's
// image processing library is installed, its exact Euclidean distanceTransform of the same mask on
// one thread.
//
// Counter "ms" is the mean wall time of one call. With CORV_BENCH_WARM_MEMORY=1 in the environment
// the C library keeps large blocks between calls (mallopt), so the figures are on recycled memory;
// without it every call maps fresh memory, as a generation does.

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "filled/field_fill_fields.hpp"
#include "filled/field_fill_placement.hpp"
#include "mask_painting.hpp"

#ifdef CORV_BENCH_WITH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

constexpr std::uint64_t kSide = 2000;
constexpr double kPixel = 0.3;  // mm

// A disc with round counters, a ring in one counter, and strokes of 1 to 4 pixels.
std::vector<std::uint8_t> make_mask() {
    std::vector<std::uint8_t> m(kSide * kSide, 0);
    const corv::bench::MaskPainter paint{m, static_cast<std::int64_t>(kSide)};
    paint.disc(1000, 1000, 900, 255);
    const std::int64_t counters[][3] = {{650, 700, 160}, {1350, 700, 110}, {1000, 1300, 200}, {600, 1300, 40},
                                        {1400, 1350, 15}, {1000, 450, 8}};
    for (const auto& c : counters) paint.disc(c[0], c[1], c[2], 0);
    paint.ring(1000, 1300, 110, 125, 255);
    paint.crossing_strokes(800);
    return m;
}

const std::vector<std::uint8_t>& mask() {
    static const std::vector<std::uint8_t> m = make_mask();
    return m;
}

std::size_t workers_of(const benchmark::State& state) {
    if (state.range(0) != 0) return static_cast<std::size_t>(state.range(0));
    return corv::nextgen_worker_limit(std::thread::hardware_concurrency());
}

void BM_V5DistanceField(benchmark::State& state) {
    const std::size_t workers = workers_of(state);
    corv::bench::run_timed(state, [&] {
        auto f = corv::distance_field_nextgen_v5(mask(), kSide, kSide, kPixel, kPixel, nullptr, workers);
        benchmark::DoNotOptimize(f->data());
    });
    state.counters["workers"] = static_cast<double>(workers);
}
BENCHMARK(BM_V5DistanceField)->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_V5FieldStage(benchmark::State& state) {
    const std::size_t workers = workers_of(state);
    const double r = 1.5;
    const double t = 0.755 * r;
    std::uint64_t fields = 0;
    corv::bench::run_timed(state, [&] {
        auto f = corv::compute_nextgen_v5_fields(mask(), kSide, kSide, kPixel, kPixel, r, t, nullptr, workers);
        fields = 2 + (f->hole ? 1 : 0) + (f->narrow_holes != 0 && f->wide_holes != 0 ? 1 : 0);
        benchmark::DoNotOptimize(f->fill().data());
    });
    state.counters["workers"] = static_cast<double>(workers);
    state.counters["transforms"] = static_cast<double>(fields);
}
BENCHMARK(BM_V5FieldStage)->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Four memcpy passes over a working array of 2000 x 2000 doubles (32 MB).
void BM_MemcpyBound(benchmark::State& state) {
    std::vector<double> a(kSide * kSide, 1.0);
    std::vector<double> b(kSide * kSide, 2.0);
    corv::bench::run_timed(state, [&] {
        for (int pass = 0; pass < 4; ++pass) {
            if (pass % 2 == 0) {
                std::memcpy(b.data(), a.data(), a.size() * sizeof(double));
            } else {
                std::memcpy(a.data(), b.data(), a.size() * sizeof(double));
            }
            benchmark::ClobberMemory();
        }
    });
}
BENCHMARK(BM_MemcpyBound)->Unit(benchmark::kMillisecond)->UseRealTime();

// The seed stages on a 254 mm square (0.25 mm pixels, background on the outer pixel ring).
struct SquareDesign {
    static constexpr std::uint64_t kPixels = 1016;
    std::vector<std::uint8_t> mask;
    corv::PhysicalSettings physical;
    corv::NextGenFields fields;
    SquareDesign() : mask(kPixels * kPixels, 255) {
        for (std::uint64_t i = 0; i < kPixels; ++i) {
            mask[i] = mask[(kPixels - 1) * kPixels + i] = 0;
            mask[i * kPixels] = mask[i * kPixels + kPixels - 1] = 0;
        }
        physical.width = physical.height = 254.0;
        physical.diameter = 2.8;
        physical.hole_extra = 0.2;
        physical.gap = 0.5;
        physical.density = 100.0;
        const corv::PlacementParams p = corv::placement_params(physical, kPixels, kPixels, 65);
        fields = *corv::compute_nextgen_v5_fields(mask, kPixels, kPixels, p.sx, p.sy, p.r, p.t, nullptr);
    }
};

void BM_V5SeedStages(benchmark::State& state) {
    static const SquareDesign design;
    const std::size_t workers = workers_of(state);
    std::size_t seeds = 0;
    corv::bench::run_timed(state, [&] {
        const corv::PlacementFields view{design.mask, design.fields.fill(), design.fields.edge, nullptr, nullptr};
        auto r = corv::run_seed_stages_nextgen_v5(view, SquareDesign::kPixels, SquareDesign::kPixels, design.physical,
                                                  65, nullptr, std::chrono::steady_clock::now(), workers);
        seeds = r->seeds.size();
        benchmark::DoNotOptimize(r->seeds.data());
    });
    state.counters["workers"] = static_cast<double>(workers);
    state.counters["seeds"] = static_cast<double>(seeds);
}
BENCHMARK(BM_V5SeedStages)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef CORV_BENCH_WITH_OPENCV
void BM_OpenCvDistanceTransform(benchmark::State& state) {
    cv::setNumThreads(1);
    const cv::Mat src(static_cast<int>(kSide), static_cast<int>(kSide), CV_8UC1,
                      const_cast<std::uint8_t*>(mask().data()));
    corv::bench::run_timed(state, [&] {
        cv::Mat dst;
        cv::distanceTransform(src, dst, cv::DIST_L2, cv::DIST_MASK_PRECISE, CV_32F);
        benchmark::DoNotOptimize(dst.data);
    });
}
BENCHMARK(BM_OpenCvDistanceTransform)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

int main(int argc, char** argv) { return corv::bench::run_benchmarks_on_chosen_memory(argc, argv); }
