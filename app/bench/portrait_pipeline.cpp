// The portrait generation after the engine run, on one thread, on a synthetic 640 x 640 portrait
// with two faces (hair above them, clothes below, two accessory patches), at 600 mm with 3.0 mm
// holes and a 0.51 mm gap, through the pipeline's evidence entry with evidence built by hand. One
// run of the pipeline is split by its own cancellation checks, which it asks after the engine run,
// after the per-pixel density and after the placement: the per-pixel pipeline (foreground, gray,
// bilateral filter, smoothing, box blur, the face path's planes and the density field) and the
// placement (candidate bank and exact stone selection), each timed in thread CPU time. Then the quick
// command's JSON work: reading the call's text with its 1,228,800-integer `rgb` through the
// command's own reader, and writing `mask` and `points` as the reply does (the quick command's reply
// text, its points written from the stones).
// Anchors of the same run: copying the bytes of twenty float planes (the planes the per-pixel
// pipeline reads and writes), and copying the bytes of the call's and the reply's texts.
// Counters: the phase's thread CPU ms per run (also its manual time); the pipeline reports the hash of its stone centres, the JSON work the hash
// of the reply's text.

#include <benchmark/benchmark.h>

#include <time.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "common/json.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/sha256.hpp"
#include "portrait/built_cv_provider.hpp"
#include "portrait/checked_portrait.hpp"
#include "portrait/face_scene.hpp"
#include "portrait/portrait_generation.hpp"
#include "shell/command_args.hpp"
#include "shell/command_channel.hpp"

namespace {

using namespace corv;

constexpr double kWidth = 600;
constexpr double kHole = 3.0;
constexpr double kGap = 0.51;
constexpr std::uint8_t kShadowLift = 40;
constexpr std::size_t kAnchorPlanes = 20;

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Scene {
    test::FaceScene scene;
    EngineHandles evidence;
};

const Scene& scene() {
    static const Scene s = [] {
        Scene out{test::two_face_scene(), {}};
        out.evidence = test::evidence_of(out.scene.foreground, out.scene.landmarks, out.scene.semantic, 1);
        return out;
    }();
    return s;
}

// One pipeline run; the cancellation query, never true, marks the end of each phase.
struct PhasedRun {
    double per_pixel_ms = 0;
    double placement_ms = 0;
    PortraitEngineResult result;
};

PhasedRun run_pipeline() {
    const Scene& s = scene();
    std::vector<double> marks;
    marks.reserve(4);
    const PortraitCancelQuery mark = [&marks] {
        marks.push_back(thread_cpu_ms());
        return false;
    };
    auto result = generate_portrait_from_evidence(s.evidence, test::built_cv_provider(), s.scene.rgb,
                                                  PortraitInterpretation::MaskOnlyV1, SubjectKind::People, kWidth,
                                                  kHole, kGap, kShadowLift, mark);
    if (!result) throw std::runtime_error(result.error());
    if (marks.size() != 4) throw std::runtime_error("unexpected cancellation checks");
    // Marks: after the engine run, after the density field, after the bank, after the selection.
    return {marks[1] - marks[0], marks[3] - marks[1], std::move(*result)};
}

void BM_PerPixelPipeline(benchmark::State& state) {
    PhasedRun last;
    double total_ms = 0;
    for (auto _ : state) {
        last = run_pipeline();
        total_ms += last.per_pixel_ms;
        state.SetIterationTime(last.per_pixel_ms / 1e3);
    }
    state.counters["phase_ms"] = total_ms / static_cast<double>(state.iterations());
    state.counters["stones"] = static_cast<double>(last.result.stones.size());
    bench::report_result_hash(state, bench::coordinate_hash(last.result.stones));
}

void BM_Placement(benchmark::State& state) {
    PhasedRun last;
    double total_ms = 0;
    for (auto _ : state) {
        last = run_pipeline();
        total_ms += last.placement_ms;
        state.SetIterationTime(last.placement_ms / 1e3);
    }
    state.counters["phase_ms"] = total_ms / static_cast<double>(state.iterations());
    state.counters["stones"] = static_cast<double>(last.result.stones.size());
    bench::report_result_hash(state, bench::coordinate_hash(last.result.stones));
}

void BM_PlanesCopyAnchor(benchmark::State& state) {
    std::vector<FloatPlane> from(kAnchorPlanes, FloatPlane(kPortraitPlaneSize, 0.5f));
    std::vector<FloatPlane> to(kAnchorPlanes, FloatPlane(kPortraitPlaneSize, 0.0f));
    for (auto _ : state) {
        for (std::size_t k = 0; k < kAnchorPlanes; ++k) {
            std::memcpy(to[k].data(), from[k].data(), kPortraitPlaneSize * sizeof(float));
        }
        benchmark::ClobberMemory();
    }
}

// The call's text as the page sends it, and the pipeline's stones and mask for the reply.
struct JsonInputs {
    std::string call_text;
    std::vector<PortraitStone> stones;
    BytePlane mask;
    std::size_t reply_bytes = 0;
};

std::string reply_text(const std::vector<PortraitStone>& stones, const BytePlane& mask) {
    CheckedPortrait reply{nlohmann::json::object(), stones};
    reply.result["mask"] = portrait_mask_json(mask);
    reply.result["points"] = nullptr;
    auto text = checked_portrait_text(reply);
    if (!text) throw std::runtime_error(text.error());
    return std::move(*text);
}

const JsonInputs& json_inputs() {
    static const JsonInputs in = [] {
        JsonInputs out;
        const std::vector<std::uint8_t>& rgb = scene().scene.rgb;
        std::string values;
        values.reserve(rgb.size() * 4);
        for (std::size_t i = 0; i < rgb.size(); ++i) {
            if (i) values += ',';
            values += std::to_string(rgb[i]);
        }
        out.call_text = R"({"jobId": 4000000000001, "request": {"schema": 1, "algorithm": ")" +
                        std::string(kPortraitAlgorithm) +
                        R"(", "interpretation": "p06-p10-p12-mask-only-v1", "subjectKind": "people", "rgb": [)" +
                        values + R"(], "sourceSha256": ")" + sha256_hex(rgb) +
                        R"(", "physical": {"width": 600, "height": 600, "diameter": 2.8, "holeExtra": 0.2,
            "gap": 0.51, "density": 100, "spaceX": 0, "spaceY": 0, "size": "SS10"}, "revision": 41, "shadowLift": 40}})";
        PhasedRun run = run_pipeline();
        out.stones = std::move(run.result.stones);
        out.mask = std::move(run.result.foreground);
        out.reply_bytes = reply_text(out.stones, out.mask).size();
        return out;
    }();
    return in;
}

void BM_JsonWork(benchmark::State& state) {
    const JsonInputs& in = json_inputs();
    std::string reply;
    for (auto _ : state) {
        const CommandCall call{"native_portrait_generate", false, in.call_text, {}};
        ArgReader args(call.name, call);
        auto request = args.record("request", read_portrait_request);
        if (!request || request->rgb.size() != kFrameBytes640) {
            state.SkipWithError(request ? "short rgb" : request.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(request);
        reply = reply_text(in.stones, in.mask);
        benchmark::DoNotOptimize(reply);
    }
    state.counters["call_MB"] = static_cast<double>(in.call_text.size()) / 1e6;
    state.counters["reply_MB"] = static_cast<double>(in.reply_bytes) / 1e6;
    bench::report_result_hash(state, bench::text_hash(reply));
}

void BM_JsonBytesCopyAnchor(benchmark::State& state) {
    const JsonInputs& in = json_inputs();
    const std::string reply(in.reply_bytes, 'x');
    std::string call_copy(in.call_text.size(), '\0');
    std::string reply_copy(in.reply_bytes, '\0');
    for (auto _ : state) {
        std::memcpy(call_copy.data(), in.call_text.data(), in.call_text.size());
        std::memcpy(reply_copy.data(), reply.data(), reply.size());
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_PerPixelPipeline)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_Placement)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_PlanesCopyAnchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonWork)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonBytesCopyAnchor)->Unit(benchmark::kMillisecond);

// The JSON work's two halves alone, to tell reading from writing.
void BM_JsonReadOnly(benchmark::State& state) {
    const JsonInputs& in = json_inputs();
    for (auto _ : state) {
        const CommandCall call{"native_portrait_generate", false, in.call_text, {}};
        ArgReader args(call.name, call);
        auto request = args.record("request", read_portrait_request);
        benchmark::DoNotOptimize(request);
    }
}

void BM_JsonWriteOnly(benchmark::State& state) {
    const JsonInputs& in = json_inputs();
    for (auto _ : state) {
        auto reply = reply_text(in.stones, in.mask);
        benchmark::DoNotOptimize(reply);
    }
}

BENCHMARK(BM_JsonReadOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonWriteOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
