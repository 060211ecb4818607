/*
 * Decides whether a proposed ring of stones may be used, and supplies the coverage and link
 * measures for that. Acceptance goes from structure to stones, then links, then coverage, and the
 * first failed test rejects the candidate. A candidate that passes is returned unchanged. The
 * local guide search uses the same coverage measure and limits while it builds its layouts.
 */
#include <algorithm>
#include <cmath>

#include "outline/exact_grid.hpp"
#include "outline/exact_pair_tests.hpp"
#include "outline/nested_ring_pass.hpp"
#include "outline/point_location.hpp"
#include "outline/ring_arc.hpp"
#include "outline/ring_coverage.hpp"
#include "outline/route_graph.hpp"
#include "outline/segment_containment.hpp"
#include "outline/trial_grid.hpp"

namespace corv {

double ring_coverage_share(RingView ring, std::span<const OutlinePoint> stones, double pitch) {
    const std::vector<double> cumulative = cumulative_ring_lengths(ring);
    const double L = cumulative.back();
    if (!(L > 0)) return 0;
    // This takes one sample per quarter pitch, held between 32 and 1024. With pitch 4, a ring of
    // length 100 gets 100 samples and one of length 20 gets 32. NaN is replaced before the cast,
    // which would be undefined for it.
    const double raw = std::ceil(L / (0.25 * pitch));
    const auto m = static_cast<std::size_t>(std::clamp(std::isnan(raw) ? 32.0 : raw, 32.0, 1024.0));
    return sampled_ring_coverage(ring, cumulative, L, m, stones, 0.78 * pitch);
}

std::vector<double> ring_link_lengths(std::span<const OutlinePoint> points, std::size_t start, std::size_t end) {
    std::vector<double> out;
    const std::size_t n = points.size();
    // The range is half open and needs end <= n. The modulo joins the last point to the first, so
    // 0 to n includes the closing link.
    for (std::size_t i = start; i < end; ++i) {
        const OutlinePoint a = points[i];
        const OutlinePoint b = points[(i + 1) % n];
        out.push_back(safe_hypot(b.x - a.x, b.y - a.y));
    }
    return out;
}

std::optional<RouteRecord> accept_p5_candidate(OutlineRunContext& ctx, std::optional<RouteRecord> candidate,
                                               const P5Context& x) {
    if (!candidate || candidate->points.size() < 3) return std::nullopt;
    const RouteRecord& k = *candidate;
    const std::size_t n = k.points.size();
    const double p = x.frame.pitch;
    if (!edges_are_valid(n, k.edges, k.topologyType)) return std::nullopt;
    ExactStoneGrid grid = shared_prefix_grid(ctx, x.frame.width, x.frame.height, x.frame.hole_diameter, p, x.placed);
    for (const OutlinePoint& c : k.points) {
        const OutlinePoint r = round_pair_fixed4(c.x, c.y);
        if (!point_in_shape(x.shape, r.x, r.y).in_region()) return std::nullopt;
        if (!can_place_fixed4(grid, r.x, r.y)) return std::nullopt;
        // Inserting after the test makes every later stone keep clear of this one as well as of
        // the placed stones. Inserted earlier, the stone would be tested against itself.
        insert_stone_fixed4(grid, r.x, r.y);
    }
    for (const RouteLink& e : k.edges) {
        // The indices are checked before they are used to read points.
        if (e.first >= n || e.second >= n) return std::nullopt;
        const OutlinePoint a = k.points[e.first];
        const OutlinePoint b = k.points[e.second];
        const double len = safe_hypot(b.x - a.x, b.y - a.y);
        if (!std::isnan(len) && len > 1.85 * p) return std::nullopt;
        if (!segment_inside_shape(x.shape, a.x, a.y, b.x, b.y, p)) return std::nullopt;
    }
    if (!(ring_coverage_share(x.outer, k.points, p) >= 0.75)) return std::nullopt;
    for (const Ring& h : x.holes) {
        const double area = h.size() >= 3 ? std::fabs(polygon_signed_area(h)) : 0.0;
        // Holes below four square pitches, 64 at pitch 4, need no coverage. The negated comparison
        // also rejects a NaN share.
        if (area >= 4 * p * p && !(ring_coverage_share(h, k.points, p) >= 0.65)) return std::nullopt;
    }
    return candidate;
}

}  // namespace corv
