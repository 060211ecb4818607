#pragma once
// Stand-ins for the layout run's per-contour solvers and precision calls, and prepared contours built
// by hand, for the outline run and entry tests.

#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "outline/contour_classes.hpp"
#include "outline/exact_grid.hpp"
#include "outline/outline_layout.hpp"
#include "outline/ring_arc.hpp"
#include "outline/route_result.hpp"

namespace corv::test {

inline PreparedContour contour_of(Ring ring, ContourClass cls, std::uint64_t depth = 0, std::vector<Ring> holes = {}) {
    PreparedContour c;
    c.points = std::move(ring);
    c.holes = std::move(holes);
    c.contourClass = cls;
    c.sourceHoles = std::make_shared<const std::vector<Ring>>();
    c.depth = depth;
    c.area = std::fabs(shoelace_sum(c.points)) / 2;
    c.perimeter = cumulative_ring_lengths(c.points).back();
    return c;
}

// Stones along the ring every `step` of arc, each kept only when it keeps the pitch from every
// stone placed so far and from the ones before it, and its hole lies in the frame (exact grid).
inline nlohmann::json stones_along(RingView ring, const OutlineRunFrame& f, std::span<const OutlinePoint> placed,
                                   double step_factor = 1.15) {
    ExactStoneGrid grid = new_exact_grid(f.width, f.height, f.hole_diameter, f.pitch);
    for (const OutlinePoint& p : placed) insert_stone_fixed4(grid, p.x, p.y);
    const std::vector<double> cum = cumulative_ring_lengths(ring);
    const double length = cum.back();
    RouteRecord r;
    for (double s = 0; s + 1e-9 < length; s += step_factor * f.pitch) {
        const OutlinePoint p = point_at_ring_length(ring, cum, s);
        const OutlinePoint q{round_to_4_decimals(p.x), round_to_4_decimals(p.y)};
        if (!can_place_fixed4(grid, q.x, q.y)) continue;
        insert_stone_fixed4(grid, q.x, q.y);
        r.points.push_back(q);
    }
    if (r.points.empty()) return nullptr;
    r.topologyType = r.points.size() >= 3 ? "closed_loop" : "small_feature_dot";
    r.source = "p2_v26_test";
    r.meta["selectedRoute"] = "test";
    r.perimeterCount = r.points.size();
    if (r.points.size() >= 2) {
        for (std::size_t i = 0; i + 1 < r.points.size(); ++i) r.edges.push_back({i, i + 1});
        if (r.points.size() >= 3) r.edges.push_back({r.points.size() - 1, 0});
    }
    return write_route_result_v26(r, length);
}

// A route of the given stones as they are (no test), closed when three or more.
inline nlohmann::json route_of(std::vector<OutlinePoint> pts, std::string label = "test") {
    RouteRecord r;
    r.points = std::move(pts);
    r.topologyType = "closed_loop";
    r.source = "p2_v26_" + label;
    r.meta["selectedRoute"] = label;
    r.perimeterCount = r.points.size();
    return write_route_result_v26(r, 0);
}

// Solvers that lay stones along the contour ring (routes), and record every call.
struct SolverLog {
    std::vector<std::string> calls;  // "route", "small", "raw", "p5", "p8"
    std::vector<std::size_t> placed_seen;
};

inline OutlineSolverCalls laying_solvers(std::shared_ptr<SolverLog> log) {
    OutlineSolverCalls s;
    s.route = [log](OutlineRunContext&, const ContourSolveArgs& a) {
        log->calls.push_back("route");
        log->placed_seen.push_back(a.placed.size());
        return stones_along(a.ring, a.frame, a.placed);
    };
    s.small_feature = [log](OutlineRunContext&, const ContourSolveArgs& a) {
        log->calls.push_back("small");
        log->placed_seen.push_back(a.placed.size());
        return stones_along(a.ring, a.frame, a.placed);
    };
    s.raw_rescue = [log](OutlineRunContext&, RingView, double, double, const ExactStoneGrid&) -> nlohmann::json {
        log->calls.push_back("raw");
        return nullptr;
    };
    s.p5 = [log](OutlineRunContext&, const NestedPassArgs&) -> nlohmann::json {
        log->calls.push_back("p5");
        return nullptr;
    };
    s.p8 = [log](OutlineRunContext&, const NestedPassArgs&) -> nlohmann::json {
        log->calls.push_back("p8");
        return nullptr;
    };
    return s;
}

}  // namespace corv::test
