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
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include <malloc.h>

#include <benchmark/benchmark.h>

#include "filled/field_fill_fields.hpp"
#include "filled/field_fill_placement.hpp"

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
    auto set = [&](std::int64_t x, std::int64_t y, std::uint8_t v) {
        if (x >= 0 && y >= 0 && x < static_cast<std::int64_t>(kSide) && y < static_cast<std::int64_t>(kSide))
            m[static_cast<std::size_t>(y) * kSide + static_cast<std::size_t>(x)] = v;
    };
    auto disc = [&](std::int64_t cx, std::int64_t cy, std::int64_t r, std::uint8_t v) {
        for (std::int64_t y = cy - r; y <= cy + r; ++y)
            for (std::int64_t x = cx - r; x <= cx + r; ++x)
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) set(x, y, v);
    };
    disc(1000, 1000, 900, 255);
    const std::int64_t counters[][3] = {{650, 700, 160}, {1350, 700, 110}, {1000, 1300, 200}, {600, 1300, 40},
                                        {1400, 1350, 15}, {1000, 450, 8}};
    for (const auto& c : counters) disc(c[0], c[1], c[2], 0);
    for (std::int64_t y = 1150; y <= 1450; ++y)
        for (std::int64_t x = 850; x <= 1150; ++x) {
            const std::int64_t d2 = (x - 1000) * (x - 1000) + (y - 1300) * (y - 1300);
            if (d2 >= 110 * 110 && d2 <= 125 * 125) set(x, y, 255);
        }
    for (int s = 0; s < 24; ++s) {
        const std::int64_t width = 1 + s % 4;
        const double angle = 0.13 + s * 0.261;
        const double cx = 1000 + 800 * std::cos(s * 1.7), cy = 1000 + 800 * std::sin(s * 2.3);
        for (int t = -1400; t <= 1400; ++t) {
            const auto x = static_cast<std::int64_t>(std::lround(cx + t * std::cos(angle)));
            const auto y = static_cast<std::int64_t>(std::lround(cy + t * std::sin(angle)));
            for (std::int64_t k = 0; k < width; ++k) set(x + k, y, s % 5 == 0 ? 0 : 255);
        }
    }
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

template <class Work>
void timed(benchmark::State& state, Work work) {
    double total_ms = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        work();
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["ms"] = total_ms / static_cast<double>(state.iterations());
}

void BM_V5DistanceField(benchmark::State& state) {
    const std::size_t workers = workers_of(state);
    timed(state, [&] {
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
    timed(state, [&] {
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
    timed(state, [&] {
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
    timed(state, [&] {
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
    timed(state, [&] {
        cv::Mat dst;
        cv::distanceTransform(src, dst, cv::DIST_L2, cv::DIST_MASK_PRECISE, CV_32F);
        benchmark::DoNotOptimize(dst.data);
    });
}
BENCHMARK(BM_OpenCvDistanceTransform)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

int main(int argc, char** argv) {
    if (const char* warm = std::getenv("CORV_BENCH_WARM_MEMORY"); warm != nullptr && std::string_view(warm) == "1") {
        mallopt(M_MMAP_THRESHOLD, 1 << 30);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
