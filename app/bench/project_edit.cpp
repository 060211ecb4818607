// A "delete one stone" project edit on a 50,000-stone document: the whole command's latency, the
// size of the undo entry it records, and how long each of its three holdings of the sessions lock
// lasts, beside the cost of parsing and writing the whole document once (the bound an edit should
// stay near).

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/json_equal.hpp"
#include "common/ordered_json_writer.hpp"
#include "document/document_sessions.hpp"
#include "document/stone_deletion.hpp"
#include "project/project_edit.hpp"

namespace {

using nlohmann::json;
using namespace corv;
using Clock = std::chrono::steady_clock;

constexpr int kStones = 50'000;
constexpr std::string_view kOwner = "main";

// A plain project: 250 columns by 200 rows on a 3.6 mm pitch, four colours.
std::string large_project_text() {
    json stones = json::array();
    for (int i = 0; i < kStones; ++i) {
        const int row = i / 250, column = i % 250;
        stones.push_back({{"x", 2.0 + column * 3.6}, {"y", 2.0 + row * 3.6}, {"color", i % 4}, {"homeX", 2.0 + column * 3.6},
                          {"homeY", 2.0 + row * 3.6}});
    }
    json layers = json::array();
    for (const char* color : {"#101010", "#a0a0a0", "#c02020", "#2020c0"})
        layers.push_back({{"color", color}, {"hidden", false}});
    json document = {
        {"format", "CorvensteadDivurarozoRurade"},
        {"version", 1},
        {"name", "Large"},
        {"options", {{"width", 600}, {"height", 600}, {"diameter", 2.8}, {"holeExtra", 0.2}, {"gap", 0.6},
                     {"density", 100}, {"mode", "fill"}}},
        {"layers", layers},
        {"stones", stones},
    };
    return *encode_ordered_project_json(document, nullptr);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::uint64_t open_large(DocumentSessionsState& state, const std::string& text) {
    auto parsed = parse_native_document(kOwner, text);
    return *insert_document_session(state.data, std::move(*parsed));
}

// The whole command, as the page's job calls it (job table, three lock holdings, snapshot).
void BM_DeleteOneStone(benchmark::State& state) {
    const std::string text = large_project_text();
    DocumentSessionsState sessions;
    FilledJobs jobs;
    const std::uint64_t id = open_large(sessions, text);
    std::uint64_t job = 939000000;
    for (auto _ : state) {
        const std::uint64_t revision = sessions.data.sessions.at(id).revision;
        auto reply = run_project_edit(jobs, sessions, {std::string(kOwner), id, revision, ++job,
                                                       edit::Delete{{static_cast<std::uint64_t>(revision % 1000)}}});
        if (!reply) {
            state.SkipWithError(reply.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(reply);
    }
    const DocumentSession& session = sessions.data.sessions.at(id);
    state.counters["document_MB"] = static_cast<double>(text.size()) / 1e6;
    state.counters["undo_entry_bytes"] = static_cast<double>(session.undo.back().size);
    state.counters["undo_entries"] = static_cast<double>(session.undo.size());
}
BENCHMARK(BM_DeleteOneStone)->Unit(benchmark::kMillisecond)->Iterations(20);

// The same edit taken apart into the work of each lock holding.
void BM_DeleteOneStoneLockHoldings(benchmark::State& state) {
    const std::string text = large_project_text();
    DocumentSessionsState sessions;
    const std::uint64_t id = open_large(sessions, text);
    const CancelFlag cancel = make_cancel_flag();
    double compute = 0, commit = 0, snapshot = 0;
    std::uint64_t entry_bytes = 0;
    int rounds = 0;
    for (auto _ : state) {
        DocumentSession& session = sessions.data.sessions.at(id);
        const std::uint64_t revision = session.revision;
        const std::vector<std::uint64_t> selected{revision % 1000};

        // First holding: the action, the value before, the comparison and the undo entry.
        const auto t0 = Clock::now();
        auto outcome = delete_stones_g138(session, selected);
        const json& stones = (*session.document)["stones"];
        HistoryEntry entry;
        entry.target = HistoryTargetKind::stone_array;
        entry.value_before = make_history_value(stones);
        benchmark::DoNotOptimize(json_equal_exact(*entry.value_before, *outcome->value));
        entry.value_after = outcome->value;
        const std::vector<std::string> path{"stones"};
        const OrderNode* before_order = order_tree_get(session.order, path);
        entry.order_before = std::make_shared<OrderNode>(*before_order);
        entry.order_after = outcome->order;
        auto recorded = record_session_history(std::move(entry));
        const auto t1 = Clock::now();

        // Second holding: the commit.
        entry_bytes = recorded->size;
        auto committed = commit_project_transaction(
            sessions.data,
            ProjectTransaction{TransactionOperation::change, std::move(*recorded), std::string(kOwner), id, revision},
            cancel);
        const auto t2 = Clock::now();

        // Third holding: the snapshot (the document written anew, the grid certification).
        auto reply = project_session_snapshot(sessions.data, kOwner, id, *committed);
        const auto t3 = Clock::now();
        benchmark::DoNotOptimize(reply);

        compute += ms(t1 - t0);
        commit += ms(t2 - t1);
        snapshot += ms(t3 - t2);
        ++rounds;
    }
    state.counters["hold1_compute_ms"] = compute / rounds;
    state.counters["hold2_commit_ms"] = commit / rounds;
    state.counters["hold3_snapshot_ms"] = snapshot / rounds;
    state.counters["undo_entry_bytes"] = static_cast<double>(entry_bytes);
}
BENCHMARK(BM_DeleteOneStoneLockHoldings)->Unit(benchmark::kMillisecond)->Iterations(20);

// The bound: reading the document (value and order tree, format check) and writing it once.
void BM_ParseAndEncodeDocument(benchmark::State& state) {
    const std::string text = large_project_text();
    double parse = 0, encode = 0;
    int rounds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto parsed = parse_native_document(kOwner, text);
        const auto t1 = Clock::now();
        auto written = encode_ordered_project_json(*parsed->document, &parsed->order);
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(written);
        parse += ms(t1 - t0);
        encode += ms(t2 - t1);
        ++rounds;
    }
    state.counters["document_MB"] = static_cast<double>(text.size()) / 1e6;
    state.counters["parse_ms"] = parse / rounds;
    state.counters["encode_ms"] = encode / rounds;
}
BENCHMARK(BM_ParseAndEncodeDocument)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
