/*
 * Decides whether points lie inside an outline's rings by even-odd crossing counts. point_in_shape
 * picks the route: the row-bucket index for finite points of moderate size, the segment trees when
 * that index is absent or the coordinates are too large, and a plain ring scan when something is
 * not finite. The tree route collects one parity flag per ring, with the outer ring at 0 and the
 * holes after it.
 */
#include "outline/point_location.hpp"

#include <array>
#include <cmath>
#include <vector>

namespace corv {

namespace {

void parity_in_tree(const OutlineShape& shape, const SegmentTreeView& t, std::uint64_t node, double x, double y,
                    std::span<std::uint8_t> parity) {
    const double tolerance = shape.index->tolerance;
    for (;;) {
        const BoxTreeNode& nd = t.nodes[node];
        // Crossings are counted to the right of the point, so a box can be skipped when it lies
        // wholly to the left, but not when it lies to the right.
        if (nd.box.min_y > y || y > nd.box.max_y || x > nd.box.max_x + tolerance) return;
        if (nd.inner) {
            // Recursion covers the left child and the loop carries on with the right one, so only
            // left branches add to the call depth.
            parity_in_tree(shape, t, nd.left, x, y, parity);
            node = nd.right;
            continue;
        }
        for (std::uint64_t i = nd.start; i < nd.end; ++i) {
            const BoundarySegment& s = t.segments[i];
            if (shape.ring(s.ring).size() < 3) continue;
            if (edge_crosses_right(x, y, s.a, s.b)) parity[s.ring] ^= 1;
        }
        return;
    }
}

}  // namespace

// Walks only the region's own tree, unlike point_in_shape, which goes through all of its segment
// trees. Flags are flipped, not reset, so the caller must clear parity first or deliberately
// accumulate into it.
void ring_parity_in_tree(const OutlineShape& shape, std::uint64_t node, double x, double y,
                         std::span<std::uint8_t> parity) {
    parity_in_tree(shape, own_segment_tree(*shape.index), node, x, y, parity);
}

PointLocation point_in_shape(const OutlineShape& shape, double x, double y) {
    const RegionIndex& ix = *shape.index;
    PointLocation out;
    if (ix.all_finite && std::isfinite(x) && std::isfinite(y)) {
        if (ix.membership && std::fabs(x) <= 1'000'000.0 && std::fabs(y) <= 1'000'000.0) {
            const LocalMembershipIndex& lm = *ix.membership;
            out.inside_outer = point_in_ring_indexed(lm.ring_rows[0], x, y, shape.outer, ix.tolerance);
            const LocalMembershipIndex& hm = lm.holes();
            out.inside_hole =
                !hm.holes_tree.empty() && point_in_holes_indexed(hm, 0, x, y, shape.holes, ix.tolerance);
            return out;
        }
        const std::size_t rings = shape.holes.size() + 1;
        // Up to 127 holes plus the outer ring fit on the stack, which spares the common query a
        // heap allocation.
        std::array<std::uint8_t, 128> small{};
        std::vector<std::uint8_t> large;
        std::span<std::uint8_t> parity;
        if (rings <= small.size()) {
            parity = std::span<std::uint8_t>(small.data(), rings);
        } else {
            large.assign(rings, 0);
            parity = large;
        }
        // A ring's parity is final only after all trees have been visited, so no flag may be read
        // inside this loop.
        for (const SegmentTreeView& t : segment_trees(*shape.index)) parity_in_tree(shape, t, 0, x, y, parity);
        out.inside_outer = parity[0] != 0;
        for (std::size_t k = 1; k < rings; ++k) {
            if (parity[k] != 0) {
                out.inside_hole = true;
                break;
            }
        }
        return out;
    }
    return point_in_rings(shape.outer, shape.holes, x, y);
}

PointLocation point_in_rings(RingView outer, RingsView holes, double x, double y) {
    PointLocation out;
    out.inside_outer = ring_contains(outer, x, y);
    for (const Ring& hole : holes) {
        if (ring_contains(hole, x, y)) {
            out.inside_hole = true;
            break;
        }
    }
    return out;
}

bool any_point_in_ring(const RingBox& box, RingView ring, double max_distance, std::span<const OutlinePoint> points) {
    for (const OutlinePoint& p : points) {
        // The negated form also skips points with a NaN coordinate. The box has the last word: a
        // point outside it is passed over even if the ring is within max_distance.
        if (!(box.min_x <= p.x && p.x <= box.max_x && box.min_y <= p.y && p.y <= box.max_y)) continue;
        if (ring.size() >= 3 && ring_contains(ring, p.x, p.y)) return true;
        if (distance_to_polyline(p.x, p.y, ring) <= max_distance) return true;
    }
    return false;
}

double polygon_signed_area(RingView ring) { return shoelace_sum(ring) * 0.5; }

}  // namespace corv
