// One-stone edits of a 50,000-stone document (3.4 MB), each beside its anchor measured in the same
// run: one ordered write of the whole document.
//
// - Host time of a one-stone delete, recolour and move (the whole road: action, undo entry,
//   commit, snapshot with the document text), as a multiple of one ordered write. The delete is
//   the edit command itself; recolour and move change one stone's members the way their actions
//   do, through the edit command's transaction, commit and snapshot.
// - The one-stone undo entry's size against the document text, and how many such entries the
//   history's byte budget holds.
// - Open, save and a whole-document read beside what they cost when the document is written whole
//   (the path every reply took before the text was assembled from the stones' chunks).
// - The heap of a session after 200 one-stone edits against the heap right after opening.
// - The peak resident growth of opening the document with a 16 MB embedded image, against its text,
//   and of the save's text and validation for it.
// - The two representations weighed for the stones: shared chunks under the JSON value (built
//   here) against a typed stone store with a JSON view, whose readers would rebuild the stones as
//   JSON after every edit (the view's cost is measured here).

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/ordered_json_writer.hpp"
#include "document/document_sessions.hpp"
#include "document/save_validation.hpp"
#include "document/shared_array.hpp"
#include "project/project_create.hpp"
#include "project/project_edit.hpp"
#include "project/project_read.hpp"
#include "project/project_save.hpp"

#include "bench_support.hpp"

namespace {

using nlohmann::json;
using namespace corv;
using Clock = std::chrono::steady_clock;

constexpr int kStones = 50'000;
constexpr std::string_view kOwner = "main";

// A plain project that the save validation accepts: 250 columns by 200 rows on a 2.35 mm pitch
// (1.8 mm stones, 0.2 mm hole allowance, 0.35 mm gap) inside a 600 mm frame, four colours, every
// centre on the 0.0001 mm grid. About 3.4 MB of text.
json large_project_document() {
    auto grid = [](int i) { return std::round((1.2 + i * 2.35) * 10000.0) / 10000.0; };
    json stones = json::array();
    for (int i = 0; i < kStones; ++i) {
        const int row = i / 250, column = i % 250;
        stones.push_back({{"x", grid(column)}, {"y", grid(row)}, {"color", i % 4}, {"homeX", grid(column)},
                          {"homeY", grid(row)}});
    }
    json layers = json::array();
    for (const char* color : {"#101010", "#a0a0a0", "#c02020", "#2020c0"})
        layers.push_back({{"color", color}, {"hidden", false}});
    json document = {
        {"format", "CorvensteadDivurarozoRurade"},
        {"version", 1},
        {"name", "Large"},
        {"options", {{"width", 600}, {"height", 600}, {"diameter", 1.8}, {"holeExtra", 0.2}, {"gap", 0.35},
                     {"density", 100}, {"mode", "fill"}}},
        {"layers", layers},
        {"stones", stones},
    };
    return document;
}

std::string large_project_text() { return *encode_ordered_project_json(large_project_document(), nullptr); }

const std::string& document_text() {
    static const std::string text = large_project_text();
    return text;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::uint64_t open_large(DocumentSessionsState& state) {
    auto parsed = parse_native_document(kOwner, document_text());
    return *insert_document_session(state.data, std::move(*parsed));
}

// The anchor: one ordered write of the session's whole document, as every reply did before.
double encode_anchor_ms(const DocumentSession& session, int rounds = 5) {
    double total = 0;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        auto text = encode_ordered_project_json(*session.document, &session.order);
        total += ms(Clock::now() - t0);
        benchmark::DoNotOptimize(text);
    }
    return total / rounds;
}

void report_anchor(benchmark::State& state, double edit_ms, double anchor_ms) {
    state.counters["edit_ms"] = edit_ms;
    state.counters["anchor_encode_ms"] = anchor_ms;
    state.counters["edit_per_encode"] = edit_ms / anchor_ms;
}

// The edit command itself: job table, three lock holdings, snapshot with the document text.
void BM_OneStoneDeleteCommand(benchmark::State& state) {
    DocumentSessionsState sessions;
    FilledJobs jobs;
    const std::uint64_t id = open_large(sessions);
    std::uint64_t job = 939000000;
    // The first edit makes the shared stones (one write of the stones); the rounds measure the
    // edits after it.
    auto first = run_project_edit(jobs, sessions, {std::string(kOwner), id, 0, ++job, edit::Delete{{49'999}}});
    if (!first) return state.SkipWithError(first.error().c_str());
    double total = 0;
    int rounds = 0;
    for (auto _ : state) {
        const std::uint64_t revision = sessions.data.sessions.at(id).revision;
        const auto t0 = Clock::now();
        auto reply = run_project_edit(jobs, sessions, {std::string(kOwner), id, revision, ++job,
                                                       edit::Delete{{(revision * 7919) % 40'000}}});
        total += ms(Clock::now() - t0);
        ++rounds;
        if (!reply) return state.SkipWithError(reply.error().c_str());
        benchmark::DoNotOptimize(reply);
    }
    const DocumentSession& session = sessions.data.sessions.at(id);
    report_anchor(state, total / rounds, encode_anchor_ms(session));
    const double entry = static_cast<double>(session.undo.back().size);
    state.counters["document_bytes"] = static_cast<double>(document_text().size());
    state.counters["undo_entry_bytes"] = entry;
    state.counters["undo_entry_pct_of_doc"] = 100.0 * entry / static_cast<double>(document_text().size());
    state.counters["entries_in_byte_budget"] = static_cast<double>(kUndoByteLimit) / std::max(entry, 1.0);
}
BENCHMARK(BM_OneStoneDeleteCommand)->Unit(benchmark::kMillisecond)->Iterations(30);

// One stone's members changed as the recolour (its "color", with the layers: stones and layers are
// replaced together) and move (its "x" and "y") actions change them, through the edit command's
// road: the action's outcome and its transaction under the first holding, the commit under the
// second, the snapshot under the third. The outcome is built either on the session's shared
// stones (only the touched chunk is new) or, as an action that copies the stones would, as a
// whole plain array that the edit command then shares with the session's.
enum class OutcomeForm { shared, plain };

void one_stone_change(benchmark::State& state, EditTarget target, OutcomeForm form, const ElementChange& change) {
    DocumentSessionsState sessions;
    const std::uint64_t id = open_large(sessions);
    const CancelFlag cancel = make_cancel_flag();
    double compute = 0, commit = 0, snapshot = 0;
    int rounds = 0;
    const std::vector<std::string> stones_path{"stones"}, layers_path{"layers"};
    for (auto _ : state) {
        DocumentSession& session = sessions.data.sessions.at(id);
        const std::uint64_t revision = session.revision;
        const std::size_t index = static_cast<std::size_t>((revision * 7919) % kStones);

        const auto t0 = Clock::now();
        const SharedJsonArrayPtr live = session_shared_stones(session);
        const json& stones = *session_stones_value(session);
        const OrderNodePtr stones_order = std::make_shared<OrderNode>(*order_tree_get(session.order, stones_path));
        EditOutcome outcome;
        outcome.target = target;
        json plain;
        if (form == OutcomeForm::shared) {
            const std::vector<std::size_t> touched{index};
            outcome.shared_value = std::make_shared<const SharedJsonArray>(
                *change_shared_elements(*live, stones, touched, change));
        } else {
            plain = stones;
            change(index, plain[index]);
        }
        if (target == EditTarget::stones) {
            if (form == OutcomeForm::plain) outcome.value = make_history_value(std::move(plain));
            outcome.order = stones_order;
        } else {
            json value = json::object();
            if (form == OutcomeForm::plain) value["stones"] = std::move(plain);
            value["layers"] = (*session.document)["layers"];
            outcome.value = make_history_value(std::move(value));
            auto order = std::make_shared<OrderNode>(OrderNode::object());
            order->put("stones", stones_order);
            order->put("layers", std::make_shared<OrderNode>(*order_tree_get(session.order, layers_path)));
            outcome.order = std::move(order);
        }
        auto transaction = transaction_for_outcome(session, outcome);
        if (!transaction) return state.SkipWithError(transaction.error().c_str());
        transaction->owner = std::string(kOwner);
        transaction->session = id;
        transaction->expected_revision = revision;
        const auto t1 = Clock::now();
        auto committed = commit_project_transaction(sessions.data, std::move(*transaction), cancel);
        const auto t2 = Clock::now();
        if (!committed) return state.SkipWithError(committed.error().c_str());
        auto reply = project_session_snapshot(sessions.data, kOwner, id, *committed);
        const auto t3 = Clock::now();
        if (!reply) return state.SkipWithError(reply.error().c_str());
        benchmark::DoNotOptimize(reply);
        // The first round makes the shared stones; it is the one-off cost of the session.
        if (revision == 0) continue;
        compute += ms(t1 - t0);
        commit += ms(t2 - t1);
        snapshot += ms(t3 - t2);
        ++rounds;
    }
    const DocumentSession& session = sessions.data.sessions.at(id);
    report_anchor(state, (compute + commit + snapshot) / rounds, encode_anchor_ms(session));
    state.counters["hold1_compute_ms"] = compute / rounds;
    state.counters["hold2_commit_ms"] = commit / rounds;
    state.counters["hold3_snapshot_ms"] = snapshot / rounds;
    state.counters["undo_entry_bytes"] = static_cast<double>(session.undo.back().size);
}

bool recolour(std::size_t, json& stone) {
    stone["color"] = (stone["color"].get<std::uint64_t>() + 1) % 4;
    return true;
}

bool move(std::size_t, json& stone) {
    stone["x"] = stone["x"].get<double>() + 0.5;
    stone["y"] = stone["y"].get<double>() + 0.25;
    return true;
}

void BM_OneStoneRecolour(benchmark::State& state) {
    one_stone_change(state, EditTarget::stones_and_layers, static_cast<OutcomeForm>(state.range(0)), recolour);
}
BENCHMARK(BM_OneStoneRecolour)->ArgName("plain")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(31);

void BM_OneStoneMove(benchmark::State& state) {
    one_stone_change(state, EditTarget::stones, static_cast<OutcomeForm>(state.range(0)), move);
}
BENCHMARK(BM_OneStoneMove)->ArgName("plain")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(31);

// Open (read, format check, registry), save (text and validation) and a whole-document read (the
// read command's snapshot) after an edit, each beside the same work done with a whole write.
void BM_OpenSaveRead(benchmark::State& state) {
    double open = 0, parse_anchor = 0, save = 0, save_anchor = 0, read = 0, read_anchor = 0;
    int rounds = 0;
    for (auto _ : state) {
        DocumentSessionsState sessions;
        FilledJobs jobs;
        // Open and its anchor take turns going first; the anchor's document is freed after its
        // clock stops, as the session's is.
        std::uint64_t id = 0;
        std::expected<DocumentSession, std::string> second_read;
        auto time_open = [&] {
            const auto t0 = Clock::now();
            id = open_large(sessions);
            open += ms(Clock::now() - t0);
        };
        auto time_open_anchor = [&] {
            const auto t1 = Clock::now();
            second_read = parse_native_document(kOwner, document_text());
            parse_anchor += ms(Clock::now() - t1);
        };
        if (rounds % 2 == 0) {
            time_open();
            time_open_anchor();
        } else {
            time_open_anchor();
            time_open();
        }
        benchmark::DoNotOptimize(second_read);
        second_read = std::unexpected(std::string());

        auto edited = run_project_edit(jobs, sessions, {std::string(kOwner), id, 0, 939000001, edit::Delete{{7}}});
        if (!edited) return state.SkipWithError(edited.error().c_str());
        const DocumentSession& session = sessions.data.sessions.at(id);

        // Save and its anchor take turns going first, so neither always meets the colder heap.
        std::expected<SaveTicket, std::string> ticket;
        std::expected<std::string, std::string> whole;
        auto time_save = [&] {
            const auto t2 = Clock::now();
            ticket = session_save_text_g139(sessions.data, kOwner, id, 1);
            save += ms(Clock::now() - t2);
        };
        auto time_save_anchor = [&] {
            const auto t3 = Clock::now();
            whole = encode_ordered_project_json(*session.document, &session.order);
            benchmark::DoNotOptimize(validate_project_save_g139(*whole));
            save_anchor += ms(Clock::now() - t3);
        };
        if (rounds % 2 == 0) {
            time_save();
            time_save_anchor();
        } else {
            time_save_anchor();
            time_save();
        }
        if (!ticket) return state.SkipWithError(ticket.error().c_str());
        if (ticket->text != *whole) return state.SkipWithError("save text differs from a whole write");

        const auto t4 = Clock::now();
        auto reply = read_native_project(sessions, kOwner, id, 1, false);
        read += ms(Clock::now() - t4);
        const auto t5 = Clock::now();
        auto written = encode_ordered_project_json(*session.document, &session.order);
        json anchor_reply = json::object();
        anchor_reply["documentText"] = std::move(*written);
        benchmark::DoNotOptimize(anchor_reply);
        read_anchor += ms(Clock::now() - t5);
        benchmark::DoNotOptimize(reply);
        ++rounds;
    }
    state.counters["open_ms"] = open / rounds;
    state.counters["open_anchor_parse_ms"] = parse_anchor / rounds;
    state.counters["save_ms"] = save / rounds;
    state.counters["save_anchor_whole_write_ms"] = save_anchor / rounds;
    state.counters["read_ms"] = read / rounds;
    state.counters["read_anchor_whole_write_ms"] = read_anchor / rounds;
}
BENCHMARK(BM_OpenSaveRead)->Unit(benchmark::kMillisecond)->Iterations(6);

double heap_bytes() { return static_cast<double>(mallinfo2().uordblks); }

// The heap a session holds after 200 one-stone edits (deletes and protection toggles, with their
// undo entries) against the heap right after opening, and the heap one undo entry holds (what the
// queue gives back when it is emptied), which its counted size leaves out when it keeps more than
// its chunks.
void BM_SessionMemoryAfterEdits(benchmark::State& state) {
    double opened = 0, edited = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const double base = heap_bytes();
        DocumentSessionsState sessions;
        FilledJobs jobs;
        const std::uint64_t id = open_large(sessions);
        opened = heap_bytes() - base;
        std::uint64_t job = 939000000;
        for (std::uint64_t revision = 0; revision < 200; ++revision) {
            const std::uint64_t stone = (revision * 7919) % 40'000;
            Edit edit = revision % 2 == 0 ? Edit(edit::Delete{{stone}}) : Edit(edit::ToggleRepairProtection{{stone}});
            auto reply = run_project_edit(jobs, sessions, {std::string(kOwner), id, revision, ++job, std::move(edit)});
            if (!reply) return state.SkipWithError(reply.error().c_str());
        }
        edited = heap_bytes() - base;
        // What the undo entries hold beyond the live session: the heap they give back when dropped.
        DocumentSession& session = sessions.data.sessions.at(id);
        const double entries = static_cast<double>(session.undo.size());
        session.undo.clear();
        session.undo_bytes = 0;
        state.counters["undo_entries"] = entries;
        state.counters["heap_per_undo_entry_KB"] = (edited - (heap_bytes() - base)) / entries / 1e3;
        state.counters["heap_per_undo_entry_pct_of_doc"] =
            100.0 * (edited - (heap_bytes() - base)) / entries / static_cast<double>(document_text().size());
    }
    state.counters["heap_after_open_MB"] = opened / 1e6;
    state.counters["heap_after_200_edits_MB"] = edited / 1e6;
    state.counters["after_edits_per_after_open"] = edited / opened;
}
BENCHMARK(BM_SessionMemoryAfterEdits)->Unit(benchmark::kMillisecond)->Iterations(1);

// The large document with a 16 MB embedded image as its source (about 19.4 MB of text).
const std::string& document_with_image_text() {
    static const std::string text = [] {
        json document = large_project_document();
        std::string data = "data:image/png;base64,";
        for (std::size_t i = 0; data.size() < (16u << 20); ++i) data.push_back(static_cast<char>('A' + (i * 7919) % 26));
        document["source"] = {{"type", "image"}, {"data", std::move(data)}};
        return *encode_ordered_project_json(document, nullptr);
    }();
    return text;
}

// The open command's road after the file is read (the parse, the insert and the open reply's text)
// for the document with an image: the peak resident growth of one open (forked) against the text's
// size, and its time. The parse takes the file's bytes over as the session's opened text, and the
// reply's text is escaped from there: the bytes (the parse's copy of them here), the document's
// value and the reply, about 4.5 times the text; a copy of the text beside the reply is one more.
void BM_OpenReplyPeak(benchmark::State& state) {
    const std::string& text = document_with_image_text();
    auto open = [&] {
        DocumentSessionsState sessions;
        auto parsed = parse_native_document(kOwner, text);
        if (!parsed) std::abort();
        auto reply = register_parsed_session(sessions, kOwner, std::move(*parsed));
        if (!reply) std::abort();
        benchmark::DoNotOptimize(reply);
    };
    // The fork's growth counts only pages the open newly touches: what the heap holds free (the
    // rows before this one leave tens of megabytes) is given back first, or the figure would tell
    // the heap's state more than the open's.
    malloc_trim(0);
    bench::run_timed_with_peak(state, open);
    state.counters["text_MB"] = static_cast<double>(text.size()) / (1u << 20);
    state.counters["peak_per_text"] = state.counters["peak_MB"] / state.counters["text_MB"];
}
BENCHMARK(BM_OpenReplyPeak)->Unit(benchmark::kMillisecond)->Iterations(3);

// The save's text and validation (session_save_text_g139, under the sessions lock in the save
// command) for the document with an image, opened and untouched: the peak resident growth of one
// (forked) against the text's size, and its time. The text saved is a copy of the opened text; its
// verdict is taken from the session's document, not from a second reading of the text.
void BM_SaveTextPeak(benchmark::State& state) {
    const std::string& text = document_with_image_text();
    DocumentSessionsState sessions;
    auto parsed = parse_native_document(kOwner, text);
    if (!parsed) return state.SkipWithError(parsed.error().c_str());
    const std::uint64_t id = *insert_document_session(sessions.data, std::move(*parsed));
    auto save = [&] {
        auto ticket = session_save_text_g139(sessions.data, kOwner, id, 0);
        if (!ticket || ticket->text.size() != text.size()) std::abort();
        benchmark::DoNotOptimize(ticket);
    };
    // The fork's growth counts only pages the save newly touches: what the heap holds free (the
    // text's making left tens of megabytes) is given back first.
    malloc_trim(0);
    bench::run_warm_timed_with_peak(state, save);
    state.counters["text_MB"] = static_cast<double>(text.size()) / (1u << 20);
    state.counters["peak_per_text"] = state.counters["peak_MB"] / state.counters["text_MB"];
}
BENCHMARK(BM_SaveTextPeak)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same for the save with a cutting machine, up to the dialog (cancelled here): only the file's
// text, the document written with the machine as one member more, is made and checked; the
// project's own text is not made beside it.
void BM_SaveWithMachineTextPeak(benchmark::State& state) {
    const std::string& text = document_with_image_text();
    DocumentSessionsState sessions;
    auto parsed = parse_native_document(kOwner, text);
    if (!parsed) return state.SkipWithError(parsed.error().c_str());
    const std::uint64_t id = *insert_document_session(sessions.data, std::move(*parsed));
    const json machine = {{"version", 1}, {"units", "mm"}, {"format", "svg"}, {"smart", true}};
    auto save = [&] {
        auto saved = save_native_project(sessions, kOwner, id, 0, [](std::string_view, std::string_view) {
            return std::expected<std::optional<SaveDestination>, std::string>(std::nullopt);
        }, &machine);
        if (!saved || *saved) std::abort();
    };
    malloc_trim(0);
    bench::run_warm_timed_with_peak(state, save);
    state.counters["text_MB"] = static_cast<double>(text.size()) / (1u << 20);
    state.counters["peak_per_text"] = state.counters["peak_MB"] / state.counters["text_MB"];
}
BENCHMARK(BM_SaveWithMachineTextPeak)->Unit(benchmark::kMillisecond)->Iterations(3);

// The other representation weighed: stones in a typed store (x, y, color, homes), with the JSON
// view that every reader of the document (owner model, engines' inputs, export) would need made
// again after each edit. One edit of the store is cheap; the view is the cost it moves to readers.
struct TypedStone {
    double x, y, home_x, home_y;
    std::uint64_t color;
};

void BM_TypedStoreJsonView(benchmark::State& state) {
    const json document = json::parse(document_text());
    std::vector<TypedStone> store;
    for (const json& stone : document["stones"])
        store.push_back({stone["x"].get<double>(), stone["y"].get<double>(), stone["homeX"].get<double>(),
                         stone["homeY"].get<double>(), stone["color"].get<std::uint64_t>()});
    double view = 0;
    int rounds = 0;
    for (auto _ : state) {
        store[static_cast<std::size_t>(rounds) % store.size()].color ^= 1;  // the one-stone edit
        const auto t0 = Clock::now();
        json stones = json::array();
        stones.get_ref<json::array_t&>().reserve(store.size());
        for (const TypedStone& s : store)
            stones.push_back({{"x", s.x}, {"y", s.y}, {"color", s.color}, {"homeX", s.home_x}, {"homeY", s.home_y}});
        view += ms(Clock::now() - t0);
        benchmark::DoNotOptimize(stones);
        ++rounds;
    }
    DocumentSessionsState sessions;
    const std::uint64_t id = open_large(sessions);
    const double anchor = encode_anchor_ms(sessions.data.sessions.at(id));
    state.counters["json_view_ms"] = view / rounds;
    state.counters["anchor_encode_ms"] = anchor;
    state.counters["view_per_encode"] = view / rounds / anchor;
}
BENCHMARK(BM_TypedStoreJsonView)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
