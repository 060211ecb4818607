/*
 * Tries to bring stones into a valid arrangement, either by separating a conflicting pair or by
 * testing pocket positions for a new stone. Both paths copy nearby stones into trials, push
 * overlapping pairs apart round by round, then check the moved stones against the surroundings and
 * the whole group against itself. A pocket position that is not clear at once goes through this
 * relaxation, after which its moves are measured, priced and compared with the best so far. The
 * caller's current and reference lists share one index with the context, and the current stones
 * are read but not changed. An empty result means no arrangement was found, while an error means
 * input could not be read or the run was cancelled.
 */
#include "repair/smart_repair_scoring.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "common/failure.hpp"
#include "common/exact_rounding.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "common/safe_hypot.hpp"
#include "repair/repair_rules.hpp"
#include "repair/source_context.hpp"

namespace corv {
namespace {

using nlohmann::json;

// Below this distance the line between two centres gives no dependable direction, so push_step
// takes the angle supplied by the caller instead.
constexpr double kCoincidentStones = 0.00000001;
// Multiplied by a whole number made from the two stone indices, so coincident pairs are pushed in
// differing directions and the same input gives the same result.
constexpr double kGoldenTurn = 2.399963;
// The resolver keeps a wider overlap margin than scoring: 4 and 3 steps of 0.00016 mm.
constexpr double kPairOverlapMargin = 4 * 0.00016;
constexpr double kScoreOverlapMargin = 3 * 0.00016;
// Extra distance demanded of a pair with a moved stone. It is smaller than both overlap margins,
// so a pushed pair still has some room after its coordinates are rounded to four decimals.
constexpr double kMovedMargin = 0.00016;
constexpr double kUntouchedTolerance = -0.0002;
constexpr double kPairReach = 2.6;       // pitches around the pair's midpoint
constexpr double kPairMoveLimit = 1.05;  // pitches from the reference position
constexpr std::uint64_t kPairRoundLimit = 18;
constexpr double kScoreReach = 2.8;      // pitches around the candidate point
// Added to the shift bound so that a move exactly at the limit is not refused because of
// floating-point error.
constexpr double kShiftSlack = 0.000000001;
constexpr double kSpacingReach = 1.5;    // pitches around a moved stone
constexpr double kOutlineBand = 0.5;     // pitches: a stone this near the outline lies on it
// Largest total drift away from the outline that a candidate may cause. This is tested separately
// from the cost, so a low cost elsewhere cannot make up for it.
constexpr double kContourTolerance = 0.0002;
// The cost is a sum of terms relative to the pitch, and a candidate must stay strictly below this
// value.
constexpr double kCostLimit = 0.65;
// A later candidate must be cheaper by more than this to replace the best one, so near-equal costs
// leave the earlier candidate in place.
constexpr double kCostTie = 0.000000001;

// A stone of a trial arrangement with its centre and hole radius read once, when first needed.
struct TrialStone {
    // Change this through place_trial once the centre has been read; writing it directly would
    // leave a stale centre in the cache.
    json stone;
    std::optional<PlanePoint> centre;
    std::optional<double> radius;
};

// Reads the centre on first use and keeps it. A failed read is not stored, so the next call tries
// again and reports the error again.
std::expected<PlanePoint, std::string> trial_centre(TrialStone& t) {
    if (!t.centre) {
        const auto p = read_repair_point(t.stone);
        if (!p) return fail(p.error());
        t.centre = *p;
    }
    return *t.centre;
}

// The radius is read once and survives moves, because a move replaces only the x and y of the
// stone.
std::expected<double, std::string> trial_radius(TrialStone& t, const SmartRepairSettings& settings) {
    if (!t.radius) {
        const auto r = repair_hole_radius(t.stone, settings.options);
        if (!r) return fail(r.error());
        t.radius = *r;
    }
    return *t.radius;
}

// Refreshes the cached centre together with the stone. If the new point cannot be read the cache
// is left empty, and the error surfaces at the next trial_centre call. The centre must be read
// before the stone is moved from.
void place_trial(TrialStone& t, json moved) {
    const auto p = read_repair_point(moved);
    t.centre = p ? std::optional(*p) : std::nullopt;
    t.stone = std::move(moved);
}

// One step of the pairwise push: the geometry both relaxations share.
struct PushStep {
    // Distance each movable stone travels, not the whole overlap.
    double t = 0.0;
    double sine = 0.0;
    double cosine = 0.0;
};

// Shares the missing distance c - d among the movable stones. With c = 3.0 and d = 2.6, two
// movable stones travel 0.2 each and a single one travels the full 0.4. The angle points from a to
// b, so a moves against it and b along it. `movable` must be 1 or 2; the caller has already left
// when it would be 0.
std::expected<PushStep, std::string> push_step(PlanePoint a, PlanePoint b, double c, double d, double coincident_angle,
                                               int movable, RepairTrigCache& cache) {
    const double theta = d < kCoincidentStones ? coincident_angle : std::atan2(b.y - a.y, b.x - a.x);
    const auto sc = exact_repair_sin_cos(cache, theta);
    if (!sc) return fail(sc.error());
    return PushStep{(c - d) / movable, sc->first, sc->second};
}

// Moves the trial to (x, y) unless that takes it more than `bound` from its reference stone or off
// its source colour; false then, the trial left where it was.
std::expected<bool, std::string> move_trial_within(TrialStone& t, const json& ref, double bound,
                                                   const SmartRepairSettings& settings, double x, double y) {
    // The point is rounded before the tests, so the bound and the colour are judged on exactly the
    // position that would be stored.
    json next = stone_at_point(t.stone, x, y);
    const auto away = point_distance(next, ref);
    if (!away) return fail(away.error());
    // The distance is taken from the reference stone, not from the last position, so many small
    // pushes cannot add up to a drift beyond the bound.
    if (*away > bound) return false;
    const auto fits = stone_source_color(settings, next, &ref);
    if (!fits) return fail(fits.error());
    if (!*fits) return false;
    place_trial(t, std::move(next));
    return true;
}

// Which trials a pairwise push has moved: a mark by entry, and the entries in the order of their
// first move.
struct MovedTrials {
    // Must have one entry for each trial before the push starts, since it is indexed without a
    // check.
    std::vector<std::uint8_t> marks;
    std::vector<std::size_t> order;
};

// The pairwise push both relaxations run: round by round, every pair of entries (in index order)
// closer than their radii, the gap and `margin` allow is pushed apart, the movable ones sharing the
// step, until a round moves nothing or `rounds` have run. `movable(i)` says whether entry i may
// move, `turn(i, j)` is the direction of a pair whose centres coincide and `try_move(i, x, y)` moves
// entry i or says it may not go there. False where two fixed entries overlap or a move is refused:
// the trial has no arrangement then.
template <class Movable, class Turn, class TryMove>
std::expected<bool, std::string> push_overlapping_pairs(std::vector<TrialStone>& work,
                                                        const SmartRepairSettings& settings, double margin,
                                                        std::uint64_t rounds, RepairTrigCache& cache,
                                                        Movable&& movable, Turn&& turn, TryMove&& try_move,
                                                        MovedTrials& moved) {
    // Records an entry only when its move was accepted, and puts it in the order list only the
    // first time, so the list holds no duplicates.
    const auto moved_to = [&](std::size_t i, double x, double y) -> std::expected<bool, std::string> {
        auto placed = try_move(i, x, y);
        if (placed && *placed) {
            if (!moved.marks[i]) moved.order.push_back(i);
            moved.marks[i] = 1;
        }
        return placed;
    };
    const double s = density_scale(settings);
    // Using up the rounds also ends in true, even if pairs still overlap. Callers therefore have
    // to check the spacing afterwards with group_spacing_holds.
    for (std::uint64_t round = 0; round < rounds; ++round) {
        if (auto live = check_repair_cancelled(settings); !live) return fail(live.error());
        bool changed = false;
        for (std::size_t i = 0; i < work.size(); ++i) {
            for (std::size_t j = i + 1; j < work.size(); ++j) {
                // Centres are read afresh for each pair, so a push made earlier in the round
                // already affects the later pairs. Changing the index order would change the
                // resulting arrangement.
                const auto ra = trial_radius(work[i], settings);
                if (!ra) return fail(ra.error());
                const auto rb = trial_radius(work[j], settings);
                if (!rb) return fail(rb.error());
                // Radii and gap are divided by the density scale to reach the units of the
                // coordinates; the margin is added after that and is not scaled.
                const double c = (*ra + *rb + settings.gap) / s + margin;
                const auto a = trial_centre(work[i]);
                if (!a) return fail(a.error());
                const auto b = trial_centre(work[j]);
                if (!b) return fail(b.error());
                const double d = safe_hypot(a->x - b->x, a->y - b->y);
                if (d >= c) continue;
                // Asked only for pairs that are too close, so stones that overlap nothing do not
                // have their protection read.
                const auto move_a = movable(i);
                if (!move_a) return fail(move_a.error());
                const auto move_b = movable(j);
                if (!move_b) return fail(move_b.error());
                if (!*move_a && !*move_b) return false;
                const auto step = push_step(*a, *b, c, d, turn(i, j), int(*move_a) + int(*move_b), cache);
                if (!step) return fail(step.error());
                if (*move_a) {
                    const auto ok = moved_to(i, a->x - step->t * step->cosine, a->y - step->t * step->sine);
                    if (!ok) return fail(ok.error());
                    // A refusal ends the attempt at once, but earlier moves stay in `work`. On
                    // false the caller must drop the trials rather than use them.
                    if (!*ok) return false;
                    changed = true;
                }
                if (*move_b) {
                    const auto ok = moved_to(j, b->x + step->t * step->cosine, b->y + step->t * step->sine);
                    if (!ok) return fail(ok.error());
                    if (!*ok) return false;
                    changed = true;
                }
            }
        }
        if (!changed) break;
    }
    return true;
}

// The returned pointer refers into the span and is valid only as long as the caller's stones are.
// An index beyond the end becomes an error instead of an out-of-range read.
std::expected<const json*, std::string> stone_of(std::span<const json> stones, std::uint64_t index) {
    if (index >= stones.size()) return fail("Unsupported repair move identity");
    return &stones[index];
}

// Whether every pair of the arrangement keeps its spacing: the moved ones with the margin, two
// untouched ones allowed the assessment's tolerance they may already have used.
std::expected<bool, std::string> group_spacing_holds(std::span<TrialStone> members, std::span<const std::uint8_t> moved,
                                                     const SmartRepairSettings& settings) {
    for (std::size_t u = 0; u < members.size(); ++u) {
        for (std::size_t v = u + 1; v < members.size(); ++v) {
            const auto d = point_distance(members[u].stone, members[v].stone);
            if (!d) return fail(d.error());
            const auto q = pair_spacing_distance(settings, members[u].stone, members[v].stone);
            if (!q) return fail(q.error());
            const double e = moved[u] || moved[v] ? kMovedMargin : kUntouchedTolerance;
            if (*d < *q + e) return false;
        }
    }
    return true;
}

// Takes the paths by reference, so the caller must first make sure that settings.paths is not
// null, as measure_moves does.
std::expected<double, std::string> outline_distance(const SourcePaths& paths, const json& stone) {
    return distance_to_source_path(paths, stone);
}

double positive_part(double v) { return v > 0.0 ? v : 0.0; }  // NaN counts 0

// Sort key read once per candidate, so that sorting does not look up JSON members in each
// comparison. Absent or wrongly typed members keep the defaults, which sort last.
struct CandidateOrderKey {
    int valid_rank = 2;
    std::optional<double> nearest;
    std::optional<std::uint64_t> support;
};

// Rank 0 is valid true, 1 is valid false, and 2 is a missing or non-boolean value. None of these
// removes a candidate; they only decide how early it is tried.
CandidateOrderKey order_key(const json& candidate) {
    CandidateOrderKey key;
    if (const json* valid = member(candidate, "valid"); valid != nullptr && valid->is_boolean()) {
        key.valid_rank = valid->get<bool>() ? 0 : 1;
    }
    if (const json* nearest = member(candidate, "nearest"); nearest != nullptr && nearest->is_number()) {
        key.nearest = nearest->get<double>();
    }
    key.support = unsigned_value(member(candidate, "support"));
    return key;
}

// Lower rank first, then larger `nearest`, then larger `support`, with missing values behind
// present ones. Among valid candidates, nearest 3.2 with support 2 comes before nearest 3.1 with
// support 5.
std::weak_ordering compare_keys(const CandidateOrderKey& a, const CandidateOrderKey& b) {
    if (a.valid_rank != b.valid_rank) return a.valid_rank <=> b.valid_rank;
    if (a.nearest.has_value() != b.nearest.has_value()) {
        return a.nearest.has_value() ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    if (a.nearest) {
        // The operands are swapped to put larger values first. std::strong_order gives a total
        // order even for NaN, which the sort needs; a plain < would not provide it.
        if (const auto c = std::strong_order(*b.nearest, *a.nearest); c != 0) return c;
    }
    if (a.support.has_value() != b.support.has_value()) {
        return a.support.has_value() ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    if (a.support) return *b.support <=> *a.support;
    return std::weak_ordering::equivalent;
}

// A neighbour's index in the current list and the stone at its new position.
struct Move {
    std::uint64_t index = 0;
    json stone;
};

// The relaxation around one candidate point. Nothing when the neighbours cannot make room.
class CandidateRelaxation {
public:
    CandidateRelaxation(std::span<const json> current, std::span<const json> reference,
                        const SmartRepairSettings& settings, const json& run_settings, const RepairContext& context,
                        RepairTrigCache& cache)
        : current_(current), reference_(reference), settings_(settings), run_settings_(run_settings),
          context_(context), cache_(cache) {}

    // Keeps the new stone at p and lets its neighbours give way, each within shift_limit pitches
    // of its reference position. An empty optional covers a zero limit, a refused move, too many
    // moves and any failed check afterwards. The moves come back sorted by index.
    std::expected<std::optional<std::vector<Move>>, std::string> run(const json& p, double shift_limit,
                                                                      std::uint64_t rounds) {
        const double pitch = settings_.pitch;
        const auto found = stones_within_radius(context_, p, kScoreReach * pitch);
        if (!found) return fail(found.error());
        // Comes after the neighbour lookup, so a failed lookup is reported even when no shift is
        // allowed.
        if (shift_limit * pitch == 0.0) return std::nullopt;
        const double bound = shift_limit * pitch + kShiftSlack;
        const std::vector<std::uint64_t>& neighbours = *found;
        // Entry 0 is the new stone, entry i + 1 neighbour i; each entry carries its "id".
        std::vector<TrialStone> work;
        work.reserve(neighbours.size() + 1);
        json candidate = p;
        // Marks the new stone with an id that no list index can have. It is set on a copy, so p
        // itself stays unchanged.
        candidate["id"] = std::int64_t{-1};
        work.push_back({std::move(candidate), {}, {}});
        for (const std::uint64_t n : neighbours) {
            const auto stone = stone_of(current_, n);
            if (!stone) return fail(stone.error());
            json copy = **stone;
            copy["id"] = n;
            work.push_back({std::move(copy), {}, {}});
        }
        std::vector<std::int64_t> ids(work.size(), -1);
        for (std::size_t i = 0; i < neighbours.size(); ++i) ids[i + 1] = static_cast<std::int64_t>(neighbours[i]);
        const auto coincident_turn = [&](std::size_t i, std::size_t j) {
            // The added 2 offsets the new stone's -1. The new stone with neighbour 4 gives 5
            // turns, and neighbours 4 and 7 give 13.
            return static_cast<double>(ids[i] + ids[j] + 2) * kGoldenTurn;
        };
        std::vector<std::optional<bool>> movable(work.size());
        MovedTrials moved{std::vector<std::uint8_t>(work.size(), 0), {}};

        const auto is_movable = [&](std::size_t i) -> std::expected<bool, std::string> {
            if (!movable[i]) {
                const std::int64_t id = ids[i];
                // The new stone counts as fixed, so an overlapping neighbour has to cover the
                // whole push. Neighbours without a reference stone are fixed too, as their shift
                // could not be measured.
                if (id < 0 || static_cast<std::uint64_t>(id) >= reference_.size()) {
                    movable[i] = false;
                } else {
                    const auto fixed = read_stone_protection(reference_[static_cast<std::size_t>(id)], run_settings_);
                    if (!fixed) return fail(fixed.error());
                    movable[i] = !*fixed;
                }
            }
            return *movable[i];
        };
        // Moves entry i to (x, y) unless that takes it beyond the shift bound or off its source.
        const auto try_move = [&](std::size_t i, double x, double y) {
            // The cast and the index hold because is_movable has already ruled out the -1 entry
            // and ids beyond the reference list; the push moves only entries it reports as
            // movable.
            return move_trial_within(work[i], reference_[static_cast<std::size_t>(ids[i])], bound, settings_, x, y);
        };
        const auto settled = push_overlapping_pairs(work, settings_, kScoreOverlapMargin, rounds, cache_, is_movable,
                                                    coincident_turn, try_move, moved);
        if (!settled) return fail(settled.error());
        // No move at all also means failure here: the relaxation runs because p was not clear, and
        // nothing has changed to make room for it.
        if (!*settled || moved.order.empty() || moved.order.size() > kScoredMoveLimit) return std::nullopt;
        // The context still holds the neighbours at their old positions, so the group is left out
        // of the clearance test. Pairs inside the group are checked at their trial positions by
        // group_spacing_holds.
        const std::unordered_set<std::uint64_t> group(neighbours.begin(), neighbours.end());
        for (std::size_t i = 1; i < work.size(); ++i) {
            if (!moved.marks[i]) continue;
            const auto clear = stone_clearance_neighbours(context_, work[i].stone, group, settings_);
            if (!clear) return fail(clear.error());
            if (!*clear) return std::nullopt;
        }
        // The new stone itself is checked with the margin, like a moved stone.
        std::vector<std::uint8_t> with_margin = moved.marks;
        with_margin[0] = 1;
        const auto spaced = group_spacing_holds(work, with_margin, settings_);
        if (!spaced) return fail(spaced.error());
        if (!*spaced) return std::nullopt;
        const auto clear = stone_clearance_neighbours(context_, p, group, settings_);
        if (!clear) return fail(clear.error());
        if (!*clear) return std::nullopt;

        std::vector<Move> moves;
        for (std::size_t i = 1; i < work.size(); ++i) {
            // Entry i belongs to neighbour i - 1 because entry 0 is the new stone. The stones are
            // moved out, so `work` must not be read after this loop.
            if (moved.marks[i]) moves.push_back({neighbours[i - 1], std::move(work[i].stone)});
        }
        std::ranges::sort(moves, {}, &Move::index);
        return moves;
    }

private:
    std::span<const json> current_;
    std::span<const json> reference_;
    const SmartRepairSettings& settings_;
    const json& run_settings_;
    const RepairContext& context_;
    RepairTrigCache& cache_;
};

// Sums over all moves of one candidate. With no moves every value stays 0, and the cost then
// depends only on the distance from the pocket.
struct RepairMeasures {
    double displacement = 0.0;
    double contour_loss = 0.0;
    double spacing_before = 0.0;
    double spacing_after = 0.0;
};

// Compares the moved stones with their current positions; the reference only decides which stones
// belong to the outline. The context must list the same stones in the same order as `current`,
// because neighbour indices from one are matched with move indices from the other.
std::expected<RepairMeasures, std::string> measure_moves(const std::vector<Move>& moves, std::span<const json> current,
                                                         std::span<const json> reference,
                                                         const SmartRepairSettings& settings,
                                                         const RepairContext& context) {
    RepairMeasures m;
    const double pitch = settings.pitch;
    // Holds pointers into `moves`, which must not change while the map is in use.
    std::unordered_map<std::uint64_t, const json*> moved;
    for (const Move& move : moves) moved.emplace(move.index, &move.stone);
    for (const Move& move : moves) {
        const auto cur = stone_of(current, move.index);
        if (!cur) return fail(cur.error());
        const json& v = move.stone;
        const auto shift = point_distance(**cur, v);
        if (!shift) return fail(shift.error());
        m.displacement += *shift;
        if (settings.paths != nullptr) {
            const auto ref = stone_of(reference, move.index);
            if (!ref) return fail(ref.error());
            const auto dref = outline_distance(*settings.paths, **ref);
            if (!dref) return fail(dref.error());
            // Only stones whose reference position lies near the outline count. At pitch 3 the
            // band is 1.5, so a stone 1.0 away counts and one 1.6 away does not.
            if (*dref < kOutlineBand * pitch) {
                const auto dnew = outline_distance(*settings.paths, v);
                if (!dnew) return fail(dnew.error());
                const auto dcur = outline_distance(*settings.paths, **cur);
                if (!dcur) return fail(dcur.error());
                // Each stone is clipped at zero, so one moving closer cannot offset another moving
                // away. Going from 1.0 to 1.2 adds 0.2, while going from 1.0 to 0.7 adds nothing.
                m.contour_loss += positive_part(*dnew - *dcur);
            }
        }
        // Neighbours are gathered around the old position and used for both sums, so before and
        // after cover the same pairs. Two moved stones that find each other are counted once from
        // each side.
        const auto around = stones_within_radius(context, **cur, kSpacingReach * pitch);
        if (!around) return fail(around.error());
        for (const std::uint64_t j : *around) {
            if (j == move.index) continue;
            const json& w0 = context.stones[j];
            const auto before = point_distance(**cur, w0);
            if (!before) return fail(before.error());
            const auto need_before = pair_spacing_distance(settings, **cur, w0);
            if (!need_before) return fail(need_before.error());
            // Squared deviation from the required spacing, so gaps that are too wide count as well
            // as tight ones. With 3.0 required, a distance of 3.1 adds 0.01 and 3.3 adds 0.09.
            m.spacing_before += (*before - *need_before) * (*before - *need_before);
            const auto found = moved.find(j);
            // A neighbour that moves too is measured at its new position; otherwise two stones
            // shifted together would seem to have changed their spacing.
            const json& w1 = found != moved.end() ? *found->second : w0;
            const auto after = point_distance(v, w1);
            if (!after) return fail(after.error());
            const auto need_after = pair_spacing_distance(settings, v, w1);
            if (!need_after) return fail(need_after.error());
            m.spacing_after += (*after - *need_after) * (*after - *need_after);
        }
    }
    return m;
}

// The arrangement without any margin: the new stone and the moved ones clear of everything that
// stays, and of each other.
std::expected<bool, std::string> arrangement_holds(const json& p, const std::vector<Move>& moves,
                                                   const SmartRepairSettings& settings, const RepairContext& context) {
    // Moved stones are left out of the context lookup, since it would find them where they no
    // longer are. The pair loop below compares them at their new positions.
    std::unordered_set<std::uint64_t> skip;
    for (const Move& move : moves) skip.insert(move.index);
    const auto clear = stone_clearance_neighbours(context, p, skip, settings);
    if (!clear) return fail(clear.error());
    if (!*clear) return false;
    for (const Move& move : moves) {
        const auto moved_clear = stone_clearance_neighbours(context, move.stone, skip, settings);
        if (!moved_clear) return fail(moved_clear.error());
        if (!*moved_clear) return false;
    }
    std::vector<const json*> list{&p};
    for (const Move& move : moves) list.push_back(&move.stone);
    for (std::size_t u = 0; u < list.size(); ++u) {
        for (std::size_t v = u + 1; v < list.size(); ++v) {
            const auto d = point_distance(*list[u], *list[v]);
            if (!d) return fail(d.error());
            const auto q = pair_spacing_distance(settings, *list[u], *list[v]);
            if (!q) return fail(q.error());
            if (*d < *q) return false;
        }
    }
    return true;
}

}  // namespace

// Keeps all other members of the stone and replaces only the coordinates. Input that is not an
// object becomes a new object holding just x and y, and a coordinate that is not finite becomes
// null.
json stone_at_point(const json& stone, double x, double y) {
    json copy = stone.is_object() ? stone : json::object();
    copy["x"] = finite_or_null(round_to_4_decimals(x));
    copy["y"] = finite_or_null(round_to_4_decimals(y));
    return copy;
}

// Relaxes all stones around the midpoint of the pair, not just the two, so that the push can pass
// through neighbours. An empty optional means an empty or too large group, a refused move, nothing
// moved or a failed check. On success the stones are listed in the order of their first move, not
// by index.
std::expected<std::optional<std::vector<MovedStone>>, std::string> resolve_stone_pair(
    std::uint64_t a, std::uint64_t b, std::span<const json> current, std::span<const json> reference,
    const SmartRepairSettings& settings, const json& run_settings, const RepairContext& context,
    RepairTrigCache& cache) {
    const auto stone_a = stone_of(current, a);
    if (!stone_a) return fail(stone_a.error());
    const auto stone_b = stone_of(current, b);
    if (!stone_b) return fail(stone_b.error());
    const auto pa = read_repair_point(**stone_a);
    if (!pa) return fail(pa.error());
    const auto pb = read_repair_point(**stone_b);
    if (!pb) return fail(pb.error());
    // At pitch 3 the group reaches 7.8 from this midpoint, and each member may end up at most 3.15
    // from its reference position.
    const PlanePoint middle{(pa->x + pb->x) * 0.5, (pa->y + pb->y) * 0.5};
    const double pitch = settings.pitch;
    std::vector<std::uint64_t> group = stones_within_radius(context, middle, kPairReach * pitch);
    // Pairs are pushed in group order, so sorting makes the result independent of the order in
    // which the lookup returns the stones.
    std::ranges::sort(group);
    if (group.empty()) {
        // The push checks for cancellation in each round, but an empty group does not get that
        // far, so the check is made here.
        if (auto live = check_repair_cancelled(settings); !live) return fail(live.error());
        return std::nullopt;
    }
    if (group.size() > kPairGroupLimit) return std::nullopt;

    std::vector<TrialStone> work;
    for (const std::uint64_t u : group) {
        const auto stone = stone_of(current, u);
        if (!stone) return fail(stone.error());
        // Together with stone_of, this makes the unchecked indexing of `reference` and `current`
        // in the lambdas below valid.
        if (u >= reference.size()) return fail("Unsupported repair move identity");
        work.push_back({**stone, {}, {}});
    }
    std::vector<std::optional<bool>> movable(group.size());
    MovedTrials moved{std::vector<std::uint8_t>(group.size(), 0), {}};
    const double limit = kPairMoveLimit * pitch;

    const auto is_movable = [&](std::size_t i) -> std::expected<bool, std::string> {
        if (!movable[i]) {
            // Protection is read from the current stone here, whereas CandidateRelaxation reads it
            // from the reference stone.
            const auto fixed = read_stone_protection(current[group[i]], run_settings);
            if (!fixed) return fail(fixed.error());
            movable[i] = !*fixed;
        }
        return *movable[i];
    };
    const auto settled = push_overlapping_pairs(
        work, settings, kPairOverlapMargin, kPairRoundLimit, cache, is_movable,
        [&](std::size_t u, std::size_t v) { return static_cast<double>(group[u] + group[v] + 1) * kGoldenTurn; },
        [&](std::size_t i, double x, double y) {
            return move_trial_within(work[i], reference[group[i]], limit, settings, x, y);
        },
        moved);
    if (!settled) return fail(settled.error());
    if (!*settled || moved.order.empty()) return std::nullopt;
    const std::unordered_set<std::uint64_t> members(group.begin(), group.end());
    for (const std::size_t i : moved.order) {
        // Tests moved stones against those outside the group only. Pairs within the group follow
        // in group_spacing_holds, which also catches overlaps left when the rounds ran out.
        const auto clear = stone_clearance_neighbours(context, work[i].stone, members, settings);
        if (!clear) return fail(clear.error());
        if (!*clear) return std::nullopt;
    }
    const auto spaced = group_spacing_holds(work, moved.marks, settings);
    if (!spaced) return fail(spaced.error());
    if (!*spaced) return std::nullopt;
    std::vector<MovedStone> result;
    for (const std::size_t i : moved.order) result.push_back({work[i].stone, group[i]});
    return result;
}

std::weak_ordering cmp_repair_candidates(const json& a, const json& b) { return compare_keys(order_key(a), order_key(b)); }

// Tries the target's candidates in key order and returns the number of attempts with the cheapest
// acceptable repair, or a null `best` if none qualified. A `targets` member that is missing or not
// an array is an error, whereas an empty array gives 0 attempts.
std::expected<json, std::string> score_repair_target(const json& target, std::span<const json> current,
                                                     std::span<const json> reference,
                                                     const SmartRepairSettings& settings, const json& run_settings,
                                                     double shift_limit, std::uint64_t rounds,
                                                     const RepairContext& context, RepairTrigCache& cache) {
    const json* listed = member(target, "targets");
    if (listed == nullptr || !listed->is_array()) return fail("Unsupported repair group");
    std::vector<CandidateOrderKey> keys;
    std::vector<std::size_t> order(listed->size());
    for (std::size_t i = 0; i < listed->size(); ++i) {
        keys.push_back(order_key((*listed)[i]));
        order[i] = i;
    }
    // Sorts indices instead of the JSON values, and the stable sort keeps candidates with equal
    // keys in their listed order.
    std::ranges::stable_sort(order, [&](std::size_t x, std::size_t y) { return compare_keys(keys[x], keys[y]) < 0; });

    const json& pocket = member_or_null(target, "p");
    const double pitch = settings.pitch;
    json best;
    double best_cost = 0.0;
    std::uint64_t attempts = 0;
    CandidateRelaxation relaxation(current, reference, settings, run_settings, context, cache);

    for (const std::size_t at : order) {
        if (attempts == kScoredCandidateLimit) break;
        if (auto live = check_repair_cancelled(settings); !live) return fail(live.error());
        const json& p = member_or_null((*listed)[at], "p");
        const auto admissible = stone_source_color(settings, p, nullptr);
        if (!admissible) return fail(admissible.error());
        // Counted before the colour result is used, so a candidate rejected for its colour also
        // uses up one of the limited attempts.
        ++attempts;
        if (!*admissible) continue;
        std::vector<Move> moves;
        const auto clear = stone_clearance_neighbours(context, p, {}, settings);
        if (!clear) return fail(clear.error());
        // A candidate that already has room needs no moves and skips the relaxation. With a shift
        // limit of 0, only such candidates can be chosen.
        if (!*clear) {
            if (shift_limit == 0.0) continue;
            auto relaxed = relaxation.run(p, shift_limit, rounds);
            if (!relaxed) return std::unexpected(std::move(relaxed.error()));
            if (!*relaxed) continue;
            moves = std::move(**relaxed);
        }

        const auto measures = measure_moves(moves, current, reference, settings, context);
        if (!measures) return fail(measures.error());
        const RepairMeasures& m = *measures;
        // Only worse spacing costs anything; an improvement counts as 0 and cannot pay for
        // displacement.
        const double spacing_growth = positive_part(m.spacing_after - m.spacing_before);
        // Dividing by the pitch, or its square for the squared spacing, makes the terms
        // comparable. At pitch 3, a displacement of 0.6, a growth of 0.9 and no contour loss give
        // 0.2 + 0.025 = 0.225. An offset of 1.5 from the pocket then adds 0.05, and the total of
        // 0.275 is below the limit.
        double cost = (m.contour_loss / pitch) * 4.0 + ((spacing_growth / (pitch * pitch)) * 0.25 + m.displacement / pitch);
        bool acceptable = m.contour_loss <= kContourTolerance;
        const auto offset = point_distance(p, pocket);
        if (!offset) return fail(offset.error());
        cost = cost + 0.1 * *offset / pitch;
        acceptable = acceptable && cost < kCostLimit;
        // A repair whose loss or cost is not a number is never compared: infinity and NaN would
        // otherwise win or lose ties by accident.
        if (!acceptable || !std::isfinite(m.contour_loss) || !std::isfinite(cost)) continue;
        // Checks the final stones once more without margins, and only for candidates that passed
        // the cost test, since it compares every pair among the new and moved stones.
        const auto holds = arrangement_holds(p, moves, settings, context);
        if (!holds) return fail(holds.error());
        if (!*holds) continue;
        // The null test lets the first acceptable candidate in whatever its cost, because
        // best_cost starts at 0 and means nothing until then.
        if (best.is_null() || best_cost - kCostTie > cost) {
            json changes = json::array();
            for (Move& move : moves) {
                // The moved stone takes its list index as id, replacing any id it carried, so both
                // ids in a change entry agree.
                move.stone["id"] = move.index;
                changes.push_back(json{{"id", move.index}, {"p", std::move(move.stone)}});
            }
            best = json{{"changes", std::move(changes)},
                        {"p", p},
                        {"quality", json{{"displacement", finite_or_null(m.displacement)},
                                         {"contourLoss", finite_or_null(m.contour_loss)},
                                         {"spacingBefore", finite_or_null(m.spacing_before)},
                                         {"spacingAfter", finite_or_null(m.spacing_after)},
                                         {"cost", finite_or_null(cost)},
                                         {"targetOffset", finite_or_null(*offset)},
                                         {"acceptable", true}}}};
            best_cost = cost;
        }
        // No cost can be lower than 0, so the search may stop. Rejected candidates do not get
        // here, so the initial 0 of best_cost cannot end the loop early.
        if (best_cost == 0.0) break;
    }
    return json{{"attempts", attempts}, {"best", std::move(best)}};
}

}  // namespace corv
