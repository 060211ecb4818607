/*
 * Searches for places where another stone could fit between existing ones, then groups those
 * places and measures how crowded they are. Discovery takes stones as anchors, builds points from
 * neighbouring pairs and triples, and passes each through judge_point, which files it as a
 * candidate, as an exclusion or not at all. DiscoveryState carries the indexed stones, the points
 * already seen and both result lists through that process. The candidates are finally sorted by a
 * total order, so equal input gives equal output. Grouping and measuring are separate entry points
 * that work on JSON records and check what they read.
 */
#include "repair/smart_repair_discovery.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <limits>
#include <numbers>

#include "common/failure.hpp"
#include "common/exact_rounding.hpp"
#include "common/json_access.hpp"
#include "common/json_fields.hpp"
#include "common/json_number_reading.hpp"
#include "common/safe_hypot.hpp"
#include "repair/repair_rules.hpp"
#include "repair/source_context.hpp"

namespace corv {
namespace {

using nlohmann::json;

// Below this distance two centres give no usable direction, and circle_points would divide by
// almost zero.
constexpr double kCoincidentCentres = 0.00000001;
constexpr double kCollinearDeterminant = 0.00000001;
constexpr double kNeighbourReach = 2.55;       // pitches around an anchor
constexpr std::size_t kNeighbourLimit = 10;    // nearest neighbours per anchor
// Rounding to four decimals moves a point by less than 0.0001 mm, so this margin keeps a rounded
// point at its required distance from both stones of the pair.
constexpr double kPairMargin = 0.0008;         // mm added to each circle radius of a pair test
constexpr double kCircumcentreNear = 0.84;     // pitches, inclusive
constexpr double kCircumcentreFar = 1.3;       // pitches, inclusive
constexpr double kSupportReach = 1.55;         // pitches: stones that hold a point in place
constexpr double kOccupiedReach = 0.84;        // pitches: a stone this close already fills the point
constexpr double kMergeRadius = 0.45;          // pitches
constexpr double kMeasurementReach = 2.5;      // context pitches
constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kQuarterTurn = std::numbers::pi / 2.0;

// The two intersections, left of a->b first; coordinates may be non-finite for extreme input.
std::vector<PlanePoint> circle_points(PlanePoint a, PlanePoint b, double ra, double rb) {
    const double d = safe_hypot(a.x - b.x, a.y - b.y);
    // No intersection exists when the circles are too far apart or one lies inside the other.
    if (d < kCoincidentCentres || d > ra + rb || d < std::fabs(ra - rb)) return {};
    // The distance from a to the foot of the line joining the intersections. Centres (0, 0) and
    // (6, 0) with both radii 5 give along 3 and h 4, so the points are (3, 4) and (3, -4).
    const double along = (d * d + ra * ra - rb * rb) / (2.0 * d);
    const double ux = (b.x - a.x) / d;
    const double uy = (b.y - a.y) / d;
    // For touching circles rounding can make the difference slightly negative, so it is clamped
    // before the root. The two returned points then coincide, and judge_point drops the second as
    // already seen.
    const double h = std::sqrt(std::max(ra * ra - along * along, 0.0));
    const double mx = a.x + along * ux;
    const double my = a.y + along * uy;
    return {PlanePoint{mx - h * uy, my + h * ux}, PlanePoint{mx + h * uy, my - h * ux}};
}

std::optional<PlanePoint> circumcentre(PlanePoint a, PlanePoint b, PlanePoint c) {
    // Four times the signed triangle area, so it vanishes when the points lie on a line. For (0,
    // 0), (2, 0) and (0, 2) it is 8 and the centre comes out as (1, 1).
    const double det = 2.0 * ((a.y - b.y) * c.x + b.x * (c.y - a.y) + a.x * (b.y - c.y));
    if (std::fabs(det) < kCollinearDeterminant) return std::nullopt;
    const double a2 = a.x * a.x + a.y * a.y;
    const double b2 = b.x * b.x + b.y * b.y;
    const double c2 = c.x * c.x + c.y * c.y;
    return PlanePoint{((a.y - b.y) * c2 + (c.y - a.y) * b2 + (b.y - c.y) * a2) / det,
                      ((b.x - a.x) * c2 + (a.x - c.x) * b2 + (c.x - b.x) * a2) / det};
}

std::expected<PlanePoint, std::string> read_operand(const json& operand) {
    const auto x = read_required_repair_number(operand, "x");
    if (!x) return fail(x.error());
    const auto y = read_required_repair_number(operand, "y");
    if (!y) return fail(y.error());
    return PlanePoint{*x, *y};
}

// The judgement after the point was read: `raw` is finite.
std::expected<void, std::string> judge_point(DiscoveryState& state, PlanePoint raw) {
    const SmartRepairSettings& settings = *state.settings;
    const double pitch = settings.pitch;
    // The color is looked up at the unrounded point and before the duplicate test, so a failing
    // lookup is reported even for a point seen earlier. Without a label plane it stays 0.
    json color = 0;
    if (settings.source.label_plane != nullptr) {
        auto value = source_region_value(settings, point_json(raw.x, raw.y));
        if (!value) return std::unexpected(std::move(value.error()));
        color = std::move(*value);
    }
    // Everything after this uses the rounded point, so 1.00001 and 1.00004 become the same place
    // and only the first is judged.
    const PlanePoint p{round_to_4_decimals(raw.x), round_to_4_decimals(raw.y)};
    // Adding +0.0 turns -0.0 into +0.0 and leaves every other value alone.
    const std::pair key{std::bit_cast<std::uint64_t>(p.x + 0.0), std::bit_cast<std::uint64_t>(p.y + 0.0)};
    // The key is stored before the remaining tests, so a point that fails one of them is not tried
    // again when another pair or triple produces it.
    if (!state.seen.insert(key).second) return {};
    if (settings.paths == nullptr) return {};

    const std::vector<std::uint64_t> around = stones_within_radius(state.context, p, kSupportReach * pitch);
    // A place needs at least two stones in reach to count as held.
    if (around.size() < 2) return {};
    double nearest = std::numeric_limits<double>::infinity();
    std::vector<double> angles;
    angles.reserve(around.size());
    for (const std::uint64_t i : around) {
        const PlanePoint c = state.context.centre[i];
        const double d = safe_hypot(p.x - c.x, p.y - c.y);
        // One stone this near rejects the point as a whole, not just that stone.
        if (d < kOccupiedReach * pitch) return {};
        angles.push_back(std::atan2(c.y - p.y, c.x - p.x));
        if (d < nearest) nearest = d;
    }
    std::ranges::sort(angles, [](double a, double b) { return std::strong_order(a, b) < 0; });
    double widest = 0.0;
    // Finds the widest empty angle between neighbouring directions; the modulo index also compares
    // the last direction with the first. Directions of 10, 40 and 80 degrees leave gaps of 30, 40
    // and 290, so the stones span only 70 degrees and the point is dropped.
    for (std::size_t i = 1; i <= angles.size(); ++i) {
        const double gap = std::fmod(angles[i % angles.size()] - angles[i - 1] + kTwoPi, kTwoPi);
        widest = std::max(widest, gap);
    }
    // All stones within less than a quarter turn: the point lies beyond the layout's edge.
    if (kTwoPi - widest < kQuarterTurn) return {};

    json record_point = {{"x", p.x}, {"y", p.y}, {"color", std::move(color)}};
    const auto admissible = stone_source_color(settings, record_point, nullptr);
    if (!admissible) return fail(admissible.error());
    if (*admissible) {
        // Lack of clearance does not remove the candidate; it is kept with valid set to false and
        // sorts after valid ones of equal support.
        const auto clear = stone_clearance_neighbours(state.context, record_point, {}, settings);
        if (!clear) return fail(clear.error());
        state.candidates.push_back(json{{"p", std::move(record_point)},
                                        {"support", static_cast<std::uint64_t>(around.size())},
                                        {"valid", *clear},
                                        {"nearest", finite_or_null(nearest)}});
        return {};
    }
    // Further exclusions are dropped silently once the list is full, and this does not set the
    // limited flag of the result. The domain test below only chooses the wording of the reason, so
    // it is skipped too.
    if (state.exclusions.size() >= kDiscoveryExclusionLimit) return {};
    const auto inside = point_in_source_domain(settings, record_point);
    if (!inside) return fail(inside.error());
    state.exclusions.push_back(json{{"p", std::move(record_point)},
                                    {"classification", "intentionally-empty"},
                                    {"reason", *inside ? "Excluded or unmapped color/source region."
                                                       : "Outside the allowed source domain (outer edge or cutout)."}});
    return {};
}

// A point produced by a primitive: a non-finite coordinate would have been written as null, which
// the point reader refuses.
std::expected<void, std::string> judge_primitive_point(DiscoveryState& state, PlanePoint raw) {
    // The limit is tested first, so once the list is full even a non-finite point is passed over
    // without an error.
    if (state.candidates.size() >= kDiscoveryCandidateLimit) return {};
    if (!std::isfinite(raw.x) || !std::isfinite(raw.y)) return fail(kFinitePointContract);
    return judge_point(state, raw);
}

// Sort keys of a candidate record; discovery writes every member, other callers may not.
struct CandidateKey {
    std::optional<std::uint64_t> support;
    int valid_rank = 2;  // true 0, false 1, absent 2
    std::optional<double> nearest;
    double y = 0.0;
    double x = 0.0;
};

CandidateKey candidate_key(const json& candidate) {
    CandidateKey key;
    key.support = unsigned_value(member(candidate, "support"));
    if (const json* valid = member(candidate, "valid"); valid != nullptr && valid->is_boolean()) {
        key.valid_rank = valid->get<bool>() ? 0 : 1;
    }
    if (const json* nearest = member(candidate, "nearest"); nearest != nullptr && nearest->is_number()) {
        key.nearest = nearest->get<double>();
    }
    const json& p = member_or_null(candidate, "p");
    key.x = number_field_or_zero(p, "x");
    key.y = number_field_or_zero(p, "y");
    return key;
}

// Larger first; a missing value after every present one.
template <class T>
std::strong_ordering descending_present(const std::optional<T>& a, const std::optional<T>& b) {
    if (a.has_value() != b.has_value()) return a.has_value() ? std::strong_ordering::less : std::strong_ordering::greater;
    if (!a.has_value()) return std::strong_ordering::equal;
    // Doubles need std::strong_order because their <=> is only a partial ordering, which NaN would
    // break as a sort key. The operands are swapped to put larger values first.
    if constexpr (std::is_same_v<T, double>) {
        return std::strong_order(*b, *a);
    } else {
        return *b <=> *a;
    }
}

// More support wins, then validity, then the larger distance to the nearest stone; lower y and
// lower x settle ties. With equal support a valid point at 1.0 mm comes before an invalid one at
// 1.2 mm.
bool candidate_before(const CandidateKey& a, const CandidateKey& b) {
    if (auto c = descending_present(a.support, b.support); c != 0) return c < 0;
    if (a.valid_rank != b.valid_rank) return a.valid_rank < b.valid_rank;
    if (auto c = descending_present(a.nearest, b.nearest); c != 0) return c < 0;
    if (auto c = std::strong_order(a.y, b.y); c != 0) return c < 0;
    return std::strong_order(a.x, b.x) < 0;
}

// Sorts positions instead of the JSON records, then moves each record once into place. keys[i]
// must describe records[i], so the keys have to be built before the records are moved in. Records
// with equal keys keep their order.
template <class Key, class Before>
std::vector<json> sorted_by(std::vector<json> records, const std::vector<Key>& keys, Before before) {
    std::vector<std::size_t> order(records.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return before(keys[a], keys[b]); });
    std::vector<json> out;
    out.reserve(records.size());
    for (const std::size_t i : order) out.push_back(std::move(records[i]));
    return out;
}

}  // namespace

std::size_t DiscoveryState::SeenKeyHash::operator()(const std::pair<std::uint64_t, std::uint64_t>& key) const noexcept {
    // The shifts spread high bits into low ones, as coordinates with few significant digits leave
    // the low bits of a double's pattern alike. Collisions cost only time, since the set still
    // compares the full pair.
    std::uint64_t h = key.first * 0x9E3779B97F4A7C15ULL;
    h ^= key.second + 0x7F4A7C159E3779B9ULL + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h ^ (h >> 29));
}

// Offers the two constructions used by discovery as single operations on JSON points. The radii
// matter only for circles and c only for circumcenter; the others are not looked at.
std::expected<json, std::string> evaluate_repair_primitive(std::string_view contract, std::string_view operation,
                                                           const json& a, const json& b, const json& c,
                                                           std::optional<double> radius_a,
                                                           std::optional<double> radius_b) {
    if (contract != kRepairPrimitivesContract) return fail("Unsupported Smart Repair primitives contract");
    if (operation == "circles") {
        // Both x values are read before both y values, which decides the message when several are
        // bad.
        const auto ax = read_required_repair_number(a, "x");
        if (!ax) return fail(ax.error());
        const auto bx = read_required_repair_number(b, "x");
        if (!bx) return fail(bx.error());
        const auto ay = read_required_repair_number(a, "y");
        if (!ay) return fail(ay.error());
        const auto by = read_required_repair_number(b, "y");
        if (!by) return fail(by.error());
        if (!radius_a || !radius_b || !std::isfinite(*radius_a) || !std::isfinite(*radius_b)) {
            return fail("Unsupported circle radius");
        }
        json out = json::array();
        // Circles that do not meet give an empty array, not an error.
        for (const PlanePoint p : circle_points({*ax, *ay}, {*bx, *by}, *radius_a, *radius_b)) {
            out.push_back(point_json(p.x, p.y));
        }
        return out;
    }
    if (operation == "circumcenter") {
        const auto pa = read_operand(a);
        if (!pa) return fail(pa.error());
        const auto pb = read_operand(b);
        if (!pb) return fail(pb.error());
        const auto pc = read_operand(c);
        if (!pc) return fail(pc.error());
        const auto centre = circumcentre(*pa, *pb, *pc);
        // Points on a line give JSON null, which consider_repair_candidate accepts and ignores.
        return centre ? point_json(centre->x, centre->y) : json();
    }
    return fail("Unsupported Smart Repair primitive operation");
}

std::expected<DiscoveryState, std::string> new_discovery_state(std::span<const json> stones,
                                                               const SmartRepairSettings& settings) {
    auto context = index_repair_stones(stones, settings);
    if (!context) return std::unexpected(std::move(context.error()));
    DiscoveryState state;
    state.context = std::move(*context);
    // Only the address is kept, so the settings must outlive the state.
    state.settings = &settings;
    return state;
}

std::expected<void, std::string> consider_repair_candidate(DiscoveryState& state, const json& point) {
    // A null point or a full candidate list is a normal outcome, and the point is then not even
    // read.
    if (point.is_null() || state.candidates.size() >= kDiscoveryCandidateLimit) return {};
    const auto raw = read_repair_point(point);
    if (!raw) return fail(raw.error());
    return judge_point(state, *raw);
}

std::expected<json, std::string> discover_repair_candidates(std::span<const json> stones,
                                                            const SmartRepairSettings& settings, std::uint64_t budget,
                                                            std::optional<std::span<const std::uint64_t>> seeds) {
    auto made = new_discovery_state(stones, settings);
    if (!made) return std::unexpected(std::move(made.error()));
    DiscoveryState& state = *made;
    const RepairContext& context = state.context;
    const double pitch = settings.pitch;
    const double s = density_scale(settings);
    const double r_new = settings.standard_hole_radius;
    const std::size_t n = context.stones.size();
    // Without seeds every stone is an anchor in index order; with seeds only the listed ones are,
    // in the given order. An empty seed list therefore tests nothing.
    const std::size_t anchors = seeds ? seeds->size() : n;
    std::uint64_t tests = 0;
    std::vector<std::pair<double, std::uint64_t>> near;

    for (std::size_t at = 0; at < anchors; ++at) {
        // Cancellation is checked on this exit as well, so a cancelled run fails instead of
        // returning a partial result.
        if (tests >= budget) {
            if (auto live = check_repair_cancelled(settings); !live) return fail(live.error());
            break;
        }
        if (auto live = check_repair_cancelled(settings); !live) return fail(live.error());
        const std::uint64_t d = seeds ? (*seeds)[at] : at;
        // A seed outside the stone list fails the whole run, whereas an unplaced stone is merely
        // skipped.
        if (d >= n) return fail("Unsupported Smart Repair seed identity");
        if (!context.placed[d]) continue;
        const PlanePoint anchor = context.centre[d];

        near.clear();
        for (const std::uint64_t i : stones_within_radius(context, anchor, kNeighbourReach * pitch)) {
            if (i == d) continue;
            const PlanePoint c = context.centre[i];
            near.emplace_back(safe_hypot(anchor.x - c.x, anchor.y - c.y), i);
        }
        // Nearest first, with the lower index deciding equal distances, so the cut to
        // kNeighbourLimit keeps the same stones whatever order the query returned them in.
        std::ranges::stable_sort(near, [](const auto& a, const auto& b) {
            if (auto c = std::strong_order(a.first, b.first); c != 0) return c < 0;
            return a.second < b.second;
        });
        const std::size_t k = std::min(near.size(), kNeighbourLimit);

        const double r_d = context.hole_radius[d];
        // The distance at which a new stone just clears the anchor. Hole radii of 1.5 each, a gap
        // of 0.5 and a scale of 1 give 3.5008.
        const double radius_d = (r_new + r_d + settings.gap) / s + kPairMargin;
        for (std::size_t f = 0; f < k && tests < budget; ++f) {
            const std::uint64_t x = near[f].second;
            // Neighbours with a lower index are skipped, so a pair is built from its lower index
            // only: stones 2 and 7 are tried with 2 as the anchor. Skipped neighbours use up no
            // budget.
            if (x < d) continue;
            const PlanePoint px = context.centre[x];
            const double radius_x = (r_new + context.hole_radius[x] + settings.gap) / s + kPairMargin;
            if (!std::isfinite(radius_d) || !std::isfinite(radius_x)) return fail("Unsupported circle radius");
            for (const PlanePoint p : circle_points(anchor, px, radius_d, radius_x)) {
                if (auto judged = judge_primitive_point(state, p); !judged) return fail(judged.error());
            }
            // A pair costs one test and a triple another, whether or not it yields a point. An
            // anchor with ten higher neighbours costs at most 10 + 45 = 55 tests.
            ++tests;
            for (std::size_t j = f + 1; j < k && tests < budget; ++j) {
                const std::uint64_t third = near[j].second;
                if (third < d) continue;
                if (const auto centre = circumcentre(anchor, px, context.centre[third])) {
                    // A centre too far out to write is no pocket point; it lies outside the window.
                    const double reach = safe_hypot(centre->x - anchor.x, centre->y - anchor.y);
                    if (std::isfinite(centre->x) && std::isfinite(centre->y) && reach >= kCircumcentreNear * pitch &&
                        reach <= kCircumcentreFar * pitch) {
                        if (auto judged = judge_primitive_point(state, *centre); !judged) {
                            return fail(judged.error());
                        }
                    }
                }
                ++tests;
            }
        }
    }

    // The keys are taken while the candidates are still in the state, because the list is moved
    // into the sort below.
    std::vector<CandidateKey> keys;
    keys.reserve(state.candidates.size());
    for (const json& candidate : state.candidates) keys.push_back(candidate_key(candidate));
    // Also true when the budget is used up exactly by the last possible test, so it means the
    // search may be incomplete, not that it is.
    const bool limited = tests >= budget || state.candidates.size() >= kDiscoveryCandidateLimit;
    json candidates = sorted_by(std::move(state.candidates), keys, candidate_before);
    json exclusions(std::move(state.exclusions));
    return json{{"candidates", std::move(candidates)},
                {"tests", tests},
                {"budget", budget},
                {"exclusions", std::move(exclusions)},
                {"limited", limited}};
}

std::expected<json, std::string> group_repair_targets(std::span<const json> candidates, double pitch) {
    struct GroupKey {
        std::optional<double> nearest;
        PlanePoint p;
    };
    std::vector<GroupKey> keys;
    keys.reserve(candidates.size());
    for (const json& candidate : candidates) {
        // A bad point fails the call here, which is why the later loop can dereference the same
        // reading without a test.
        const auto p = read_repair_point(member_or_null(candidate, "p"));
        if (!p) return fail(p.error());
        const json* nearest = member(candidate, "nearest");
        keys.push_back({nearest != nullptr && nearest->is_number() ? std::optional(nearest->get<double>()) : std::nullopt,
                        *p});
    }
    // Points with the most room come first, so the roomiest member of a group founds it and gives
    // the target its position.
    std::vector<json> ordered = sorted_by(std::vector<json>(candidates.begin(), candidates.end()), keys,
                                          [](const GroupKey& a, const GroupKey& b) {
                                              if (auto c = descending_present(a.nearest, b.nearest); c != 0) return c < 0;
                                              if (auto c = std::strong_order(a.p.y, b.p.y); c != 0) return c < 0;
                                              return std::strong_order(a.p.x, b.p.x) < 0;
                                          });
    const double merge = kMergeRadius * pitch;
    std::vector<json> targets;
    std::vector<PlanePoint> target_points;
    for (json& candidate : ordered) {
        const PlanePoint p = *read_repair_point(candidate["p"]);
        std::size_t joined = targets.size();
        // Distances are taken to the founding point only, and the first target in reach wins, so
        // groups cannot grow in chains. With pitch 4 the radius is 1.8: points at x 0, 1.5 and 3
        // in that order give one target with 0 and 1.5, and a second at 3.
        for (std::size_t t = 0; t < targets.size(); ++t) {
            const double d = safe_hypot(p.x - target_points[t].x, p.y - target_points[t].y);
            if (d < merge) {
                joined = t;
                break;
            }
        }
        if (joined == targets.size()) {
            targets.push_back(json{{"p", candidate["p"]}, {"targets", json::array()}});
            target_points.push_back(p);
        }
        // The candidate is moved away here, so its point must have been copied into a new target
        // beforehand.
        targets[joined]["targets"].push_back(std::move(candidate));
    }
    json out = json::array();
    for (std::size_t t = 0; t < targets.size(); ++t) {
        json& target = targets[t];
        const json& members = target["targets"];
        std::uint64_t support = 0;
        bool already_valid = false;
        for (const json& m : members) {
            support = std::max(support, count_field_or_zero(m, "support"));
            const json* valid = member(m, "valid");
            already_valid = already_valid || (is_true_boolean(valid));
        }
        // Adding keys does not disturb the members reference, since nlohmann::json keeps objects
        // in a std::map by default. Ids start at 1 and follow the founding order.
        target["id"] = static_cast<std::uint64_t>(t + 1);
        // Counts the members besides the founder. It cannot wrap below zero, because a target is
        // created together with its first member.
        target["aliases"] = static_cast<std::uint64_t>(members.size() - 1);
        target["support"] = support;
        target["alreadyValid"] = already_valid;
        out.push_back(std::move(target));
    }
    return out;
}

std::expected<json, std::string> measure_target_neighbours(const json& point, const RepairContext& context,
                                                           const SmartRepairSettings& settings) {
    // The reach is scaled by the cell size of the context, not by the pitch in the settings.
    const auto found = stones_within_radius(context, point, kMeasurementReach * context.cell);
    if (!found) return fail(found.error());
    const auto r_t = repair_hole_radius(point, settings.options);
    if (!r_t) return fail(r_t.error());
    const double s = density_scale(settings);
    std::vector<json> rows;
    std::vector<double> shortfalls;
    for (const std::uint64_t i : *found) {
        const json& stone = context.stones[i];
        const auto distance = point_distance(point, stone);
        if (!distance) return fail(distance.error());
        const auto r_i = repair_hole_radius(stone, settings.options);
        if (!r_i) return fail(r_i.error());
        // A positive shortfall means the stone is too close. With radii of 1.5, a gap of 0.5, a
        // scale of 1 and a distance of 3.2, required is 3.5, shortfall 0.3 and clearance 0.2;
        // clearance leaves out both gap and scale.
        const double required = (*r_t + *r_i + settings.gap) / s;
        const double shortfall = required - *distance;
        rows.push_back(json{{"id", i},
                            {"distance", finite_or_null(*distance)},
                            {"required", finite_or_null(required)},
                            {"clearance", finite_or_null(*distance - *r_t - *r_i)},
                            {"shortfall", finite_or_null(shortfall)}});
        shortfalls.push_back(shortfall);
    }
    // Ascending and then reversed: equal shortfalls come out in the reverse of the query order.
    std::vector<json> ordered = sorted_by(std::move(rows), shortfalls,
                                          [](double a, double b) { return std::strong_order(a, b) < 0; });
    std::ranges::reverse(ordered);
    // Cut only after the reversal, so the rows that remain are those with the largest shortfalls.
    if (ordered.size() > kTargetMeasurementLimit) ordered.resize(kTargetMeasurementLimit);
    return json(std::move(ordered));
}

}  // namespace corv
