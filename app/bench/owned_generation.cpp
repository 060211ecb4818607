// One owned generation through the job's steps, as the command runs them: begin, four 1 MiB chunks
// of a 1000 x 1000 frame, generate (the real filled engine and manual workflow) and apply, on a
// project of 50,000 existing stones kept for colour preservation. Reported: the whole road, the time
// inside the generation core, and the rest, which is the frame's own overhead (copies, lookups, the
// upload, the generate's reply text, the apply step and the commit; the ended job's captured stones and the stones the commit
// replaced are freed after the clock, as the command frees them after its answer). Anchor of the same run: one parse of the document with
// its order tree plus one ordered encode of it. The argument is the side of the frame's dark square in
// pixels: 300 gives about 6,900 new stones, 540 about 20,000. Beside the road, in the same run, one
// lattice distance field of the frame's mask on every processor (field_ms): the whole road is judged
// against it as well (whole_per_field). The field is timed three times back to back and the fastest
// counts: the first one after the road pays for faulting in its 16 MB (6,000 and more page faults,
// three to four times the field's own work, and as many as the heap the road left behind asks for),
// so it would judge the road by the state of the heap; it is shown as field_first_ms. The row's
// first road is shown apart (first_total_ms) beside the mean of the later ones (warm_total_ms); it is
// the process's first, which finds no page of the heap mapped yet, only when the row runs alone
// (`--benchmark_filter`): otherwise the smaller row's roads came before it. The label carries the hash of the new layout's
// centres.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "session_insert.hpp"
#include "common/json.hpp"

#include "common/base64.hpp"
#include "common/json_reader.hpp"
#include "common/ordered_json_writer.hpp"
#include "contour/edt.hpp"
#include "owned/owned_generation_engines.hpp"
#include "owned/owned_generation_job.hpp"
#include "project/owned_apply_records.hpp"

namespace {

using nlohmann::json;
using namespace corv;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kStones = 50'000;
constexpr std::size_t kPerRow = 240;
constexpr double kPitch = 2.4;
constexpr std::size_t kFrame = 1000;
constexpr std::size_t kChunk = 1'048'576;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A 600 x 600 mm project (a 1000 x 1000 frame) holding 50,000 stones of an earlier generation.
std::string project_text() {
    json project = test::artwork_project(0, 600, 600);
    project["options"]["diameter"] = 1.5;
    json& stones = project["stones"];
    for (std::size_t i = 0; i < kStones; ++i) {
        const double x = 2.0 + kPitch * static_cast<double>(i % kPerRow);
        const double y = 2.0 + kPitch * static_cast<double>(i / kPerRow);
        stones.push_back({{"x", x}, {"y", y}, {"color", i % 4}, {"homeX", x}, {"homeY", y},
                          {"placementRole", "packed"}});
    }
    project["layers"] = json::array();
    for (const json& color : test::palette_of(4)) project["layers"].push_back({{"color", color}, {"hidden", false}});
    return test::document_text(project);
}

// White with a dark square of `side` pixels in the middle: 300 gives about 6,900 new stones.
std::vector<std::uint8_t> frame_pixels(std::size_t side) {
    std::vector<std::uint8_t> rgba(kFrame * kFrame * 4, 255);
    const std::size_t from = (kFrame - side) / 2;
    for (std::size_t y = from; y < from + side; ++y)
        for (std::size_t x = from; x < from + side; ++x)
            for (std::size_t c = 0; c < 3; ++c) rgba[(y * kFrame + x) * 4 + c] = 20;
    return rgba;
}

// The frame's ink as a mask: the dark pixels.
std::vector<std::uint8_t> frame_mask(const std::vector<std::uint8_t>& rgba) {
    std::vector<std::uint8_t> mask(kFrame * kFrame);
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = rgba[i * 4] < 128 ? 255 : 0;
    return mask;
}

std::uint64_t stone_hash(const json& stones) {
    std::vector<PlanePoint> centres;
    centres.reserve(stones.size());
    for (const json& stone : stones) centres.push_back({stone["x"].get<double>(), stone["y"].get<double>()});
    return bench::coordinate_hash(centres);
}

void BM_OwnedGeneration(benchmark::State& state) {
    const std::string text = project_text();
    std::vector<std::string> chunks;
    const std::vector<std::uint8_t> pixels = frame_pixels(static_cast<std::size_t>(state.range(0)));
    const std::vector<std::uint8_t> mask = frame_mask(pixels);
    const unsigned processors = processor_count();
    for (std::size_t offset = 0; offset < pixels.size(); offset += kChunk) {
        chunks.push_back(encode_base64(std::span(pixels).subspan(offset, std::min(kChunk, pixels.size() - offset))));
    }
    const OwnedGenerationServices services = program_generation_services(steady_monotonic_clock());
    double total = 0, core = 0, anchor = 0, field = 0, field_first = 0, stones = 0, begin_ms = 0, upload_ms = 0, generate_ms = 0,
           apply_ms = 0, first_total = 0;
    bool first = true;
    std::uint64_t hash = 0;
    // The engine's own stage times, so that a change can be placed in the core without a probe.
    static constexpr const char* kStages[] = {"maskPrepMs", "distContourMs", "placementMs", "colorMs",
                                              "finalizeMs", "manualWorkflowMs"};
    double stage_ms[std::size(kStages)] = {};
    double first_placement = 0;
    for (auto _ : state) {
        state.PauseTiming();
        DocumentSessionsState sessions;
        FilledJobs jobs;
        GenerationRegistry registry;
        auto session = bench::insert_session_of_text(sessions.data, test::kApplyOwner, text);
        if (!session) {
            state.SkipWithError(session.error().c_str());
            return;
        }
        const OwnedGenerationStates states{sessions, jobs, registry};
        state.ResumeTiming();

        const auto start = Clock::now();
        auto begun = begin_owned_generation(states, test::kApplyOwner, *session, 0, std::nullopt,
                                            std::nullopt, Clock::now());
        if (!begun) {
            state.SkipWithError(begun.error().c_str());
            return;
        }
        const std::uint64_t job = (*begun)["job"];
        const auto begun_at = Clock::now();
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            auto sent = append_owned_generation_chunk(states, test::kApplyOwner, job, i * kChunk, chunks[i], Clock::now());
            if (!sent) {
                state.SkipWithError(sent.error().c_str());
                return;
            }
        }
        const auto uploaded_at = Clock::now();
        auto preview = generate_owned_generation(states, test::kApplyOwner, job, services);
        const auto generated_at = Clock::now();
        if (!preview) {
            state.SkipWithError(preview.error().c_str());
            return;
        }
        const json& timings = (*registry.jobs.at(job).state->preview)["qaEngineTimings"];
        const double inside = timings["totalNativeMs"].get<double>();
        for (std::size_t s = 0; s < std::size(kStages); ++s) {
            const auto it = timings.find(kStages[s]);
            const double took = it != timings.end() && it->is_number() ? it->get<double>() : 0.0;
            stage_ms[s] += took;
            if (first && s == 2) first_placement = took;
        }
        EndedGeneration ended;
        auto snapshot = apply_owned_generation(states, test::kApplyOwner, job, services, ended);
        const auto end = Clock::now();
        state.PauseTiming();
        ended = {};  // after the answer, as the command frees it
        state.ResumeTiming();
        if (!snapshot) {
            state.SkipWithError(snapshot.error().c_str());
            return;
        }
        if (first) first_total = ms(end - start);
        first = false;
        total += ms(end - start);
        begin_ms += ms(begun_at - start);
        upload_ms += ms(uploaded_at - begun_at);
        generate_ms += ms(generated_at - uploaded_at) - inside;
        apply_ms += ms(end - generated_at);
        core += inside;

        state.PauseTiming();
        // The reply's text, read back for its stones.
        auto reply = read_json(*preview);
        if (!reply) {
            state.SkipWithError("generate reply unreadable");
            return;
        }
        stones = static_cast<double>((*reply)["stones"].size());
        hash = stone_hash((*reply)["stones"]);
        const auto anchor_start = Clock::now();
        json value;
        ProjectOrderTree order;
        if (!read_json_with_order(text, value, order)) {
            state.SkipWithError("anchor parse failed");
            return;
        }
        auto encoded = encode_ordered_project_json(value, &order);
        anchor += ms(Clock::now() - anchor_start);
        benchmark::DoNotOptimize(encoded);
        double fastest = 0;
        for (int run = 0; run < 3; ++run) {
            const auto field_start = Clock::now();
            auto distances = compute_distance_field_using(mask, kFrame, kFrame, processors, nullptr);
            const double took = ms(Clock::now() - field_start);
            benchmark::DoNotOptimize(distances);
            if (run == 0) field_first += took;
            fastest = run == 0 ? took : std::min(fastest, took);
        }
        field += fastest;
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["total_ms"] = total / n;
    state.counters["first_total_ms"] = first_total;
    if (n > 1) state.counters["warm_total_ms"] = (total - first_total) / (n - 1);
    state.counters["core_ms"] = core / n;
    state.counters["frame_ms"] = (total - core) / n;
    state.counters["anchor_ms"] = anchor / n;
    state.counters["frame_per_anchor"] = (total - core) / anchor;
    state.counters["stones"] = stones;
    state.counters["begin_ms"] = begin_ms / n;
    state.counters["upload_ms"] = upload_ms / n;
    state.counters["generate_frame_ms"] = generate_ms / n;
    state.counters["apply_ms"] = apply_ms / n;
    state.counters["field_ms"] = field / n;
    state.counters["field_first_ms"] = field_first / n;
    state.counters["whole_per_field"] = total / field;
    state.counters["threads"] = processors;
    for (std::size_t s = 0; s < std::size(kStages); ++s) state.counters[std::string("engine_") + kStages[s]] = stage_ms[s] / n;
    state.counters["engine_first_placementMs"] = first_placement;
    bench::report_result_hash(state, hash);
}

}  // namespace

BENCHMARK(BM_OwnedGeneration)->ArgName("square")->Arg(300)->Arg(540)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
