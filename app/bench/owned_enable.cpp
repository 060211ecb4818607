// The activation preview of a 50,000-stone plain project of about 9 MB: the whole run that checks
// the project, numbers and owns every stone, inspects the mixed layout exactly, collects the hole
// radii and builds the activated document with its key order. Beside it, in the same run, the
// anchor: one parse of the project text with its order tree, one ordered encode of the document
// and one mixed-size inspection of the same stones. Each reports its time and the peak resident
// growth of one run (run each alone with --benchmark_filter for a clean peak: a forked run reuses
// the heap an earlier benchmark of the same process left resident).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "common/json.hpp"

#include "bench_support.hpp"
#include "common/json_reader.hpp"
#include "common/ordered_json_writer.hpp"
#include "document/activation_context.hpp"
#include "document/document_sessions.hpp"
#include "owned/owned_enable_core.hpp"
#include "project/owned_apply_records.hpp"

namespace {

using nlohmann::json;
using namespace corv;

constexpr std::size_t kStones = 50'000;
constexpr std::size_t kPerRow = 240;
constexpr double kPitch = 2.4;

// Small stones (1.7 mm holes) on a 2.4 mm grid in a 600 mm frame, each with the members a generated
// layout carries.
std::string project_text() {
    json project = test::artwork_project(0, 600, 600);
    project["options"]["diameter"] = 1.5;
    project["options"]["gap"] = 0.5;
    json& stones = project["stones"];
    for (std::size_t i = 0; i < kStones; ++i) {
        const double x = 2.0 + kPitch * static_cast<double>(i % kPerRow);
        const double y = 2.0 + kPitch * static_cast<double>(i / kPerRow);
        stones.push_back({{"x", x}, {"y", y}, {"color", i % 4}, {"homeX", x}, {"homeY", y},
                          {"generationId", "owned-00000000-0000-4000-8000-000000000000"},
                          {"placementRole", "packed"}, {"sourceColorId", "c" + std::to_string(i % 4)}});
    }
    project["layers"] = test::palette_of(4);
    for (json& layer : project["layers"]) layer = json{{"color", layer}, {"hidden", false}};
    return test::document_text(project);
}

const std::string& text() {
    static const std::string t = project_text();
    return t;
}

// The context an activation job captures from a session opened on the text.
std::expected<ActivationContext, std::string> captured_context() {
    DocumentSessions sessions;
    auto parsed = parse_native_document(test::kApplyOwner, text());
    if (!parsed) return std::unexpected(parsed.error());
    auto id = insert_document_session(sessions, std::move(*parsed));
    if (!id) return std::unexpected(id.error());
    return capture_activation_context(sessions, test::kApplyOwner, *id, 0);
}

void BM_Anchor(benchmark::State& state) {
    auto context = captured_context();
    if (!context) {
        state.SkipWithError(context.error().c_str());
        return;
    }
    // The stones as the inspection reads them: owned by the one image owner.
    json value;
    ProjectOrderTree order;
    if (!read_json_with_order(text(), value, order)) {
        state.SkipWithError("project text refused");
        return;
    }
    json stones = value["stones"];
    for (std::size_t i = 0; i < stones.size(); ++i) {
        stones[i]["id70a"] = "s70a-" + std::to_string(i + 1);
        stones[i]["owner70a"] = "image";
    }
    const json model = {{"version", 1},
                        {"catalog70s", "nominal70s-v1"},
                        {"objects",
                         {{"image", {{"kind", "image"}, {"size", "SS10"}, {"holeExtra", 0.2}, {"diameter70s", 1.5},
                                     {"holeDiameter70s", 1.7}}}}}};
    std::string refusal;
    bench::run_timed_with_peak(state, [&] {
        json parsed;
        ProjectOrderTree parsed_order;
        if (!read_json_with_order(text(), parsed, parsed_order)) refusal = "parse refused";
        auto encoded = encode_ordered_project_json(parsed, &parsed_order);
        if (!encoded) refusal = encoded.error();
        auto report = preview_owned_enable(*context->options, stones, model, make_cancel_flag());
        if (!report) refusal = report.error();
        else if (!activation_report_complete(*report, kStones)) refusal = "inspection incomplete";
        benchmark::DoNotOptimize(report);
    });
    if (!refusal.empty()) state.SkipWithError(refusal.c_str());
    state.counters["text_MB"] = static_cast<double>(text().size()) / 1e6;
}

void BM_ActivationPreview(benchmark::State& state) {
    auto context = captured_context();
    if (!context) {
        state.SkipWithError(context.error().c_str());
        return;
    }
    std::string refusal;
    bench::run_timed_with_peak(state, [&] {
        auto preview = run_owned_enable(*context, make_cancel_flag());
        if (!preview) refusal = preview.error();
        else if (!activation_report_complete(*preview->check, kStones)) refusal = "inspection incomplete";
        benchmark::DoNotOptimize(preview);
    });
    if (!refusal.empty()) state.SkipWithError(refusal.c_str());
}

}  // namespace

BENCHMARK(BM_Anchor)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ActivationPreview)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
