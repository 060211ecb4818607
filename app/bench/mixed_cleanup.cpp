// Mixed-size clean-up of hex-packed SS10 and SS16 stones (4.5 mm pitch, 0.5 mm gap, one stone in a
// hundred pushed 1 mm into its neighbour).
//
// - The grid pass of "remove_overlap" and "remove_isolated" in ms, and the candidates it looked at
//   per stone (the budget allows 200 per stone at 50,000 stones).
// - The bound in the same run: every pair of a 5,000-stone part of the layout, times 100 for the
//   whole (pairs grow with the square); its kept set must equal the grid's on that part.
// - The whole edit through the edit command, and how long it holds the sessions lock: the body,
//   its proof by the inspection and the undo entry are all made under it. A project's frame is at
//   most 600 x 600 mm, which holds about 20,000 stones of these sizes at this pitch, so the edit
//   runs on 132 x 152 of them; the grid passes above run on 250 x 200 (50,000).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/ordered_json_writer.hpp"
#include "document/document_sessions.hpp"
#include "project/mixed_cleanup_reference.hpp"
#include "project/project_edit.hpp"
#include "project/stone_array_edits.hpp"

namespace {

using nlohmann::json;
using namespace corv;
using Clock = std::chrono::steady_clock;

constexpr int kColumns = 250;
constexpr int kRows = 200;
constexpr int kProjectColumns = 132;
constexpr int kProjectRows = 152;
constexpr std::string_view kOwner = "main";
constexpr std::int64_t kGapUnits = 5000;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double four_decimals(double v) { return std::round(v * 10000.0) / 10000.0; }

struct Centre {
    double x = 0;
    double y = 0;
    bool large = false;
};

std::vector<Centre> packed_centres(int columns = kColumns, int rows = kRows) {
    std::vector<Centre> centres;
    std::uint64_t mix = 0x9E3779B97F4A7C15ULL;
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column) {
            mix ^= mix << 13;
            mix ^= mix >> 7;
            mix ^= mix << 17;
            Centre c{3 + column * 4.5 + (row % 2 == 1 ? 2.25 : 0), 3 + row * 3.9, (mix & 1) != 0};
            if (mix % 100 == 7) c.x += 1.0;  // about one stone in a hundred overlaps its right neighbour
            c.x = four_decimals(c.x);
            c.y = four_decimals(c.y);
            centres.push_back(c);
        }
    }
    return centres;
}

json size_record(const char* size, double diameter, double hole_extra, double hole) {
    return {{"kind", "image"}, {"size", size}, {"diameter70s", diameter}, {"holeExtra", hole_extra},
            {"holeDiameter70s", hole}};
}

std::string project_text() {
    json stones = json::array();
    int n = 0;
    for (const Centre& c : packed_centres(kProjectColumns, kProjectRows)) {
        stones.push_back({{"x", c.x}, {"y", c.y}, {"color", n % 2}, {"owner70a", c.large ? "rr06-SS16" : "rr06-SS10"},
                          {"layerRR06", c.large ? "layer-2" : "layer-1"}, {"id70a", "s70a-" + std::to_string(n + 1)}});
        ++n;
    }
    json base = {
        {"format", "CorvensteadDivurarozoRurade"},
        {"version", 1},
        {"name", "Packed"},
        {"options", {{"width", 600}, {"height", 600}, {"diameter", 2.8}, {"holeExtra", 0.2}, {"gap", 0.5},
                     {"density", 100}, {"mode", "fill"}}},
        {"layers", json::array({{{"color", "#112233"}, {"hidden", false}}, {{"color", "#445566"}, {"hidden", false}}})},
        {"stones", std::move(stones)},
    };
    json mixed = {{"version", 1},
                  {"catalog70s", "nominal70s-v1"},
                  {"objects",
                   {{"rr06-SS10", size_record("SS10", 2.8, 0.2, 3.0)}, {"rr06-SS16", size_record("SS16", 3.9, 0.1, 4.0)}}}};
    json document = {{"format", "Corvenstead70ADevelopment"},
                     {"version", 1},
                     {"base", std::move(base)},
                     {"typography", {{"excluded", json::array()}, {"objects", json::array()}}},
                     {"integration", {{"color", {{"mode", "legacy"}, {"cap", 8}}}}},
                     {"mixed", std::move(mixed)}};
    return *encode_ordered_project_json(document, nullptr);
}

std::vector<MixedCleanupStone> records(std::size_t count) {
    std::vector<MixedCleanupStone> out;
    for (const Centre& c : packed_centres()) {
        if (out.size() == count) break;
        out.push_back({2 * static_cast<std::int64_t>(std::llround(c.x * 10000)),
                       2 * static_cast<std::int64_t>(std::llround(c.y * 10000)), c.large ? 40'000 : 30'000, false});
    }
    return out;
}

void grid_pass(benchmark::State& state, MixedCleanupMode mode) {
    const std::vector<MixedCleanupStone> all = records(static_cast<std::size_t>(kColumns * kRows));
    const CancelFlag cancel = make_cancel_flag();
    double total = 0;
    int rounds = 0;
    std::uint64_t work = 0;
    std::size_t kept = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto result = select_mixed_cleanup_keepers(all, kGapUnits, mode, cancel, &work);
        total += ms(Clock::now() - t0);
        ++rounds;
        if (!result) return state.SkipWithError(result.error().c_str());
        kept = result->size();
    }
    const double grid_ms = total / rounds;

    const std::vector<MixedCleanupStone> part = records(5000);
    const auto t0 = Clock::now();
    const std::vector<std::size_t> reference = test::mixed_keepers_by_pairs(part, kGapUnits, mode);
    const double pairs_ms = ms(Clock::now() - t0);
    auto grid_part = select_mixed_cleanup_keepers(part, kGapUnits, mode, cancel);

    state.counters["stones"] = static_cast<double>(all.size());
    state.counters["removed"] = static_cast<double>(all.size() - kept);
    state.counters["grid_ms"] = grid_ms;
    state.counters["work_per_stone"] = static_cast<double>(work) / static_cast<double>(all.size());
    state.counters["bound_pairs_5000_ms"] = pairs_ms;
    state.counters["bound_extrapolated_ms"] = pairs_ms * 100;
    state.counters["bound_per_grid"] = pairs_ms * 100 / grid_ms;
    state.counters["kept_equal_on_5000"] = grid_part && *grid_part == reference ? 1 : 0;
}

void BM_MixedOverlapGrid(benchmark::State& state) { grid_pass(state, MixedCleanupMode::remove_overlap); }
void BM_MixedIsolatedGrid(benchmark::State& state) { grid_pass(state, MixedCleanupMode::remove_isolated); }
BENCHMARK(BM_MixedOverlapGrid)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MixedIsolatedGrid)->Unit(benchmark::kMillisecond)->Iterations(5);

// The edit command's road, each round on fresh sessions opened from the same text: the lock holding
// that computes the change (the body with its inspection, and the undo entry) on one, the whole
// command on the other, in alternating order so neither always runs on a cold cache.
void BM_MixedCleanupEdit(benchmark::State& state) {
    const std::string text = project_text();
    double lock_total = 0, edit_total = 0;
    int rounds = 0;
    std::size_t removed = 0;
    {
        // The first edit of the process pays for memory it grows once: not part of either figure.
        DocumentSessionsState warm;
        FilledJobs jobs;
        auto parsed = parse_native_document(kOwner, text);
        if (!parsed) return state.SkipWithError(parsed.error().c_str());
        const std::uint64_t id = *insert_document_session(warm.data, std::move(*parsed));
        auto reply = run_project_edit(jobs, warm, {std::string(kOwner), id, 0, 939000001, edit::Cleanup{"remove_overlap"}});
        if (!reply) return state.SkipWithError(reply.error().c_str());
    }
    for (auto _ : state) {
        DocumentSessionsState sessions;
        FilledJobs jobs;
        std::uint64_t ids[2] = {};
        for (std::uint64_t& id : ids) {
            auto parsed = parse_native_document(kOwner, text);
            if (!parsed) return state.SkipWithError(parsed.error().c_str());
            id = *insert_document_session(sessions.data, std::move(*parsed));
        }
        const CancelFlag cancel = make_cancel_flag();
        // The command's task step by step: the first holding computes the change (the action and
        // its undo entry), the commit and the snapshot take the lock again.
        const auto hold_lock = [&]() -> std::expected<void, std::string> {
            ProjectTransaction transaction;
            const auto t0 = Clock::now();
            {
                auto guard = lock_document_sessions(sessions);
                auto found = find_document_session(sessions.data, kOwner, ids[0], 0);
                if (!found) return std::unexpected(found.error());
                DocumentSession& session = **found;
                session_shared_stones(session);
                const EditActionContext context{sessions.data, session, kOwner, ids[0], 0, cancel};
                auto outcome = run_edit_action(context, edit::Cleanup{"remove_overlap"});
                if (!outcome) return std::unexpected(outcome.error());
                auto prepared = transaction_for_outcome(session, *outcome);
                if (!prepared) return std::unexpected(prepared.error());
                removed = kProjectColumns * kProjectRows - outcome->value->size();
                transaction = std::move(*prepared);
            }
            lock_total += ms(Clock::now() - t0);
            transaction.owner = kOwner;
            transaction.session = ids[0];
            auto revision = commit_transaction_locked(sessions, std::move(transaction), cancel);
            if (!revision) return std::unexpected(revision.error());
            return {};
        };
        const auto command = [&]() -> std::expected<void, std::string> {
            const auto t1 = Clock::now();
            auto reply = run_project_edit(jobs, sessions,
                                          {std::string(kOwner), ids[1], 0, 939000001, edit::Cleanup{"remove_overlap"}});
            edit_total += ms(Clock::now() - t1);
            if (!reply) return std::unexpected(reply.error());
            return {};
        };
        auto first = rounds % 2 == 0 ? hold_lock() : command();
        auto second = rounds % 2 == 0 ? command() : hold_lock();
        if (!first) return state.SkipWithError(first.error().c_str());
        if (!second) return state.SkipWithError(second.error().c_str());
        ++rounds;
    }
    state.counters["stones"] = kProjectColumns * kProjectRows;
    state.counters["removed"] = static_cast<double>(removed);
    state.counters["lock_held_ms"] = lock_total / rounds;
    state.counters["edit_command_ms"] = edit_total / rounds;
}
BENCHMARK(BM_MixedCleanupEdit)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace

BENCHMARK_MAIN();
