/*
 * Looks for a small shift that makes a dropped group continue the pattern of the stones in the
 * context's index. For a few anchors of the group it builds points from nearby stones, rejects
 * those that are too far, outside the frame, blocked or poorly supported, and scores the rest into
 * one shared search state. The candidates of all anchors are then sorted together and tried on the
 * whole group, and the first that fits becomes the reply. One step counter runs through scoring
 * and trying, so exhausting it or cancelling ends the search with an error instead of a partial
 * answer.
 */
#include "editing/drop_vacancy.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <unordered_set>
#include <utility>

#include "common/json.hpp"

#include "common/json_access.hpp"
#include "common/number_text.hpp"
#include "common/portable_math.hpp"
#include "common/safe_hypot.hpp"
#include "editing/circle_meetings.hpp"
#include "editing/drop_checks.hpp"
#include "editing/drop_orderings.hpp"
#include "editing/drop_trig.hpp"

namespace corv {

using nlohmann::json;

namespace {

constexpr double kTwoPi = 6.283185307179586;
// Pairs and triangles grow quickly with the number of neighbours: 20 stones give at most 190
// pairs, and 12 give at most 220 triangles per anchor.
constexpr std::size_t kNeighboursKept = 20;
constexpr std::size_t kTriangleNeighbours = 12;

// The C runtime's arctangent only under the rounded static profile; the portable one otherwise.
double bond_angle(const OrdinaryDropContext& context, double y, double x) {
    if (context.exact_switch && !context.portable_switch) return c_runtime_atan2(y, x);
    return portable_atan2(y, x);
}

// One call of find_pattern_vacancy: the candidates, the offsets already scored and the radii.
struct PatternSearch {
    const OrdinaryDropContext& context;
    // Refers to the caller's counter, so steps taken here count against the same budget as the
    // caller's other work.
    std::uint64_t& steps;
    double reach = 0;
    std::vector<PatternCandidate> candidates;
    std::unordered_set<std::string> seen;
};

std::expected<void, std::string> score_pattern_candidate(PatternSearch& search, double ax, double ay, double x,
                                                         double y) {
    const OrdinaryDropContext& context = search.context;
    // Charged before any test, so rejected points use up budget too.
    if (auto step = charge_search_step(search.steps, context); !step) return step;
    const double moved = safe_hypot(x - ax, y - ay);
    // The small slack keeps a point lying exactly at the reach from being lost to rounding.
    if (moved > search.reach + 0.000000001) return {};
    const json point = {{"x", finite_or_null(x)}, {"y", finite_or_null(y)}};
    if (!is_drop_inside_frame(context, point)) return {};
    const double dx = x - ax;
    const double dy = y - ay;
    // The set is shared by all anchors, because equal offsets move the group equally: anchor (10,
    // 10) to (11, 10) and anchor (20, 10) to (21, 10) are both (1, 0). The offset is recorded
    // before the clearance and bond tests, so the first anchor to get this far settles it and the
    // order of anchors matters.
    if (!search.seen.insert(format_offset_key(dx, dy, 8)).second) return {};
    DropWorkCounter work;
    auto clear = check_stone_clearance(context, point, context.index, work);
    if (!clear) return std::unexpected(std::move(clear.error()));
    if (!*clear) return {};

    const std::vector<SupportBond> bonds = collect_support_bonds(context, x, y);
    if (bonds.size() < 2) return {};
    std::vector<double> angles = normalize_bond_angles(bonds);
    std::sort(angles.begin(), angles.end());
    double largest_gap = 0;
    for (std::size_t i = 0; i + 1 < angles.size(); ++i) largest_gap = std::fmax(largest_gap, angles[i + 1] - angles[i]);
    // The gap across the zero direction, from the last angle round to the first. Without it, bonds
    // at 20 and 350 degrees would show only their 330-degree gap.
    largest_gap = std::fmax(largest_gap, (angles.front() + kTwoPi) - angles.back());
    // The arc the bonds span is the full circle less the largest gap. Bonds at 0 and 60 degrees
    // leave a gap of 300 and pass with 60; those at 20 and 350 span only 30 and fail.
    if (kTwoPi - largest_gap < kMinimumBondArc) return {};

    const double pitch = context.pitch;
    const auto n = static_cast<double>(bonds.size());
    double squares = 0, sum = 0;
    for (const SupportBond& b : bonds) {
        squares += (b.distance - pitch) * (b.distance - pitch);
        sum += b.distance;
    }
    // Measures error against the pitch, while sd below measures unevenness around the bonds' own
    // mean. Bonds all at 1.05 pitch give an rms of 0.05 pitch but an sd of zero.
    const double rms = std::sqrt(squares / n);
    const double mean = sum / n;
    double spread = 0;
    for (const SupportBond& b : bonds) spread += (b.distance - mean) * (b.distance - mean);
    const double sd = std::sqrt(spread / n);
    double c_sum = 0, s_sum = 0;
    for (const SupportBond& b : bonds) {
        // Multiplying by six makes directions 60 degrees apart coincide: bonds at 0 and 60 give
        // coherence 1, bonds at 0 and 90 give 0. The raw angle must be used, since it stays within
        // pi and six times it fits the 6 pi domain; the normalized one could reach 12 pi and give
        // NaN.
        auto c = drop_cos(context, 6.0 * b.angle);
        if (!c) return std::unexpected(std::move(c.error()));
        auto s = drop_sin(context, 6.0 * b.angle);
        if (!s) return std::unexpected(std::move(s.error()));
        c_sum += *c;
        s_sum += *s;
    }
    const double coherence = safe_hypot(c_sum, s_sum) / n;
    // The same tolerance that admits a bond, so rms / band and sd / band stay at or below about 1.
    const double band = 0.08 * pitch;
    // Lower is better, and the weights 0.1, 0.15, 0.3 and 0.45 add up to 1. Even, fully coherent
    // bonds with rms at half the band and a move of half the reach score 0.15 + 0.225 = 0.375.
    // Regrouping the sum could change its last bits and so the order of near ties.
    const double score =
        (sd * 0.1) / band + ((1.0 - coherence) * 0.15 + ((rms * 0.3) / band + (moved * 0.45) / search.reach));
    search.candidates.push_back({dx, dy, score, rms, coherence, static_cast<std::uint64_t>(bonds.size())});
    return {};
}

std::expected<void, std::string> score_anchor(PatternSearch& search, double ax, double ay) {
    const OrdinaryDropContext& context = search.context;
    const double pitch = context.pitch;
    // A point within reach of the anchor and one pitch from a stone puts that stone no farther
    // than this from the anchor.
    const double limit = pitch + search.reach;
    std::vector<IndexedStone> gathered;
    gather_indexed_neighbours(context.index, ax, ay, limit, gathered);
    std::vector<IndexedStone> near;
    for (const IndexedStone& s : gathered) {
        if (safe_hypot(s.x - ax, s.y - ay) <= limit) near.push_back(s);
    }
    // Sorting must come before the cut, so that the stones dropped are the last in this order.
    sort_drop_candidates(near, ax, ay);
    if (near.size() > kNeighboursKept) near.resize(kNeighboursKept);

    for (std::size_t i = 0; i < near.size(); ++i) {
        for (std::size_t j = i + 1; j < near.size(); ++j) {
            const IndexedStone& p = near[i];
            const IndexedStone& q = near[j];
            const double d = safe_hypot(q.x - p.x, q.y - p.y);
            // Circles of radius pitch meet only when their centres are at most two pitches apart,
            // and coincident centres define no meeting points. The negated form also skips a NaN
            // distance.
            if (!(d >= 0.00000001 && d <= 2.0 * pitch + 0.0000001)) continue;
            for (const PlanePoint& m : circle_meetings(p.x, p.y, q.x, q.y, d, pitch)) {
                if (auto r = score_pattern_candidate(search, ax, ay, m.x, m.y); !r) return r;
            }
        }
    }
    const std::size_t t = std::min(near.size(), kTriangleNeighbours);
    for (std::size_t i = 0; i < t; ++i) {
        for (std::size_t j = i + 1; j < t; ++j) {
            for (std::size_t k = j + 1; k < t; ++k) {
                const IndexedStone& p = near[i];
                const double bx = near[j].x - p.x, by = near[j].y - p.y;
                const double cx = near[k].x - p.x, cy = near[k].y - p.y;
                // Four times the triangle's signed area. It is near zero for stones in a line,
                // which have no circumcentre, and the test below then avoids the division.
                const double det = 2.0 * (bx * cy - by * cx);
                if (!(std::fabs(det) >= 0.00000001)) continue;
                const double b2 = bx * bx + by * by;
                const double c2 = cx * cx + cy * cy;
                // Circumcentre relative to p: for b = (2, 0) and c = (0, 2), det is 8 and both
                // squares are 4, giving (1, 1).
                const double ux = (cy * b2 - by * c2) / det;
                const double uy = (bx * c2 - cx * b2) / det;
                const double centre_x = ux + p.x;
                const double centre_y = uy + p.y;
                const double r = safe_hypot(centre_x - p.x, centre_y - p.y);
                // The centre is equally far from all three stones, so one radius checks them all:
                // a pitch of 3 accepts 2.76 to 3.24.
                if (!(0.08 * pitch >= std::fabs(r - pitch))) continue;
                if (auto s = score_pattern_candidate(search, ax, ay, centre_x, centre_y); !s) return s;
            }
        }
    }
    return {};
}

}  // namespace

std::vector<std::pair<double, double>> pattern_anchors(std::span<const json> changes) {
    std::vector<std::pair<double, double>> out;
    const auto centre = [](const json& c) { return std::pair{number_or_nan(c, "x"), number_or_nan(c, "y")}; };
    // An empty group takes this path too and yields no anchors, hence no candidates.
    if (changes.size() <= 4) {
        for (const json& c : changes) out.push_back(centre(c));
        return out;
    }
    std::size_t min_x = 0, min_y = 0;
    for (std::size_t i = 1; i < changes.size(); ++i) {
        if (number_or_nan(changes[i], "x") <= number_or_nan(changes[min_x], "x")) min_x = i;
        if (number_or_nan(changes[i], "y") <= number_or_nan(changes[min_y], "y")) min_y = i;
    }
    out.push_back(centre(changes.front()));
    out.push_back(centre(changes.back()));
    // This may repeat the first or last change. The repeat costs steps but adds no candidate,
    // because its offsets have already been seen.
    out.push_back(centre(changes[min_x]));
    out.push_back(centre(changes[min_y]));
    return out;
}

std::expected<void, std::string> charge_search_step(std::uint64_t& steps, const OrdinaryDropContext& context) {
    ++steps;
    // The count is raised first, so step 2,000,000 still passes and the next one fails.
    // Cancellation gives the same text as an exhausted budget.
    if (steps > kDropSearchStepBudget || is_cancelled(context.cancel)) {
        return std::unexpected(std::string(kDropSearchBudgetText));
    }
    return {};
}

double drop_pattern_reach(const OrdinaryDropContext& context, double zoom) {
    const double diameter = context.settings.diameter;
    // The floor on zoom keeps the screen-based term at or below 18 / 0.15 = 120; the snap radius
    // still gets the unclamped zoom.
    const double z = std::fmax(zoom, 0.15);
    const double snap = drop_snap_radius(diameter, zoom);
    // With diameter 2 and pitch 3, zoom 20 gives max(0.5, 0.9) = 0.9, and zoom 1 gives 18 capped
    // to 1.95. The snap radius is applied last, so it can exceed the cap.
    return std::fmax(snap, std::fmin(0.65 * context.pitch, std::fmax(0.25 * diameter, 18.0 / z)));
}

std::vector<json> translate_changes(std::span<const json> changes, double dx, double dy) {
    std::vector<json> out;
    out.reserve(changes.size());
    for (const json& change : changes) {
        // Other members of a change are carried over. A change that is not an object becomes one
        // with null coordinates.
        json copy = change.is_object() ? change : json::object();
        copy["x"] = finite_or_null(number_or_nan(change, "x") + dx);
        copy["y"] = finite_or_null(number_or_nan(change, "y") + dy);
        out.push_back(std::move(copy));
    }
    return out;
}

json build_snap_reply(std::vector<json> moved, double dx, double dy, double radius, std::string_view label) {
    return json{{"changes", std::move(moved)},
                {"kind", "snap"},
                {"offset", {{"x", finite_or_null(dx)}, {"y", finite_or_null(dy)}}},
                {"radius", finite_or_null(radius)},
                {"search", label}};
}

std::vector<SupportBond> collect_support_bonds(const OrdinaryDropContext& context, double x, double y) {
    const double pitch = context.pitch;
    std::vector<IndexedStone> near;
    // Slightly more than the 1.08 pitch that the filter below accepts, so rounding at the edge
    // loses no bond.
    gather_indexed_neighbours(context.index, x, y, 1.09 * pitch, near);
    std::vector<SupportBond> bonds;
    for (const IndexedStone& s : near) {
        const double d = safe_hypot(s.x - x, s.y - y);
        if (!(0.08 * pitch >= std::fabs(d - pitch))) continue;
        bonds.push_back({d, bond_angle(context, s.y - y, s.x - x)});
    }
    return bonds;
}

std::vector<double> normalize_bond_angles(std::span<const SupportBond> bonds) {
    std::vector<double> out;
    out.reserve(bonds.size());
    // The remainder keeps the sign of its dividend, so a full turn is added first: -pi/2 becomes 3
    // pi/2, while pi/2 comes back unchanged.
    for (const SupportBond& b : bonds) out.push_back(std::fmod(b.angle + kTwoPi, kTwoPi));
    return out;
}

std::expected<bool, std::string> has_spread_support(const OrdinaryDropContext& context, const json& stone) {
    const double x = number_or_nan(stone, "x");
    const double y = number_or_nan(stone, "y");
    const double reach = 1.25 * context.pitch;
    std::vector<IndexedStone> gathered;
    gather_indexed_neighbours(context.index, x, y, reach, gathered);
    std::vector<std::pair<double, double>> kept;
    for (const IndexedStone& s : gathered) {
        if (safe_hypot(s.x - x, s.y - y) <= reach) kept.emplace_back(s.x - x, s.y - y);
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
        for (std::size_t j = i + 1; j < kept.size(); ++j) {
            const auto [ux, uy] = kept[i];
            const auto [vx, vy] = kept[j];
            // Cosine of the angle between the two directions, from their dot product. A neighbour
            // exactly on the stone has no direction and gives 0 / 0, which is skipped as NaN.
            double z = (uy * vy + ux * vx) / (safe_hypot(ux, uy) * safe_hypot(vx, vy));
            if (std::isnan(z)) continue;
            // Rounding can push parallel directions just past 1, where the arccosine is undefined.
            z = std::clamp(z, -1.0, 1.0);
            double angle = 0;
            if (context.exact_switch) {
                auto exact = cached_exact_trig(context, DropTrigKind::arccosine, z);
                if (!exact) return std::unexpected(std::move(exact.error()));
                angle = *exact;
            } else {
                angle = portable_acos(z);
            }
            // One pair is enough: 60 degrees (1.047) passes, 45 degrees (0.785) does not.
            if (angle >= kMinimumBondArc) return true;
        }
    }
    return false;
}

std::expected<std::optional<json>, std::string> try_pattern_candidates(const OrdinaryDropContext& context,
                                                                       std::span<const json> changes,
                                                                       std::span<const PatternCandidate> sorted,
                                                                       double reach, std::uint64_t& steps) {
    // Taking more elements than a span holds is undefined, hence the minimum.
    for (const PatternCandidate& c : sorted.first(std::min(sorted.size(), kPatternCandidatesTried))) {
        if (auto step = charge_search_step(steps, context); !step) return std::unexpected(std::move(step.error()));
        // A candidate was judged for one anchor only; here every stone of the group has to fit at
        // the same offset.
        auto fits = check_translated_drop(context, changes, c.dx, c.dy);
        if (!fits) return std::unexpected(std::move(fits.error()));
        if (!*fits) continue;
        std::vector<json> moved = translate_changes(changes, c.dx, c.dy);
        json reply = build_snap_reply(std::move(moved), c.dx, c.dy, reach, "pattern vacancy");
        reply["support"] = c.support;
        reply["score"] = finite_or_null(c.score);
        reply["rms"] = finite_or_null(c.rms);
        reply["coherence"] = finite_or_null(c.coherence);
        return std::optional<json>(std::move(reply));
    }
    // An empty result means that no tried candidate fitted, which callers can tell apart from an
    // error.
    return std::optional<json>();
}

std::expected<std::optional<json>, std::string> find_pattern_vacancy(const OrdinaryDropContext& context,
                                                                     std::span<const json> changes, double zoom,
                                                                     std::uint64_t& steps) {
    PatternSearch search{context, steps, drop_pattern_reach(context, zoom), {}, {}};
    for (const auto& [ax, ay] : pattern_anchors(changes)) {
        if (auto scored = score_anchor(search, ax, ay); !scored) return std::unexpected(std::move(scored.error()));
    }
    // Sorting once after all anchors lets the best offset win whichever anchor produced it.
    sort_pattern_candidates(search.candidates);
    return try_pattern_candidates(context, changes, search.candidates, search.reach, steps);
}

}  // namespace corv
