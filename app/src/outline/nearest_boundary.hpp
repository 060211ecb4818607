#pragma once
// The nearest boundary of an outline shape: the nearest segment (for the segment containment test)
// and the nearest boundary point, optionally only within a radius. A branch-and-bound search of the
// segment tree answers when the index allows it, plain scans otherwise; ties go to the segment that
// comes first in flattening order, so both ways give the same answer.

#include <cstdint>
#include <limits>
#include <optional>

#include "outline/ring.hpp"
#include "outline/run_context.hpp"
#include "outline/shape_index.hpp"

namespace corv {

struct NearestSegment {
    OutlinePoint a;
    double distance = INFINITY;
    std::uint64_t id = std::numeric_limits<std::uint64_t>::max();  // none
    OutlinePoint b;
};

struct BoundaryPoint {
    OutlinePoint point;
    double distance = 0;
};

// The nearest boundary segment of the region (distance +inf and a = b = the query without one).
NearestSegment nearest_boundary_segment(const OutlineShape& shape, double x, double y);

// The plain scan of nearest_boundary_segment: the outer ring, then each hole in order.
NearestSegment nearest_segment_in_rings(RingView outer, RingsView holes, double x, double y);

// Improves the record from the subtree below `node` of the region's own tree.
void nearest_segment_in_tree(const OutlineShape& shape, std::uint64_t node, double x, double y,
                             NearestSegment& record);

// Improves the record from the edges of one ring; only a strictly nearer edge replaces it.
void update_nearest_segment(OutlinePoint query, NearestSegment& record, RingView ring);

std::optional<BoundaryPoint> nearest_boundary_point(const OutlineShape& shape, double x, double y);

// The nearest boundary point when it lies strictly closer than `radius`. Inside a layout run with
// local membership on, a search bounded by the radius answers; otherwise the unbounded query decides.
std::optional<BoundaryPoint> nearest_boundary_point_within(const OutlineRunContext& ctx, const OutlineShape& shape,
                                                           double x, double y, double radius);

}  // namespace corv
