// Repair Stones begin on a 50,000-stone hex layout at exact clearance: the project authority's plan
// (which checks the baseline) under the sessions lock, then the starting-layout check with the
// sessions, jobs and registry locks held, the identity and the upload declaration of a 1000 x 1000
// frame. Reported: the whole begin, each of its two holds of the sessions lock (the plan alone is
// the first; the second is the rest of begin), and their ratios to the anchor of the same run: the
// exact checks of the same stones alone (build_repair_stones_context).
//
// The stones are 1.5 mm with a 0.2 mm hole allowance and the least gap for that hole (0.51 mm), so
// that 50,000 of them fit a 600 x 600 mm design; SS10 stones at a 0.6 mm gap fit about 32,000.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>

#include "common/json.hpp"

#include "document/document_sessions.hpp"
#include "owned/owned_stones_job.hpp"
#include "project/owned_apply_records.hpp"
#include "project/repair_stones_plan.hpp"
#include "repair/repair_stones_context.hpp"
#include "session_insert.hpp"

namespace {

using nlohmann::json;
using namespace corv;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kStones = 50'000;
constexpr double kHole = 1.7;   // 1.5 mm + 0.2 mm allowance
constexpr double kGap = 0.51;   // the least gap for this hole
constexpr double kPitch = kHole + kGap;
constexpr double kRow = 1.914;  // kPitch x sqrt(3) / 2 = 1.91391..., rounded up to the grid

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string project_text() {
    json project = test::artwork_project(0, 600, 600);
    project["options"]["diameter"] = 1.5;
    project["options"]["gap"] = kGap;
    json& stones = project["stones"];
    const auto per_row = static_cast<std::size_t>((600.0 - kHole - kPitch / 2) / kPitch);
    for (std::size_t i = 0; i < kStones; ++i) {
        const std::size_t row = i / per_row;
        const double x = std::round((kHole / 2 + 0.001 + kPitch * static_cast<double>(i % per_row) +
                                     (row % 2 == 1 ? kPitch / 2 : 0.0)) * 10000) / 10000;
        const double y = std::round((kHole / 2 + 0.001 + kRow * static_cast<double>(row)) * 10000) / 10000;
        stones.push_back({{"x", x}, {"y", y}, {"color", 0}});
    }
    return test::document_text(project);
}

void BM_RepairStonesBegin(benchmark::State& state) {
    const std::string text = project_text();
    DocumentSessionsState sessions;
    auto session = bench::insert_session_of_text(sessions.data, test::kApplyOwner, text);
    if (!session) {
        state.SkipWithError(session.error().c_str());
        return;
    }
    FilledJobs jobs;
    StoneEditRegistry registry;
    const OwnedStonesStates states{sessions, jobs, registry};
    const OwnedStonesServices services;
    auto intent = read_stone_intent(json::parse(R"({"kind":"delete","selected":[0]})"));

    // One round of the plan, the anchor and the begin, adding each one's time; a failure sentence,
    // or nothing.
    const auto one_round = [&](double& plan_ms, double& anchor_ms, double& begin_ms) -> std::string {
        RepairStonesPlan plan;
        {
            auto guard = lock_document_sessions(sessions);
            const auto start = Clock::now();
            auto planned = plan_repair_stones_g154(sessions.data, test::kApplyOwner, *session, 0);
            plan_ms += ms(Clock::now() - start);
            if (!planned) return planned.error();
            plan = std::move(*planned);
        }
        // The anchor: the exact checks of the same stones with nothing else.
        const auto anchor_start = Clock::now();
        auto report = build_repair_stones_context(*plan.stones, *plan.options, make_cancel_flag());
        anchor_ms += ms(Clock::now() - anchor_start);
        if (!report || !(*report)["pass"].get<bool>()) return report ? "the layout is not clear" : report.error();

        const auto start = Clock::now();
        auto begun = begin_owned_stones(states, test::kApplyOwner, *session, 0, *intent, services);
        begin_ms += ms(Clock::now() - start);
        if (!begun) return begun.error();
        lock_stones_jobs(states, test::kApplyOwner, (*begun)["job"]);
        return {};
    };
    // One untimed round first: the first plan of the process would otherwise pay for the pages its
    // checks first touch, which the anchor and the later rounds reuse.
    double untimed = 0;
    if (const std::string failed = one_round(untimed, untimed, untimed); !failed.empty()) {
        state.SkipWithError(failed.c_str());
        return;
    }
    double begin_ms = 0, plan_ms = 0, anchor_ms = 0;
    for (auto _ : state) {
        if (const std::string failed = one_round(plan_ms, anchor_ms, begin_ms); !failed.empty()) {
            state.SkipWithError(failed.c_str());
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    const double begin = begin_ms / n;
    const double first_hold = plan_ms / n;
    const double second_hold = std::max(0.0, begin - first_hold);
    const double anchor = anchor_ms / n;
    state.counters["begin_ms"] = begin;
    state.counters["plan_hold_ms"] = first_hold;
    state.counters["check_hold_ms"] = second_hold;
    state.counters["anchor_ms"] = anchor;
    state.counters["begin_x_anchor"] = begin / anchor;
    state.counters["longest_hold_x_anchor"] = std::max(first_hold, second_hold) / anchor;
}
BENCHMARK(BM_RepairStonesBegin)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
