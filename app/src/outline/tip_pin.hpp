#pragma once
// Where the stone pinned on a convex corner of an inner ring stands. The thin-stroke reinforcement
// lifts an inner ring into the shape's convex corners, and into the point of a spike (the apex of an
// "A") so far that the ring's own corner lies a few hundredths of a millimetre inside the ink and a
// stone centred there hangs its hole over the edge. Such a pin is moved back along the corner's
// bisector to where the unreinforced inner ring would have turned: as deep in the shape as the inner
// level, or, in a stroke too thin for that, to where the shape stops getting deeper.

#include <optional>
#include <span>

#include "outline/ring.hpp"
#include "outline/ring_helpers.hpp"
#include "outline/shape_index.hpp"

namespace corv {

// The depth of the inner rings below the outline, in mm, for holes of `hole_diameter` (the outline
// preparation traces them at this depth times its pixels per mm).
inline double inner_level_mm(double hole_diameter) { return 0.5 * hole_diameter * 0.58; }

// The shape a ring's corner pins are kept inside, and how deep. A route along the shape's own outline
// (no inner ring) has none.
struct TipDepth {
    const OutlineShape* shape = nullptr;
    double depth = 0;  // mm
};

// The tip depth of routes along `route_ring` inside `shape`, whose outline is `shape_ring`; none when
// the route ring is the outline itself or the depth is not a positive number.
std::optional<TipDepth> tip_depth_for(const OutlineShape& shape, RingView route_ring, RingView shape_ring,
                                      double hole_diameter);

// The pin's centre (on the 0.0001 mm grid) for corner `c` of `ring`: the corner itself unless it is a
// convex corner lying shallower than `rule.depth`; then the first point of the inward bisector (between
// the ring points `arm` before and after the corner) at that depth, or the deepest one before the
// shape stops getting deeper, less than a `pitch` from the corner.
OutlinePoint tip_pin_centre(const TipDepth& rule, RingView ring, std::span<const double> cumulative, double L,
                            const RingCorner& c, double arm, double pitch);

}  // namespace corv
