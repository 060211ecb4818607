/*
 * Filters and tests lists of rings, corners and route points for the solvers that share them.
 * Areas carry ring numbers, which the hole selection uses as indexes into its own ring list, so
 * the numbering and that list must agree. Corners are thinned greedily by strength, and the point
 * tests stop at the first ring that matches.
 */
#include "outline/ring_helpers.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/json.hpp"

#include "outline/ring_arc.hpp"

namespace corv {

std::vector<RingBox> ring_bounding_boxes(RingsView rings) {
    std::vector<RingBox> out;
    out.reserve(rings.size());
    for (const Ring& r : rings) out.push_back(ring_box(r));
    return out;
}

std::vector<RingArea> ring_areas(RingsView rings, std::uint64_t first) {
    std::vector<RingArea> out;
    out.reserve(rings.size());
    for (std::size_t k = 0; k < rings.size(); ++k) {
        const double area = rings[k].size() < 3 ? 0.0 : std::fabs(shoelace_sum(rings[k]) * 0.5);
        out.push_back({first + k, area});
    }
    return out;
}

std::vector<Ring> collect_hole_rings(std::span<const RingArea> candidates, RingsView rings, RingView outer) {
    std::vector<Ring> out;
    if (outer.size() < 3) return out;
    for (const RingArea& c : candidates) {
        const Ring& r = rings[c.ring];
        // c.ring is not range-checked and must be below rings.size(). Only the first point is
        // tested, so a ring that crosses outer is judged by that point alone.
        if (r.size() >= 3 && ring_contains(outer, r[0].x, r[0].y)) out.push_back(r);
    }
    return out;
}

std::vector<RingCorner> spaced_strongest_corners(std::vector<RingCorner> candidates, double L) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const RingCorner& a, const RingCorner& b) { return a.turn_deg > b.turn_deg; });
    std::vector<RingCorner> kept;
    for (const RingCorner& c : candidates) {
        const bool apart = std::all_of(kept.begin(), kept.end(), [&](const RingCorner& k) {
            // Arc distance is taken the short way round: on L = 20, arcs 0.5 and 19.5 are 1 apart.
            // The straight distance also separates corners that are far apart along the ring but
            // close across a narrow fold. Only kept corners count, so a dropped one does not block
            // its neighbours.
            return circular_gap(c.arc, k.arc, L) >= 2.0 && safe_hypot(c.x - k.x, c.y - k.y) >= 1.8;
        });
        if (apart) kept.push_back(c);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const RingCorner& a, const RingCorner& b) { return a.arc < b.arc; });
    return kept;
}

std::vector<RingCorner> collect_concave_corners(std::span<const RingCorner> corners) {
    std::vector<RingCorner> out;
    for (const RingCorner& c : corners) {
        if (!c.convex && c.turn_deg >= 50) out.push_back(c);
    }
    return out;
}

std::optional<OutlinePoint> read_route_points(const nlohmann::json& points, std::size_t& cursor) {
    if (!points.is_array()) return std::nullopt;
    while (cursor < points.size()) {
        // The cursor advances before the checks, so a skipped element is not read again and the
        // next call resumes after the returned one.
        const nlohmann::json& e = points[cursor++];
        if (!e.is_object()) continue;
        const auto x = e.find("x");
        const auto y = e.find("y");
        if (x == e.end() || y == e.end() || !x->is_number() || !y->is_number()) continue;
        return OutlinePoint{x->get<double>(), y->get<double>()};
    }
    return std::nullopt;
}

bool point_in_any_path(RingsView paths, double x, double y) {
    for (const Ring& p : paths) {
        if (ring_contains(p, x, y)) return true;
    }
    return false;
}

bool point_in_any_ring_or_edge(std::span<const BoundedRing> rings, double x, double y) {
    // Slightly larger than the edge reach, so rounding in the box test does not discard a point
    // that the edge test would accept.
    constexpr double kBoxSlack = 1.01e-8;
    constexpr double kEdgeReach = 1e-8;
    for (const BoundedRing& r : rings) {
        if (r.box) {
            const RingBox& b = *r.box;
            if (!(b.min_x - kBoxSlack <= x && x <= b.max_x + kBoxSlack && b.min_y - kBoxSlack <= y &&
                  y <= b.max_y + kBoxSlack)) {
                continue;
            }
        }
        if (r.ring.size() >= 3 && ring_contains(r.ring, x, y)) return true;
        // Even-odd may go either way for a point on an edge; the distance settles it. A two-point
        // ring can match only here.
        if (distance_to_polyline(x, y, r.ring) <= kEdgeReach) return true;
    }
    return false;
}

}  // namespace corv
