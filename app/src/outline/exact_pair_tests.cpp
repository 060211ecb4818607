/*
 * Decides which candidate centres a search may keep. The two collecting functions round a
 * candidate to 0.0001 mm, drop repeats through the caller's seen set, then run ring and grid tests
 * and store the rounded centre. The list walker asks the grid again, as it stands at that call.
 */
#include "outline/exact_pair_tests.hpp"

#include <algorithm>
#include <cmath>

#include "common/exact_rounding.hpp"

namespace corv {

OutlinePoint round_pair_fixed4(double x, double y) { return {round_to_4_decimals(x), round_to_4_decimals(y)}; }

bool pair_clear_fixed4(double x1, double y1, double x2, double y2, i128 min_sq) {
    const i128 dx = fixed4(x1) - fixed4(x2);
    const i128 dy = fixed4(y1) - fixed4(y2);
    // Comparing squares keeps the test in integers: centres 3 mm and 4 mm apart along the axes
    // give 30000² + 40000² = 50000², which passes a 5 mm minimum exactly.
    return dx * dx + dy * dy >= min_sq;
}

void small_feature_candidate_ok(const SmallFeatureContext& ctx, double x, double y, CandidateSeenSet& seen,
                                std::vector<SmallFeatureCandidate>& interior,
                                std::vector<SmallFeatureCandidate>& placeable) {
    const OutlinePoint p = round_pair_fixed4(x, y);
    // The centre is recorded before any test, so a rejected one is not tested again either.
    if (!seen.insert(Fixed4Point{fixed4(p.x), fixed4(p.y)}).second) return;
    if (!ring_contains(ctx.outer, p.x, p.y)) return;  // also every ring of fewer than 3 points
    if (point_in_any_ring_or_edge(ctx.holes, p.x, p.y)) return;
    double clearance = distance_to_polyline(p.x, p.y, ctx.clearance_main);
    for (const BoundedRing& r : ctx.clearance_rings) {
        if (r.box) {
            const double gap = std::max({r.box->min_x - p.x, p.x - r.box->max_x, r.box->min_y - p.y, p.y - r.box->max_y, 0.0});
            // The largest gap along one axis never exceeds the distance to the box, so a ring
            // boxed 5 mm away cannot lower a clearance of 2 mm. The slack keeps near ties
            // measured.
            if (gap > clearance + 1e-8) continue;
        }
        const double d = distance_to_polyline(p.x, p.y, r.ring);
        if (d < clearance) clearance = d;  // a NaN distance leaves it
    }
    interior.push_back({p.x, p.y, clearance});
    if (can_place_fixed4(ctx.grid, p.x, p.y)) placeable.push_back({p.x, p.y, clearance});
}

void rescue_candidate_ok(RescueContext& ctx, double x, double y) {
    const OutlinePoint p = round_pair_fixed4(x, y);
    if (!ctx.seen.insert(Fixed4Point{fixed4(p.x), fixed4(p.y)}).second) return;
    if (!can_place_fixed4(ctx.grid, p.x, p.y)) return;
    if (!ring_contains(ctx.ring, p.x, p.y)) return;
    const double d = distance_to_polyline(p.x, p.y, ctx.ring);
    if (d <= 1e-8) return;
    // Only centres the grid accepts reach this point, so depth alone ranks them.
    if (!ctx.best || d > ctx.best->distance) ctx.best = RescueBest{p.x, p.y, d};
}

std::optional<SmallFeatureCandidate> filter_frame_fit(std::span<const SmallFeatureCandidate> candidates,
                                                      std::size_t& cursor, const ExactStoneGrid& grid) {
    while (cursor < candidates.size()) {
        // The cursor advances before the test, so refused candidates are passed for good and the
        // next call resumes behind them.
        const SmallFeatureCandidate& c = candidates[cursor++];
        const OutlinePoint p = round_pair_fixed4(c.x, c.y);
        if (can_place_fixed4(grid, p.x, p.y)) return c;
    }
    return std::nullopt;
}

}  // namespace corv
