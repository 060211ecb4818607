/*
 * Turns one assessed layout into a repair proposal. The original stones are assessed, then a
 * working copy goes through three stages in order: boundary entries, conflicting pairs and, when
 * filling is enabled, the pockets discovery found. The result is assessed again and compared with
 * the first assessment, which decides between accepting the changes, putting the original stones
 * back, or discarding everything. Builder carries the working stones and their spatial index
 * through the stages; the two must change together, because every clearance test asks the index
 * and not the stone list. A stage that finds no solution leaves a message and goes on, while an
 * unreadable stone or a cancellation ends the whole call.
 */
#include "repair/smart_repair_proposal.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <numbers>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/failure.hpp"
#include "common/elapsed_time.hpp"
#include "common/exact_rounding.hpp"
#include "common/json_access.hpp"
#include "common/safe_hypot.hpp"
#include "repair/layout_assessment.hpp"
#include "repair/repair_rules.hpp"
#include "repair/repair_stone_index.hpp"
#include "repair/smart_repair_discovery.hpp"
#include "repair/smart_repair_local_solve.hpp"
#include "repair/smart_repair_scoring.hpp"
#include "repair/smart_repair_validation.hpp"
#include "repair/source_context.hpp"

namespace corv {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// In pitches and inclusive: with a pitch of 4 a shift of exactly 4.2 passes. Boundary moves
// measure it from the working position, pair pushes from the original stone.
constexpr double kStageMovePitches = 1.05;
// A pocket counts as filled when a stone centre lies strictly nearer than this many pitches; with
// a pitch of 4 that is below 1.6.
constexpr double kPocketFilledPitches = 0.4;
// Stages place a moved stone this far beyond the exact clearance, so the exported rounding to
// 0.0001 mm cannot bring it back into conflict.
constexpr double kStageMargin = 0.00048;
// Must stay below kStageMargin. A pair is settled at spacing + 0.00048 - 0.0002, so a settled pair
// still keeps 0.00028 more than the plain spacing.
constexpr double kPairSettledTolerance = 0.0002;
// Below this centre distance the line from one stone to the other gives no usable direction.
constexpr double kPairCoincidence = 1e-8;
// Radians, multiplied by a + b + 1 for coincident pairs, so the direction depends on the indices
// alone and repeats from run to run: stones 0 and 1 use 2 * 2.399963 = 4.799926.
constexpr double kCoincidentTurn = 2.399963;
// Radians added to the pair's base direction. The order matters, since the first accepted offset
// ends the search: straight apart comes first, then growing turns to alternate sides.
constexpr std::array<double, 10> kPairOffsets = {0.0, 0.3, -0.3, 0.6, -0.6, 1.0, -1.0,
                                                 std::numbers::pi / 2, -std::numbers::pi / 2, std::numbers::pi};

std::string bead_message(std::string_view head, std::uint64_t bead, std::string_view tail) {
    return std::string(head) + std::to_string(bead) + std::string(tail);
}

// The pointer refers to storage inside value, so the report must outlive it and keep that array in
// place. Writing to another key, such as the metrics, does not disturb it.
std::expected<const json::array_t*, std::string> array_of(const json& value, std::string_view key) {
    const auto array = require_repair_array(member_or_null(value, key));
    if (!array) return fail(array.error());
    return &(*array)->get_ref<const json::array_t&>();
}

double metric(const json& report, std::string_view key) { return number_field_or_zero(member_or_null(report, "metrics"), key); }

// operator[] inserts a missing key, so use this on reports that are meant to be written and metric
// for plain reading.
json& metrics_of(json& report) { return report["metrics"]; }

// Serves the forms that return the original stones: every change count is zero, and just the fill
// flag and the unresolved count vary.
json zero_summary(bool fill_enabled, double unresolved) {
    return json{{"moved", 0},          {"added", 0},           {"removed", 0},
                {"totalDisplacement", 0}, {"maxDisplacement", 0}, {"redistributed", 0},
                {"fillEnabled", fill_enabled}, {"coverageChange", 0}, {"unresolved", finite_or_null(unresolved)}};
}

// The keys every form shares; "gaps" only in the accepted form.
json proposal_record(const RepairPresetLimits& preset, json stones, json moves, json additions, json before, json after,
                     json summary, const std::vector<std::string>& reasons, const std::vector<std::string>& unresolved,
                     json budget, Clock::time_point start) {
    // The elapsed time is taken here, so the record has to be built after all the work it should
    // cover. Removals are always empty because no stage takes a stone away.
    return json{{"version", kReviewProposalVersion},
                {"mode", preset_name_value(preset.preset)},
                {"stones", std::move(stones)},
                {"moves", std::move(moves)},
                {"additions", std::move(additions)},
                {"removals", json::array()},
                {"before", std::move(before)},
                {"after", std::move(after)},
                {"summary", std::move(summary)},
                {"reasons", reasons},
                {"unresolved", unresolved},
                {"budget", std::move(budget)},
                {"repairMs", finite_or_null(elapsed_ms(start))}};
}

// One call's working state.
struct Builder {
    // The caller's original layout, borrowed and never changed. It stays the baseline for pair
    // shift limits, source colours, the move list and any return to the original.
    std::span<const json> stones;
    const SmartRepairSettings& settings;
    const json& run;
    RepairPresetLimits preset;
    // Index i below stones.size() is the same stone as stones[i]; additions follow after that.
    // Reordering or erasing would break the move list and the split into moves and additions.
    std::vector<json> working;
    RepairContext context;
    RepairTrigCache cache;
    // Counts position changes, not distinct stones: a stone moved by the boundary stage and again
    // by a pair counts twice. It serves the move limit, while the summary's "moved" comes from
    // comparing final with original positions.
    std::uint32_t moves = 0;
    std::vector<std::string> reasons;
    std::vector<std::string> unresolved;

    std::expected<bool, std::string> fixed(const json& stone) const { return read_stone_protection(stone, run); }

    // Ids come from the assessment report, and the stages index both lists with them, so both
    // sizes are checked.
    std::expected<void, std::string> in_range(std::uint64_t i) const {
        if (i >= working.size() || i >= stones.size()) return fail("Unsupported repair move identity");
        return {};
    }

    std::expected<void, std::string> boundary_entry(const json& entry);
    std::expected<void, std::string> pair_entry(const json& pair);
    std::expected<bool, std::string> try_pair_offset(std::uint64_t a, std::uint64_t b,
                                                     const std::vector<std::uint64_t>& movable, const json& A,
                                                     const json& B, double theta, double deficit, double required);
};

// Builds one candidate position, first clamped into the frame and then, if it falls outside the
// source shape, taken from the nearest outline point. A rejected candidate leaves the stone where
// it was, adds a message and still returns success; an error means cancellation, a bad id or data
// that could not be read.
std::expected<void, std::string> Builder::boundary_entry(const json& entry) {
    if (auto c = check_repair_cancelled(settings); !c) return fail(c.error());
    const std::uint64_t i = count_field_or_zero(entry, "id");
    if (auto ok = in_range(i); !ok) return ok;
    const json& s = working[i];
    const auto protection = fixed(s);
    if (!protection) return fail(protection.error());
    if (*protection) {
        unresolved.push_back(bead_message("Boundary bead ", i + 1, " is protected."));
        return {};
    }
    const auto r = repair_hole_radius(s, settings.options);
    if (!r) return fail(r.error());
    const auto p = read_repair_point(s);
    if (!p) return fail(p.error());
    // A stone wider than the frame ends at r.
    const double x = std::max(std::min(p->x, settings.width - *r), *r);
    // With a height of 50 and a radius of 2, y = 49.5 becomes 48 and y = 1 becomes 2.
    const double y = std::max(std::min(p->y, settings.height - *r), *r);
    json candidate = stone_at_point(s, x, y);
    const auto inside = point_in_source_domain(settings, candidate);
    if (!inside) return fail(inside.error());
    // Without paths there is no outline to move to, so the clamped candidate goes on to the tests
    // below. With a hit, the stone is set kStageMargin along the normal instead of exactly on the
    // outline.
    if (!*inside && settings.paths != nullptr) {
        const auto c = read_repair_point(candidate);
        if (!c) return fail(c.error());
        const SegmentHit hit = nearest_segment_point(settings.paths->segments, c->x, c->y);
        if (hit.found) {
            candidate = stone_at_point(s, hit.point.x + kStageMargin * hit.normal.x, hit.point.y + kStageMargin * hit.normal.y);
        }
    }
    const auto d = point_distance(candidate, s);
    if (!d) return fail(d.error());
    bool accepted = *d <= kStageMovePitches * settings.pitch;
    // The tests are chained: source colour is looked up only for a candidate within reach, and
    // clearance only for one whose colour was accepted.
    if (accepted) {
        const auto source = stone_source_color(settings, candidate, &stones[i]);
        if (!source) return fail(source.error());
        accepted = *source;
    }
    if (accepted) {
        // The index still holds stone i at its old position, so it is left out; otherwise a short
        // move would conflict with the stone's own former place.
        const auto clear = stone_clearance_neighbours(context, candidate, {i}, settings);
        if (!clear) return fail(clear.error());
        accepted = *clear;
    }
    if (!accepted) {
        unresolved.push_back(bead_message("Boundary bead ", i + 1, " has no safe nearby position."));
        return {};
    }
    if (auto applied = apply_stone_position(i, candidate, working, context); !applied) return applied;
    ++moves;
    return {};
}

// Pushes the movable stones of a pair apart along theta and keeps the result only if both pass
// every test. Nothing is applied before the last test, so a false result leaves working and
// context as they were and the next angle starts from the same positions.
std::expected<bool, std::string> Builder::try_pair_offset(std::uint64_t a, std::uint64_t b,
                                                          const std::vector<std::uint64_t>& movable, const json& A,
                                                          const json& B, double theta, double deficit,
                                                          double required) {
    const auto trig = exact_repair_sin_cos(cache, theta);
    if (!trig) return fail(trig.error());
    const auto [sine, cosine] = *trig;
    json moved_a = A;
    json moved_b = B;
    // Splits the missing distance among the movable stones: for a deficit of 0.2, two stones move
    // 0.1 each, while beside a protected partner one stone moves the full 0.2. It is never zero,
    // as pair_entry returns earlier when nothing can move.
    const double n = static_cast<double>(movable.size());
    for (const std::uint64_t k : movable) {
        // Theta points from a to b, so a goes backwards along it and b forwards.
        const double sign = k == a ? -1.0 : 1.0;
        const auto p = read_repair_point(working[k]);
        if (!p) return fail(p.error());
        json moved = stone_at_point(working[k], p->x + sign * cosine * deficit / n, p->y + sign * sine * deficit / n);
        (k == a ? moved_a : moved_b) = std::move(moved);
    }
    const bool a_movable = std::find(movable.begin(), movable.end(), a) != movable.end();
    const bool b_movable = std::find(movable.begin(), movable.end(), b) != movable.end();
    const auto apart = point_distance(moved_a, moved_b);
    if (!apart) return fail(apart.error());
    bool ok = *apart >= required;
    const double reach = kStageMovePitches * settings.pitch;
    // Measured from the original stone, not the working one, so earlier moves use up part of the
    // reach and repeated pushes cannot carry a stone ever further.
    const auto a_shift = point_distance(moved_a, stones[a]);
    if (!a_shift) return fail(a_shift.error());
    if (*a_shift > reach) {
        ok = false;
    } else if (a_movable && ok) {
        const auto source = stone_source_color(settings, moved_a, &stones[a]);
        if (!source) return fail(source.error());
        ok = *source;
    }
    // Computed before ok is looked at, so a position of b that cannot be read is an error even
    // when a has already been rejected.
    const auto b_shift = point_distance(moved_b, stones[b]);
    if (!b_shift) return fail(b_shift.error());
    if (*b_shift > reach || !ok) return false;
    if (b_movable) {
        const auto source = stone_source_color(settings, moved_b, &stones[b]);
        if (!source) return fail(source.error());
        if (!*source) return false;
    }
    // Both stones are skipped because the index still has their old positions; their distance to
    // each other was already tested through apart.
    const std::unordered_set<std::uint64_t> skip{a, b};
    for (const std::uint64_t k : movable) {
        const auto clear = stone_clearance_neighbours(context, k == a ? moved_a : moved_b, skip, settings);
        if (!clear) return fail(clear.error());
        if (!*clear) return false;
    }
    // A separate loop from the tests: applying a before b is cleared could leave half a push
    // behind.
    for (const std::uint64_t k : movable) {
        if (auto applied = apply_stone_position(k, k == a ? moved_a : moved_b, working, context); !applied) {
            return fail(applied.error());
        }
    }
    moves += static_cast<std::uint32_t>(movable.size());
    return true;
}

// Escalates in steps: a settled pair is left alone, two protected stones give a message, then the
// fixed list of angles is tried, and finally resolve_stone_pair. Whatever remains is reported as
// unresolved and is not an error.
std::expected<void, std::string> Builder::pair_entry(const json& pair) {
    if (auto c = check_repair_cancelled(settings); !c) return fail(c.error());
    const std::uint64_t a = count_field_or_zero(pair, "a");
    const std::uint64_t b = count_field_or_zero(pair, "b");
    if (auto ok = in_range(a); !ok) return ok;
    if (auto ok = in_range(b); !ok) return ok;
    const json A = working[a];
    const json B = working[b];
    const auto spacing = pair_spacing_distance(settings, A, B);
    if (!spacing) return fail(spacing.error());
    const double required = *spacing + kStageMargin;
    const auto d = point_distance(A, B);
    if (!d) return fail(d.error());
    // The pair list describes the original layout, while the distance is that of the working
    // stones, so an earlier move may have settled the pair already. With a spacing of 3, required
    // is 3.00048 and anything from 3.00028 up needs no work.
    if (*d >= required - kPairSettledTolerance) return {};
    std::vector<std::uint64_t> movable;
    for (const std::uint64_t k : {a, b}) {
        const auto protection = fixed(working[k]);
        if (!protection) return fail(protection.error());
        if (!*protection) movable.push_back(k);
    }
    if (movable.empty()) {
        unresolved.push_back("Protected beads " + std::to_string(a + 1) + " and " + std::to_string(b + 1) + " conflict.");
        return {};
    }
    // Fallback direction for coincident centres, replaced below by the real direction from a to b
    // when the centres are far enough apart.
    double theta = static_cast<double>(a + b + 1) * kCoincidentTurn;
    if (!(*d < kPairCoincidence)) {
        const auto pa = read_repair_point(A);
        const auto pb = read_repair_point(B);
        if (!pa) return fail(pa.error());
        if (!pb) return fail(pb.error());
        theta = std::atan2(pb->y - pa->y, pb->x - pa->x);
    }
    // For a required distance of 3.00048 and centres 2.9 apart this is 0.10048, the total the push
    // has to add.
    const double deficit = required - *d;
    for (const double offset : kPairOffsets) {
        const auto done = try_pair_offset(a, b, movable, A, B, theta + offset, deficit, required);
        if (!done) return fail(done.error());
        if (*done) return {};
    }
    auto resolved = resolve_stone_pair(a, b, working, stones, settings, run, context, cache);
    if (!resolved) return fail(resolved.error());
    // An empty result means no arrangement was found, which is distinct from the error handled
    // above it.
    if (!resolved->has_value()) {
        unresolved.push_back("Conflict at beads " + std::to_string(a + 1) + " / " + std::to_string(b + 1) +
                             " needs a larger or protected change.");
        return {};
    }
    for (const MovedStone& moved : **resolved) {
        if (auto applied = apply_stone_position(moved.index, moved.stone, working, context); !applied) return applied;
        ++moves;
    }
    return {};
}

std::uint64_t count_valid_candidates(const json::array_t& candidates) {
    return static_cast<std::uint64_t>(std::count_if(candidates.begin(), candidates.end(), [](const json& c) {
        const json* valid = member(c, "valid");
        return is_true_boolean(valid);
    }));
}

// Whether some move shifts a stone the run settings fix (or whose protection cannot be read).
bool any_move_protected(const json& moves, std::span<const json> stones, const json& run) {
    // Ids beyond the original layout are passed over, as there is no original stone whose
    // protection could be read.
    for (const json& move : moves) {
        const std::uint64_t id = count_field_or_zero(move, "id");
        if (id >= stones.size()) continue;
        const auto protection = read_stone_protection(stones[id], run);
        if (!protection || *protection) return true;
    }
    return false;
}

using PairSet = std::set<std::pair<std::uint64_t, std::uint64_t>>;

// Pairs keep their order, so (3, 7) and (7, 3) are different entries; comparing two reports relies
// on both naming a pair the same way round.
PairSet pair_set(const json::array_t& pairs) {
    PairSet out;
    for (const json& pair : pairs) out.emplace(count_field_or_zero(pair, "a"), count_field_or_zero(pair, "b"));
    return out;
}

}  // namespace

// Filling needs one of two modes and no explicit spacing on either axis. After that it is on by
// default: only a boolean false in "fillGaps" turns it off, while null, 0 or the text "false"
// leave it on.
bool gap_filling_requested(const SmartRepairSettings& settings, const json& run_settings) {
    const json* mode = member(settings.options, "mode");
    if (!text_equals(mode, "silhouette") && !text_equals(mode, "fill")) return false;
    if (json_truthy(member(settings.options, "spaceX")) || json_truthy(member(settings.options, "spaceY"))) return false;
    const json* fill = member(run_settings, "fillGaps");
    return !(fill != nullptr && fill->is_boolean() && !fill->get<bool>());
}

// Returns one of three forms: the original stones when the assessment is incomplete, the original
// stones again when the repaired layout fails the final comparison, or the accepted layout. Only
// the accepted form carries "gaps".
std::expected<json, std::string> build_preset_proposal(std::span<const json> stones, const SmartRepairSettings& settings,
                                                       const json& run_settings, KnownAssessments* assessed) {
    const Clock::time_point start = Clock::now();
    const RepairPresetLimits preset = choose_repair_preset(run_settings);
    std::vector<json> working(stones.begin(), stones.end());
    auto assessment = assess_repair_layout(stones, settings, run_settings);
    if (!assessment) return fail(assessment.error());
    json before = std::move(*assessment);
    // The stones listed are the original ones unless the accepted form below says otherwise.
    if (assessed != nullptr) assessed->before = assessed->after = before;
    auto context = index_repair_stones(working, settings);
    if (!context) return fail(context.error());
    // The builder takes over the list and its index here; the local working and context are moved
    // from and must not be used below.
    Builder builder{stones, settings, run_settings, preset, std::move(working), std::move(*context), {}, 0, {}, {}};

    const json* complete = member(before, "complete");
    if (!before.is_object() || complete == nullptr || !complete->is_boolean() || !complete->get<bool>()) {
        // At least 1, so an incomplete assessment that counted no conflicts is not presented as
        // having nothing unresolved.
        const double conflicts = std::max(metric(before, "collisions") + metric(before, "spacingViolations"), 1.0);
        json after = before;
        return proposal_record(preset, json(json::array_t(stones.begin(), stones.end())), json::array(), json::array(),
                               std::move(before), std::move(after), zero_summary(false, conflicts),
                               {std::string(kIncompleteAnalysisReason)}, {},
                               json{{"triangleTests", 0}, {"limit", preset.test_budget}, {"limited", true}}, start);
    }

    const json* model = settings.source.model.get();
    // Ambiguous colours switch off filling only; the boundary and pair stages still run.
    const bool ambiguous = model != nullptr && json_truthy(member(*model, "ambiguousColors"));
    const bool no_geometry = settings.paths == nullptr;
    const bool fill_enabled = !ambiguous && !no_geometry && gap_filling_requested(settings, run_settings);
    json discovery;
    if (fill_enabled) {
        // Runs on the original stones before any move, so the candidates describe the original
        // pockets. They are tested against the final layout further down.
        auto found = discover_repair_candidates(stones, settings, preset.test_budget);
        if (!found) return fail(found.error());
        discovery = std::move(*found);
    } else {
        // Same keys as a real discovery, so the later reads of candidates, tests, budget and
        // limited need no separate case.
        discovery = json{{"candidates", json::array()}, {"tests", 0}, {"budget", preset.test_budget}, {"limited", false}};
    }
    const auto candidates = array_of(discovery, "candidates");
    if (!candidates) return fail(candidates.error());
    const std::uint64_t supported = count_valid_candidates(**candidates);
    metrics_of(before)["supportedPockets"] = supported;
    // Cannot wrap, since supported counts a subset: 10 candidates with 7 valid give 7 supported
    // and 3 suspected. These counts go into before after the copy for assessed was made, so that
    // copy does not receive them.
    metrics_of(before)["suspectedGaps"] = static_cast<std::uint64_t>((*candidates)->size()) - supported;

    const auto boundary = array_of(before, "boundary");
    if (!boundary) return fail(boundary.error());
    for (const json& entry : **boundary) {
        if (auto done = builder.boundary_entry(entry); !done) return fail(done.error());
    }
    const auto pairs = array_of(before, "pairs");
    if (!pairs) return fail(pairs.error());
    for (const json& pair : **pairs) {
        // Tested between pairs, so one pair may carry the count past the limit. Boundary moves
        // count towards it but are not stopped by it. The cancellation check stands in for the one
        // pair_entry would have made.
        if (builder.moves >= kProposalMoveLimit) {
            if (auto c = check_repair_cancelled(settings); !c) return fail(c.error());
            break;
        }
        if (auto done = builder.pair_entry(pair); !done) return fail(done.error());
    }

    LocalSolveResult solved;
    json report;
    if (fill_enabled) {
        auto result = solve_repair_targets(builder.working, stones, settings, run_settings, preset, builder.context,
                                           discovery, builder.cache);
        if (!result) return fail(result.error());
        solved = std::move(*result);
        // Moves the report out, so only the counts in solved are used afterwards. With filling off
        // the report stays null, which later steps test for.
        report = std::move(solved.report);
    }
    const std::uint64_t added = solved.added;

    auto assessed_after = assess_repair_layout(builder.working, settings, run_settings);
    if (!assessed_after) return fail(assessed_after.error());
    json after = std::move(*assessed_after);
    bool listed_changed = true;  // whether the accepted form lists other stones than the original ones

    const std::size_t n = stones.size();
    // A layout without problems is changed only for a real gain in evenness: an equal spacing RMS
    // is enough to undo the moves. With nothing added, working holds exactly the n original
    // stones, so resetting those restores all of it.
    if (added == 0 && unresolved_problem_count(before) == 0 && metric(after, "spacingRMS") >= metric(before, "spacingRMS")) {
        // The index goes back first because finding the moved stones needs their positions in
        // working, which the next loop overwrites. The pocket tests below query this index, so it
        // must match the restored stones.
        for (std::size_t i = 0; i < n; ++i) {
            if (same_stone_position(builder.working[i], stones[i])) continue;
            if (auto reseated = index_repair_moves(builder.context, i, stones[i]); !reseated) {
                return fail(reseated.error());
            }
        }
        for (std::size_t i = 0; i < n; ++i) builder.working[i] = stones[i];
        after = before;
        listed_changed = false;
        builder.reasons.emplace_back(kSpacingOnlyReason);
    }
    // Copied before the gap and pocket metrics are written into after. When the original stones
    // were put back, the earlier copy of before remains the right answer.
    if (assessed != nullptr && listed_changed) assessed->after = after;

    if (!report.is_null()) {
        json& was = metrics_of(before);
        was["uniqueGaps"] = member_or_null(report, "uniqueTargets");
        was["confirmedRepairable"] = member_or_null(report, "confirmedRepairable");
        was["resolvedGaps"] = 0;
        json& now = metrics_of(after);
        now["uniqueGaps"] = member_or_null(report, "leftUnchanged");
        const auto remaining = array_of(report, "remaining");
        if (!remaining) return fail(remaining.error());
        now["confirmedRepairable"] = count_confirmed_repairable(**remaining);
        now["resolvedGaps"] = member_or_null(report, "resolved");
    }

    // The pockets of the result: still open, filled by a stone, or neither.
    std::uint64_t still_open = 0, suspected = 0;
    const double filled_radius = kPocketFilledPitches * builder.settings.pitch;
    for (const json& candidate : **candidates) {
        const json& p = member_or_null(candidate, "p");
        // Nothing is excluded, because p is a place and not a stone in the index. A clear place
        // can still take a stone and counts as open.
        const auto clear = stone_clearance_neighbours(builder.context, p, {}, settings);
        if (!clear) return fail(clear.error());
        if (*clear) {
            ++still_open;
            continue;
        }
        const auto near = stones_within_radius(builder.context, p, filled_radius);
        if (!near) return fail(near.error());
        const auto at = read_repair_point(p);
        // With a pitch of 4, a centre 1.5 away fills the pocket, while a stone 1.7 away that
        // blocks it leaves it suspected.
        const bool filled = std::any_of(near->begin(), near->end(), [&](std::uint64_t j) {
            const PlanePoint& c = builder.context.centre[j];
            return safe_hypot(at->x - c.x, at->y - c.y) < filled_radius;
        });
        if (!filled) ++suspected;
    }
    metrics_of(after)["supportedPockets"] = still_open;
    metrics_of(after)["suspectedGaps"] = suspected;

    json moves = json::array();
    double total = 0.0, largest = 0.0;
    // Compares final with original positions, so a stone moved in several stages gives one entry
    // and one that came back gives none. Additions start at n and have no original to compare
    // with.
    for (std::size_t i = 0; i < n; ++i) {
        const auto from = read_repair_point(stones[i]);
        const auto to = read_repair_point(builder.working[i]);
        if (!from || !to || same_stone_position(stones[i], builder.working[i])) continue;
        const double displacement = safe_hypot(to->x - from->x, to->y - from->y);
        // A displacement that is not finite is still listed, as null, but kept out of the sums,
        // where a single NaN would spoil the total.
        if (std::isfinite(displacement)) {
            total += displacement;
            if (displacement > largest) largest = displacement;
        }
        moves.push_back(json{{"id", static_cast<std::uint64_t>(i)},
                             {"from", stones[i]},
                             {"to", builder.working[i]},
                             {"displacement", finite_or_null(displacement)}});
    }

    const auto before_pairs = array_of(before, "pairs");
    if (!before_pairs) return fail(before_pairs.error());
    // Collisions and spacing violations are compared as one sum, so 2 + 1 before and 0 + 3 after
    // passes. Boundary violations and invalid coordinates may not grow on their own either.
    bool sound = metric(after, "collisions") + metric(after, "spacingViolations") <=
                     metric(before, "collisions") + metric(before, "spacingViolations") &&
                 metric(after, "boundaryViolations") <= metric(before, "boundaryViolations") &&
                 metric(after, "invalidCoordinates") <= metric(before, "invalidCoordinates");
    // Equal counts can hide a new conflict: if pair (1, 2) was solved but (3, 4) now conflicts,
    // both sums are 1 and only this comparison of pairs rejects the result.
    if (sound) {
        const auto after_pairs = array_of(after, "pairs");
        if (!after_pairs) return fail(after_pairs.error());
        const PairSet known = pair_set(**before_pairs);
        for (const json& pair : **after_pairs) {
            if (!known.contains({count_field_or_zero(pair, "a"), count_field_or_zero(pair, "b")})) {
                sound = false;
                break;
            }
        }
    }
    // Tests the final move list, so it also covers neighbours shifted by the pocket stage.
    if (sound && any_move_protected(moves, stones, run_settings)) sound = false;
    if (!sound) {
        if (assessed != nullptr) assessed->after = assessed->before;
        builder.reasons.emplace_back(kDiscardedReason);
        json summary = zero_summary(fill_enabled, unresolved_problem_count(before));
        json budget = {{"triangleTests", member_or_null(discovery, "tests")},
                       {"limit", member_or_null(discovery, "budget")},
                       {"limited", member_or_null(discovery, "limited")}};
        // Copied in its own statement, because the order in which call arguments are initialised
        // is not fixed and before is moved from in the same call.
        json same = before;
        return proposal_record(preset, json(json::array_t(stones.begin(), stones.end())), json::array(), json::array(),
                               std::move(before), std::move(same), std::move(summary), builder.reasons,
                               builder.unresolved, std::move(budget), start);
    }

    if (ambiguous) builder.reasons.emplace_back(kAmbiguousColorsReason);
    if (no_geometry) builder.reasons.emplace_back(kNoGeometryReason);
    // Also applies when ambiguous colours or missing geometry switched filling off, so those cases
    // carry two reasons.
    if (!fill_enabled) builder.reasons.emplace_back(kGapFillingOffReason);
    // After a return to the original stones the move list is empty too, so this reason then joins
    // kSpacingOnlyReason.
    if (moves.empty() && added == 0) builder.reasons.emplace_back(kNoImprovementReason);
    const auto strays = array_of(before, "strays");
    if (!strays) return fail(strays.error());
    if (!(*strays)->empty()) builder.reasons.emplace_back(kIsolatedReason);

    const json* report_tests = member(report, "tests");
    // The solve's own test count is used when it is a non-zero integer; otherwise the count of the
    // first discovery stands.
    const bool report_counted = report_tests != nullptr && report_tests->is_number_integer() && *report_tests != 0;
    // The member test has to come first: operator[] on a null report would turn it into an object,
    // and "gaps" would no longer be null.
    const bool limited = (member(report, "limited") != nullptr && report["limited"] == true) ||
                         (member(discovery, "limited") != nullptr && discovery["limited"] == true);
    json budget = {{"triangleTests", report_counted ? *report_tests : member_or_null(discovery, "tests")},
                   {"limit", member_or_null(discovery, "budget")},
                   {"limited", limited}};
    const double r0 = settings.standard_hole_radius;
    // The pocket counts are those of the original layout, the unresolved count that of the result.
    // Coverage adds one full hole area per addition: 3 stones of radius 1 give about 9.42.
    json summary = {{"moved", static_cast<std::uint64_t>(moves.size())},
                    {"added", added},
                    {"removed", 0},
                    {"totalDisplacement", finite_or_null(total)},
                    {"maxDisplacement", finite_or_null(largest)},
                    {"redistributed", solved.redistributed},
                    {"fillEnabled", fill_enabled},
                    {"supportedPockets", member_or_null(metrics_of(before), "supportedPockets")},
                    {"suspectedGaps", member_or_null(metrics_of(before), "suspectedGaps")},
                    {"coverageChange", finite_or_null(static_cast<double>(added) * std::numbers::pi * r0 * r0)},
                    {"unresolved", finite_or_null(unresolved_problem_count(after))}};
    // The tail from n onwards is exactly what the pocket stage appended; it is empty when nothing
    // was added.
    json additions(json::array_t(builder.working.begin() + static_cast<std::ptrdiff_t>(n), builder.working.end()));
    json proposal = proposal_record(preset, json(builder.working), std::move(moves), std::move(additions),
                                    std::move(before), std::move(after), std::move(summary), builder.reasons,
                                    builder.unresolved, std::move(budget), start);
    // The key is present in the accepted form even with filling off, where its value is null.
    proposal["gaps"] = std::move(report);
    return proposal;
}

}  // namespace corv
