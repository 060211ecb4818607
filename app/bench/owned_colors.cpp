// One reviewed-colour job through its steps as the command runs them, on a retained mixed project of
// 50,000 SS6 stones (2.2 mm holes on a 2.4 mm lattice in a 600 x 600 mm frame, four colours, each
// stone remembering another colour from before automatic colouring): begin, generate and apply in
// mode "legacy"; then mode "original" with its 1000 x 1000 artwork frame uploaded in 65,536-byte
// chunks. Reported: the whole round trip, the time of one layout validation (the job runs three:
// begin, generate, apply) and their share, and the peak resident growth of one legacy round trip
// against the document text, beside the heap of one copy of the stone list. Anchor of the same run:
// one mixed-size "inspect" of the same stones. What generate and apply hand back to be released
// after their answer (the command's task drops it once the reply is out) is dropped between the
// steps, outside the step's time.
// Goals: the legacy round trip within 6x the anchor; peak growth below 4x the text + 8 MB.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "bench_support.hpp"
#include "common/base64.hpp"
#include "document/activation_context.hpp"
#include "document/document_sessions.hpp"
#include "owned/owned_colors_job.hpp"
#include "spacing/mixed_size_validation.hpp"
#include "spacing/radius_request.hpp"

namespace {

using nlohmann::json;
using namespace corv;
using Clock = std::chrono::steady_clock;

constexpr const char* kOwner = "main";
constexpr int kPerRow = 250;
constexpr int kRows = 200;
constexpr std::int64_t kPitch = 24'000;  // 0.0001 mm

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

[[noreturn]] void stop(const std::string& why) {
    std::fprintf(stderr, "owned_colors: %s\n", why.c_str());
    std::abort();
}

const json kPalette = json::array({"#112233", "#445566", "#778899", "#aabbcc"});

json model() {
    return {{"version", 1},
            {"catalog70s", "nominal70s-v1"},
            {"objects",
             {{"image",
               {{"kind", "image"}, {"size", "SS6"}, {"diameter70s", 2.0}, {"holeExtra", 0.2},
                {"holeDiameter70s", 2.2}}}}}};
}

json options() {
    return {{"width", 600}, {"height", 600}, {"diameter", 2.0}, {"holeExtra", 0.2}, {"gap", 0},
            {"density", 100}, {"spaceX", 0}, {"spaceY", 0}, {"mode", "fill"}};
}

json stones() {
    json out = json::array();
    for (int row = 0; row < kRows; ++row) {
        for (int column = 0; column < kPerRow; ++column) {
            const int i = row * kPerRow + column;
            // Nearest doubles of four-decimal millimetres, as a saved file holds them.
            out.push_back({{"x", static_cast<double>(12'000 + column * kPitch) / 10'000.0},
                           {"y", static_cast<double>(12'000 + row * kPitch) / 10'000.0},
                           {"color", i % 4},
                           {"legacyHex70", kPalette[(i + 1) % 4]},
                           {"owner70a", "image"},
                           {"id70a", "s70a-" + std::to_string(i + 1)}});
        }
    }
    return out;
}

json layers() {
    json out = json::array();
    for (const json& color : kPalette) out.push_back({{"color", color}, {"hidden", false}});
    return out;
}

std::string project_text() {
    const json document = {
        {"format", "Corvenstead70ADevelopment"},
        {"version", 1},
        {"integration", {{"color", {{"mode", "legacy"}, {"cap", 8}}}}},
        {"mixed70a", model()},
        {"base",
         {{"format", "CorvensteadDivurarozoRurade"},
          {"version", 1},
          {"name", "Review"},
          {"options", options()},
          {"layers", layers()},
          {"source", {{"type", "image"}, {"data", "data:image/png;base64,AAAA"}}},
          {"stones", stones()}}},
    };
    return document.dump();
}

// An open session of the project and the job's registries.
struct Open {
    DocumentSessionsState sessions;
    FilledJobs jobs;
    ColorJobRegistry registry;
    std::atomic<bool> preparing{false};
    std::uint64_t session = 0;

    explicit Open(const std::string& text) {
        auto parsed = parse_native_document(kOwner, text);
        if (!parsed) stop(parsed.error());
        auto id = insert_document_session(sessions.data, std::move(*parsed));
        if (!id) stop(id.error());
        session = *id;
    }
    OwnedColorsStates states() { return {sessions, jobs, registry, preparing}; }
};

// The milliseconds of each step of one round trip.
struct Steps {
    double begin = 0, upload = 0, generate = 0, apply = 0;
    double total() const { return begin + upload + generate + apply; }
    Steps& operator+=(const Steps& o) {
        begin += o.begin, upload += o.upload, generate += o.generate, apply += o.apply;
        return *this;
    }
};

// begin, the chunks (mode "original"), generate and apply.
Steps round_trip(Open& open, OwnedColorMode mode, const std::vector<std::string>& chunks) {
    const OwnedColorsServices services;
    Steps steps;
    auto start = Clock::now();
    const auto lap = [&](double& step) {
        const auto now = Clock::now();
        step = ms(now - start);
        start = now;
    };
    auto plan = begin_owned_colors(open.states(), kOwner, open.session, 0, OwnedColorParams{mode, 8}, services);
    if (!plan) stop(plan.error());
    lap(steps.begin);
    const std::uint64_t job = (*plan)["job"];
    if ((*plan)["expected"] != 0) {
        std::uint64_t offset = 0;
        for (const std::string& chunk : chunks) {
            auto sent = append_owned_colors_chunk(open.states(), kOwner, job, offset, chunk, Clock::now());
            if (!sent) stop(sent.error());
            offset += kOwnedColorsChunkBytes;
        }
    }
    lap(steps.upload);
    OwnedColorsLeftovers leftovers;
    auto preview = generate_owned_colors(open.states(), kOwner, job, services, &leftovers);
    if (!preview) stop(preview.error());
    lap(steps.generate);
    leftovers = {};
    start = Clock::now();
    auto snapshot = apply_owned_colors(open.states(), kOwner, job, services, &leftovers);
    if (!snapshot) stop(snapshot.error());
    lap(steps.apply);
    leftovers = {};
    return steps;
}

void report_steps(benchmark::State& state, const Steps& steps, double n) {
    state.counters["begin_ms"] = steps.begin / n;
    state.counters["upload_ms"] = steps.upload / n;
    state.counters["generate_ms"] = steps.generate / n;
    state.counters["apply_ms"] = steps.apply / n;
}

RadiusRequest anchor_request() {
    auto request = read_radius_request({{"schema", 1},
                                        {"algorithm", "radius70a-v1"},
                                        {"operation", "inspect"},
                                        {"points", stones()},
                                        {"options", options()},
                                        {"model", model()},
                                        {"layers", layers()}});
    if (!request) stop(request.error());
    return std::move(*request);
}

double anchor_ms(const RadiusRequest& request) {
    const auto start = Clock::now();
    auto report = run_mixed_size_validation(request, make_cancel_flag());
    if (!report || !(*report)["pass"].get<bool>()) stop("the anchor's inspect does not pass");
    return ms(Clock::now() - start);
}

double validation_ms(Open& open) {
    DocumentSessions& sessions = open.sessions.data;
    auto context = capture_activation_context(sessions, kOwner, open.session, sessions.sessions.at(open.session).revision);
    if (!context) stop(context.error());
    const auto start = Clock::now();
    auto radii = validate_owned_colors_layout(*context, *context->document, make_cancel_flag());
    if (!radii) stop(radii.error());
    return ms(Clock::now() - start);
}

// The heap one copy of the 50,000-stone list takes as a JSON value. The recoloured document, the
// preview and the undo entry's lists before and after each hold one such list.
double stone_list_mb() {
    const json list = stones();
    malloc_trim(0);
    const std::size_t before = mallinfo2().uordblks;
    const json copy = list;
    const std::size_t after = mallinfo2().uordblks;
    return static_cast<double>(after - before) / (1024.0 * 1024.0);
}

void BM_LegacyRoundTrip(benchmark::State& state) {
    const std::string text = project_text();
    const RadiusRequest anchor = anchor_request();
    // The growth of one round trip over an idle process that already holds the open session, measured
    // first, with freed heap given back, so that the child cannot reuse pages the parent kept.
    double peak = -1;
    {
        Open open(text);
        malloc_trim(0);
        peak = bench::forked_peak_mb([&] { round_trip(open, OwnedColorMode::legacy, {}); });
    }
    double total = 0, anchors = 0, validation = 0;
    Steps steps;
    for (auto _ : state) {
        state.PauseTiming();
        Open open(text);
        validation += validation_ms(open);
        anchors += anchor_ms(anchor);
        state.ResumeTiming();
        const Steps one = round_trip(open, OwnedColorMode::legacy, {});
        steps += one;
        total += one.total();
    }
    const double n = static_cast<double>(state.iterations());
    report_steps(state, steps, n);
    const double text_mb = static_cast<double>(text.size()) / (1024.0 * 1024.0);
    state.counters["total_ms"] = total / n;
    state.counters["anchor_ms"] = anchors / n;
    state.counters["per_anchor"] = total / anchors;
    state.counters["validation_ms"] = validation / n;
    state.counters["validation_share"] = 3 * validation / total;
    state.counters["peak_MB"] = peak;
    state.counters["text_MB"] = text_mb;
    state.counters["peak_per_goal"] = peak / (4 * text_mb + 8);
    state.counters["stone_list_MB"] = stone_list_mb();
}
BENCHMARK(BM_LegacyRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OriginalRoundTrip(benchmark::State& state) {
    const std::string text = project_text();
    const RadiusRequest anchor = anchor_request();
    // A 1000 x 1000 frame: dark on the left half, light on the right.
    std::vector<std::uint8_t> pixels(1000 * 1000 * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        const bool left = (i / 4) % 1000 < 500;
        pixels[i] = left ? 30 : 220, pixels[i + 1] = left ? 40 : 200, pixels[i + 2] = left ? 160 : 90, pixels[i + 3] = 255;
    }
    std::vector<std::string> chunks;
    for (std::size_t offset = 0; offset < pixels.size(); offset += kOwnedColorsChunkBytes) {
        const std::size_t n = std::min(kOwnedColorsChunkBytes, pixels.size() - offset);
        chunks.push_back(encode_base64(std::span(pixels).subspan(offset, n)));
    }
    double total = 0, anchors = 0;
    Steps steps;
    for (auto _ : state) {
        state.PauseTiming();
        Open open(text);
        anchors += anchor_ms(anchor);
        state.ResumeTiming();
        const Steps one = round_trip(open, OwnedColorMode::original, chunks);
        steps += one;
        total += one.total();
    }
    const double n = static_cast<double>(state.iterations());
    report_steps(state, steps, n);
    state.counters["total_ms"] = total / n;
    state.counters["anchor_ms"] = anchors / n;
    state.counters["per_anchor"] = total / anchors;
}
BENCHMARK(BM_OriginalRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
