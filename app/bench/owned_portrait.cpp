// The owned portrait job on a plain image project of 50,000 existing stones in a 600 x 600 mm SS6
// frame (2.2 mm holes, 0.6 mm gap) with a generation of 50,000 points packed 2.81 mm apart: the
// begin (capture, the snapshot measure, the stone and layer checks, the probe contract), the
// preview builder (identities and anchors, the source record, the new document and its key order,
// the ordered encoding, the save validation, the export check and the radii) and the apply task
// (the document check, the transaction and its commit, the snapshot). The anchor is one
// encode_ordered_project_json of the new document with its key order. Inputs are made outside the
// timed part of each iteration (manual time).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/ordered_json_writer.hpp"
#include "common/sha256.hpp"
#include "document/document_sessions.hpp"
#include "owned/owned_portrait_job.hpp"

namespace {

using nlohmann::json;
using namespace corv;
using Clock = std::chrono::steady_clock;

// Shared by the stored project and the generation, so the old stone list and the new point list
// are the same length.
constexpr int kStones = 50'000;
// The most points that fit across: in a shifted row the last centre lies at 1.2 + 1.405 + 2.81 *
// 212 = 598.325 mm, and its 1.1 mm hole radius ends at 599.425, inside the 600 mm frame. One more
// column would cross the edge.
constexpr int kRow = 213;

// Unwraps the value or prints the error and aborts, so a failed step can't pass as a fast timing.
// The value is returned as an object of its own, because the parameter it came from ends with the
// call.
template <class T>
T checked(std::expected<T, std::string> value, const char* what) {
    if (!value) {
        std::fprintf(stderr, "%s: %s\n", what, value.error().c_str());
        std::abort();
    }
    return std::move(*value);
}

const std::string& project_text() {
    static const std::string text = [] {
        json stones = json::array();
        for (int i = 0; i < kStones; ++i) {
            // 200 columns by 250 rows, the last centre at (578.6, 574.2). Stone 201 gets column 1,
            // row 1 and colour 1, so x = 4.4 and y = 3.8; the colours alternate between the two
            // layers below.
            stones.push_back({{"x", 1.5 + 2.9 * (i % 200)}, {"y", 1.5 + 2.3 * (i / 200)}, {"color", i % 2}});
        }
        json document = {{"format", "CorvensteadDivurarozoRurade"},
                         {"version", 1},
                         {"name", "Portrait"},
                         {"options",
                          {{"width", 600}, {"height", 600}, {"size", "SS6"}, {"diameter", 2.0}, {"holeExtra", 0.2},
                           {"gap", 0.6}, {"density", 100}, {"spaceX", 0}, {"spaceY", 0}, {"mode", "fill"}}},
                         {"layers", json::array({{{"color", "#223344"}, {"hidden", false}},
                                                 {{"color", "#556677"}, {"hidden", false}}})},
                         {"stones", std::move(stones)},
                         {"source", {{"type", "image"}, {"name", "photo.png"}, {"data", "data:image/png;base64,AAAA"}}}};
        return document.dump();
    }();
    return text;
}

// Rows 2.44 mm apart, every other row shifted by half the 2.81 mm pitch: neighbours 2.8157 mm apart.
const json& generation() {
    static const json result = [] {
        json points = json::array();
        for (int i = 0; i < kStones; ++i) {
            const int row = i / kRow;
            // Point 213 opens row 1: x = 1.2 + 1.405 = 2.605, y = 3.64. The 50,000 points fill 234
            // rows and put 158 in the next, whose y is 572.16.
            const double shift = (row % 2 == 1) ? 1.405 : 0.0;
            points.push_back({{"x", 1.2 + shift + 2.81 * (i % kRow)}, {"y", 1.2 + 2.44 * row}, {"color", 0}});
        }
        return json{{"points", std::move(points)},
                    {"validation", {{"exact", {{"pass", true}}}}},
                    {"effectiveFrameSHA256", std::string(64, 'e')},
                    {"effectiveCrop", {{"left", 0}, {"top", 0}, {"side", 640}}}};
    }();
    return result;
}

std::vector<std::uint8_t> frame() {
    std::vector<std::uint8_t> bytes(kPortraitFrameBytes);
    // A fixed pattern (7, 20, 33, ...) keeps the frame's digest the same in each run. As 13 is
    // odd, all 256 byte values occur before the pattern repeats.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 13 + 7) & 0xFF);
    return bytes;
}

// Only the session varies, so the benchmarks all begin the same job. Revision 0 goes with a
// session that has just been opened and not yet edited.
portrait_request::Begin begin_request(std::uint64_t session) {
    portrait_request::Begin begin;
    begin.session = session;
    begin.revision = 0;
    begin.size = PortraitStoneSize::SS6;
    begin.interpretation = "p06-p10-p12-mask-only-v1";
    begin.subject_kind = "people";
    begin.shadow_lift = 20;
    begin.framing = framing::Original{};
    return begin;
}

struct Rig {
    DocumentSessionsState sessions;
    PortraitRegistry portraits;
    PortraitJobs resources;
    FilledJobs jobs;
    // Must stay below the four members it is built from: members are initialised in the order of
    // their declaration.
    OwnedPortraitStates states{sessions, portraits, resources, jobs};
    std::uint64_t session = 0;

    // Opens the project under the label "main". The later calls pass the same label, and the
    // session number kept here goes into begin_request.
    Rig() {
        auto opened = checked(open_document_session(sessions.data, "main", project_text()), "open");
        session = opened["session"].get<std::uint64_t>();
    }

    // A begun job with its frame uploaded, ready to generate.
    std::uint64_t ready_job() {
        const auto now = Clock::now();
        const json reply = checked(begin_owned_portrait_job(states, "main", begin_request(session), now), "begin");
        const std::uint64_t job = reply["job"].get<std::uint64_t>();
        // Taken only once the begin has returned. It covers the lookup and the write of the frame,
        // and is released on return, so that started can lock the same mutex.
        auto guard = portraits.mutex.lock();
        portraits.jobs.at(job).state->frame = frame();
        return job;
    }
    // Needs the number of a job from ready_job, whose frame is already in place. The job comes
    // back by value, so the caller uses it without holding the lock.
    OwnedPortraitJob started(std::uint64_t job) {
        auto guard = portraits.mutex.lock();
        return checked(start_portrait_generation(portraits, "main", job, Clock::now()), "start");
    }
};

// SetIterationTime expects seconds; the millisecond unit given at registration changes only how
// results are shown.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_BeginSnapshot(benchmark::State& state) {
    Rig rig;
    for (auto _ : state) {
        const auto start = Clock::now();
        const json reply =
            checked(begin_owned_portrait_job(rig.states, "main", begin_request(rig.session), start), "begin");
        // Recorded before the cancel, which is therefore not timed. The cancel ends this
        // iteration's job before the next one begins on the same rig.
        state.SetIterationTime(seconds_since(start));
        cancel_portrait_preview(rig.portraits, "main", reply["job"].get<std::uint64_t>());
    }
    state.counters["stones"] = kStones;
}

void BM_Builder(benchmark::State& state) {
    Rig rig;
    const std::uint64_t job = rig.ready_job();
    const OwnedPortraitJob input = rig.started(job);
    const std::string digest = sha256_hex(input.frame);
    // Declared outside the loop and divided by the iteration count at the end, so the counters are
    // means only as long as the builder adds to these fields rather than overwriting them.
    PortraitBuildTimings timings;
    PortraitBuildHooks hooks;
    hooks.timings = &timings;
    // Holds the length of the reply's stone list from the last iteration, reported as the "stones"
    // counter.
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        // The builder consumes the job it is given, so each iteration hands over a copy of the one
        // started job, with a context cloned for it. Both are made before the clock starts.
        OwnedPortraitJob copy = input;
        copy.context = clone_owned_job_context(input.context);
        const auto start = Clock::now();
        auto result = checked(build_owned_portrait_preview(std::move(copy), generation(), digest, hooks), "build");
        state.SetIterationTime(seconds_since(start));
        bytes = result.reply["stones"].size();
    }
    const double n = static_cast<double>(state.iterations());
    // Turns a summed duration into milliseconds per iteration: 250,000,000 ns over 5 iterations
    // gives 250 / 5 = 50.
    const auto ms = [&](std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count() / n; };
    state.counters["stones"] = static_cast<double>(bytes);
    state.counters["stones_ms"] = ms(timings.stones);
    state.counters["order_ms"] = ms(timings.order);
    state.counters["encoding_ms"] = ms(timings.encoding);
    state.counters["validation_ms"] = ms(timings.validation);
    state.counters["export_ms"] = ms(timings.export_check);
    state.counters["radii_ms"] = ms(timings.radii);
    state.counters["reply_ms"] = ms(timings.reply);
}

void BM_Apply(benchmark::State& state) {
    for (auto _ : state) {
        // Applying commits to the session's document, so each iteration opens a new rig and takes
        // a job through begin, start, build and store before the clock starts. Reusing the rig
        // would apply to an already changed document.
        Rig rig;
        const std::uint64_t job = rig.ready_job();
        OwnedPortraitJob input = rig.started(job);
        const std::string digest = sha256_hex(input.frame);
        auto result = checked(build_owned_portrait_preview(std::move(input), generation(), digest), "build");
        {
            auto guard = rig.portraits.mutex.lock();
            checked(store_portrait_preview_result(rig.portraits, "main", job, std::move(result), Clock::now()),
                    "store");
        }
        const auto start = Clock::now();
        const JsonText snapshot = checked(apply_owned_portrait_job(rig.states, "main", job, start), "apply");
        state.SetIterationTime(seconds_since(start));
        benchmark::DoNotOptimize(snapshot.text.size());
    }
}

void BM_Anchor_EncodeNewDocument(benchmark::State& state) {
    Rig rig;
    const std::uint64_t job = rig.ready_job();
    OwnedPortraitJob input = rig.started(job);
    const std::string digest = sha256_hex(input.frame);
    // Built once and kept for the whole loop, since the encoder reads the document and its key
    // order from it. Only the encoding is repeated.
    const auto result = checked(build_owned_portrait_preview(std::move(input), generation(), digest), "build");
    std::size_t size = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto text = checked(encode_ordered_project_json(*result.commit.document, &result.commit.order), "encode");
        state.SetIterationTime(seconds_since(start));
        // The same document is encoded each time, so the last size serves for the counter.
        size = text.size();
    }
    state.counters["bytes"] = static_cast<double>(size);
}

}  // namespace

// Without UseManualTime the reported time would include the untimed work inside the loops. The
// fixed iteration counts limit how often that work is repeated, which matters most for BM_Apply
// with its full setup in each pass.
BENCHMARK(BM_BeginSnapshot)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_Builder)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_Apply)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Anchor_EncodeNewDocument)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK_MAIN();
