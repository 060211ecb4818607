// The portrait's density stages and placement on one thread, on a synthetic 640 x 640 portrait with
// two faces and a band of hair: the whole-subject density, the strand density, the face feature
// masks, and the candidate bank with the stone selection at 600 mm with 2.0 mm holes (the largest
// bank the portrait settings allow, 276 x 239 cells) and at 600 mm with 0.8 mm holes (529 x 458
// cells, the bank's own bound). The whole chain at 600 / 2.0 / 0.51 is judged against the anchor of
// the same run: one Gaussian blur at sigma 6 through our CV provider. Counters: ms per call, and
// the stones placed; the placements report the hash of their stone centres.

#include <chrono>
#include <cmath>
#include <random>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "portrait/base_density.hpp"
#include "portrait/built_cv_provider.hpp"
#include "portrait/face_feature_masks.hpp"
#include "portrait/stone_placement.hpp"
#include "portrait/strand_density.hpp"
#include "portrait/synthetic_face.hpp"

namespace {

using namespace corv;

constexpr double kShadowLift = 0.4;

struct Portrait {
    FloatPlane gray, tone, mean, box;
    BytePlane subject, hair;
    std::vector<FaceLandmarks> faces;
};

const Portrait& portrait() {
    static const Portrait p = [] {
        test::SyntheticFace left;
        left.cx = 165;
        left.cy = 340;
        left.half_width = 100;
        test::SyntheticFace right = left;
        right.cx = 470;
        right.teeth = true;
        Portrait out;
        out.gray = test::synthetic_faces_gray({left, right});
        out.subject.assign(kPortraitPlaneSize, 0);
        out.hair.assign(kPortraitPlaneSize, 0);
        // Hair: a band of wavy strands over both heads; the subject is the heads, the hair and the
        // shoulders below.
        std::mt19937 rng(30);
        std::uniform_real_distribution<float> noise(-12, 12);
        for (int y = 0; y < kPortraitSide; ++y) {
            for (int x = 0; x < kPortraitSide; ++x) {
                const std::size_t i = pixel_index(x, y);
                const bool face = out.gray[i] != 200.0f;
                if (!face && y >= 120 && y < 230) {
                    out.hair[i] = 1;
                    out.gray[i] = std::clamp(static_cast<float>(60 + 40 * std::sin((x + 8 * std::sin(y * 0.05)) * 0.6)) + noise(rng), 0.0f, 255.0f);
                }
                if (!face && y >= 500) out.gray[i] = 140;
                out.subject[i] = face || out.hair[i] || y >= 500 ? 1 : 0;
            }
        }
        out.tone.resize(kPortraitPlaneSize);
        for (std::size_t i = 0; i < kPortraitPlaneSize; ++i) out.tone[i] = out.gray[i] / 255.0f;
        out.mean = *gaussian_blur640(test::built_cv_provider().gaussian640, out.gray, 6.0);
        out.box = box_blur3_640(out.gray, 26);
        out.faces = {test::synthetic_face_landmarks(left), test::synthetic_face_landmarks(right)};
        return out;
    }();
    return p;
}

SourceField base_field() {
    const Portrait& p = portrait();
    return *build_base_density(test::built_cv_provider().gaussian640, p.tone, p.gray, p.mean, p.box, p.subject, kShadowLift);
}

FloatPlane strands() {
    const Portrait& p = portrait();
    const auto& cv = test::built_cv_provider();
    return *build_strand_density(cv.gaussian640, cv.distance640, p.gray, p.tone, p.mean, p.box, p.hair, kShadowLift);
}

FaceFeatureMasks face_masks(double frame, double hole, double gap) {
    const Portrait& p = portrait();
    const auto& cv = test::built_cv_provider();
    return *build_face_feature_masks(cv.path640, cv.dilate640, p.faces, p.gray, p.mean, frame, hole, gap);
}

// The field placement reads: the subject density with the hair's strands over it and the face's
// forced and excluded features.
SourceField placement_field(SourceField field, const FloatPlane& hair, FaceFeatureMasks masks) {
    const Portrait& p = portrait();
    for (std::size_t i = 0; i < kPortraitPlaneSize; ++i) {
        if (p.hair[i] != 0) field.density[i] = hair[i];
    }
    field.dark = std::move(masks.dark);
    field.light = std::move(masks.light);
    return field;
}

std::vector<PortraitStone> place(const SourceField& field, double frame, double hole, double gap) {
    const auto& cv = test::built_cv_provider();
    const auto bank = build_candidate_bank(field, cv.gaussian640, cv.distance640, frame, hole, gap);
    if (!bank) return {};
    auto stones = select_portrait_stones(*bank, frame, hole, gap);
    return stones ? std::move(*stones) : std::vector<PortraitStone>{};
}

// Times `work`; when it places stones, reports their count and the hash of their centres.
template <class Work>
void timed(benchmark::State& state, Work work) {
    double total_ms = 0;
    std::vector<PortraitStone> stones;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        stones = work();
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["ms"] = total_ms / static_cast<double>(state.iterations());
    state.counters["stones"] = static_cast<double>(stones.size());
    if (!stones.empty()) bench::report_result_hash(state, bench::coordinate_hash(stones));
}

void BM_GaussianAnchor(benchmark::State& state) {
    const Portrait& p = portrait();
    timed(state, [&] {
        benchmark::DoNotOptimize(gaussian_blur640(test::built_cv_provider().gaussian640, p.gray, 6.0));
        return std::vector<PortraitStone>{};
    });
}

void BM_BaseDensity(benchmark::State& state) {
    timed(state, [] {
        benchmark::DoNotOptimize(base_field());
        return std::vector<PortraitStone>{};
    });
}

void BM_StrandDensity(benchmark::State& state) {
    timed(state, [] {
        benchmark::DoNotOptimize(strands());
        return std::vector<PortraitStone>{};
    });
}

void BM_FaceMasks(benchmark::State& state) {
    timed(state, [] {
        benchmark::DoNotOptimize(face_masks(600, 2.0, 0.51));
        return std::vector<PortraitStone>{};
    });
}

// Bank and selection at 600 mm with holes of state.range(0) / 10 mm.
void BM_BankAndSelection(benchmark::State& state) {
    const double hole = static_cast<double>(state.range(0)) / 10;
    const SourceField field = placement_field(base_field(), strands(), face_masks(600, hole, 0.51));
    timed(state, [&] { return place(field, 600, hole, 0.51); });
}

void BM_WholeChain(benchmark::State& state) {
    timed(state, [] { return place(placement_field(base_field(), strands(), face_masks(600, 2.0, 0.51)), 600, 2.0, 0.51); });
}

BENCHMARK(BM_GaussianAnchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaseDensity)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrandDensity)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FaceMasks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BankAndSelection)->Arg(20)->Arg(8)->ArgName("hole_tenths")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeChain)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
