// The local solve over hand-made and discovered pockets: its passes, its limits and its report.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "repair/repair_fixture.hpp"
#include "repair/repair_stone_index.hpp"
#include "repair/smart_repair_discovery.hpp"
#include "repair/smart_repair_local_solve.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::outlined_repair_settings;
using test::repair_json_text;
using test::square_lattice;

const json kLooseStones = {{"protectManual", false}};

// The 4 mm lattice from 2 to 94 mm without the stones at the listed centres.
std::vector<json> lattice_without(std::initializer_list<std::pair<double, double>> holes) {
    std::vector<json> stones = square_lattice(2, 4, 24);
    std::erase_if(stones, [&](const json& s) {
        return std::any_of(holes.begin(), holes.end(), [&](const auto& h) { return s["x"] == h.first && s["y"] == h.second; });
    });
    for (json& s : stones) s["color"] = 0;
    return stones;
}
// A pocket candidate as discovery records it.
json candidate_at(double x, double y, bool valid, std::uint64_t support = 4, double nearest = 4.0) {
    return {{"nearest", nearest}, {"p", {{"color", 0}, {"x", x}, {"y", y}}}, {"support", support}, {"valid", valid}};
}

struct LocalSolve {
    SmartRepairSettings settings = outlined_repair_settings({{"mode", "fill"}});
    std::vector<json> original;
    std::vector<json> working;
    RepairContext context;
    RepairTrigCache cache;

    explicit LocalSolve(std::vector<json> stones) : original(stones), working(std::move(stones)) {
        context = *index_repair_stones(working, settings);
    }
    std::expected<LocalSolveResult, std::string> solve(const json& discovery, RepairPreset preset = RepairPreset::Balanced) {
        return solve_repair_targets(working, original, settings, kLooseStones, repair_preset_limits(preset), context, discovery,
                                    cache);
    }
};

TEST(SmartRepairLocalSolve, NoCandidates) {
    for (const std::uint64_t tests : {0u, 60000u}) {
        LocalSolve s(lattice_without({{30, 30}, {50, 50}, {70, 70}}));
        const auto solved = s.solve(json{{"candidates", json::array()}, {"tests", tests}});
        ASSERT_TRUE(solved) << solved.error();
        const json& r = solved->report;
        EXPECT_EQ(0u, solved->added);
        EXPECT_EQ(1, r["passes"]);
        EXPECT_EQ(json::array(), r["before"]);
        EXPECT_EQ(json::array(), r["remaining"]);
        EXPECT_EQ(tests != 0, r["limited"]) << tests;
        // Without "exclusions" in the report, none were made.
        EXPECT_EQ(json::array(), r["sourceExcluded"]);
        EXPECT_TRUE(r["groupRadius"].is_number_float());
        EXPECT_EQ(s.original.size(), s.working.size());
    }
}

// The conservative preset adds at most 8 stones; the pockets it leaves are still repairable.
TEST(SmartRepairLocalSolve, TargetLimitAndRemainingPockets) {
    LocalSolve s(lattice_without({{10, 10}, {18, 30}, {30, 50}, {42, 10}, {50, 70}, {62, 30}, {70, 90}, {82, 50},
                                     {90, 10}, {10, 90}, {26, 70}, {90, 90}}));
    const auto discovery = discover_repair_candidates(s.original, s.settings, 20000);
    ASSERT_TRUE(discovery) << discovery.error();
    const auto solved = s.solve(*discovery, RepairPreset::Conservative);
    ASSERT_TRUE(solved) << solved.error();
    const json& r = solved->report;
    EXPECT_EQ(8u, solved->added);
    EXPECT_EQ(8, r["resolved"]);
    EXPECT_EQ(true, r["limited"]);
    EXPECT_EQ(12, r["uniqueTargets"]);
    EXPECT_EQ(s.original.size() + 8, s.working.size());
    ASSERT_EQ(4u, r["remaining"].size()) << repair_json_text(r["remaining"]);
    for (const json& open : r["remaining"]) {
        EXPECT_EQ(true, open["confirmedRepairable"]);
        EXPECT_EQ("Valid bounded solution exists.", open["reason"]);
        EXPECT_EQ("already-valid", open["classification"]);
    }
    for (const json& event : r["events"]) EXPECT_EQ("already-valid", event["classification"]);
    EXPECT_EQ(12, r["confirmedRepairable"]);
    // The context knows every added stone where the working copy has it.
    for (std::size_t i = s.original.size(); i < s.working.size(); ++i) {
        EXPECT_EQ(s.working[i]["x"], s.context.stones[i]["x"]);
        EXPECT_EQ(i, s.context.stones[i]["id"].get<std::size_t>());
    }
}

// A pocket beside a stone this solve added is blocked by that stone, which counts as protected.
TEST(SmartRepairLocalSolve, AddedStonesBlockLikeProtectedOnes) {
    LocalSolve s(lattice_without({{50, 50}}));
    const json discovery = {{"candidates", {candidate_at(50, 50, true), candidate_at(52.5, 50, false, 3, 1.5)}},
                            {"tests", 60000}};
    const auto solved = s.solve(discovery);
    ASSERT_TRUE(solved) << solved.error();
    const json& r = solved->report;
    ASSERT_EQ(1u, solved->added);
    ASSERT_EQ(1u, r["remaining"].size()) << repair_json_text(r);
    const json& open = r["remaining"][0];
    EXPECT_EQ("physically-blocked", open["classification"]);
    EXPECT_EQ("Current target lacks required clearance; protected or previously added beads constrain the local solve.",
              open["reason"]);
    bool added_blocker = false;
    for (const json& blocker : open["blockers"]) {
        if (blocker["id"].get<std::size_t>() == s.original.size()) added_blocker = blocker["protected"].get<bool>();
    }
    EXPECT_TRUE(added_blocker) << repair_json_text(open["blockers"]);
    ASSERT_EQ(2u, r["before"].size());
    EXPECT_EQ("already-valid", r["before"][0]["classification"]);
    EXPECT_EQ(2, r["rawTargets"]);
    EXPECT_EQ(0, r["duplicateTargets"]);
}

// The original pockets are judged against the original stones even where the working stones differ
// before the solve: a neighbour leaning into the pocket blocks it in the open list only. Both ways
// the working stones can differ: moved in step with their index, and indexed already moved.
TEST(SmartRepairLocalSolve, PocketsAreJudgedAgainstTheOriginalStones) {
    for (const bool moved_in_index : {true, false}) {
        LocalSolve s(lattice_without({{50, 50}}));
        const auto at = std::find_if(s.working.begin(), s.working.end(), [](const json& w) { return w["x"] == 54 && w["y"] == 50; });
        ASSERT_NE(at, s.working.end());
        const auto index = static_cast<std::uint64_t>(at - s.working.begin());
        if (moved_in_index) {
            ASSERT_TRUE(apply_stone_position(index, json{{"x", 52.5}, {"y", 50}}, s.working, s.context));
        } else {
            s.working[index]["x"] = 52.5;
            s.context = *index_repair_stones(s.working, s.settings);
        }
        const json discovery = {{"candidates", {candidate_at(50, 50, false)}}, {"tests", 20000}};
        const auto solved = s.solve(discovery, RepairPreset::Conservative);
        ASSERT_TRUE(solved) << solved.error();
        const json& r = solved->report;
        EXPECT_EQ(0u, solved->added);
        ASSERT_EQ(1u, r["before"].size()) << repair_json_text(r);
        EXPECT_EQ("locally-repairable", r["before"][0]["classification"]) << moved_in_index;
        EXPECT_EQ(true, r["before"][0]["confirmedRepairable"]);
        ASSERT_EQ(1u, r["remaining"].size());
        EXPECT_EQ("physically-blocked", r["remaining"][0]["classification"]) << moved_in_index;
        EXPECT_EQ(false, r["remaining"][0]["confirmedRepairable"]);
    }
}

// Five pockets whose four neighbours lean 0.25 mm into them: each needs its neighbours moved, so the
// fifth waits for the next pass.
TEST(SmartRepairLocalSolve, MovingRepairsPerPass) {
    const std::vector<std::pair<double, double>> holes = {{18, 18}, {50, 18}, {82, 50}, {18, 82}, {50, 82}};
    std::vector<json> stones = square_lattice(2, 4, 24);
    std::erase_if(stones, [&](const json& s) {
        return std::any_of(holes.begin(), holes.end(), [&](const auto& h) { return s["x"] == h.first && s["y"] == h.second; });
    });
    for (json& s : stones) {
        s["color"] = 0;
        const double x = s["x"].get<double>();
        const double y = s["y"].get<double>();
        for (const auto& [hx, hy] : holes) {
            if (y == hy && std::fabs(x - hx) == 4.0) s["x"] = x + (x < hx ? 0.25 : -0.25);
            if (x == hx && std::fabs(y - hy) == 4.0) s["y"] = y + (y < hy ? 0.25 : -0.25);
        }
    }
    LocalSolve s(stones);
    const auto discovery = discover_repair_candidates(s.original, s.settings, 60000);
    ASSERT_TRUE(discovery) << discovery.error();
    const auto solved = s.solve(*discovery);
    ASSERT_TRUE(solved) << solved.error();
    const json& r = solved->report;
    EXPECT_EQ(1, r["capBlocked"]) << repair_json_text(r["events"]);
    EXPECT_EQ(5u, solved->added);
    EXPECT_EQ(5u, solved->redistributed);
    // The second pass filled the fifth, so a third looked again and found nothing.
    EXPECT_EQ(3, r["passes"]);
    for (const json& event : r["events"]) {
        EXPECT_EQ("locally-repairable", event["classification"]);
        EXPECT_EQ(&event == &r["events"].back() ? 2 : 1, event["pass"]);
    }
}

}  // namespace
}  // namespace corv
