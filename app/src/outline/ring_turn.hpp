#pragma once
// The turn of a ring at an arc position, measured between the chord that arrives from one arm's length
// back and the chord that leaves for one arm's length on: the way the corner finders sample a ring.

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>

#include "outline/ring.hpp"
#include "outline/ring_arc.hpp"

namespace corv {

// The chords from a to b and from b to c, with their lengths.
struct ChordTurn {
    double ix = 0, iy = 0;  // arriving
    double ox = 0, oy = 0;  // leaving
    double li = 0, lo = 0;
};

inline ChordTurn chord_turn(OutlinePoint a, OutlinePoint b, OutlinePoint c) {
    ChordTurn t{b.x - a.x, b.y - a.y, c.x - b.x, c.y - b.y};
    t.li = safe_hypot(t.ix, t.iy);
    t.lo = safe_hypot(t.ox, t.oy);
    return t;
}

// The cosine of the angle between the chords, clamped to [-1, 1] (NaN stays NaN); the caller has
// checked that neither chord is too short to measure.
inline double turn_cosine(const ChordTurn& t) {
    return std::clamp((t.ix * t.ox + t.iy * t.oy) / (t.li * t.lo), -1.0, 1.0);
}

struct RingTurn {
    OutlinePoint at;      // the ring's point at the arc position
    double turn_deg = 0;  // 0 for a straight continuation
    double cross = 0;     // arriving x leaving chord: its sign says which way the ring turns
};

// The cosine a turn must be below to be sharper than min_angle_deg, by the program's own cosine so that
// every machine finds the same corners; NaN, which no turn is below, where it has none.
double sharp_turn_cosine(double min_angle_deg);

// The turn at arc position s of a ring of perimeter L when it is sharp: both chords at least 0.25 long
// and the cosine of the angle between them below cos_threshold. A NaN chord or cosine is no turn.
// Inline: the corner finders ask it at every sample of a ring.
[[gnu::always_inline]] inline std::optional<RingTurn> sharp_ring_turn(RingView ring, std::span<const double> cumulative,
                                                                      double L, double s,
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
