/*
 * Tests the search for spots where a stone is missing. discover_repair_candidates looks for points
 * between nearby stones within a budget of tests, and consider_repair_candidate judges a single
 * point, keeping candidates, exclusions and the positions already seen in one discovery state.
 * group_repair_targets merges close candidates into numbered targets, and
 * measure_target_neighbours tells how far a target's neighbours fall short of the distance they
 * need. The circle and circumcentre geometry is tested on its own through
 * evaluate_repair_primitive.
 */
#include <cmath>
#include <numbers>
#include <optional>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/json_equal.hpp"
#include "common/reason.hpp"
#include "repair/repair_fixture.hpp"
#include "repair/smart_repair_discovery.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::kDefaultRepairPitch;
using test::outlined_repair_settings;
using test::reason;
using test::repair_json_text;
using test::repair_settings;
using test::repair_source;
using test::repair_stone;
using test::square_lattice;
using test::square_path;

// Builds a record in the shape group_repair_targets reads, so grouping can be tested with chosen
// nearest, support and valid values and without a search.
json candidate(double x, double y, double nearest, std::uint64_t support = 3, bool valid = true) {
    return {{"p", {{"x", x}, {"y", y}, {"color", 0}}}, {"nearest", nearest}, {"support", support}, {"valid", valid}};
}

TEST(RepairPrimitives, Evaluations) {
    const auto run = [](std::string_view operation, json a, json b, json c, std::optional<double> ra,
                        std::optional<double> rb) {
        return evaluate_repair_primitive(kRepairPrimitivesContract, operation, a, b, c, ra, rb);
    };
    const json none;
    // Circles of radius 5 with centres 6 apart cross 3 along the line and sqrt(25 - 9) = 4 to each
    // side; the point left of the direction from a to b comes first. Touching circles give the
    // same point twice, so a caller cannot count on distinct points. Circles that do not meet or
    // share a centre give an empty array, and collinear points give null; none of these is an
    // error.
    struct Case {
        const char* name;
        std::expected<json, std::string> got;
        json want;
    } cases[] = {
        {"two crossings, left first", run("circles", repair_stone(0, 0), repair_stone(6, 0), none, 5, 5),
         json::array({{{"x", 3}, {"y", 4}}, {{"x", 3}, {"y", -4}}})},
        {"touching circles", run("circles", repair_stone(0, 0), repair_stone(10, 0), none, 5, 5),
         json::array({{{"x", 5}, {"y", 0}}, {{"x", 5}, {"y", 0}}})},
        {"apart", run("circles", repair_stone(0, 0), repair_stone(10, 0), none, 5, 4.9), json::array()},
        {"same centre", run("circles", repair_stone(2, 2), repair_stone(2, 2), none, 5, 5), json::array()},
        {"one inside the other", run("circles", repair_stone(0, 0), repair_stone(1, 0), none, 5, 1), json::array()},
        {"circumcentre", run("circumcenter", repair_stone(0, 0), repair_stone(4, 0), repair_stone(0, 3), {}, {}),
         {{"x", 2}, {"y", 1.5}}},
        {"collinear", run("circumcenter", repair_stone(0, 0), repair_stone(1, 1), repair_stone(2, 2), {}, {}), none},
    };
    for (const Case& c : cases) {
        // The streamed error() is evaluated only when the assertion fails. That matters, because
        // reading the error of a std::expected that holds a value is undefined.
        ASSERT_TRUE(c.got) << c.name << ": " << c.got.error();
        // The comparison is by numeric value, so the integer 3 in the table matches a computed
        // 3.0.
        EXPECT_TRUE(json_values_equal_numeric(c.want, *c.got)) << c.name << ": " << repair_json_text(*c.got);
    }
}

TEST(RepairPrimitives, Failures) {
    const json none;
    const json a = repair_stone(0, 0);
    const json b = repair_stone(6, 0);
    // Each row has a single expected sentence, so rows with two faults pin which check comes
    // first. In the circumcenter row the third point is null as well, yet the message names the y
    // of b, so b is read in full before c. That row also gives no radii, which this operation does
    // not ask for.
    struct Case {
        std::string_view contract;
        std::string_view operation;
        json a;
        json b;
        std::optional<double> ra;
        std::optional<double> rb;
        const char* want;
    } cases[] = {
        {"smart-repair70w-primitives-v2", "circles", a, b, 5, 5, "Unsupported Smart Repair primitives contract"},
        {kRepairPrimitivesContract, "circle", a, b, 5, 5, "Unsupported Smart Repair primitive operation"},
        {kRepairPrimitivesContract, "circles", a, b, 5, {}, "Unsupported circle radius"},
        {kRepairPrimitivesContract, "circles", a, b, std::numeric_limits<double>::infinity(), 5, "Unsupported circle radius"},
        {kRepairPrimitivesContract, "circles", {{"x", "1"}, {"y", 0}}, b, 5, 5, "Unsupported Smart Repair numeric field: x"},
        // b."x" is read before a."y".
        {kRepairPrimitivesContract, "circles", {{"x", 0}}, json(3), 5, 5, "Unsupported Smart Repair numeric field: x"},
        {kRepairPrimitivesContract, "circles", {{"x", 0}}, b, 5, 5, "Unsupported Smart Repair numeric field: y"},
        {kRepairPrimitivesContract, "circumcenter", a, {{"x", 1}, {"y", nullptr}}, {}, {},
         "Unsupported Smart Repair numeric field: y"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.want, reason(evaluate_repair_primitive(c.contract, c.operation, c.a, c.b, none, c.ra, c.rb)))
            << c.operation;
    }
}

// Three stones 4 mm around (cx, cy) at the given angles in degrees.
std::vector<json> stones_at_angles(double cx, double cy, std::initializer_list<double> degrees, double distance = 4.0) {
    // The default distance of 4 is just above the 3.9 that the outlined settings require between
    // two stones, so a point at the centre is clear of the whole ring.
    std::vector<json> stones;
    for (const double d : degrees) {
        const double t = d * std::numbers::pi / 180.0;
        stones.push_back(repair_stone(cx + distance * std::cos(t), cy + distance * std::sin(t)));
    }
    return stones;
}

TEST(RepairCandidateJudgement, RoundsRecordsAndRemembers) {
    const SmartRepairSettings settings = outlined_repair_settings();
    std::vector<json> stones = stones_at_angles(50.23456, 50, {0, 120, 240});
    // The second ring surrounds a point outside the source outline. Without stones around it that
    // point would be dropped for lack of support before it could be recorded as an exclusion.
    for (const json& s : stones_at_angles(101.23456, 50, {0, 120, 240})) stones.push_back(s);
    auto state = new_discovery_state(stones, settings);
    ASSERT_TRUE(state);
    ASSERT_TRUE(consider_repair_candidate(*state, repair_stone(50.23456, 50)));
    ASSERT_EQ(1u, state->candidates.size());
    const json& kept = state->candidates[0];
    // Positions are rounded to four decimals before they are stored, so 50.23456 becomes 50.2346.
    // The nearest distance is therefore only close to 4, within the tolerance below.
    EXPECT_EQ(50.2346, kept["p"]["x"].get<double>());
    EXPECT_TRUE(json_equal_exact(json(0), kept["p"]["color"]));
    EXPECT_EQ(3u, kept["support"].get<std::uint64_t>());
    EXPECT_TRUE(kept["valid"].get<bool>());
    EXPECT_NEAR(4.0, kept["nearest"].get<double>(), 0.0001);

    // Another raw point on the same rounded position is not judged again, recorded or not.
    ASSERT_TRUE(consider_repair_candidate(*state, repair_stone(50.23464, 50.00004)));
    // 50.23464 and 50.00004 round to 50.2346 and 50, the position already judged.
    EXPECT_EQ(1u, state->candidates.size());
    ASSERT_TRUE(consider_repair_candidate(*state, repair_stone(101.23456, 50)));
    ASSERT_EQ(1u, state->exclusions.size());
    // The whole record is compared as text, so its keys, the reason and the rounded point are all
    // fixed here.
    EXPECT_EQ(repair_json_text(json{{"classification", "intentionally-empty"},
                           {"p", {{"color", 0}, {"x", 101.2346}, {"y", 50}}},
                           {"reason", "Outside the allowed source domain (outer edge or cutout)."}}),
              repair_json_text(state->exclusions[0]));
    ASSERT_TRUE(consider_repair_candidate(*state, repair_stone(101.23462, 50)));
    EXPECT_EQ(1u, state->exclusions.size());
    // -0 and +0 are one position.
    ASSERT_TRUE(consider_repair_candidate(*state, repair_stone(-0.00001, 50)));
    // -0.00001 rounds to -0 at four decimals, so the point +0 that follows must add no entry to
    // the seen positions.
    const std::size_t seen = state->seen.size();
    ASSERT_TRUE(consider_repair_candidate(*state, repair_stone(0.0, 50)));
    EXPECT_EQ(seen, state->seen.size());

    EXPECT_EQ("Unsupported Smart Repair finite point contract", reason(consider_repair_candidate(*state, json{{"x", 1}})));
    // Null is what the circumcentre of collinear points yields, so it is accepted and ignored,
    // unlike the point without a y above.
    EXPECT_TRUE(consider_repair_candidate(*state, json()));
}

TEST(RepairCandidateJudgement, DroppedPoints) {
    // Each row changes one condition of a point that would otherwise be kept. The stones must
    // spread over more than a quarter turn as seen from the point: 0, 30 and 60 degrees span only
    // 60, while 0, 45 and 100 span 100. In that kept row the first two stones are about 3.06
    // apart, closer than 3.9, so the point is judged against the stones and not the stones against
    // each other.
    struct Case {
        const char* name;
        std::vector<json> stones;
        bool with_paths;
        std::size_t kept;
    } cases[] = {
        {"kept", stones_at_angles(50, 50, {0, 120, 240}), true, 1},
        {"one stone in reach", stones_at_angles(50, 50, {0}), true, 0},
        {"a stone too close", [] {
             // The angles 0, 120 and 180 still enclose the point, so only the short distance of
             // the third stone can drop it.
             auto s = stones_at_angles(50, 50, {0, 120});
             s.push_back(repair_stone(50 - 0.8 * kDefaultRepairPitch, 50));
             return s;
         }(), true, 0},
        {"a quarter turn not reached", stones_at_angles(50, 50, {0, 30, 60}), true, 0},
        {"more than a quarter turn", stones_at_angles(50, 50, {0, 45, 100}), true, 1},
        {"no source paths", stones_at_angles(50, 50, {0, 120, 240}), false, 0},
    };
    for (Case& c : cases) {
        const SmartRepairSettings settings =
            c.with_paths ? outlined_repair_settings() : repair_settings(json::object(), empty_smart_repair_source());
        auto state = new_discovery_state(c.stones, settings);
        ASSERT_TRUE(state);
        ASSERT_TRUE(consider_repair_candidate(*state, repair_stone(50, 50))) << c.name;
        EXPECT_EQ(c.kept, state->candidates.size()) << c.name;
        // These points vanish without a record; an exclusion is written for a well supported point
        // that lies outside the source domain.
        EXPECT_TRUE(state->exclusions.empty()) << c.name;
    }
}

TEST(RepairCandidateJudgement, Limits) {
    const SmartRepairSettings settings = outlined_repair_settings();
    std::vector<json> stones = stones_at_angles(50, 50, {0, 120, 240});
    for (const json& s : stones_at_angles(150, 50, {0, 120, 240})) stones.push_back(s);
    auto state = new_discovery_state(stones, settings);
    ASSERT_TRUE(state);
    // The list is filled to its limit directly. A further exclusion is then dropped without an
    // error, and candidates can still be added.
    state->exclusions.assign(kDiscoveryExclusionLimit, json::object());
    ASSERT_TRUE(consider_repair_candidate(*state, repair_stone(150, 50)));
    EXPECT_EQ(kDiscoveryExclusionLimit, state->exclusions.size());
    ASSERT_TRUE(consider_repair_candidate(*state, repair_stone(50, 50)));
    EXPECT_EQ(1u, state->candidates.size());

    // A full candidate list ends the judging early, so even an unreadable point succeeds from here
    // on.
    state->candidates.assign(kDiscoveryCandidateLimit, json::object());
    // Dropped before it is read: no failure and no seen entry.
    const std::size_t seen = state->seen.size();
    EXPECT_TRUE(consider_repair_candidate(*state, json{{"x", "bad"}}));
    EXPECT_TRUE(consider_repair_candidate(*state, repair_stone(50.5, 50)));
    EXPECT_EQ(seen, state->seen.size());
}

TEST(RepairDiscovery, ReportsAndBudget) {
    const SmartRepairSettings settings = outlined_repair_settings();
    const auto empty = discover_repair_candidates({}, settings, 7);
    ASSERT_TRUE(empty);
    // With no stones there is nothing to test, so the search is not marked as limited, and the
    // budget is echoed unchanged.
    EXPECT_EQ(R"({"budget":7,"candidates":[],"exclusions":[],"limited":false,"tests":0})", repair_json_text(*empty));

    // At twice the pitch the circles of one pitch around the two stones just touch, halfway
    // between them.
    const std::vector<json> pair = {repair_stone(40, 50), repair_stone(40 + 2 * kDefaultRepairPitch, 50)};
    const auto none = discover_repair_candidates(pair, settings, 0);
    ASSERT_TRUE(none);
    // A budget of zero with a pair still waiting sets limited, although no test was run.
    EXPECT_TRUE((*none)["limited"].get<bool>());
    EXPECT_EQ(0u, (*none)["tests"].get<std::uint64_t>());

    const auto one = discover_repair_candidates(pair, settings, 100);
    ASSERT_TRUE(one);
    // The pair is tested once, not once from each end. One test yields at most two crossings,
    // hence the bound of two candidates, and the work ends within the budget, so limited stays
    // false.
    EXPECT_EQ(1u, (*one)["tests"].get<std::uint64_t>());
    EXPECT_FALSE((*one)["limited"].get<bool>());
    EXPECT_LE((*one)["candidates"].size(), 2u);

    // Without source paths the tests still run and are counted, but no point becomes a candidate
    // or an exclusion.
    const SmartRepairSettings no_paths = repair_settings(json::object(), empty_smart_repair_source());
    const std::vector<json> lattice = square_lattice(20, 4, 5);
    const auto plain = discover_repair_candidates(lattice, no_paths, 100000);
    ASSERT_TRUE(plain);
    EXPECT_TRUE((*plain)["candidates"].empty());
    EXPECT_TRUE((*plain)["exclusions"].empty());
    EXPECT_GT((*plain)["tests"].get<std::uint64_t>(), 0u);

    // Many pairs remain after the single test allowed, so the report is marked as limited while
    // still being a success.
    const auto limited = discover_repair_candidates(lattice, settings, 1);
    ASSERT_TRUE(limited);
    EXPECT_EQ(1u, (*limited)["tests"].get<std::uint64_t>());
    EXPECT_TRUE((*limited)["limited"].get<bool>());

    SmartRepairSettings cancelled = outlined_repair_settings();
    raise_cancel_flag(cancelled.cancel);
    EXPECT_EQ("Smart Repair cancelled", reason(discover_repair_candidates(lattice, cancelled, 100)));
    // The flag is read at the anchor where the budget runs out too.
    EXPECT_EQ("Smart Repair cancelled", reason(discover_repair_candidates(lattice, cancelled, 0)));

    // One entry that is not an object fails the whole search; it is not skipped.
    const std::vector<json> bad = {repair_stone(1, 1), json(2)};
    EXPECT_EQ("Unsupported repair stone", reason(discover_repair_candidates(bad, settings, 10)));
}

TEST(RepairDiscovery, Seeds) {
    const SmartRepairSettings settings = outlined_repair_settings();
    // Neighbours stand two pitches apart, so the point between stones i and i + 1 lies at 20 + (2i
    // + 1) pitches.
    std::vector<json> row;
    for (int i = 0; i < 5; ++i) row.push_back(repair_stone(20 + i * 2 * kDefaultRepairPitch, 50));
    // Five stones have the indices 0 to 4, so 5 is the first one refused.
    const std::vector<std::uint64_t> outside = {5};
    EXPECT_EQ("Unsupported Smart Repair seed identity",
              reason(discover_repair_candidates(row, settings, 100, std::span<const std::uint64_t>(outside))));
    // With one test allowed, the first anchor decides where the points lie.
    for (const auto& [seeds, between] : {std::pair{std::vector<std::uint64_t>{3, 1}, 3},
                                         std::pair{std::vector<std::uint64_t>{1, 3}, 1}}) {
        // Seeds are used in the order given, not sorted: 3, 1 yields the point between stones 3
        // and 4, and 1, 3 the one between stones 1 and 2. A larger budget would mix in points from
        // the other seed.
        const auto report = discover_repair_candidates(row, settings, 1, std::span<const std::uint64_t>(seeds));
        ASSERT_TRUE(report);
        // Without this check an empty list would pass the loop below untested.
        ASSERT_FALSE((*report)["candidates"].empty());
        for (const json& c : (*report)["candidates"]) {
            EXPECT_NEAR(20 + (2 * between + 1) * kDefaultRepairPitch, c["p"]["x"].get<double>(), 0.01);
        }
    }
}

TEST(RepairDiscovery, LatticeWithOneStoneMissing) {
    const SmartRepairSettings settings = outlined_repair_settings();
    std::vector<json> stones = square_lattice(2, 4, 24);
    // The lattice starts at 2 with steps of 4, so 2 + 12 * 4 = 50 is hit exactly and comparing
    // doubles for equality works. Of the 24 * 24 = 576 stones, 575 remain.
    std::erase_if(stones, [](const json& s) { return s["x"] == 50.0 && s["y"] == 50.0; });
    ASSERT_EQ(575u, stones.size());
    const auto report = discover_repair_candidates(stones, settings, 120000);
    ASSERT_TRUE(report);
    const json& candidates = (*report)["candidates"];
    const auto targets = group_repair_targets(candidates.get_ref<const json::array_t&>(), settings.pitch);
    ASSERT_TRUE(targets);
    // The search may reach the one hole by many pairs and triples of stones, but grouping must
    // fold every resulting point into a single target.
    ASSERT_EQ(1u, targets->size()) << repair_json_text(*targets);
    const json& target = (*targets)[0];
    EXPECT_EQ(50.0, target["p"]["x"].get<double>());
    EXPECT_EQ(50.0, target["p"]["y"].get<double>());
    EXPECT_TRUE(target["alreadyValid"].get<bool>());
    EXPECT_EQ(1u, target["id"].get<std::uint64_t>());
    // Aliases counts the merged candidates without the one that leads the target.
    EXPECT_EQ(candidates.size() - 1, target["aliases"].get<std::uint64_t>());

    const auto context = index_repair_stones(stones, settings);
    ASSERT_TRUE(context);
    const auto measured = measure_target_neighbours(target["p"], *context, settings);
    ASSERT_TRUE(measured);
    ASSERT_EQ(8u, measured->size());
    // The closest neighbours are 4 away and 3.9 is needed, so the shortfall is 3.9 - 4 = -0.1; a
    // negative value means there is room to spare.
    EXPECT_NEAR(-0.1, (*measured)[0]["shortfall"].get<double>(), 1e-9);

    // Nothing visible depends on a hash map's order.
    const auto again = discover_repair_candidates(stones, settings, 120000);
    ASSERT_TRUE(again);
    EXPECT_EQ(repair_json_text(*report), repair_json_text(*again));
}

TEST(RepairTargets, Grouping) {
    // Candidates join a target only when they are closer than this radius; at exactly this
    // distance they stay apart.
    const double merge = 0.45 * kDefaultRepairPitch;
    struct Case {
        const char* name;
        std::vector<json> candidates;
        std::vector<std::size_t> members;  // per target
        std::vector<double> target_x;
    } cases[] = {
        {"exactly the merge radius apart", {candidate(0, 10, 4), candidate(merge, 10, 3)}, {1, 1}, {0, merge}},
        {"just inside it", {candidate(0, 10, 3), candidate(0.449 * kDefaultRepairPitch, 10, 4)}, {2}, {0.449 * kDefaultRepairPitch}},
        {"near two pockets joins the older", {candidate(1.5, 10, 3), candidate(3, 10, 4), candidate(0, 10, 5)}, {2, 1}, {0, 3}},
    };
    // Candidates are taken by falling nearest distance, not in list order. In the last row 0
    // (nearest 5) opens the first target and 3 (nearest 4) the second; 1.5 comes last, lies within
    // reach of both and joins the first. In the second row the later entry leads because its
    // nearest of 4 beats 3.
    for (const Case& c : cases) {
        const auto targets = group_repair_targets(c.candidates, kDefaultRepairPitch);
        ASSERT_TRUE(targets) << c.name;
        ASSERT_EQ(c.members.size(), targets->size()) << c.name;
        for (std::size_t t = 0; t < c.members.size(); ++t) {
            const json& target = (*targets)[t];
            EXPECT_EQ(c.members[t], target["targets"].size()) << c.name;
            EXPECT_EQ(c.members[t] - 1, target["aliases"].get<std::uint64_t>()) << c.name;
            EXPECT_EQ(t + 1, target["id"].get<std::uint64_t>()) << c.name;
            // The point is compared exactly because a target keeps the position of its leading
            // candidate and does not average its members.
            EXPECT_EQ(c.target_x[t], target["p"]["x"].get<double>()) << c.name;
        }
    }

    // Support is the largest value in the group, 6, not the sum of 12. One valid member is enough
    // for alreadyValid, even though the leader, with nearest 4, is not valid itself.
    const auto summary = group_repair_targets(
        std::vector<json>{candidate(0, 0, 4, 2, false), candidate(0.1, 0, 3, 6, true), candidate(0.2, 0, 2, 4, false)}, kDefaultRepairPitch);
    ASSERT_TRUE(summary);
    EXPECT_EQ(6u, (*summary)[0]["support"].get<std::uint64_t>());
    EXPECT_TRUE((*summary)[0]["alreadyValid"].get<bool>());
    EXPECT_TRUE(group_repair_targets({}, kDefaultRepairPitch)->empty());

    // A record without "nearest" goes after every record with one; one without a point fails.
    const auto no_nearest =
        group_repair_targets(std::vector<json>{{{"p", {{"x", 0}, {"y", 0}}}}, candidate(0.1, 0, 3)}, kDefaultRepairPitch);
    ASSERT_TRUE(no_nearest);
    // The record without a distance is listed first but joins the other's target, so the target
    // sits at 0.1 and not at 0.
    EXPECT_EQ(0.1, (*no_nearest)[0]["p"]["x"].get<double>());
    EXPECT_EQ("Unsupported Smart Repair finite point contract",
              reason(group_repair_targets(std::vector<json>{{{"nearest", 2}}}, kDefaultRepairPitch)));
}

TEST(RepairTargets, Measurements) {
    const SmartRepairSettings settings = outlined_repair_settings();
    const json point = repair_stone(50, 50);
    const auto measure = [&](const std::vector<json>& stones) {
        const auto context = index_repair_stones(stones, settings);
        // EXPECT is used because an ASSERT returns without a value and cannot stand in a lambda
        // that returns one.
        EXPECT_TRUE(context);
        return measure_target_neighbours(point, *context, settings);
    };
    const auto one = measure({repair_stone(52, 50)});
    ASSERT_TRUE(one);
    ASSERT_EQ(1u, one->size());
    EXPECT_EQ(0u, (*one)[0]["id"].get<std::uint64_t>());
    // Clearance is measured between hole edges, 2 - (1.5 + 1.5) = -1. Shortfall is measured
    // against the required distance, which includes the gap of 0.9: 3.9 - 2 = 1.9.
    EXPECT_DOUBLE_EQ(2.0, (*one)[0]["distance"].get<double>());
    EXPECT_DOUBLE_EQ(3.9, (*one)[0]["required"].get<double>());
    EXPECT_DOUBLE_EQ(-1.0, (*one)[0]["clearance"].get<double>());
    EXPECT_DOUBLE_EQ(1.9, (*one)[0]["shortfall"].get<double>());

    // Twelve stones at 2, 2.5, ... mm: the eight nearest, nearest first.
    std::vector<json> twelve;
    // Stone i lies 2 + 0.5 * i away, each a further 30 degrees round, so the index order is also
    // the distance order.
    for (int i = 0; i < 12; ++i) {
        const double t = i * std::numbers::pi / 6.0;
        twelve.push_back(repair_stone(50 + (2 + 0.5 * i) * std::cos(t), 50 + (2 + 0.5 * i) * std::sin(t)));
    }
    const auto eight = measure(twelve);
    ASSERT_TRUE(eight);
    ASSERT_EQ(8u, eight->size());
    // Stones 8 to 11, from 6 to 7.5 mm away, are left out.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(i, (*eight)[i]["id"].get<std::uint64_t>());

    // Equal shortfalls come out in the reverse of the query order (rows of the grid upwards).
    const auto ties = measure({repair_stone(50, 46), repair_stone(50, 54)});
    ASSERT_TRUE(ties);
    ASSERT_EQ(2u, ties->size());
    // Both stones are 4 away. The query meets stone 0 on y = 46 first, so stone 1 leads here.
    EXPECT_EQ(1u, (*ties)[0]["id"].get<std::uint64_t>());

    // A stone just past 2.5 pitches is out of reach, and a target without neighbours gives an
    // empty list, not a failure.
    const auto far = measure({repair_stone(50 + 2.5 * kDefaultRepairPitch + 0.01, 50)});
    ASSERT_TRUE(far);
    EXPECT_TRUE(far->empty());
    // The point is checked even when the index holds no stones.
    EXPECT_EQ("Unsupported Smart Repair finite point contract",
              reason(measure_target_neighbours(json::object(), *index_repair_stones({}, settings), settings)));
}

}  // namespace
}  // namespace corv
