/*
 * Tests how a new stone is fitted into a pocket: candidates are put in order, tried one by one,
 * and stones that stand too close are pushed away at a cost. PairRun and Scorer wrap the two entry
 * points and index the current stones anew for each call, because the index has to describe the
 * same layout that is passed along with it. Current and reference layouts are separate arguments,
 * since a stone's allowed movement is judged against its reference. Errors come back as text,
 * while a search that finds nothing is a success with an empty optional or a null best. The input
 * layouts must come out unchanged.
 */
#include <cmath>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/exact_rounding.hpp"
#include "common/json_equal.hpp"
#include "common/reason.hpp"
#include "common/safe_hypot.hpp"
#include "repair/repair_fixture.hpp"
#include "repair/repair_rules.hpp"
#include "repair/smart_repair_discovery.hpp"
#include "repair/smart_repair_scoring.hpp"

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

const json kMovable = {{"protectManual", false}};

// The result is dereferenced without a check, so both arguments need a readable x and y.
double distance(const json& a, const json& b) { return *point_distance(a, b); }

// The defaults describe a blocked candidate: nearest is 3.0, below the 3.9 pitch, and valid is
// false. Tests raise or lower nearest mainly to set the order in which candidates are tried, since
// the larger value goes first.
json pocket_candidate(double x, double y, double nearest = 3.0, bool valid = false, std::uint64_t support = 4) {
    return {{"p", {{"x", x}, {"y", y}, {"color", 0}}}, {"nearest", nearest}, {"support", support}, {"valid", valid}};
}

// The point p of the pocket is what a candidate's offset is measured from, so a candidate at the
// same point has no offset cost.
json pocket(double x, double y, std::vector<json> candidates) {
    return {{"p", {{"x", x}, {"y", y}, {"color", 0}}}, {"targets", std::move(candidates)}};
}

// One call of the scorer over the stones as both the current and the reference layout.
struct Scorer {
    SmartRepairSettings settings = outlined_repair_settings();
    json run = kMovable;
    // The cache lives as long as the scorer and is shared by its calls, whereas the stone index is
    // built again each time.
    RepairTrigCache cache;

    std::expected<json, std::string> score(const json& target, const std::vector<json>& current,
                                           std::span<const json> reference, double f, std::uint64_t k) {
        // Only the current stones are indexed, never the reference, and a failure to index is
        // passed on in the same form as a scoring error.
        const auto context = index_repair_stones(current, settings);
        if (!context) return std::unexpected(context.error());
        return score_repair_target(target, current, reference, settings, run, f, k, *context, cache);
    }
    std::expected<json, std::string> score(const json& target, const std::vector<json>& stones, double f, std::uint64_t k) {
        return score(target, stones, stones, f, k);
    }
};

TEST(RepairStoneCopies, StoneAtPoint) {
    const double inf = std::numeric_limits<double>::infinity();
    // The value 0.03125 is exact in binary, so it is a true tie at the fourth decimal, and both
    // signs round away from zero, to 0.0313 and -0.0313. A coordinate that is not finite becomes
    // null, other fields such as the colour survive, and a stone that is not an object gives a
    // record with just x and y.
    struct Case {
        json stone;
        double x;
        double y;
        json want;
    } cases[] = {
        {{{"x", 1}, {"y", 2}, {"color", 3}}, 0.03125, -0.03125, {{"x", 0.0313}, {"y", -0.0313}, {"color", 3}}},
        {{{"color", "red"}}, 1.23456, std::nan(""), {{"x", 1.2346}, {"y", nullptr}, {"color", "red"}}},
        {json::object(), -inf, 5, {{"x", nullptr}, {"y", 5.0}}},
        {json(4), 1, 1, {{"x", 1.0}, {"y", 1.0}}},
    };
    for (const Case& c : cases) {
        const json got = stone_at_point(c.stone, c.x, c.y);
        EXPECT_TRUE(json_equal_exact(c.want, got)) << repair_json_text(got);
    }
}

// Calls the pair resolver on a fresh index. The result has two levels: the outer one holds an
// error text, and an empty inner optional means that the pair has no resolution or needs none.
struct PairRun {
    SmartRepairSettings settings = outlined_repair_settings();
    json run = kMovable;
    RepairTrigCache cache;

    std::expected<std::optional<std::vector<MovedStone>>, std::string> resolve(std::uint64_t a, std::uint64_t b,
                                                                               const std::vector<json>& current,
                                                                               const std::vector<json>& reference) {
        const auto context = index_repair_stones(current, settings);
        if (!context) return std::unexpected(context.error());
        return resolve_stone_pair(a, b, current, reference, settings, run, *context, cache);
    }
};

TEST(RepairPairResolution, DeadEnds) {
    std::vector<json> crowd = square_lattice(40, 4, 5);  // 25 stones, all within 2.6 P of the middle
    // Index 12 is the middle of the 5 x 5 grid and index 13 is set 2 mm beside it, so the pair is
    // in real conflict and it is the crowd around it that ends the attempt.
    crowd[12] = repair_stone(48, 48);
    crowd[13] = repair_stone(50, 48);
    // Both stones of the pair are locked at 2 mm apart, so neither may give way. The third is free
    // but stands 4 mm from its neighbour, above the 3.9 pitch, and takes no part in the conflict.
    std::vector<json> fixed_pair = {json{{"x", 50}, {"y", 50}, {"locked", true}}, json{{"x", 52}, {"y", 50}, {"locked", true}},
                                    repair_stone(56, 50)};
    const std::vector<json> pair = {repair_stone(50, 50), repair_stone(52, 50)};
    // Stone 0 now stands 10 mm from its reference while 1.05 x 3.9 allows 4.095 mm, and the small
    // push needed to part the pair cannot bring it back into that range.
    const std::vector<json> far_reference = {repair_stone(40, 50), repair_stone(52, 50)};
    // At 4 mm the pair already keeps the 3.9 pitch. The answer is then an empty optional and not
    // an empty list of moves.
    const std::vector<json> apart = {repair_stone(50, 50), repair_stone(54, 50)};
    struct Case {
        const char* name;
        std::vector<json> current;
        std::vector<json> reference;
        std::uint64_t a;
        std::uint64_t b;
    } cases[] = {
        {"more than 16 stones around the pair", crowd, crowd, 12, 13},
        {"two fixed stones in conflict", fixed_pair, fixed_pair, 0, 1},
        {"a move beyond 1.05 P of its reference", pair, far_reference, 0, 1},
        {"nothing too close", apart, apart, 0, 1},
    };
    for (const Case& c : cases) {
        PairRun run;
        const auto result = run.resolve(c.a, c.b, c.current, c.reference);
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        EXPECT_FALSE(result->has_value()) << c.name;
    }
    PairRun cancelled;
    // The pair used here could be worked on, so the error shows that a raised flag is reported as
    // such and is not mistaken for a dead end.
    raise_cancel_flag(cancelled.settings.cancel);
    EXPECT_EQ("Smart Repair cancelled", reason(cancelled.resolve(0, 1, pair, pair)));
    PairRun run;
    // Index 2 lies past the end of a two-stone layout, which is an error of the caller and not a
    // dead end.
    EXPECT_EQ("Unsupported repair move identity", reason(run.resolve(0, 2, pair, pair)));
}

TEST(RepairPairResolution, CoincidentStonesAndMoveOrder) {
    PairRun run;
    // Two stones at the same point give no direction to push along, so the direction has to come
    // from their indexes.
    const std::vector<json> same = {repair_stone(50, 50), repair_stone(50, 50)};
    const auto split = run.resolve(0, 1, same, same);
    ASSERT_TRUE(split);
    ASSERT_TRUE(split->has_value());
    const std::vector<MovedStone>& moved = **split;
    ASSERT_EQ(2u, moved.size());
    EXPECT_EQ(0u, moved[0].index);
    EXPECT_EQ(1u, moved[1].index);
    const auto p0 = *read_repair_point(moved[0].stone);
    const auto p1 = *read_repair_point(moved[1].stone);
    // Pushed apart along (0 + 1 + 1) x 2.399963 rad, not along an arbitrary direction.
    const double theta = 2 * 2.399963 - 2 * std::numbers::pi;
    // The angle is 4.799926 rad, and less one full turn it is -1.483259, because atan2 answers
    // between -pi and pi. The tolerance leaves room for coordinates rounded to four decimals.
    EXPECT_NEAR(theta, std::atan2(p1.y - p0.y, p1.x - p0.x), 0.0001);
    // The spacing is measured on the stones as returned, so the excess of 0.00016 over the 3.9
    // pitch has to survive the rounding of their coordinates.
    EXPECT_GE(safe_hypot(p1.x - p0.x, p1.y - p0.y), 3.9 + 0.00016);

    // Stone 0 moves twice and stone 2 last: each is named once, in the order of its first move,
    // at its final place.
    const std::vector<json> row = {repair_stone(50, 50), repair_stone(53.5, 50), repair_stone(47, 50)};
    // Stone 1 is 3.5 mm to the right of stone 0 and stone 2 is 3 mm to its left. Parting 0 and 1
    // pushes stone 0 further towards stone 2, so that second conflict has to be solved as well.
    const auto chain = run.resolve(0, 1, row, row);
    ASSERT_TRUE(chain);
    ASSERT_TRUE(chain->has_value());
    std::vector<std::uint64_t> order;
    for (const MovedStone& m : **chain) order.push_back(m.index);
    EXPECT_EQ((std::vector<std::uint64_t>{0, 1, 2}), order);
    // The moves are applied to a copy and every pair is measured, because a push that parts the
    // asked pair could leave another one too close.
    std::vector<json> after = row;
    for (const MovedStone& m : **chain) after[m.index] = m.stone;
    for (std::size_t u = 0; u < after.size(); ++u) {
        for (std::size_t v = u + 1; v < after.size(); ++v) EXPECT_GE(distance(after[u], after[v]), 3.9 + 0.00016);
    }
    // The inputs are untouched.
    EXPECT_EQ(50.0, row[0]["x"].get<double>());
}

TEST(RepairCandidateOrder, Comparison) {
    const json bare = {{"p", {{"x", 0}, {"y", 0}}}};
    // The valid flag decides first, then nearest with the larger value ahead, then support with
    // the larger value ahead. A missing nearest goes last even against a support of 9, and
    // negative zero sorts after positive zero although the two compare equal as numbers. The point
    // is not compared, so candidates that differ just in place are equivalent.
    struct Case {
        json a;
        json b;
        // A result of less means that a is tried before b.
        std::weak_ordering want;
    } cases[] = {
        {pocket_candidate(0, 0, 1, true), pocket_candidate(0, 0, 9, false), std::weak_ordering::less},
        {pocket_candidate(0, 0, 9, false), bare, std::weak_ordering::less},
        {pocket_candidate(0, 0, 4), pocket_candidate(0, 0, 3), std::weak_ordering::less},
        {pocket_candidate(0, 0, -0.0), pocket_candidate(0, 0, 0.0), std::weak_ordering::greater},
        {pocket_candidate(0, 0, 3, false, 5), pocket_candidate(0, 0, 3, false, 4), std::weak_ordering::less},
        {pocket_candidate(0, 0, 3), json{{"valid", false}, {"support", 9}}, std::weak_ordering::less},
        {pocket_candidate(1, 0, 3), pocket_candidate(0, 1, 3), std::weak_ordering::equivalent},
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, cmp_repair_candidates(c.a, c.b)) << repair_json_text(c.a) << repair_json_text(c.b);
}

TEST(RepairTargetScoring, ClearCandidates) {
    Scorer s;
    // With no stones on the layout nothing can be in the way, so the cost of a candidate is its
    // offset from the pocket alone.
    const std::vector<json> none;
    const auto empty = s.score(pocket(50, 50, {}), none, 0.12, 6);
    ASSERT_TRUE(empty);
    // A pocket without candidates is a normal answer with no attempts, while targets that are not
    // an array are an error.
    EXPECT_EQ(R"({"attempts":0,"best":null})", repair_json_text(*empty));
    EXPECT_EQ("Unsupported repair group", reason(s.score(json{{"targets", json::object()}}, none, 0.12, 6)));
    EXPECT_EQ("Unsupported repair group", reason(s.score(json(3), none, 0.12, 6)));

    // Already clear: no changes, cost 0.1 x offset / P while below 0.65.
    const auto near = s.score(pocket(50, 50, {pocket_candidate(75, 50)}), none, 0, 0);
    ASSERT_TRUE(near);
    const json& best = (*near)["best"];
    ASSERT_FALSE(best.is_null());
    EXPECT_TRUE(best["changes"].empty());
    // No stone moved, so the parts of the quality that describe moved stones stay at zero.
    for (const char* key : {"displacement", "contourLoss", "spacingBefore", "spacingAfter"}) {
        EXPECT_EQ(0.0, best["quality"][key].get<double>()) << key;
    }
    // With the 3.9 pitch this is 2.5 / 3.9 = 0.641, just under the 0.65 limit. One millimetre
    // further gives 2.6 / 3.9 = 0.667, which is refused but still counts as an attempt.
    EXPECT_DOUBLE_EQ(0.1 * 25 / kDefaultRepairPitch, best["quality"]["cost"].get<double>());
    EXPECT_TRUE(best["quality"]["acceptable"].get<bool>());
    const auto too_far = s.score(pocket(50, 50, {pocket_candidate(76, 50)}), none, 0, 0);
    ASSERT_TRUE(too_far);
    EXPECT_TRUE((*too_far)["best"].is_null());
    EXPECT_EQ(1u, (*too_far)["attempts"].get<std::uint64_t>());

    // The pocket's own point costs nothing and ends the search.
    const auto exact = s.score(pocket(50, 50, {pocket_candidate(50, 50, 5), pocket_candidate(60, 50, 4)}), none, 0, 0);
    ASSERT_TRUE(exact);
    // There are two candidates, and the exact one comes first because its nearest is 5. One
    // attempt shows that the second was not looked at.
    EXPECT_EQ(1u, (*exact)["attempts"].get<std::uint64_t>());
    EXPECT_EQ(0.0, (*exact)["best"]["quality"]["cost"].get<double>());

    // Near ties keep the earlier candidate; a clearly cheaper later one wins.
    const auto tie = s.score(pocket(50, 50, {pocket_candidate(51.00000001, 50, 5), pocket_candidate(51, 50, 4)}), none, 0, 0);
    // The later candidate is cheaper by 0.1 x 0.00000001 / 3.9, about 2.6e-10, which is too little
    // to replace the one already held.
    ASSERT_TRUE(tie);
    EXPECT_EQ(51.00000001, (*tie)["best"]["p"]["x"].get<double>());
    // The costs are 0.0256 for the first and 0.0231 for the second, a clear gain, so the order of
    // trying does not decide the winner.
    const auto cheaper = s.score(pocket(50, 50, {pocket_candidate(51, 50, 5), pocket_candidate(50.9, 50, 4)}), none, 0, 0);
    ASSERT_TRUE(cheaper);
    EXPECT_EQ(50.9, (*cheaper)["best"]["p"]["x"].get<double>());
    // Equal keys keep their input order.
    const auto same_keys = s.score(pocket(50, 50, {pocket_candidate(50, 51, 4), pocket_candidate(51, 50, 4)}), none, 0, 0);
    // Both candidates are 1 mm from the pocket with the same nearest, so neither order nor cost
    // tells them apart. The one listed first is at y 51 and has to remain.
    ASSERT_TRUE(same_keys);
    EXPECT_EQ(51.0, (*same_keys)["best"]["p"]["y"].get<double>());

    // A candidate outside the source is counted and skipped; one without a point fails.
    const auto outside = s.score(pocket(50, 50, {pocket_candidate(150, 50)}), none, 0, 0);
    ASSERT_TRUE(outside);
    EXPECT_EQ(R"({"attempts":1,"best":null})", repair_json_text(*outside));
    EXPECT_EQ("Unsupported Smart Repair finite point contract",
              reason(s.score(pocket(50, 50, {json{{"nearest", 3}}}), none, 0, 0)));
    // Raised last, because the flag belongs to the scorer's settings and would refuse the later
    // calls made through it.
    raise_cancel_flag(s.settings.cancel);
    EXPECT_EQ("Smart Repair cancelled", reason(s.score(pocket(50, 50, {pocket_candidate(50, 50)}), none, 0, 0)));
}

TEST(RepairTargetScoring, AttemptsAndFixedNeighbours) {
    Scorer s;
    // Twenty blocked candidates: sixteen are examined.
    const std::vector<json> blocker = {repair_stone(50, 50), repair_stone(30, 30)};
    std::vector<json> many;
    // The candidates run from x 50 to 50.95 at y 51, so they are between 1 and 1.38 mm from the
    // stone at (50, 50), far inside the 3.9 pitch.
    for (int i = 0; i < 20; ++i) many.push_back(pocket_candidate(50 + 0.05 * i, 51));
    const auto capped = s.score(pocket(50, 51, many), blocker, 0.12, 6);
    ASSERT_TRUE(capped);
    // Failed candidates count as attempts, so the search ends at sixteen even though it has found
    // nothing.
    EXPECT_EQ(R"({"attempts":16,"best":null})", repair_json_text(*capped));

    // A locked neighbour, or an added stone without a reference entry, never moves.
    const std::vector<json> locked = {json{{"x", 50}, {"y", 50}, {"locked", true}}};
    // The candidate is 2 mm from the locked stone and needs 3.9 mm, so it could be used only if
    // that stone gave way.
    const auto held = s.score(pocket(52, 50, {pocket_candidate(52, 50)}), locked, 0.28, 10);
    ASSERT_TRUE(held);
    EXPECT_TRUE((*held)["best"].is_null());
    const std::vector<json> added = {repair_stone(50, 50)};
    // The stone has the same place but no lock. It is the empty reference that holds it, because
    // there is no original place to measure a move from.
    const auto unreferenced = s.score(pocket(52, 50, {pocket_candidate(52, 50)}), added, std::span<const json>(), 0.28, 10);
    ASSERT_TRUE(unreferenced);
    EXPECT_TRUE((*unreferenced)["best"].is_null());
}

TEST(RepairTargetScoring, CoincidentStoneAndContourLoss) {
    // A small-holed stone right under the new one is pushed along (-1 + 0 + 2) x 2.399963 rad.
    Scorer s;
    // A hole of 0.2 has radius 0.1, so the spacing against a standard 1.5 hole is 0.1 + 1.5 + 0.9
    // = 2.5 mm instead of 3.9, which makes for a shorter push.
    const std::vector<json> small = {json{{"x", 50}, {"y", 50}, {"holeDiameter", 0.2}}};
    const auto pushed = s.score(pocket(50, 50, {pocket_candidate(50, 50)}), small, 0.7, 6);
    ASSERT_TRUE(pushed);
    const json& best = (*pushed)["best"];
    ASSERT_FALSE(best.is_null()) << repair_json_text(*pushed);
    ASSERT_EQ(1u, best["changes"].size());
    const json& moved = best["changes"][0]["p"];
    // The id of a change is the index of the stone in the current layout. The moved record repeats
    // it and keeps the stone's other fields, here its hole diameter.
    EXPECT_EQ(0u, best["changes"][0]["id"].get<std::uint64_t>());
    EXPECT_EQ(0u, moved["id"].get<std::uint64_t>());
    EXPECT_EQ(0.2, moved["holeDiameter"].get<double>());
    // The factor is -1 + 0 + 2 = 1, and 2.399963 is below pi, so no full turn has to be taken off
    // as in the pair test.
    EXPECT_NEAR(2.399963, std::atan2(moved["y"].get<double>() - 50, moved["x"].get<double>() - 50), 0.0001);
    EXPECT_LT(best["quality"]["cost"].get<double>(), 0.65);
    // The push is written to a copy, so the layout given to the scorer still has the stone at its
    // old place.
    EXPECT_EQ(50.0, small[0]["x"].get<double>());

    // The same push away from the outline: accepted in open ground, refused beside the edge, where
    // the stone would leave the contour it sits on.
    const auto push_from = [&](double y_stone, double y_new) {
        // In both calls the new stone is 2 mm to the left of the old one and 0.3 mm lower in y, so
        // the push is the same and just the distance to the outline differs.
        const std::vector<json> stone = {repair_stone(50, y_stone)};
        return s.score(pocket(48, y_new, {pocket_candidate(48, y_new)}), stone, 0.5, 6);
    };
    const auto open = push_from(50.3, 50);
    ASSERT_TRUE(open);
    ASSERT_FALSE((*open)["best"].is_null()) << repair_json_text(*open);
    EXPECT_EQ(0.0, (*open)["best"]["quality"]["contourLoss"].get<double>());
    const auto edge = push_from(1.8, 1.5);
    ASSERT_TRUE(edge);
    EXPECT_TRUE((*edge)["best"].is_null()) << repair_json_text(*edge);
}

// Stones every 4 mm from 2 to 94 mm in a square outline; the one at (50, 50) removed and its four
// neighbours moved 0.25 mm towards it.
std::vector<json> squeezed_lattice() {
    std::vector<json> stones = square_lattice(2, 4, 24);
    // Exact comparison works because the grid values 2, 6, 10 and so on up to 94 are whole
    // numbers, which a double holds exactly.
    std::erase_if(stones, [](const json& s) { return s["x"] == 50.0 && s["y"] == 50.0; });
    for (json& s : stones) {
        const double x = s["x"].get<double>();
        const double y = s["y"].get<double>();
        // The neighbours at 46 and 54 go to 46.25 and 53.75, which puts them 3.75 mm from the
        // empty place, 0.15 mm short of the 3.9 pitch.
        if (y == 50.0 && std::fabs(x - 50.0) == 4.0) s["x"] = x + (x < 50 ? 0.25 : -0.25);
        if (x == 50.0 && std::fabs(y - 50.0) == 4.0) s["y"] = y + (y < 50 ? 0.25 : -0.25);
    }
    return stones;
}

TEST(RepairTargetScoring, SqueezedPocketByPreset) {
    Scorer s;
    const std::vector<json> stones = squeezed_lattice();
    const auto report = discover_repair_candidates(stones, s.settings, 120000);
    ASSERT_TRUE(report);
    const auto targets = group_repair_targets((*report)["candidates"].get_ref<const json::array_t&>(), s.settings.pitch);
    ASSERT_TRUE(targets);
    // The squeezed place must give one target, or the scores below would be taken from an
    // arbitrary one of several.
    ASSERT_EQ(1u, targets->size()) << repair_json_text(*targets);
    const json& target = (*targets)[0];
    // A stone at the middle of the pocket would be 3.75 mm from its four neighbours, so no
    // candidate is usable before something moves.
    EXPECT_FALSE(target["alreadyValid"].get<bool>());

    // With both arguments at 0 this pocket has no answer. The same target is solved below with
    // 0.12 and 6, so the difference lies in those arguments and not in the candidates.
    const auto conservative = s.score(target, stones, 0, 0);
    ASSERT_TRUE(conservative);
    EXPECT_TRUE((*conservative)["best"].is_null());

    // The whole layout is kept as text before scoring, so the comparison at the end notices a
    // change in whichever field or stone it happens.
    const std::string before = repair_json_text(json(stones));
    const auto balanced = s.score(target, stones, 0.12, 6);
    ASSERT_TRUE(balanced);
    const json& best = (*balanced)["best"];
    ASSERT_FALSE(best.is_null()) << repair_json_text(*balanced);
    ASSERT_FALSE(best["changes"].empty());
    EXPECT_LT(best["quality"]["cost"].get<double>(), 0.65);
    EXPECT_TRUE(best["quality"]["acceptable"].get<bool>());
    // The ids must come in rising order. The start at 0 with a comparison that allows equality
    // lets a change of stone 0 come first.
    std::uint64_t last = 0;
    for (const json& change : best["changes"]) {
        const std::uint64_t id = change["id"].get<std::uint64_t>();
        EXPECT_GE(id, last);
        last = id;
        const json& p = change["p"];
        // Rounding a value that already has four decimals returns it unchanged, so equality shows
        // that the moved x was rounded.
        EXPECT_EQ(p["x"].get<double>(), round_to_4_decimals(p["x"].get<double>()));
        // The moved stones are measured against the chosen place of the new stone, which is the
        // spacing the moves were made for.
        EXPECT_GE(distance(p, best["p"]), 3.9);
    }
    EXPECT_EQ(before, repair_json_text(json(stones)));
}

}  // namespace
}  // namespace corv
