#pragma once
// Whether the straight link between two points may count as lying in a region when a small excursion
// over the boundary is tolerated: every part of it inside the region, or outside the outer ring but
// within 0.32 t of the boundary, or inside a hole but within 0.2 t of it. The link is cut where it
// crosses or touches the boundary; each piece is judged at its midpoint, and pieces outside the region
// are held against the boundary distance by a certified bisection. The indexed form (memoised per
// region index) and the plain form over the rings run the same steps and give the same verdict.

#include <cstdint>
#include <vector>

#include "outline/ring.hpp"
#include "outline/shape_index.hpp"

namespace corv {

// The link from P0 to P1 with its derived quantities, computed once.
struct LinkGeometry {
    double x0 = 0;
    double y0 = 0;
    double x1 = 0;
    double y1 = 0;
    double dx = 0;
    double dy = 0;
    double l2 = 0;  // squared length
    double l = 0;   // length

    LinkGeometry(double ax, double ay, double bx, double by);
    // The point at parameter s.
    OutlinePoint at(double s) const { return {dx * s + x0, dy * s + y0}; }
    // The link's box widened by 1e-6 on every side.
    RingBox crossing_box() const;
};

bool segment_inside_shape(const OutlineShape& shape, double x0, double y0, double x1, double y1, double t);

// The same verdict without any index or memo.
bool segment_inside_rings(double x0, double y0, double x1, double y1, RingView outer, RingsView holes, double t);

// Sorts the crossing parameters of a link, drops each one within 1e-6 of the last one kept (the smaller
// stays), and closes the list with 1.0 when the last one kept is below 0.999999.
void merge_crossings(std::vector<double>& params);

// Appends the crossing parameters of the boundary edges below `node` of the region's own tree whose
// boxes meet `box_b`.
void collect_tree_crossings(const OutlineShape& shape, std::uint64_t node, const RingBox& box_b,
                            const RingBox& box_a, const LinkGeometry& link, std::vector<double>& crossings);
// The same below `node` of one of the region's trees.
void collect_crossings_in_tree(const OutlineShape& shape, const SegmentTreeView& tree, std::uint64_t node,
                               const RingBox& box_b, const RingBox& box_a, const LinkGeometry& link,
                               std::vector<double>& crossings);

// Appends the crossing parameters of one ring's edges (nothing for fewer than 3 points or a ring box
// that misses `box_a`).
void collect_ring_crossings(const RingBox& box_a, const LinkGeometry& link, std::vector<double>& crossings,
                            RingView ring);

}  // namespace corv
