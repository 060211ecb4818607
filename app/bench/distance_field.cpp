// The exact lattice distance field of a 2000 x 2000 mask (a generated shape with holes and thin
// strokes): single-threaded, with all cores, and in the bounded form. When OpenCV's image processing
// library is installed, its exact Euclidean transform (DIST_L2 with DIST_MASK_PRECISE) of the same
// mask runs beside it, on one thread and on its default threads. Counters: ns_per_pixel per source
// pixel, ns_per_node per lattice node (the lattice has four times as many nodes as the source has
// pixels), threads used.
//
// Memory: a field of this size (64 MB) is a fresh mapping on every call, whose first touch costs page
// faults, while OpenCV's 16 MB result is recycled by the C library between iterations. With
// CORV_BENCH_WARM_MEMORY=1 in the environment, the C library keeps large blocks too (mallopt), so that
// both sides are timed on recycled memory.

#include <cmath>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "contour/edt.hpp"
#include "mask_painting.hpp"

#ifdef CORV_BENCH_WITH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

constexpr std::int64_t kSide = 2000;

// A large lobed shape with round holes, a ring, and strokes of 1 to 4 pixels crossing both the
// shape and the background.
std::vector<std::uint8_t> make_mask() {
    std::vector<std::uint8_t> m(static_cast<std::size_t>(kSide * kSide), 0);
    const corv::bench::MaskPainter paint{m, kSide};
    for (std::int64_t y = 0; y < kSide; ++y)
        for (std::int64_t x = 0; x < kSide; ++x) {
            const double dx = (x - 1000) / 820.0, dy = (y - 1000) / 700.0;
            const double angle = std::atan2(dy, dx);
            const double lobe = 1.0 + 0.18 * std::sin(5.0 * angle);
            if (dx * dx + dy * dy <= lobe * lobe) paint.set(x, y, 255);
        }
    const std::int64_t holes[][3] = {{700, 800, 120}, {1300, 800, 90}, {1000, 1250, 150}, {600, 1300, 40},
                                     {1450, 1300, 60}, {1000, 500, 25}};
    for (const auto& h : holes) paint.disc(h[0], h[1], h[2], 0);
    // A ring inside the largest hole.
    paint.ring(1000, 1250, 90, 100, 255);
    // Thin strokes: diagonal and straight lines of widths 1 to 4.
    paint.crossing_strokes(900);
    return m;
}

const std::vector<std::uint8_t>& mask() {
    static const std::vector<std::uint8_t> m = make_mask();
    return m;
}

void report(benchmark::State& state, unsigned threads) {
    const double pixels = static_cast<double>(kSide * kSide);
    const double nodes = static_cast<double>((2 * kSide + 1) * (2 * kSide + 1));
    state.counters["ns_per_pixel"] =
        benchmark::Counter(pixels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["ns_per_node"] =
        benchmark::Counter(nodes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["threads"] = threads;
}

void BM_LatticeField(benchmark::State& state) {
    const unsigned threads = state.range(0) == 0 ? corv::processor_count() : static_cast<unsigned>(state.range(0));
    const auto& m = mask();
    for (auto _ : state) {
        auto field = corv::compute_distance_field_using(m, kSide, kSide, threads, nullptr);
        benchmark::DoNotOptimize(field->values.data());
    }
    report(state, threads);
}
BENCHMARK(BM_LatticeField)->Arg(1)->Arg(2)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LatticeFieldBounded(benchmark::State& state) {
    const unsigned threads = state.range(0) == 0 ? corv::processor_count() : static_cast<unsigned>(state.range(0));
    const auto& m = mask();
    for (auto _ : state) {
        auto field = corv::compute_distance_field_bounded(m, kSide, kSide, threads, nullptr);
        benchmark::DoNotOptimize(field->values.data());
    }
    report(state, threads);
}
BENCHMARK(BM_LatticeFieldBounded)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef CORV_BENCH_WITH_OPENCV
void BM_OpenCvDistL2Precise(benchmark::State& state) {
    const int threads = state.range(0) == 0 ? cv::getNumberOfCPUs() : static_cast<int>(state.range(0));
    cv::setNumThreads(threads);
    const auto& m = mask();
    const cv::Mat src(static_cast<int>(kSide), static_cast<int>(kSide), CV_8UC1, const_cast<std::uint8_t*>(m.data()));
    for (auto _ : state) {
        cv::Mat dst;
        cv::distanceTransform(src, dst, cv::DIST_L2, cv::DIST_MASK_PRECISE, CV_32F);
        benchmark::DoNotOptimize(dst.data);
    }
    report(state, static_cast<unsigned>(threads));
}
BENCHMARK(BM_OpenCvDistL2Precise)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

int main(int argc, char** argv) { return corv::bench::run_benchmarks_on_chosen_memory(argc, argv); }
