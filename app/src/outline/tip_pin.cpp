#include "outline/tip_pin.hpp"

#include <algorithm>
#include <cmath>

#include "outline/exact_pair_tests.hpp"
#include "outline/nearest_boundary.hpp"
#include "outline/point_location.hpp"
#include "outline/ring_arc.hpp"

namespace corv {

namespace {

// Steps along the bisector: a pin ends at most this much past the point where it reaches the depth.
constexpr double kBisectorStep = 0.05;
constexpr double kPlateauRun = 0.5;
constexpr double kPlateauGain = 0.02;
// A pin moves less than a pitch, so the ring's own corner behind it stays too close to take a stone:
// the spans between pins cannot lay one on the tip after all.
constexpr double kTipReach = 0.9;

double depth_in(const OutlineShape& shape, OutlinePoint q) {
    if (!point_in_shape(shape, q.x, q.y).in_region()) return -1;
    const std::optional<BoundaryPoint> b = nearest_boundary_point(shape, q.x, q.y);
    return b ? b->distance : -1;
}

}  // namespace

std::optional<TipDepth> tip_depth_for(const OutlineShape& shape, RingView route_ring, RingView shape_ring,
                                      double hole_diameter) {
    const double depth = inner_level_mm(hole_diameter);
    if (!(depth > 0) || !std::isfinite(depth)) return std::nullopt;
    if (std::ranges::equal(route_ring, shape_ring)) return std::nullopt;
    return TipDepth{&shape, depth};
}

OutlinePoint tip_pin_centre(const TipDepth& rule, RingView ring, std::span<const double> cumulative, double L,
                            const RingCorner& c, double arm, double pitch) {
    const OutlinePoint corner = round_pair_fixed4(c.x, c.y);
    if (!c.convex || rule.shape == nullptr) return corner;
    const OutlinePoint C{c.x, c.y};
    double best = depth_in(*rule.shape, C);
    if (best < 0 || best >= rule.depth) return corner;

    const OutlinePoint P = point_at_ring_length(ring, cumulative, wrap_arc(c.arc - arm, L));
    const OutlinePoint N = point_at_ring_length(ring, cumulative, wrap_arc(c.arc + arm, L));
    const double lp = std::hypot(P.x - C.x, P.y - C.y);
    const double ln = std::hypot(N.x - C.x, N.y - C.y);
    if (!(lp > 0) || !(ln > 0)) return corner;
    double ux = (P.x - C.x) / lp + (N.x - C.x) / ln;
    double uy = (P.y - C.y) / lp + (N.y - C.y) / ln;
    const double lu = std::hypot(ux, uy);
    if (!(lu > 1e-9)) return corner;
    ux /= lu;
    uy /= lu;

    // The depth of a traced outline wavers by a few thousandths of a millimetre from step to step, so
    // the shape counts as no longer getting deeper only after half a millimetre without 0.02 mm of gain.
    OutlinePoint at = C;
    double gained_at = 0;
    double gained_depth = best;
    const double reach = kTipReach * pitch;
    for (int k = 1; k * kBisectorStep <= reach && k * kBisectorStep - gained_at <= kPlateauRun; ++k) {
        const double t = k * kBisectorStep;
        const OutlinePoint q{C.x + ux * t, C.y + uy * t};
        const double d = depth_in(*rule.shape, q);
        if (d < 0) break;
        if (d > best) {
            best = d;
            at = q;
        }
        if (d >= rule.depth) break;
        if (d >= gained_depth + kPlateauGain) {
            gained_at = t;
            gained_depth = d;
        }
    }

    return round_pair_fixed4(at.x, at.y);
}

}  // namespace corv
