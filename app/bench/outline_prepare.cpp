// The outline engine's mask preprocessing on a 2000 x 2000 letter-like design (rings with holes, an
// island, thin strokes, a narrow neck, dots) on a 200 x 200 mm frame, hole diameter 3.0, pitch 3.6.
//
// OutlinePrepare/<stage>: one stage alone on the previous stages' output.
// OutlinePrepare/whole: the whole preprocessing from the RGBA image; counters ms and peak_MB (peak
//   resident growth of one run in a forked child).
// OutlinePrepare/anchor: one pass that reads the 4,000,000-byte mask and writes a 4,000,000-value f64
//   field, the unit the stage goals are stated in (fresh field each run, like the stages).
// Goals: the distance transform within 10 anchors, the whole preprocessing within 40, peak resident
// growth within 1.5x the specified buffers (mask 4 MB, field 32 MB, reinforced copy 32 MB, padded
// grid 32 MB, working image 16 MB: 116 MB, so 174 MB).

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "outline/contour_classes.hpp"
#include "outline/level_rings.hpp"
#include "outline/mask_distance.hpp"
#include "outline/mask_preprocess.hpp"
#include "outline/mask_threshold.hpp"
#include "outline/ring_resample.hpp"
#include "outline/thin_strokes.hpp"
#include "outline/mask_fixtures.hpp"  // test fixtures (app/tests on the include path)

namespace {

using namespace corv;

constexpr std::uint64_t kSide = 2000;
constexpr double kFrame = 200.0;
constexpr double kHole = 3.0;
constexpr double kPitch = 3.6;

struct Inputs {
    std::vector<std::uint8_t> rgba;
    std::vector<std::uint8_t> mask;
    std::vector<double> field;
    std::vector<Ring> sourceRings;
    std::vector<PreparedContour> source;
    PrepareLevels levels;
    std::vector<double> reinforced;
    std::vector<Ring> innerRings;
    std::vector<Ring> resampled;
};

const Inputs& inputs() {
    static const Inputs in = [] {
        Inputs i;
        i.rgba = test::letter_mask(kSide).rgba();
        i.mask = binarize_outline_mask(i.rgba, kSide, kSide, 180, false);
        i.field = distance_transform_mask(i.mask, kSide, kSide);
        i.sourceRings = extract_level_rings(i.field, kSide, kSide, kFrame, kFrame, 0.5, 0);
        const ClassifyFrame f{i.field, kSide, kSide, kFrame, kFrame, kHole, kPitch};
        i.source = classify_contours(i.sourceRings, {}, f);
        i.levels = prepare_levels(kSide, kSide, kFrame, kFrame, kHole);
        i.reinforced = reinforce_thin_strokes(i.mask, i.field, kSide, kSide, i.levels.innerLevel, i.levels.pixelsPerMm);
        i.innerRings = extract_level_rings(i.reinforced, kSide, kSide, kFrame, kFrame, i.levels.innerLevel, i.levels.margin);
        for (const Ring& r : i.innerRings) i.resampled.push_back(resample_ring_uniform(r));
        return i;
    }();
    return in;
}

template <typename Work>
void timed(benchmark::State& state, Work work) {
    const Inputs& in = inputs();
    (void)in;
    for (auto _ : state) benchmark::DoNotOptimize(work());
}

void BM_Anchor(benchmark::State& state) {
    timed(state, [] {
        const std::vector<std::uint8_t>& mask = inputs().mask;
        std::vector<double> out(mask.size());
        for (std::size_t i = 0; i < mask.size(); ++i) out[i] = mask[i] != 0 ? 1.0 : 0.0;
        return out;
    });
}
void BM_Binarize(benchmark::State& state) {
    timed(state, [] { return binarize_outline_mask(inputs().rgba, kSide, kSide, 180, false); });
}
void BM_DistanceTransform(benchmark::State& state) {
    timed(state, [] { return distance_transform_mask(inputs().mask, kSide, kSide); });
}
void BM_SourceRings(benchmark::State& state) {
    timed(state, [] { return extract_level_rings(inputs().field, kSide, kSide, kFrame, kFrame, 0.5, 0); });
}
void BM_FirstClassification(benchmark::State& state) {
    timed(state, [] {
        const Inputs& i = inputs();
        return classify_contours(i.sourceRings, {}, ClassifyFrame{i.field, kSide, kSide, kFrame, kFrame, kHole, kPitch});
    });
}
void BM_Reinforcement(benchmark::State& state) {
    timed(state, [] {
        const Inputs& i = inputs();
        return reinforce_thin_strokes(i.mask, i.field, kSide, kSide, i.levels.innerLevel, i.levels.pixelsPerMm);
    });
}
void BM_InnerRings(benchmark::State& state) {
    timed(state, [] {
        const Inputs& i = inputs();
        return extract_level_rings(i.reinforced, kSide, kSide, kFrame, kFrame, i.levels.innerLevel, i.levels.margin);
    });
}
void BM_Resampling(benchmark::State& state) {
    timed(state, [] {
        std::vector<Ring> out;
        for (const Ring& r : inputs().innerRings) out.push_back(resample_ring_uniform(r));
        return out;
    });
}
void BM_SecondClassification(benchmark::State& state) {
    timed(state, [] {
        const Inputs& i = inputs();
        return classify_contours(i.resampled, i.source, ClassifyFrame{i.field, kSide, kSide, kFrame, kFrame, kHole, kPitch});
    });
}
void BM_Whole(benchmark::State& state) {
    const Inputs& in = inputs();
    bench::run_timed_with_peak(state, [&] {
        benchmark::DoNotOptimize(prepare_outline_contours(in.rgba, kSide, kSide, kFrame, kFrame, kHole, kPitch));
    });
    const PreparedOutline out = prepare_outline_contours(in.rgba, kSide, kSide, kFrame, kFrame, kHole, kPitch);
    state.counters["contours"] = static_cast<double>(out.contours.size());
    state.counters["sourceContours"] = static_cast<double>(out.sourceContours.size());
}

BENCHMARK(BM_Anchor)->Name("OutlinePrepare/anchor")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Binarize)->Name("OutlinePrepare/binarize")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DistanceTransform)->Name("OutlinePrepare/distance_transform")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SourceRings)->Name("OutlinePrepare/rings_0.5")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstClassification)->Name("OutlinePrepare/classify_source")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reinforcement)->Name("OutlinePrepare/reinforce")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InnerRings)->Name("OutlinePrepare/rings_inner")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resampling)->Name("OutlinePrepare/resample")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SecondClassification)->Name("OutlinePrepare/classify_inner")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Whole)->Name("OutlinePrepare/whole")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
