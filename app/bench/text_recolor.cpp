// Recolouring one text object of a retained mixed project through the project edit command: 50,000
// SS3 stones (1.6 mm holes, 2.3 mm apart, 0.6 mm gap) in a 600 x 600 mm frame with an imported
// image, twelve text objects of 1,000 stones each made under the project's settings and 38,000
// image stones. Each run alternates the text's colour between two writings of distinct colours, so
// every run is a whole recolour committed as one undoable change.
//
// Reported: the whole edit ("ms"); the part done while the sessions lock is held (the captured
// context, the text edit and the undo entry, timed on their own under the lock); the two save
// checks of the edit (the current project and the edited one) timed alone on the same documents.
// The bound is one ordered encoding of the document plus one parse of its text, in the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/json.hpp"

#include "bench_support.hpp"
#include "retained_text_project.hpp"
#include "common/order_tree.hpp"
#include "common/ordered_json_writer.hpp"
#include "document/activation_context.hpp"
#include "document/document_sessions.hpp"
#include "document/save_validation.hpp"
#include "lettering/owned_text_edit.hpp"
#include "project/project_edit.hpp"

namespace {

using nlohmann::json;
using namespace corv;

constexpr int kStones = 50'000;
constexpr int kTextObjects = 12;
constexpr int kTextStonesEach = 1'000;
constexpr int kRow = 250;  // stones a row, 2.3 mm apart
constexpr const char* kPhysical = "[600,600,1.4,0.2,0.6,100,0,0]";

json large_lettering_project() {
    json text_objects = json::array();
    for (int t = 0; t < kTextObjects; ++t) {
        text_objects.push_back({{"id", "t65-" + std::to_string(t)}, {"text", "Line " + std::to_string(t)}, {"color", "#abcdef"}});
    }
    json stones = json::array();
    const int first_text = kStones - kTextObjects * kTextStonesEach;
    for (int i = 0; i < kStones; ++i) {
        const double x = 2.0 + 2.3 * (i % kRow);
        const double y = 2.0 + 2.3 * (i / kRow);
        json stone = {{"x", x}, {"y", y}, {"color", i % 2}, {"id70a", "s70a-" + std::to_string(i + 1)}};
        if (i >= first_text) {
            const int ordinal = (i - first_text) % kTextStonesEach;
            const std::string id = "t65-" + std::to_string((i - first_text) / kTextStonesEach);
            stone["color"] = 2;
            stone["owner70a"] = id;
            stone["text65"] = id;
            stone["textOrdinal65"] = ordinal;
            stone["textTotal65"] = kTextStonesEach;
            stone["textPhysical65"] = kPhysical;
            stone["homeX"] = x;
            stone["homeY"] = y;
            stone["anchorId"] = "g-" + id + ":" + std::to_string(ordinal);
        } else {
            stone["owner70a"] = "image";
        }
        stones.push_back(std::move(stone));
    }
    json layers = json::array({{{"color", "#112233"}, {"hidden", false}},
                               {{"color", "#445566"}, {"hidden", false}},
                               {{"color", "#abcdef"}, {"hidden", false}}});
    return bench::retained_text_project("Large lettering", std::move(layers), std::move(stones),
                                        bench::ss3_size_objects(kTextObjects), std::move(text_objects));
}

const std::string& project_text() {
    static const std::string text = large_lettering_project().dump();
    return text;
}

[[noreturn]] void stop(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::abort();
}

Edit recolor_edit(int run) {
    return edit::Text{text_intent::Recolor{"t65-0", run % 2 == 0 ? "#22AA44" : "#ABCDEF"}};
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::uint64_t open_project(DocumentSessionsState& sessions) {
    auto opened = open_document_session(sessions.data, "main", project_text());
    if (!opened) stop("open: " + opened.error());
    return (*opened)["session"].get<std::uint64_t>();
}

void BM_RecolorThroughTheEditCommand(benchmark::State& state) {
    DocumentSessionsState sessions;
    FilledJobs jobs;
    const std::uint64_t session = open_project(sessions);
    std::uint64_t revision = 0;
    int run = 0;
    bench::run_timed_with_peak(state, [&] {
        const ProjectEditArgs args{"main", session, revision, 939'000'001ULL + static_cast<std::uint64_t>(run),
                                   recolor_edit(run)};
        auto reply = run_project_edit(jobs, sessions, args);
        if (!reply) stop(reply.error());
        revision = sessions.data.sessions.at(session).revision;
        ++run;
    });
    state.counters["stones"] = kStones;
}

// The work the edit task does under its first holding of the sessions lock, timed alone: the
// captured context, the text edit on it and the undo entry.
void BM_SessionsLockHeld(benchmark::State& state) {
    DocumentSessionsState sessions;
    const std::uint64_t session = open_project(sessions);
    const CancelFlag cancel = make_cancel_flag();
    double total = 0;
    int run = 0;
    for (auto _ : state) {
        auto guard = lock_document_sessions(sessions);
        if (!guard) stop(guard.error());
        const auto start = std::chrono::steady_clock::now();
        auto found = find_document_session(sessions.data, "main", session, 0);
        if (!found) stop(found.error());
        const EditActionContext context{sessions.data, **found, "main", session, 0, cancel};
        auto outcome = run_edit_action(context, recolor_edit(run));
        if (!outcome) stop(outcome.error());
        auto transaction = transaction_for_outcome(**found, *outcome);
        if (!transaction) stop(transaction.error());
        total += elapsed_ms(start);
        ++run;
    }
    state.counters["ms"] = total / static_cast<double>(state.iterations());
}

// The two save checks of one recolour: the current project and the edited one, each as the edit
// runs it (on the value it has just written).
void BM_TwoSaveChecks(benchmark::State& state) {
    DocumentSessionsState sessions;
    const std::uint64_t session = open_project(sessions);
    auto context = capture_activation_context(sessions.data, "main", session, 0);
    if (!context) stop(context.error());
    auto edited = apply_owned_text_edit(*context, text_intent::Recolor{"t65-0", "#22AA44"}, make_cancel_flag());
    if (!edited) stop(edited.error());
    auto before = encode_ordered_project_json(*context->document, &context->order);
    auto after = encode_ordered_project_json(*edited->document, &edited->order);
    if (!before || !after) stop("encode");
    bench::run_timed_with_peak(state, [&] {
        if (auto saved = validate_encoded_project_save(*before, *context->document); !saved) stop(saved.error());
        if (auto saved = validate_encoded_project_save(*after, *edited->document); !saved) stop(saved.error());
    });
}

void BM_Bound_EncodeAndParse(benchmark::State& state) {
    const json document = json::parse(project_text());
    auto order = parse_project_order_tree(project_text());
    if (!order) stop(order.error());
    bench::run_timed_with_peak(state, [&] {
        auto encoded = encode_ordered_project_json(document, &*order);
        if (!encoded) stop(encoded.error());
        const json parsed = json::parse(*encoded);
        benchmark::DoNotOptimize(parsed.size());
    });
}

}  // namespace

BENCHMARK(BM_RecolorThroughTheEditCommand)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SessionsLockHeld)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TwoSaveChecks)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Bound_EncodeAndParse)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
