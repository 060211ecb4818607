/*
 * Fills pockets in passes: each listed pocket is scored against the working stones, its best
 * repair is applied at once, and new pockets are then looked for around the listed ones, until a
 * pass adds nothing or a limit is met. The working stones and their index in the context must
 * change together, in the same order. Afterwards the pockets of the first grouping are judged
 * against the original layout, and those still open are measured against the final stones. Scores
 * are kept with the context's change count and reused only while it is unchanged. The preset
 * limits and the pocket order that steer the passes are defined here too.
 */
#include "repair/smart_repair_local_solve.hpp"

#include <algorithm>
#include <bit>
#include <compare>
#include <optional>
#include <set>
#include <utility>

#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "repair/repair_rules.hpp"
#include "repair/smart_repair_discovery.hpp"
#include "repair/smart_repair_scoring.hpp"

namespace corv {
namespace {

using nlohmann::json;

// Has to equal the radius group_repair_targets merges by, because it decides when a placed stone
// already serves a pocket and is reported as groupRadius. At pitch 2.0 it is 0.9, and a distance
// of exactly 0.9 is outside.
constexpr double kGroupRadiusPitches = 0.45;
// Stones this close to a listed pocket seed the next discovery walk: 8.0 at pitch 2.0.
constexpr double kSeedRadiusPitches = 4.0;
constexpr const char* kFoundSolution = "Valid bounded solution exists.";
constexpr const char* kConstrainedSolve =
    "Current target lacks required clearance; protected or previously added beads constrain the local solve.";
constexpr const char* kNoBoundedSolution =
    "Current target lacks required clearance; no admissible bounded local solution found. This is not a proof "
    "that all larger rearrangements are impossible.";

using JsonList = std::span<const json>;

// The array under `key`, refused with Smart Repair's own sentences when it is not one.
std::expected<JsonList, std::string> repair_array_member(const json& value, std::string_view key) {
    // The result is a view into the value, not a copy, so the value has to outlive it and stay
    // unchanged while it is used.
    const auto array = require_repair_array(member_or_null(value, key));
    if (!array) return fail(array.error());
    return JsonList((*array)->get_ref<const json::array_t&>());
}

// Takes the array out of the JSON result by move, so the pockets are not copied.
std::expected<std::vector<json>, std::string> group_targets(JsonList candidates, double pitch) {
    auto grouped = group_repair_targets(candidates, pitch);
    if (!grouped) return fail(grouped.error());
    if (!grouped->is_array()) return fail("Unsupported Smart Repair array");
    return std::move(grouped->get_ref<json::array_t&>());
}

// Valid, with a support of at least 3. A support that is missing or cannot be read as an unsigned
// number counts as unsupported.
bool supported_valid(const json& pocket) {
    const json* valid = member(pocket, "alreadyValid");
    const auto support = unsigned_value(member(pocket, "support"));
    return is_true_boolean(valid) && support && *support >= 3;
}

// Lower goes first: 0 for valid, 1 for not valid, 2 when the flag is missing or no boolean.
int validity_rank(const json& pocket) {
    const json* valid = member(pocket, "alreadyValid");
    if (valid == nullptr || !valid->is_boolean()) return 2;
    return valid->get<bool>() ? 0 : 1;
}

// Reads the pocket's first target only. Without one the answer is 0.0, which sorts the pocket
// behind those with a positive distance, as the larger value goes first.
double first_target_nearest(const json& pocket) {
    const json* targets = member(pocket, "targets");
    if (targets == nullptr || !targets->is_array() || targets->empty()) return 0.0;
    return number_field_or_zero((*targets)[0], "nearest");
}

// An unreadable pocket or event point just counts as not near here, whereas
// any_point_within_group_radius turns it into a failure.
bool event_near(std::span<const json> events, const json& pocket, double pitch) {
    const auto at = read_repair_point(member_or_null(pocket, "p"));
    if (!at) return false;
    for (const json& event : events) {
        const auto d = point_distance(member_or_null(event, "p"), member_or_null(pocket, "p"));
        if (d && *d < kGroupRadiusPitches * pitch) return true;
    }
    return false;
}

// Leaves out the first target and lists the others in order: 3 targets give 2 points, 1 or none
// gives [].
json alias_points(JsonList targets) {
    json points = json::array();
    for (std::size_t i = 1; i < targets.size(); ++i) points.push_back(member_or_null(targets[i], "p"));
    return points;
}

bool has_best(const json& score) {
    const json* best = member(score, "best");
    return best != nullptr && !best->is_null();
}

// Whether two values hold the same bits: same kinds, floats bit for bit (0 and -0 differ), members
// in the same order. Scoring reads nothing else of a stone, so stones equal by this give every
// score the same answer.
bool same_json_bits(const json& a, const json& b) {
    // Kinds are compared first because == of nlohmann::json treats an integer 1 and a float 1.0 as
    // equal, and these must count as different here.
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case json::value_t::object: {
            const json::object_t& x = a.get_ref<const json::object_t&>();
            const json::object_t& y = b.get_ref<const json::object_t&>();
            if (x.size() != y.size()) return false;
            // The equal sizes checked above keep j from running past the end of y.
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
                if (i->first != j->first || !same_json_bits(i->second, j->second)) return false;
            }
            return true;
        }
        case json::value_t::array: {
            const json::array_t& x = a.get_ref<const json::array_t&>();
            const json::array_t& y = b.get_ref<const json::array_t&>();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!same_json_bits(x[i], y[i])) return false;
            }
            return true;
        }
        case json::value_t::number_float:
            // Comparing bits also lets a NaN match an identical NaN, which == never does.
            return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
        default:
            return a == b;
    }
}

// Compares place by place, so the same stones in another order are not the same layout, as ids
// depend on the place.
bool same_stones(std::span<const json> a, std::span<const json> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_json_bits(a[i], b[i])) return false;
    }
    return true;
}

// A pocket's score with the context's change count when it was taken.
struct KeptScore {
    json score;
    std::uint64_t changes = 0;
};
using KeptScores = std::vector<std::optional<KeptScore>>;

// Null if the place was never scored or the stones have changed since: a score taken at count 3 is
// refused once the count is 4. The pointer leads into the kept list, so it holds only until that
// slot is replaced.
const json* kept_score(const KeptScores& kept, std::size_t at, std::uint64_t changes) {
    if (at >= kept.size() || !kept[at] || kept[at]->changes != changes) return nullptr;
    return &kept[at]->score;
}

// One pocket of the original layout, judged against the original stones.
struct BeforeJudge {
    // Spans and references only; everything they lead to has to outlive the judge.
    std::span<const json> original;
    const SmartRepairSettings& settings;
    const json& run_settings;
    const RepairPresetLimits& preset;
    RepairTrigCache& cache;
    std::span<const json> events;
};

// `known`: the pocket's score against these same stones and index, when one was taken.
std::expected<json, std::string> solved_pocket(const BeforeJudge& judge, const RepairContext& context0,
                                               const json& pocket, const json* known) {
    if (auto cancelled = check_repair_cancelled(judge.settings); !cancelled) return fail(cancelled.error());
    // An accepted repair within the group radius proves the pocket repairable, so no score is
    // taken for it.
    const bool served = event_near(judge.events, pocket, judge.settings.pitch);
    bool found = false;
    if (!served && known != nullptr) {
        found = has_best(*known);
    } else if (!served) {
        // The original is passed as the working layout too, so the answer ignores whatever the
        // passes have changed.
        auto score = score_repair_target(pocket, judge.original, judge.original, judge.settings, judge.run_settings,
                                         judge.preset.shift_limit, judge.preset.rounds, context0, judge.cache);
        if (!score) return fail(score.error());
        found = has_best(*score);
    }
    const bool already_valid = is_true_boolean(member(pocket, "alreadyValid"));
    const bool confirmed = served || already_valid || found;
    // Validity decides first, then a serving event or a found solution. A pocket that is served
    // but not valid is "locally-repairable"; one with none of the three is "physically-blocked".
    const char* classification = (served || already_valid) ? (already_valid ? "already-valid" : "locally-repairable")
                                                           : (found ? "locally-repairable" : "physically-blocked");
    const auto targets = repair_array_member(pocket, "targets");
    if (!targets) return fail(targets.error());
    return json{{"id", member_or_null(pocket, "id")},
                {"p", member_or_null(pocket, "p")},
                {"rawTargets", static_cast<std::uint64_t>(targets->size())},
                {"duplicates", member_or_null(pocket, "aliases")},
                {"duplicatePoints", alias_points(*targets)},
                {"classification", classification},
                {"confirmedRepairable", confirmed}};
}

}  // namespace

// The values are given by position, so they have to follow the field order of RepairPresetLimits.
// Balanced leaves the switch and uses the last return, which also answers for a value outside the
// named presets.
RepairPresetLimits repair_preset_limits(RepairPreset preset) {
    switch (preset) {
        case RepairPreset::Conservative:
            return {RepairPreset::Conservative, 20000, 8, 0.0, 0};
        case RepairPreset::Aggressive:
            return {RepairPreset::Aggressive, 120000, 32, 0.28, 10};
        case RepairPreset::Balanced:
            break;
    }
    return {RepairPreset::Balanced, 60000, 16, 0.12, 6};
}

// A missing or unknown mode means balanced.
RepairPresetLimits choose_repair_preset(const json& run_settings) {
    const json* mode = member(run_settings, "mode");
    if (text_equals(mode, "conservative")) return repair_preset_limits(RepairPreset::Conservative);
    if (text_equals(mode, "aggressive")) return repair_preset_limits(RepairPreset::Aggressive);
    return repair_preset_limits(RepairPreset::Balanced);
}

// Supported valid pockets go first, then higher support, then better validity, then the larger
// nearest distance. A valid pocket with support 3 thus precedes an invalid one with support 5, and
// a valid one with support 4 precedes both.
bool repair_target_order(const json& a, const json& b) {
    const bool a_supported = supported_valid(a);
    if (a_supported != supported_valid(b)) return a_supported;
    const std::uint64_t a_support = unsigned_value(member(a, "support")).value_or(0);
    const std::uint64_t b_support = unsigned_value(member(b, "support")).value_or(0);
    if (a_support != b_support) return a_support > b_support;
    const int a_rank = validity_rank(a);
    const int b_rank = validity_rank(b);
    if (a_rank != b_rank) return a_rank < b_rank;
    // A total order over doubles, NaN included, keeps the comparison consistent, which
    // std::stable_sort requires; a plain > would not with NaN.
    return std::strong_order(first_target_nearest(a), first_target_nearest(b)) > 0;
}

// True at the first listed point strictly inside the group radius. An empty list answers false
// without reading the point; an unreadable point met before a match is a failure.
std::expected<bool, std::string> any_point_within_group_radius(std::span<const json> points, const json& point,
                                                               double pitch) {
    for (const json& listed : points) {
        const auto d = point_distance(listed, point);
        if (!d) return fail(d.error());
        if (*d < kGroupRadiusPitches * pitch) return true;
    }
    return false;
}

std::uint64_t count_confirmed_repairable(std::span<const json> items) {
    return static_cast<std::uint64_t>(
        std::count_if(items.begin(), items.end(), [](const json& item) { return is_true_boolean(member(item, "confirmedRepairable")); }));
}

// Changes working and context in place as repairs are accepted, and a failure does not undo the
// ones already applied. On entry the context has to be the index of working, and discovery the
// report whose pockets are to be filled.
std::expected<LocalSolveResult, std::string> solve_repair_targets(std::vector<json>& working,
                                                                  std::span<const json> original,
                                                                  const SmartRepairSettings& settings,
                                                                  const json& run_settings,
                                                                  const RepairPresetLimits& preset,
                                                                  RepairContext& context, const json& discovery,
                                                                  RepairTrigCache& cache) {
    const double pitch = settings.pitch;
    const std::uint64_t budget = preset.test_budget;
    const std::uint64_t limit = preset.target_limit;
    const auto candidates = repair_array_member(discovery, "candidates");
    if (!candidates) return fail(candidates.error());
    auto first_grouping = group_targets(*candidates, pitch);
    if (!first_grouping) return fail(first_grouping.error());
    // The first grouping is kept untouched for the judgement and the totals at the end; work is a
    // copy that each rediscovery replaces.
    const std::vector<json>& grouped = *first_grouping;
    std::vector<json> work = grouped;

    // Tests already spent by the first discovery count against the budget. With a budget of 100
    // and 70 spent, the next walk may use 30.
    std::uint64_t tests = count_field_or_zero(discovery, "tests");
    std::uint64_t added = 0, redistributed = 0, attempts = 0, cap_blocked = 0, pass = 0;
    std::vector<json> accepted;
    std::vector<json> events;

    const auto cancelled = [&]() -> std::expected<void, std::string> { return check_repair_cancelled(settings); };

    // A pocket is scored up to three times: in the passes, against the original stones, and again
    // for the open list. The scores of the pockets of `work`, by place, serve the later ones while
    // the stones they were taken against are unchanged; those of the first grouping also serve the
    // judgement against the original while the working stones still are the original ones.
    const bool unchanged_at_start = context.changes == 0 && same_stones(working, original);
    // One slot for each pocket of work, at the same place, so the list has to be reset whenever
    // work is replaced.
    KeptScores work_scores(work.size());
    KeptScores first_scores;
    bool regrouped = false;

    while (true) {
        if (auto c = cancelled(); !c) return fail(c.error());
        ++pass;
        // Places are sorted, not the pockets themselves, so that the score slots still match work.
        // The sort is stable, so pockets that tie stay in order of creation.
        std::vector<std::size_t> order(work.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return repair_target_order(work[a], work[b]); });
        std::uint64_t pass_added = 0, pass_moving = 0;
        for (const std::size_t at : order) {
            const json& pocket = work[at];
            if (added >= limit) break;
            if (auto c = cancelled(); !c) return fail(c.error());
            // Tested before scoring, so a full layout ends the pass quietly and does not reach the
            // failure further down.
            if (working.size() >= kMaxRepairStones) break;
            // Repairs of earlier passes and of this one both count, so two stones are not placed
            // for the same pocket.
            const auto served = any_point_within_group_radius(accepted, member_or_null(pocket, "p"), pitch);
            if (!served) return fail(served.error());
            if (*served) continue;
            // Noted before any repair below is applied. The score belongs to the stones as they
            // were at this point and must stop matching once they change.
            const std::uint64_t scored_at = context.changes;
            auto scored = score_repair_target(pocket, working, original, settings, run_settings, preset.shift_limit,
                                              preset.rounds, context, cache);
            if (!scored) return fail(scored.error());
            work_scores[at] = KeptScore{std::move(*scored), scored_at};
            const json* score = &work_scores[at]->score;
            attempts += count_field_or_zero(*score, "attempts");
            if (!has_best(*score)) continue;
            const json& best = member_or_null(*score, "best");
            const auto changes = repair_array_member(best, "changes");
            if (!changes) return fail(changes.error());
            // Only repairs that move stones are capped in a pass. One that needs no move can still
            // be placed after the cap is reached, so the loop goes on; the skipped ones are
            // counted in capBlocked.
            if (!changes->empty() && pass_moving >= kMovingRepairsPerPass) {
                ++cap_blocked;
                continue;
            }
            json change_ids = json::array();
            // Each move goes to the working stones and to the context in one call, so that later
            // pockets in this pass are scored against the new positions.
            for (const json& change : *changes) {
                if (auto moved = apply_stone_position(count_field_or_zero(change, "id"), member_or_null(change, "p"),
                                                      working, context);
                    !moved) {
                    return fail(moved.error());
                }
                change_ids.push_back(member_or_null(change, "id"));
            }
            const json* p = member(best, "p");
            if (context.stones.size() >= kMaxRepairStones) return fail("Smart Repair stone budget exceeded");
            if (p == nullptr || !p->is_object()) return fail("Unsupported repair stone");
            // The new stone is a copy of the point with two more fields. The accepted list and the
            // event get the bare point.
            json stone = *p;
            stone["placementRole"] = "packed";
            stone["repairAdded"] = true;
            // The index goes first: if it refuses the stone, working does not receive one that the
            // index lacks. On success both grow by one, so the place stays the same in both.
            if (auto appended = append_repair_stone(context, stone); !appended) return fail(appended.error());
            working.push_back(std::move(stone));
            accepted.push_back(*p);
            const bool moving = !changes->empty();
            events.push_back(json{{"pass", pass},
                                  {"p", *p},
                                  {"changes", std::move(change_ids)},
                                  {"quality", member_or_null(best, "quality")},
                                  {"classification", moving ? "locally-repairable" : "already-valid"}});
            ++added;
            ++pass_added;
            if (moving) {
                ++redistributed;
                ++pass_moving;
            }
        }
        // If nothing was added the stones are as they were, and another pass would gain nothing.
        // Leaving when tests has reached the budget also keeps budget - tests below from wrapping
        // around.
        if (pass_added == 0 || tests >= budget || added >= limit) break;
        // Rediscover around the pockets still listed: only stones near them seed the next walk.
        std::set<std::uint64_t> seed_set;
        // Pockets served in this pass are included as well, since the ground around a new stone
        // has changed. The set drops stones shared by several pockets and hands the seeds over in
        // ascending order, so the walk's order is fixed.
        for (const json& pocket : work) {
            const auto near = stones_within_radius(context, member_or_null(pocket, "p"), kSeedRadiusPitches * pitch);
            if (!near) return fail(near.error());
            seed_set.insert(near->begin(), near->end());
        }
        const std::vector<std::uint64_t> seeds(seed_set.begin(), seed_set.end());
        auto again = discover_repair_candidates(working, settings, budget - tests, std::span<const std::uint64_t>(seeds));
        if (!again) return fail(again.error());
        const auto found = repair_array_member(*again, "candidates");
        if (!found) return fail(found.error());
        tests += count_field_or_zero(*again, "tests");
        auto regrouping = group_targets(*found, pitch);
        if (!regrouping) return fail(regrouping.error());
        work = std::move(*regrouping);
        // Runs at the first regrouping only, and before the slots are reset: these are the scores
        // of the first grouping, which the judgement against the original needs. Scores of later
        // groupings belong to other pockets.
        if (!regrouped) first_scores = std::move(work_scores);
        regrouped = true;
        work_scores.assign(work.size(), std::nullopt);
        // Tested after the regrouping, so the list of open pockets describes the layout left by
        // the last pass even when the pass limit ends the loop.
        if (pass >= kLocalSolvePassLimit) break;
    }

    // Every pocket of the original layout, judged against it. While the working stones are still
    // the original ones, their index is the original's.
    const KeptScores& grouped_scores = regrouped ? first_scores : work_scores;
    // Both halves are needed: the layout was the original at the start, and no change has been
    // counted since.
    const bool still_unchanged = unchanged_at_start && context.changes == 0;
    std::optional<RepairContext> own_context0;
    if (!still_unchanged) {
        auto built = index_repair_stones(original, settings);
        if (!built) return fail(built.error());
        own_context0 = std::move(*built);
    }
    const RepairContext& context0 = still_unchanged ? context : *own_context0;
    // Made once the passes are over, because the judge holds a span over events and a later
    // push_back could move its storage.
    const BeforeJudge judge{original, settings, run_settings, preset, cache, events};
    json before = json::array();
    for (std::size_t i = 0; i < grouped.size(); ++i) {
        // Asks for count 0, so only scores taken before the first change qualify. If the second
        // pocket's repair was applied, a third one scored after it has a higher count and is
        // scored anew.
        const json* known = unchanged_at_start ? kept_score(grouped_scores, i, 0) : nullptr;
        auto solved = solved_pocket(judge, context0, grouped[i], known);
        if (!solved) return fail(solved.error());
        before.push_back(std::move(*solved));
    }

    json remaining = json::array();
    for (std::size_t i = 0; i < work.size(); ++i) {
        const json& pocket = work[i];
        if (auto c = cancelled(); !c) return fail(c.error());
        const json& p = member_or_null(pocket, "p");
        const auto served = any_point_within_group_radius(accepted, p, pitch);
        if (!served) return fail(served.error());
        if (*served) continue;
        auto measurements = measure_target_neighbours(p, context, settings);
        if (!measurements) return fail(measurements.error());
        if (!measurements->is_array()) return fail("Unsupported Smart Repair array");
        // A score from the last pass serves again only if no stone has changed after it was taken;
        // otherwise the pocket is scored on the final layout.
        const json* score = kept_score(work_scores, i, context.changes);
        if (score == nullptr) {
            auto scored = score_repair_target(pocket, working, original, settings, run_settings, preset.shift_limit,
                                              preset.rounds, context, cache);
            if (!scored) return fail(scored.error());
            work_scores[i] = KeptScore{std::move(*scored), context.changes};
            score = &work_scores[i]->score;
        }
        // Added for a reused score as well, so the reported attempts do not depend on whether the
        // score was kept or taken anew.
        attempts += count_field_or_zero(*score, "attempts");
        json blockers = json::array();
        bool protected_blocker = false;
        for (const json& m : *measurements) {
            // Written as a negation so that a NaN shortfall is skipped along with zero and
            // negative ones.
            if (!(number_field_or_zero(m, "shortfall") > 0)) continue;
            // Here i is the blocking stone's id and hides the pocket's place until this inner loop
            // ends.
            const std::uint64_t i = count_field_or_zero(m, "id");
            // A stone this solve added is as fixed to the next scoring as a protected one.
            bool fixed = true;
            // Protection is read from the original record. With 100 original stones, id 99 is
            // looked up, while id 100 is the first added one and stays fixed.
            if (i < original.size()) {
                const auto protection = read_stone_protection(original[i], run_settings);
                if (!protection) return fail(protection.error());
                fixed = *protection;
            }
            protected_blocker = protected_blocker || fixed;
            json record = m;
            record["protected"] = fixed;
            blockers.push_back(std::move(record));
        }
        const bool found = has_best(*score);
        // A found solution decides the reason first; a fixed blocker matters only without one, and
        // a single fixed blocker is enough.
        const char* reason = found ? kFoundSolution : (protected_blocker ? kConstrainedSolve : kNoBoundedSolution);
        const char* classification = "physically-blocked";
        // Such a pocket stayed open although a solution exists, for instance because the moving
        // cap or the target limit was reached. It is "already-valid" if the solution moves no
        // stone.
        if (found) {
            const auto changes = repair_array_member(member_or_null(*score, "best"), "changes");
            if (!changes) return fail(changes.error());
            classification = changes->empty() ? "already-valid" : "locally-repairable";
        }
        const auto targets = repair_array_member(pocket, "targets");
        if (!targets) return fail(targets.error());
        remaining.push_back(json{{"id", member_or_null(pocket, "id")},
                                 {"p", p},
                                 {"rawTargets", static_cast<std::uint64_t>(targets->size())},
                                 {"duplicates", member_or_null(pocket, "aliases")},
                                 {"support", member_or_null(pocket, "support")},
                                 {"classification", classification},
                                 {"confirmedRepairable", found},
                                 {"reason", reason},
                                 {"blockers", std::move(blockers)},
                                 {"measurements", std::move(*measurements)}});
    }

    // Exclusions and the raw and unique totals describe the first discovery only, while
    // "remaining" describes the latest grouping. For 9 raw candidates in 6 pockets,
    // duplicateTargets is 3.
    const json* exclusions = member(discovery, "exclusions");
    const std::uint64_t raw = candidates->size();
    const std::uint64_t unique = grouped.size();
    json report = {
        {"groupRadius", finite_or_null(kGroupRadiusPitches * pitch)},
        {"rawTargets", raw},
        {"uniqueTargets", unique},
        {"duplicateTargets", static_cast<std::int64_t>(raw) - static_cast<std::int64_t>(unique)},
        {"confirmedRepairable", count_confirmed_repairable(before.get_ref<const json::array_t&>())},
        {"resolved", static_cast<std::uint64_t>(events.size())},
        {"leftUnchanged", static_cast<std::uint64_t>(remaining.size())},
        {"passes", pass},
        {"attempts", attempts},
        {"capBlocked", cap_blocked},
        {"tests", tests},
        {"limit", budget},
        {"limited", tests >= budget || added >= limit},
        {"sourceExcluded", exclusions != nullptr ? *exclusions : json::array()},
    };
    // Moved in only now, after the fields above have read their counts from these lists.
    report["before"] = std::move(before);
    report["remaining"] = std::move(remaining);
    report["events"] = json(std::move(events));
    return LocalSolveResult{added, redistributed, std::move(report)};
}

}  // namespace corv
