// Applying an owned generation of 50,000 stones, half of them kept, to a 50,000-stone project of
// about 10 MB: where the time goes (order nodes, format check, compact text and save validation, and
// beside them the editing source's re-read and the history entry),
// what the history entry keeps, and how long the sessions lock is held. Beside it, in the same run,
// the bound: one ordered encode of the result document plus the save validation of that text.
// Both are timed on the wall clock and on the thread's CPU clock (cpu_ratio_to_bound: both run on
// this thread alone), for a machine that others load.

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <string>

#include "common/json.hpp"

#include "common/ordered_json_writer.hpp"
#include "document/document_sessions.hpp"
#include "document/editing_source.hpp"
#include "document/save_validation.hpp"
#include "project/generation_apply.hpp"
#include "project/owned_apply_records.hpp"
#include "session_insert.hpp"

namespace {

using nlohmann::json;
using namespace corv;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kStones = 50'000;
constexpr std::size_t kPerRow = 240;
constexpr double kPitch = 2.4;

double centre(std::size_t i, bool y) {
    return 2.0 + kPitch * static_cast<double>(y ? i / kPerRow : i % kPerRow);
}

// A generated project: small stones (1.7 mm holes) on a 2.4 mm grid in a 600 mm frame, each with
// its home position and identities, as a finished owned generation leaves them.
std::string project_text() {
    json project = test::artwork_project(0, 600, 600);
    project["options"]["diameter"] = 1.5;
    json& stones = project["stones"];
    for (std::size_t i = 0; i < kStones; ++i) {
        const double x = centre(i, false), y = centre(i, true);
        stones.push_back({{"x", x}, {"y", y}, {"color", i % 4}, {"homeX", x}, {"homeY", y},
                          {"generationId", "owned-00000000-0000-4000-8000-000000000000"},
                          {"anchorId", "owned-00000000-0000-4000-8000-000000000000:" + std::to_string(i)},
                          {"placementRole", "packed"}, {"sourceColorId", "c" + std::to_string(i % 4)}});
    }
    project["layers"] = test::palette_of(4);
    for (json& layer : project["layers"]) layer = json{{"color", layer}, {"hidden", false}};
    return test::document_text(project);
}

// Every even stone kept at its retained centre, every odd one new at the same place.
json generation_result() {
    json stones = json::array();
    for (std::size_t i = 0; i < kStones; ++i) {
        json stone = {{"x", centre(i, false)}, {"y", centre(i, true)}, {"color", i % 4}};
        if (i % 2 == 0) stone["__keepAnchor59"] = true;
        stones.push_back(std::move(stone));
    }
    return test::generation_result(std::move(stones), 4);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void BM_GenerationApply(benchmark::State& state) {
    const std::string text = project_text();
    const auto result = std::make_shared<const json>(generation_result());
    double total = 0, lock = 0, order = 0, format = 0, validation = 0, source_ms = 0, history = 0, bound = 0,
           entry_bytes = 0, total_cpu = 0, bound_cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        DocumentSessionsState sessions;
        auto inserted = bench::insert_session_of_text(sessions.data, test::kApplyOwner, text);
        if (!inserted) {
            state.SkipWithError(inserted.error().c_str());
            return;
        }
        const std::uint64_t id = *inserted;
        auto source = read_editing_source_g138(sessions.data, test::kApplyOwner, id, 0, std::nullopt);
        if (!source) {
            state.SkipWithError(source.error().c_str());
            return;
        }
        // The job's context outlives its apply, as in the owned generation job, which hands the
        // apply a copy of it (shared values): the captured stones are not released inside the apply.
        EditingSource context = std::move(*source);
        GenerationApplyJob job{context, result, make_cancel_flag()};
        state.ResumeTiming();

        GenerationApplyTimings timings;
        const auto locked = Clock::now();
        std::expected<ProjectTransaction, std::string> transaction;
        {
            auto guard = lock_document_sessions(sessions);
            const auto started = Clock::now();
            const double cpu_started = thread_cpu_ms();
            transaction = apply_generation_result_g143(sessions.data, std::move(job), system_generation_guid, &timings);
            total += ms(Clock::now() - started);
            total_cpu += thread_cpu_ms() - cpu_started;
        }
        lock += ms(Clock::now() - locked);
        if (!transaction) {
            state.SkipWithError(transaction.error().c_str());
            return;
        }
        order += ms(timings.order_nodes);
        format += ms(timings.format_check);
        validation += ms(timings.save_validation);
        source_ms += ms(timings.source_check);
        history += ms(timings.history);
        entry_bytes = static_cast<double>(transaction->entry.size);

        state.PauseTiming();
        auto committed = commit_project_transaction(sessions.data, std::move(*transaction), make_cancel_flag());
        if (!committed) {
            state.SkipWithError(committed.error().c_str());
            return;
        }
        const DocumentSession& session = sessions.data.sessions.at(id);
        const auto bound_started = Clock::now();
        const double bound_cpu_started = thread_cpu_ms();
        auto saved = encode_ordered_project_json(*session.document, &session.order);
        auto valid = saved ? validate_project_save_g139(*saved) : std::expected<std::string, std::string>();
        bound += ms(Clock::now() - bound_started);
        bound_cpu += thread_cpu_ms() - bound_cpu_started;
        if (!valid) {
            state.SkipWithError("bound failed");
            return;
        }
        state.counters["document_MB"] = static_cast<double>(text.size()) / 1e6;
        context = EditingSource{};
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["total_ms"] = total / n;
    state.counters["lock_held_ms"] = lock / n;
    state.counters["order_nodes_ms"] = order / n;
    state.counters["format_check_ms"] = format / n;
    state.counters["encode_validate_ms"] = validation / n;
    state.counters["source_check_ms"] = source_ms / n;
    state.counters["history_ms"] = history / n;
    state.counters["bound_ms"] = bound / n;
    state.counters["ratio_to_bound"] = total / bound;
    state.counters["cpu_ratio_to_bound"] = total_cpu / bound_cpu;
    state.counters["history_entry_bytes"] = entry_bytes;
}
BENCHMARK(BM_GenerationApply)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
