// The subject and semantic steps' own work around the model runs, on one thread, with the real
// inference runtime and the small models the build generates (the runs are timed apart, for
// reference only). Subject: the resampling, the normalisation, the logistic, the enlargement through
// our CV provider and the threshold (the finish: the logits' check, the logistic, the enlargement
// and the threshold together). Semantic: the shrink with the input scaling, the softmax, the
// enlargement and the labels. Each step's own work is judged against the anchor of the same run: a
// memcpy of the bytes the step reads and writes. Counters: ms per call.

#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "common/splitmix64.hpp"
#include "portrait/built_cv_provider.hpp"
#include "portrait/deterministic_exp.hpp"
#include "portrait/real_inference_package.hpp"
#include "portrait/semantic_planes.hpp"
#include "portrait/subject_matte.hpp"

namespace {

using namespace corv;

constexpr std::size_t kBenchFrameBytes = 640 * 640 * 3;
constexpr std::size_t kFramePixels = 640 * 640;

const std::vector<std::uint8_t>& frame() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> out(kBenchFrameBytes);
        SplitMix64 random(126);
        for (auto& byte : out) byte = static_cast<std::uint8_t>(random.next() >> 56);
        return out;
    }();
    return bytes;
}

std::shared_ptr<ModelSession> session(const char* model, ModelKind kind) {
    auto opened = test::open_test_model(model, kind);
    if (!opened) throw std::runtime_error(opened.error());
    return *opened;
}

ModelSession& subject_session() {
    static const auto s = session("subject_conv.onnx", ModelKind::subject);
    return *s;
}

ModelSession& semantic_session() {
    static const auto s = session("semantic.onnx", ModelKind::semantic);
    return *s;
}

// The logits of the real runs on the frame, computed once: the own-work benchmarks start from them.
const std::vector<float>& subject_logits() {
    static const std::vector<float> logits = [] {
        std::vector<float> out(kSubjectOutputLength);
        if (!run_bounded_session(subject_session().bounded(), *subject_model_input(frame()), out)) {
            throw std::runtime_error("subject run failed");
        }
        return out;
    }();
    return logits;
}

const std::vector<float>& semantic_logits() {
    static const std::vector<float> logits = [] {
        std::vector<float> out(kSemanticOutputLength);
        auto input = semantic_model_input(test::built_cv_provider().rgb256, frame());
        if (!input || !run_bounded_session(semantic_session().bounded(), *input, out)) {
            throw std::runtime_error("semantic run failed");
        }
        return out;
    }();
    return logits;
}

// One memcpy per buffer the step reads or writes, each of that buffer's size.
void copy_anchor(benchmark::State& state, const std::vector<std::size_t>& sizes) {
    std::vector<std::vector<std::uint8_t>> from;
    std::vector<std::vector<std::uint8_t>> to;
    for (const std::size_t size : sizes) {
        from.emplace_back(size, 1);
        to.emplace_back(size, 0);
    }
    bench::run_timed(state, [&] {
        for (std::size_t i = 0; i < sizes.size(); ++i) std::memcpy(to[i].data(), from[i].data(), sizes[i]);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    });
}

void BM_SubjectAnchor(benchmark::State& state) {
    // Reads the frame and the logits; writes the model input, the matte and the mask.
    copy_anchor(state, {kBenchFrameBytes, kSubjectOutputLength * 4, kSubjectInputLength * 4, kFramePixels * 4, kFramePixels});
}

void BM_SubjectResample(benchmark::State& state) {
    bench::run_timed(state, [] { benchmark::DoNotOptimize(resample_subject_frame(frame())); });
}

void BM_SubjectModelInput(benchmark::State& state) {
    bench::run_timed(state, [] { benchmark::DoNotOptimize(subject_model_input(frame())); });
}

void BM_SubjectLogistic(benchmark::State& state) {
    subject_logits();
    bench::run_timed(state, [] { benchmark::DoNotOptimize(matte_logistic(subject_logits())); });
}

void BM_SubjectEnlarge(benchmark::State& state) {
    const auto probabilities = *matte_logistic(subject_logits());
    bench::run_timed(state, [&] {
        benchmark::DoNotOptimize(resize_subject_alpha(test::built_cv_provider().alpha512_to640, probabilities));
    });
}

void BM_SubjectFinish(benchmark::State& state) {
    subject_logits();
    bench::run_timed(state, [] {
        benchmark::DoNotOptimize(check_subject_logits(subject_logits()));
        benchmark::DoNotOptimize(finish_subject_matte(test::built_cv_provider().alpha512_to640, subject_logits()));
    });
}

void BM_SubjectOwnWork(benchmark::State& state) {
    subject_logits();
    bench::run_timed(state, [] {
        benchmark::DoNotOptimize(subject_model_input(frame()));
        benchmark::DoNotOptimize(check_subject_logits(subject_logits()));
        benchmark::DoNotOptimize(finish_subject_matte(test::built_cv_provider().alpha512_to640, subject_logits()));
    });
}

void BM_SubjectRun(benchmark::State& state) {
    const auto input = *subject_model_input(frame());
    std::vector<float> logits(kSubjectOutputLength);
    bench::run_timed(state, [&] { benchmark::DoNotOptimize(run_bounded_session(subject_session().bounded(), input, logits)); });
}

void BM_SemanticAnchor(benchmark::State& state) {
    // Reads the frame and the logits; writes the model input, the six probability planes at both
    // sizes, and the labels and confidence planes.
    copy_anchor(state, {kBenchFrameBytes, kSemanticOutputLength * 4, kSemanticInputLength * 4, kSemanticOutputLength * 4,
                        kSemanticFullLength * 4, 2 * kFramePixels});
}

void BM_SemanticModelInput(benchmark::State& state) {
    bench::run_timed(state, [] { benchmark::DoNotOptimize(semantic_model_input(test::built_cv_provider().rgb256, frame())); });
}

void BM_SemanticSoftmax(benchmark::State& state) {
    semantic_logits();
    bench::run_timed(state, [] { benchmark::DoNotOptimize(semantic_probabilities(semantic_logits())); });
}

const std::vector<float>& semantic_planes_small() {
    static const std::vector<float> planes = *semantic_probabilities(semantic_logits());
    return planes;
}

const std::vector<float>& semantic_planes_full() {
    static const std::vector<float> full = [] {
        std::vector<float> out(kSemanticFullLength);
        const auto& small = semantic_planes_small();
        if (test::built_cv_provider().prob640(small.data(), small.size(), out.data(), out.size()) != 0) {
            throw std::runtime_error("enlargement failed");
        }
        return out;
    }();
    return full;
}

void BM_SemanticEnlarge(benchmark::State& state) {
    const auto& small = semantic_planes_small();
    std::vector<float> full(kSemanticFullLength);
    bench::run_timed(state, [&] {
        benchmark::DoNotOptimize(test::built_cv_provider().prob640(small.data(), small.size(), full.data(), full.size()));
    });
}

void BM_SemanticLabels(benchmark::State& state) {
    semantic_planes_full();
    bench::run_timed(state, [] { benchmark::DoNotOptimize(label_semantic_pixels(semantic_planes_full())); });
}

// The whole step with the model's run replaced by handing over the logits of the real run (a copy
// of 1.5 MB, counted as own work).
void BM_SemanticOwnWork(benchmark::State& state) {
    semantic_logits();
    const SemanticRun handed = [](std::span<const float>, std::span<float> out) -> std::expected<void, std::string> {
        std::memcpy(out.data(), semantic_logits().data(), out.size_bytes());
        return {};
    };
    const auto& provider = test::built_cv_provider();
    bench::run_timed(state, [&] { benchmark::DoNotOptimize(compute_semantic_planes(handed, provider.rgb256, provider.prob640, frame())); });
}

void BM_SemanticRun(benchmark::State& state) {
    const auto input = *semantic_model_input(test::built_cv_provider().rgb256, frame());
    std::vector<float> logits(kSemanticOutputLength);
    bench::run_timed(state, [&] { benchmark::DoNotOptimize(run_bounded_session(semantic_session().bounded(), input, logits)); });
}

}  // namespace

BENCHMARK(BM_SubjectAnchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubjectResample)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubjectModelInput)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubjectLogistic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubjectEnlarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubjectFinish)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubjectOwnWork)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubjectRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SemanticAnchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SemanticModelInput)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SemanticSoftmax)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SemanticEnlarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SemanticLabels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SemanticOwnWork)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SemanticRun)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
