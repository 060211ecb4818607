#include "editing/drop_search.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "common/json_access.hpp"
#include "common/number_text.hpp"
#include "common/plane_point.hpp"
#include "common/safe_hypot.hpp"
#include "editing/circle_meetings.hpp"
#include "editing/drop_checks.hpp"
#include "editing/drop_orderings.hpp"
#include "editing/drop_trig.hpp"
#include "editing/drop_vacancy.hpp"

namespace corv {

using nlohmann::json;

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kMaxSearchCoordinate = 1200;
// The frame pre-test's tolerance: half the 0.0001 mm grid and a billionth of a millimetre.
constexpr double kFrameSlack = 0.000050001;

bool has_finite_centre(const json& change) { return finite_number_member(change, "x") && finite_number_member(change, "y"); }

json invalid_reply(double radius) { return json{{"kind", "invalid"}, {"radius", finite_or_null(radius)}}; }

// The translations of one edge pass: the box that keeps every change inside the frame, the keys
// already offered and the kept candidates.
struct EdgeOffers {
    const OrdinaryDropContext& context;
    std::uint64_t& steps;
    double radius = 0;
    double dxmin = -kInfinity, dxmax = kInfinity, dymin = -kInfinity, dymax = kInfinity;
    std::unordered_set<std::string> seen;
    std::vector<EdgeTranslation> kept;
};

std::expected<void, std::string> offer_edge_translation(EdgeOffers& offers, double dx, double dy) {
    if (auto step = charge_search_step(offers.steps, offers.context); !step) return step;
    constexpr double slack = 0.0000000001;
    if (!std::isfinite(dx) || !std::isfinite(dy)) return {};
    if (!(offers.dxmin - slack <= dx && dx <= offers.dxmax + slack && offers.dymin - slack <= dy &&
          dy <= offers.dymax + slack)) {
        return {};
    }
    if (!(safe_hypot(dx, dy) <= offers.radius + slack)) return {};
    if (!offers.seen.insert(format_offset_key(dx, dy, 10)).second) return {};
    offers.kept.push_back({dx, dy, dx * dx + dy * dy});
    return {};
}

}  // namespace

std::expected<std::optional<json>, std::string> find_edge_vacancy(const OrdinaryDropContext& context,
                                                                  std::span<const json> changes, double radius,
                                                                  bool require_support, std::uint64_t& steps) {
    const double pitch = context.pitch;
    // Candidates stand on circles around the obstacles at the least centre distance the exact pair
    // test admits, the pitch, and once more just past it by as much as judging the moved centre may
    // take it inwards (on the 0.0001 mm grid the rounding, half a unit on each axis; as given, the
    // sums' last bits), so that a point that rounding takes inside the pitch has one beside it that
    // passes. A circle any smaller holds no candidate the pair test takes from its own obstacle.
    const double judged_slack = context.exact.mode == DropRoundingMode::grid ? 0.0000708 : 0.000000001;
    const std::array<double, 2> circles{pitch, pitch + judged_slack};
    const double widest = circles.back();
    const double r = context.hole_radius;
    EdgeOffers offers{context, steps, radius, -kInfinity, kInfinity, -kInfinity, kInfinity, {}, {}};
    std::vector<PlanePoint> obstacles;
    std::unordered_map<std::string, std::size_t> obstacle_keys;
    std::vector<IndexedStone> near;
    for (const json& change : changes) {
        const double x = change["x"].get<double>();
        const double y = change["y"].get<double>();
        offers.dxmin = std::max(offers.dxmin, (r - kFrameSlack) - x);
        offers.dxmax = std::min(offers.dxmax, ((context.settings.width - r) + kFrameSlack) - x);
        offers.dymin = std::max(offers.dymin, (r - kFrameSlack) - y);
        offers.dymax = std::min(offers.dymax, ((context.settings.height - r) + kFrameSlack) - y);
        gather_indexed_neighbours(context.index, x, y, radius + pitch, near);
        for (const IndexedStone& s : near) {
            if (auto step = charge_search_step(steps, context); !step) return std::unexpected(std::move(step.error()));
            const PlanePoint o{s.x - x, s.y - y};
            if (!(safe_hypot(o.x, o.y) <= radius + widest)) continue;
            const auto [it, added] = obstacle_keys.try_emplace(format_offset_key(o.x, o.y, 8), obstacles.size());
            if (added) obstacles.push_back(o);
            else obstacles[it->second] = o;
        }
    }
    if (offers.dxmin > offers.dxmax) return std::optional<json>();
    if (offers.dymin > offers.dymax || offers.dxmin > radius || offers.dxmax < -radius || offers.dymin > radius ||
        offers.dymax < -radius) {
        return std::optional<json>();
    }

    const auto offer = [&](double dx, double dy) { return offer_edge_translation(offers, dx, dy); };
    // The offer `r` from the stone at angle `a`, through the context's own trigonometry.
    const auto offer_at_angle = [&](double a, double r) -> std::expected<void, std::string> {
        auto cosine = drop_cos(context, a);
        if (!cosine) return std::unexpected(std::move(cosine.error()));
        auto sine = drop_sin(context, a);
        if (!sine) return std::unexpected(std::move(sine.error()));
        return offer(*cosine * r, *sine * r);
    };
    // The box keeps every change within the frame pre-test's tolerance, so its edges lie that
    // tolerance outside the frame the exact test judges: a group placed on one of them never fits,
    // and a stone dropped past the frame would never be put back against it. Its points are taken
    // on the frame itself (where the box is wide enough for that).
    const auto inner = [](double low, double high) {
        const double a = low + kFrameSlack;
        const double b = high - kFrameSlack;
        return a <= b ? std::pair{a, b} : std::pair{low, high};
    };
    const auto [xmin, xmax] = inner(offers.dxmin, offers.dxmax);
    const auto [ymin, ymax] = inner(offers.dymin, offers.dymax);
    const double cx = std::max(xmin, std::min(xmax, 0.0));
    const double cy = std::max(ymin, std::min(ymax, 0.0));
    const std::pair<double, double> box[] = {{cx, cy},     {xmin, ymin}, {xmin, ymax}, {xmin, cy}, {xmax, ymin},
                                             {xmax, ymax}, {xmax, cy},   {cx, ymin},   {cx, ymax}};
    for (const auto& [dx, dy] : box) {
        if (auto r2 = offer(dx, dy); !r2) return std::unexpected(std::move(r2.error()));
    }
    for (const PlanePoint& o : obstacles) {
        const double f = safe_hypot(o.x, o.y);
        for (const double c : circles) {
            if (f > 0.000000000001) {
                const double k = 1.0 - c / f;
                if (auto r2 = offer(o.x * k, k * o.y); !r2) return std::unexpected(std::move(r2.error()));
            } else {
                for (int k = 0; k < 16; ++k) {
                    const double a = (k * kPi) * 0.125;
                    if (auto r2 = offer_at_angle(a, c); !r2) return std::unexpected(std::move(r2.error()));
                }
            }
            const double c2 = c * c;
            for (const double e : {offers.dxmin, offers.dxmax}) {
                const double h = c2 - (e - o.x) * (e - o.x);
                if (!(h >= 0)) continue;
                if (auto r2 = offer(e, o.y + std::sqrt(h)); !r2) return std::unexpected(std::move(r2.error()));
                if (auto r2 = offer(e, o.y - std::sqrt(h)); !r2) return std::unexpected(std::move(r2.error()));
            }
            for (const double e : {offers.dymin, offers.dymax}) {
                const double h = c2 - (e - o.y) * (e - o.y);
                if (!(h >= 0)) continue;
                if (auto r2 = offer(o.x + std::sqrt(h), e); !r2) return std::unexpected(std::move(r2.error()));
                if (auto r2 = offer(o.x - std::sqrt(h), e); !r2) return std::unexpected(std::move(r2.error()));
            }
        }
    }
    // The pairing limit counts the stones whose clearance circle just inside the pitch (the
    // screen's) reaches the search radius. The few more that only the circles at the pitch reach
    // still offer their points, but a stone that far out stands in the way of places at the very
    // rim of the radius alone, and must not tip a layout into ring sampling.
    const double counted_reach = radius + ((pitch - 0.0002) + 0.00000001);
    const auto counted = std::count_if(obstacles.begin(), obstacles.end(), [&](const PlanePoint& o) {
        return safe_hypot(o.x, o.y) <= counted_reach;
    });
    std::string_view label;
    if (static_cast<std::size_t>(counted) > kMaxEdgeObstaclesPaired) {
        label = "bounded local sampling";
        for (int j = 1; j <= 12; ++j) {
            for (int i = 0; i < 64; ++i) {
                const double rho = (radius * j) / 12;
                const double a = (i * kPi) * 0.03125;
                if (auto r2 = offer_at_angle(a, rho); !r2) return std::unexpected(std::move(r2.error()));
            }
        }
    } else {
        label = "constraint intersections";
        for (std::size_t i = 0; i < obstacles.size(); ++i) {
            for (std::size_t j = i + 1; j < obstacles.size(); ++j) {
                const PlanePoint& a = obstacles[i];
                const PlanePoint& b = obstacles[j];
                const double d = safe_hypot(b.x - a.x, b.y - a.y);
                for (const double c : circles) {
                    if (d < 0.000000000001 || d > 2 * c) continue;
                    for (const PlanePoint& m : circle_meetings(a.x, a.y, b.x, b.y, d, c)) {
                        if (auto r2 = offer(m.x, m.y); !r2) return std::unexpected(std::move(r2.error()));
                    }
                }
            }
        }
    }

    sort_edge_translations(offers.kept);
    for (const EdgeTranslation& t : offers.kept) {
        if (auto step = charge_search_step(steps, context); !step) return std::unexpected(std::move(step.error()));
        auto fits = check_translated_drop(context, changes, t.dx, t.dy);
        if (!fits) return std::unexpected(std::move(fits.error()));
        if (!*fits) continue;
        std::vector<json> moved = translate_changes(changes, t.dx, t.dy);
        if (require_support) {
            bool supported = false;
            for (const json& stone : moved) {
                auto held = has_spread_support(context, stone);
                if (!held) return std::unexpected(std::move(held.error()));
                if (*held) {
                    supported = true;
                    break;
                }
            }
            if (!supported) continue;
            return std::optional<json>(build_snap_reply(std::move(moved), t.dx, t.dy, radius, "edge vacancy"));
        }
        return std::optional<json>(build_snap_reply(std::move(moved), t.dx, t.dy, radius, label));
    }
    return std::optional<json>();
}

std::expected<json, std::string> resolve_drop_slot(const OrdinaryDropContext& context, std::span<const json> changes,
                                                   double zoom, std::uint64_t* steps_used) {
    if (std::isnan(zoom) || std::isinf(zoom) || zoom < 0 || zoom > kMaxDropZoom || changes.size() > kMaxDropChanges) {
        return std::unexpected(std::string(kDropSearchContractText));
    }
    for (const json& change : changes) {
        const auto x = finite_number_member(change, "x");
        const auto y = finite_number_member(change, "y");
        if (x && y && (std::fabs(*x) > kMaxSearchCoordinate || std::fabs(*y) > kMaxSearchCoordinate)) {
            return std::unexpected(std::string(kDropSearchContractText));
        }
    }
    auto home = propose_drop_home(context, changes, zoom);
    if (!home) return home;
    if (home->is_object()) return home;
    const double snap = drop_snap_radius(context.settings.diameter, zoom);
    // Judged where the group will be kept, as a moved one is: the preview answers it on the grid,
    // and a stone checked against an earlier one's plain numbers would stand a hair inside the
    // pitch of where that one is kept. Changes already at their judged centres (a gesture's, put on
    // the grid before the search) are checked as they are, with no copies made.
    const auto off_judged_centre = [&](const json& change) {
        for (const char* key : {"x", "y"}) {
            const auto value = finite_number_member(change, key);
            if (value && judged_drop_coordinate(context, *value) != *value) return true;
        }
        return false;
    };
    std::vector<json> judged;
    if (std::any_of(changes.begin(), changes.end(), off_judged_centre)) {
        judged.reserve(changes.size());
        for (const json& change : changes) judged.push_back(judged_drop_change(context, change));
    }
    auto as_requested = check_drop_selection(context, judged.empty() ? changes : std::span<const json>(judged));
    if (!as_requested) return std::unexpected(std::move(as_requested.error()));
    if (*as_requested) {
        return json{{"changes", json(std::vector<json>(changes.begin(), changes.end()))},
                    {"kind", "valid"},
                    {"offset", {{"x", 0}, {"y", 0}}},
                    {"radius", finite_or_null(snap)}};
    }
    for (const json& change : changes) {
        if (!has_finite_centre(change)) return invalid_reply(snap);
    }
    std::uint64_t local_steps = 0;
    std::uint64_t& steps = steps_used != nullptr ? *steps_used : local_steps;
    steps = 0;
    auto pattern = find_pattern_vacancy(context, changes, zoom, steps);
    if (!pattern) return std::unexpected(std::move(pattern.error()));
    if (*pattern) return std::move(**pattern);
    auto wide = find_edge_vacancy(context, changes, drop_pattern_reach(context, zoom), true, steps);
    if (!wide) return std::unexpected(std::move(wide.error()));
    if (*wide) return std::move(**wide);
    auto plain = find_edge_vacancy(context, changes, snap, false, steps);
    if (!plain) return std::unexpected(std::move(plain.error()));
    if (*plain) return std::move(**plain);
    return invalid_reply(snap);
}

std::expected<json, std::string> search_drop_slot(const OrdinaryDropContext& context, std::span<const json> changes,
                                                  double zoom, std::uint64_t* steps_used) {
    auto resolved = resolve_drop_slot(context, changes, zoom, steps_used);
    if (!resolved) return resolved;
    json reply = std::move(*resolved);
    const auto found = reply.find("changes");
    if (found != reply.end() && found->is_array()) {
        json& moved = *found;
        if (!context.fine_position) {
            for (json& change : moved) {
                for (const char* key : {"x", "y"}) {
                    const auto it = change.find(key);
                    if (it != change.end() && it->is_number()) *it = round_to_4_decimals(it->get<double>());
                }
            }
        }
        if (!moved.empty() && !changes.empty()) {
            const auto difference = [&](const char* key) {
                const auto after = finite_number_member(moved.front(), key);
                const auto before = finite_number_member(changes.front(), key);
                return after && before ? finite_or_null(*after - *before) : json(nullptr);
            };
            reply["offset"] = json{{"x", difference("x")}, {"y", difference("y")}};
        }
    }
    reply["requested"] = json(std::vector<json>(changes.begin(), changes.end()));
    if (reply["kind"] != "invalid") return reply;

    const double pitch = context.pitch;
    std::vector<json> blockers;
    std::unordered_map<std::uint64_t, std::size_t> by_id;
    std::vector<IndexedStone> near;
    for (const json& change : changes) {
        const auto x = finite_number_member(change, "x");
        const auto y = finite_number_member(change, "y");
        if (!x || !y) continue;
        gather_indexed_neighbours(context.index, *x, *y, pitch, near);
        for (const IndexedStone& s : near) {
            if (is_cancelled(context.cancel)) return std::unexpected(std::string(kDropCancelledText));
            const double d = safe_hypot(*x - s.x, *y - s.y);
            if (!(d < pitch - 0.0002)) continue;
            const std::uint64_t id = s.id.value_or(0);
            json blocker = {{"distance", finite_or_null(d)},
                            {"id", id},
                            {"shortfall", finite_or_null(pitch - d)},
                            {"x", finite_or_null(s.x)},
                            {"y", finite_or_null(s.y)}};
            const auto [it, added] = by_id.try_emplace(id, blockers.size());
            if (added) blockers.push_back(std::move(blocker));
            else if (d < blockers[it->second]["distance"].get<double>()) blockers[it->second] = std::move(blocker);
        }
    }
    sort_slot_candidates(blockers);

    std::string reason;
    bool outside = false;
    for (const json& change : changes) outside = outside || !is_drop_inside_frame(context, change);
    if (outside) {
        reason = "Outside the design bounds. No valid slot found within snap range.";
    } else if (!blockers.empty()) {
        const json& first = blockers.front();
        reason = "Cannot place here: bead " + std::to_string(first["id"].get<std::uint64_t>() + 1) + " leaves " +
                 format_fixed_decimals(first["distance"].get<double>(), 2) + " mm; required " +
                 format_fixed_decimals(pitch, 2) +
                 " mm. Highlighted neighbors block this target. No safe nearby slot found.";
    } else {
        reason = "No valid slot found within snap range.";
    }
    reply["reason"] = reason;
    reply["blockers"] = std::move(blockers);
    return reply;
}

}  // namespace corv
