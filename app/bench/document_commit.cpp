// Cost of committing a one-option change to a large project session, what the history keeps for
// it, and the legacy grid certification of a full-size fill beside a quadratic reference.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "common/ordered_json_writer.hpp"
#include "document/document_sessions.hpp"
#include "document/grid_certification.hpp"
#include "outline/precision_contract.hpp"

namespace {

using nlohmann::json;
using namespace corv;

// The second field of statm counts resident pages, so the result is pages times page size in
// decimal megabytes: 25,000 pages of 4096 bytes give 102.4. A file that cannot be opened or parsed
// yields 0 instead of an error.
double resident_mb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

// About 25 MB: 50,000 stones and an embedded source image as a data URL.
std::string large_project_text() {
    json stones = json::array();
    for (int i = 0; i < 50'000; ++i) {
        // Rows hold 250 stones at a 2 mm step. The last one, i = 49,999, falls in row 199, column
        // 249, at x = 499 and y = 399, which stays inside the 510 x 410 frame set below.
        const int row = i / 250, column = i % 250;
        stones.push_back({{"x", 1.0 + column * 2.0}, {"y", 1.0 + row * 2.0}, {"color", i % 4}, {"locked", false}});
    }
    json layers = json::array();
    for (const char* color : {"#101010", "#a0a0a0", "#c02020", "#2020c0"}) layers.push_back({{"color", color}, {"hidden", false}});
    json body = {
        {"name", "Large"},
        {"options", {{"width", 510}, {"height", 410}, {"diameter", 1.5}, {"holeExtra", 0.2}, {"gap", 0.2},
                     {"density", 100}, {"mode", "fill"}}},
        {"layers", layers},
        {"source", {{"dataUrl", "data:image/png;base64," + std::string(23'000'000, 'Q')}}},
        {"stones", stones},
    };
    json document = {{"format", "Corvenstead70Development"}, {"version", 1}, {"project", body}};
    return *encode_ordered_project_json(document, nullptr);
}

// The finished entry a caller records for "options.gap: from -> to" on a body whose order is kept.
HistoryEntry gap_entry(double from, double to, const OrderNodePtr& body_order) {
    // Only the options.gap path is put into the two values, not the whole body. The same order
    // node serves as before and after, which records that the key order did not change.
    HistoryEntry entry;
    entry.target = HistoryTargetKind::body;
    entry.value_before = make_history_value(json{{"options", {{"gap", from}}}});
    entry.value_after = make_history_value(json{{"options", {{"gap", to}}}});
    entry.order_before = body_order;
    entry.order_after = body_order;
    return *record_session_history(std::move(entry));
}

// One session lives through the whole run, so each commit builds on the revision the previous one
// left. Resident memory is read before the session exists, once it is open, and after the undo
// queue has been filled, so the three counters can be subtracted from each other.
void BM_CommitOneOption(benchmark::State& state) {
    const double rss_start = resident_mb();
    DocumentSessions sessions;
    auto parsed = parse_native_document("owner", large_project_text());
    if (!parsed) {
        state.SkipWithError(parsed.error().c_str());
        return;
    }
    // Read before the insert below, which moves the parsed document away.
    const double text_mb = static_cast<double>(parsed->opened_text.size()) / 1e6;
    const std::uint64_t id = *insert_document_session(sessions, std::move(*parsed));
    DocumentSession& session = sessions.sessions.at(id);
    const double rss_open = resident_mb();
    // A single copy of the body's order node is made here and shared by every entry, so building
    // an entry does not copy the order again.
    const OrderNodePtr body_order = std::make_shared<OrderNode>(*order_tree_get(session.order, session.body_path));
    const CancelFlag cancel = make_cancel_flag();

    double gap = 0.2;
    std::uint64_t entry_bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Exact comparison works because gap is only ever assigned the literals 0.2 and 0.3. It
        // starts at the document's own 0.2, so the first change is 0.2 to 0.3 and the next one
        // goes back.
        const double next = gap == 0.2 ? 0.3 : 0.2;
        HistoryEntry entry = gap_entry(gap, next, body_order);
        // Building the entry is kept off the clock, and its size is taken now because the entry is
        // moved into the transaction in the timed part.
        entry_bytes = entry.size;
        state.ResumeTiming();
        auto revision = commit_project_transaction(
            sessions, ProjectTransaction{TransactionOperation::change, std::move(entry), "owner", id, session.revision},
            cancel);
        benchmark::DoNotOptimize(revision);
        gap = next;
    }
    // Memory once 25 such changes are on the undo queue.
    for (int i = static_cast<int>(session.undo.size()); i < 25; ++i) {
        // Continues from the gap the timed loop left, so each before value follows on from the
        // last change. The loop counts attempts from the current queue length, so it adds nothing
        // when 25 entries are already there and still ends if a commit fails.
        const double next = gap == 0.2 ? 0.3 : 0.2;
        (void)commit_project_transaction(sessions,
                                         ProjectTransaction{TransactionOperation::change, gap_entry(gap, next, body_order),
                                                            "owner", id, session.revision},
                                         cancel);
        gap = next;
    }
    state.counters["document_text_MB"] = text_mb;
    state.counters["history_entry_bytes"] = static_cast<double>(entry_bytes);
    state.counters["undo_bytes_25"] = static_cast<double>(session.undo_bytes);
    state.counters["rss_MB_before_open"] = rss_start;
    state.counters["rss_MB_open"] = rss_open;
    state.counters["rss_MB_after_25_commits"] = resident_mb();
}
// The fixed count matches the 25 undo entries whose memory is reported.
BENCHMARK(BM_CommitOneOption)->Unit(benchmark::kMillisecond)->Iterations(25);

// The caller's side of the same change: the sparse diff of two full 25 MB bodies.
void BM_RecordBodyEntry(benchmark::State& state) {
    const json document = json::parse(large_project_text());
    const HistoryValue before = make_history_value(document["project"]);
    // Both bodies are complete and differ only in options.gap. They are prepared outside the loop,
    // so parsing and copying the JSON bodies is not timed.
    json changed = document["project"];
    changed["options"]["gap"] = 0.3;
    const HistoryValue after = make_history_value(std::move(changed));
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        HistoryEntry entry;
        entry.target = HistoryTargetKind::body;
        entry.value_before = before;
        entry.value_after = after;
        auto finished = record_session_history(std::move(entry));
        bytes = finished ? finished->size : 0;
        benchmark::DoNotOptimize(finished);
    }
    state.counters["history_entry_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RecordBodyEntry)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Legacy grid certification

constexpr double kDiameter = 1.5, kHoleExtra = 0.2, kGap = 0.3;  // pitch 2.0 mm, hole 1.7 mm

struct Grid {
    json stones = json::array();
    json options;
    json report;
};

// Builds a staggered grid: odd rows shift right by half a pitch and rows lie pitch * sqrt(3) / 2
// apart. Rounding to 4 decimals moves neighbours to either side of the pitch. Rows 0, 1 and 2 get
// y = 0.85, 2.5821 and 4.3141, so the first step is 1.7321 and the second 1.7320; with dx = 1 the
// second distance is just under 2.
Grid legacy_grid(int rows, int columns) {
    Grid g;
    const double pitch = 2.0, radius = 0.85, row_step = pitch * 1.7320508075688772 * 0.5;
    for (int r = 0; r < rows; ++r) {
        const double offset = (r % 2 != 0 ? 1.0 : 0.0) * pitch * 0.5 + radius;
        for (int c = 0; c < columns; ++c)
            g.stones.push_back({{"x", round_to_4_decimals(offset + c * pitch)},
                                {"y", round_to_4_decimals(r * row_step + radius)},
                                {"color", 0}});
    }
    g.options = {{"mode", "fill"}, {"density", 100}, {"spaceX", 0}, {"spaceY", 0}, {"diameter", kDiameter},
                 {"holeExtra", kHoleExtra}, {"gap", kGap}, {"width", 510}, {"height", 410}};
    // Every neighbour pair reported, as an inspection that finds them all short would.
    json pairs = json::array();
    // Must follow the order in which the stones were pushed, row by row: with 250 columns, row 2,
    // column 3 is stone 503.
    auto index = [&](int r, int c) { return static_cast<std::uint64_t>(r * columns + c); };
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            // Looking only right and down lists each pair once, with a below b. For 200 x 250
            // stones that is 200 * 249 + 199 * 499 = 149,101 pairs.
            if (c + 1 < columns) pairs.push_back({{"a", index(r, c)}, {"b", index(r, c + 1)}});
            if (r + 1 == rows) continue;
            // The row below an even row is shifted right, so its two nearest stones are c - 1 and
            // c; below an odd row they are c and c + 1. The range check drops the one that falls
            // off the edge.
            const int left = r % 2 == 0 ? c - 1 : c;
            for (const int d : {left, left + 1})
                if (d >= 0 && d < columns) pairs.push_back({{"a", index(r, c)}, {"b", index(r + 1, d)}});
        }
    }
    g.report = {{"pairs", pairs}, {"outside", json::array()}};
    return g;
}

void BM_CertifyLegacyGrid(benchmark::State& state) {
    const Grid g = legacy_grid(200, 250);
    const CancelFlag cancel = make_cancel_flag();
    bool certified = false;
    for (auto _ : state) {
        auto result = certify_legacy_grid(true, g.stones, g.options, g.report, cancel);
        // True only if the call succeeded and its verdict was positive; the counter shows the last
        // iteration's outcome.
        certified = result && *result;
        benchmark::DoNotOptimize(result);
    }
    state.counters["stones"] = static_cast<double>(g.stones.size());
    state.counters["pairs"] = static_cast<double>(g.report["pairs"].size());
    state.counters["certified"] = certified ? 1 : 0;
}
BENCHMARK(BM_CertifyLegacyGrid)->Unit(benchmark::kMillisecond);

// Reference: every pair of stones measured, without cells or a report.
void BM_QuadraticPairReference(benchmark::State& state) {
    // 5,000 stones make 5,000 * 4,999 / 2 = 12,497,500 pairs per iteration. The coordinates are
    // converted to integers before the loop, so only the measuring is timed.
    const Grid g = legacy_grid(50, 100);
    std::vector<std::pair<i128, i128>> units;
    for (const json& s : g.stones)
        units.emplace_back(*read_grid_units(s["x"]), *read_grid_units(s["y"]));
    // The 1.7 mm hole and 2.0 mm pitch in steps of 0.0001 mm, the unit of the coordinates.
    const i128 hole = 17'000, pitch = 20'000;
    bool accepted = true;
    for (auto _ : state) {
        accepted = true;
        for (std::size_t i = 0; i < units.size(); ++i) {
            for (std::size_t j = i + 1; j < units.size(); ++j) {
                const i128 dx = units[i].first - units[j].first, dy = units[i].second - units[j].second;
                const i128 d2 = dx * dx + dy * dy;
                // Squared distances avoid a root. Between rows 1 and 2, dx = 10,000 and dy =
                // 17,320 give 399,982,400, below 400,000,000, so the pair is judged; between rows
                // 0 and 1, dy = 17,321 gives 400,017,041 and it is skipped. After a first refusal
                // the remaining pairs are still measured but no longer judged.
                if (d2 < pitch * pitch) accepted = accepted && legacy_grid_pair_accepted(d2, hole, pitch);
            }
        }
        benchmark::DoNotOptimize(accepted);
    }
    state.counters["stones"] = static_cast<double>(units.size());
    state.counters["accepted"] = accepted ? 1 : 0;
}
BENCHMARK(BM_QuadraticPairReference)->Unit(benchmark::kMillisecond);

// Uses the same 50 x 100 grid as the quadratic reference, so the two times compare directly.
void BM_CertifyLegacyGridSmall(benchmark::State& state) {
    const Grid g = legacy_grid(50, 100);
    const CancelFlag cancel = make_cancel_flag();
    for (auto _ : state) benchmark::DoNotOptimize(certify_legacy_grid(true, g.stones, g.options, g.report, cancel));
    state.counters["stones"] = static_cast<double>(g.stones.size());
    state.counters["pairs"] = static_cast<double>(g.report["pairs"].size());
}
BENCHMARK(BM_CertifyLegacyGridSmall)->Unit(benchmark::kMillisecond);

// The exact inspection that save validation runs on the same 50,000 stones.
void BM_InspectGrid(benchmark::State& state) {
    // Only the stones and options of the grid are used; the inspection finds its own pairs instead
    // of taking the prepared report.
    const Grid g = legacy_grid(200, 250);
    PrecisionRequest request;
    request.schema = 1;
    request.algorithm = kPrecisionAlgorithm;
    request.points = make_shared_json(g.stones);
    request.options.width = g.options.at("width").get<double>();
    request.options.height = g.options.at("height").get<double>();
    request.options.diameter = g.options.at("diameter").get<double>();
    request.options.hole_extra = g.options.at("holeExtra").get<double>();
    request.options.gap = g.options.at("gap").get<double>();
    request.options.density = g.options.at("density").get<double>();
    const CancelFlag cancel = make_cancel_flag();
    std::size_t pairs = 0;
    for (auto _ : state) {
        auto report = run_precision_operation(request, "inspect", false, cancel);
        pairs = report ? (*report)["pairs"].size() : 0;
        benchmark::DoNotOptimize(report);
    }
    state.counters["reported_pairs"] = static_cast<double>(pairs);
}
BENCHMARK(BM_InspectGrid)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
