#include "outline/ring_turn.hpp"

#include <cmath>

#include "common/exact_trig.hpp"
#include "outline/ring_arc.hpp"

namespace corv {

double sharp_turn_cosine(double min_angle_deg) {
    const auto c = exact_cos(min_angle_deg * kRadiansPerDegree);
    return c ? *c : NAN;
}

std::optional<RingTurn> sharp_ring_turn(RingView ring, std::span<const double> cumulative, double L, double s,
                                        double arm, double cos_threshold) {
    const OutlinePoint before = point_at_ring_length(ring, cumulative, wrap_arc(s - arm, L));
    const OutlinePoint at = point_at_ring_length(ring, cumulative, s);
    const OutlinePoint after = point_at_ring_length(ring, cumulative, wrap_arc(s + arm, L));
    const ChordTurn t = chord_turn(before, at, after);
    if (!(t.li >= 0.25) || !(t.lo >= 0.25)) return std::nullopt;
    const double c = turn_cosine(t);
    if (!(cos_threshold > c)) return std::nullopt;
    return RingTurn{at, std::acos(c) * kDegreesPerRadian, t.ix * t.oy - t.iy * t.ox};
}

}  // namespace corv
