// The studio's commands at the studio's scale, through the dispatcher: a preview of a new Scatter
// layer (soft_halo, "mixed") on an open project of 40,000 SS6 artwork stones on 600 x 600 mm, then
// its apply. The anchor, measured in the same run on the same inputs, is the work the two commands
// cannot avoid: compute_studio_preview on the session's design, and the authority's steps of the
// commit (the candidate written as text, validate_project_save_g139, parse_project_order_tree,
// record_session_history and commit_project_transaction on a session of the same document). The
// goal is both commands within 1.2 times the anchor; every iteration works on a newly opened
// session, which is closed again outside the timing.

#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "commands/command_registry.hpp"
#include "common/json.hpp"
#include "common/order_tree.hpp"
#include "common/ordered_json_writer.hpp"
#include "document/document_sessions.hpp"
#include "document/owner_model.hpp"
#include "document/save_validation.hpp"
#include "document/session_history.hpp"
#include "shell/command_dispatch.hpp"
#include "shell/managed_states.hpp"
#include "studio/composition_writer.hpp"
#include "project/session_fixtures.hpp"
#include "studio_preview/studio_engine_fixtures.hpp"

namespace {

using namespace corv;
using namespace corv::studio_test;

// Sessions are opened, read, changed and closed under this one owner.
constexpr std::string_view kOwner = "main";

// The new-project template with 40,000 SS6 stones 2.8 mm apart (hole edge to hole edge: the gap)
// filling 560 x 560 mm of a 600 x 600 mm design.
std::string artwork_project_text() {
    // The spacing follows from the options: 2.0 diameter + 0.2 hole extra + 0.6 gap = 2.8 mm from
    // centre to centre. Change one of them and the grid below has to change too.
    json project = json::parse(test::kEmptyNewProjectText);
    json& options = project["options"];
    options["width"] = 600;
    options["height"] = 600;
    options["size"] = "SS6";
    options["diameter"] = 2.0;
    options["holeExtra"] = 0.2;
    options["gap"] = 0.6;
    json& stones = project["stones"];
    for (int j = 0; j < 200; ++j) {
        // The first centre is at 21.1 mm and the last at 21.1 + 2.8 * 199 = 578.3. With a hole
        // radius of 1.1 the artwork runs from 20 to 579.4 mm, which leaves a border of about 20
        // mm.
        for (int i = 0; i < 200; ++i) stones.push_back(artwork_stone(21.1 + 2.8 * i, 21.1 + 2.8 * j));
    }
    return *encode_ordered_project_json(project, nullptr);
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The lock covers parsing as well as inserting. A document that fails to parse returns its error
// before anything is inserted.
std::expected<std::uint64_t, std::string> open_session(DocumentSessionsState& sessions, const std::string& text) {
    auto guard = sessions.mutex.lock();
    auto parsed = parse_native_document(kOwner, text);
    if (!parsed) return std::unexpected(parsed.error());
    return insert_document_session(sessions.data, std::move(*parsed));
}

void close_session(DocumentSessionsState& sessions, std::uint64_t id) {
    auto guard = sessions.mutex.lock();
    // Closing asks for the session's current revision. It is read here, under the same lock,
    // because a round may have committed a change since the session was opened at revision 0.
    const std::uint64_t revision = sessions.data.sessions.at(id).revision;
    (void)close_document_session(sessions.data, kOwner, id, revision);
}

// Turns the dispatcher's callback into a blocking call, so a caller's time covers everything from
// handing over the command to receiving its answer. The callback refers to a promise in this
// frame, which is why the function has to wait for the answer before it returns.
CommandAnswer call(CommandDispatcher& dispatcher, std::string name, std::string body) {
    CommandCall c;
    c.name = std::move(name);
    c.body = std::move(body);
    std::promise<CommandAnswer> answered;
    dispatcher.call(std::move(c), [&answered](CommandAnswer a) { answered.set_value(std::move(a)); });
    return answered.get_future().get();
}

// The layer is a wrapper for getting the settings into their JSON form: it is written out and just
// recipe.settings is taken from the result.
json scatter_intent() {
    CompositionLayer layer{.id = "layer-1", .count = 0, .visible = true,
                           .recipe = scatter_settings("soft_halo", "mixed"), .pruned = false};
    return json{{"action", "scatter"}, {"settings", (*write_composition_layers({layer}))[0]["recipe"]["settings"]}};
}

void BM_StudioCommands(benchmark::State& state) {
    auto states = std::make_shared<StateRegistry>();
    register_startup_states(*states);
    auto sessions = std::make_shared<DocumentSessionsState>();
    auto studio = std::make_shared<UnifiedStudio>();
    states->add(sessions);
    states->add(studio);
    auto table = build_command_table();
    if (!table) return state.SkipWithError(table.error().c_str());
    CommandDispatcher dispatcher(*table, states, DispatcherOptions{1, 1, {}});
    const std::string text = artwork_project_text();
    const json intent = scatter_intent();
    // Built from the same scatter settings as the JSON intent, so the commands and the anchor
    // compute the same layer.
    const StudioIntent parsed_intent = new_scatter(scatter_settings("soft_halo", "mixed"));

    double preview_ms = 0;
    double apply_ms = 0;
    double engine_ms = 0;
    double authority_ms = 0;
    std::size_t preview_reply_bytes = 0;
    std::size_t apply_reply_bytes = 0;
    std::uint64_t token = 0;
    bool commands_first = true;
    // One round of preview and apply on a session of its own. It returns false after reporting an
    // error, and the caller must then leave the benchmark.
    const auto commands = [&]() -> bool {
        const auto opened = open_session(*sessions, text);
        if (!opened) {
            state.SkipWithError(opened.error().c_str());
            return false;
        }
        const std::uint64_t id = *opened;
        // Each round uses a new token, and the apply names the preview it belongs to by that token
        // alone.
        ++token;
        const json request = {{"token", token}, {"binding", {{"session", id}, {"revision", 0}}}, {"intent", intent}};
        auto start = std::chrono::steady_clock::now();
        // The request body is turned into text after the clock starts, so that cost counts towards
        // the command.
        const CommandAnswer preview = call(dispatcher, "native_unified_preview", json{{"request", request}}.dump());
        preview_ms += ms_since(start);
        start = std::chrono::steady_clock::now();
        const CommandAnswer applied = call(dispatcher, "native_unified_apply", json{{"token", token}}.dump());
        apply_ms += ms_since(start);
        preview_reply_bytes = preview.text.size();
        apply_reply_bytes = applied.text.size();
        // The session is closed before the answers are checked, so a failed round does not leave
        // it open.
        close_session(*sessions, id);
        if (!preview.ok || !applied.ok) {
            // If both commands failed, the preview's message is reported, since the apply builds
            // on the preview.
            state.SkipWithError((preview.ok ? applied.text : preview.text).c_str());
            return false;
        }
        return true;
    };
    // The same work done by direct calls, on a session opened from the same text. It adds to
    // engine_ms and authority_ms.
    const auto anchor = [&]() -> bool {
        const auto opened = open_session(*sessions, text);
        if (!opened) {
            state.SkipWithError(opened.error().c_str());
            return false;
        }
        const std::uint64_t id = *opened;
        StudioSessionView view;
        {
            // The view is put together under the lock and before the clock starts. The lock is
            // released at the end of the block, so the engine runs without it.
            auto guard = sessions->mutex.lock();
            const DocumentSession& session = sessions->data.sessions.at(id);
            auto model = read_document_owner_model(sessions->data, kOwner, id, 0);
            view = StudioSessionView{.path = session.body_path, .root = *session.document, .options = *model->options,
                                     .mixed = std::nullopt};
        }
        auto start = std::chrono::steady_clock::now();
        auto outcome = compute_studio_preview(std::move(view), parsed_intent, std::nullopt, *studio->lettering,
                                              real_engines(), nullptr);
        engine_ms += ms_since(start);
        if (!outcome || !outcome->preview.can_apply()) {
            close_session(*sessions, id);
            state.SkipWithError("the anchor's preview failed");
            return false;
        }
        // The clock starts before the lock is taken, so the authority's time includes getting it.
        start = std::chrono::steady_clock::now();
        auto guard = sessions->mutex.lock();
        DocumentSession& session = sessions->data.sessions.at(id);
        // The text is written once and serves both the validation and the order tree. This must
        // come before the document is moved into the history entry below.
        auto written = encode_ordered_project_json(outcome->document, nullptr);
        auto format = validate_project_save_g139(*written);
        auto order = parse_project_order_tree(*written);
        HistoryEntry entry;
        entry.target = HistoryTargetKind::whole_document;
        // The entry carries both sides of the change, document and order, before and after.
        entry.value_before = session.document;
        entry.value_after = std::make_shared<const json>(std::move(outcome->document));
        entry.order_before = std::make_shared<OrderNode>(session.order);
        entry.order_after = std::make_shared<OrderNode>(std::move(*order));
        auto recorded = record_session_history(std::move(entry));
        auto committed = commit_project_transaction(
            sessions->data,
            ProjectTransaction{.operation = TransactionOperation::change, .entry = std::move(*recorded),
                               .owner = std::string(kOwner), .session = id, .expected_revision = 0},
            nullptr);
        authority_ms += ms_since(start);
        // Released by hand because close_session locks the same mutex itself.
        guard->unlock();
        close_session(*sessions, id);
        if (!format || !committed) {
            state.SkipWithError("the anchor's commit failed");
            return false;
        }
        return true;
    };
    // One untimed round of each first, then the order alternates between iterations.
    if (!commands() || !anchor()) return;
    // Clears the sums of the warm-up round, so its first-time costs do not enter the averages.
    preview_ms = apply_ms = engine_ms = authority_ms = 0;
    for (auto _ : state) {
        // Changing who goes first keeps either side from regularly profiting from caches the other
        // has just warmed. Over the 4 iterations each goes first twice.
        if (commands_first) {
            if (!commands() || !anchor()) return;
        } else {
            if (!anchor() || !commands()) return;
        }
        commands_first = !commands_first;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["preview_command_ms"] = preview_ms / n;
    state.counters["apply_command_ms"] = apply_ms / n;
    state.counters["anchor_engine_ms"] = engine_ms / n;
    state.counters["anchor_authority_ms"] = authority_ms / n;
    // A ratio of sums over the same number of rounds, so dividing by n would make no difference.
    state.counters["ratio"] = (preview_ms + apply_ms) / (engine_ms + authority_ms);
    state.counters["preview_reply_bytes"] = static_cast<double>(preview_reply_bytes);
    state.counters["apply_reply_bytes"] = static_cast<double>(apply_reply_bytes);
    state.counters["stones"] = 40'000;
}
// The time the library prints covers whole rounds, including opening and closing sessions and the
// anchor, so the comparison has to be read from the counters.
BENCHMARK(BM_StudioCommands)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
