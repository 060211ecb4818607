/*
 * Finds the boundary segment or point closest to a query by carrying one record of the best hit
 * through a search. In the tree search the record's distance is also the pruning radius, so each
 * hit shrinks what is left to visit, across several trees as well. Non-finite queries or indexes
 * go to scans over the rings instead. Point queries project the query onto the winning segment,
 * and the radius query starts its record at the radius so that far boxes are dropped from the
 * outset.
 */
#include "outline/nearest_boundary.hpp"

#include <cmath>

namespace corv {
namespace {

// Largest of the four box excesses and 0; NaN terms are skipped.
double box_gap(const RingBox& b, double x, double y) {
    // The largest excess along one axis never exceeds the true distance to the box, so it is a
    // valid lower bound for pruning. For a box from 0 to 10 on both axes and the query (13, 14)
    // the excesses are 3 and 4, so the gap is 4 while the distance is 5. Inside the box it is 0.
    double g = 0;
    const double terms[4] = {b.min_x - x, x - b.max_x, b.min_y - y, y - b.max_y};
    for (const double t : terms) {
        if (t > g) g = t;
    }
    return g;
}

// Shapes with such a ring are kept off the tree path, because only the plain scan of
// nearest_boundary_point measures a lone point.
bool has_single_point_ring(const OutlineShape& shape) {
    if (shape.outer.size() == 1) return true;
    for (const Ring& h : shape.holes) {
        if (h.size() == 1) return true;
    }
    return false;
}

BoundaryPoint projection(OutlinePoint q, const NearestSegment& s) { return {nearest_on_edge(q, s.a, s.b), s.distance}; }

void nearest_in_tree(const SegmentTreeView& t, double tolerance, std::uint64_t node, double x, double y,
                     NearestSegment& record) {
    const OutlinePoint q{x, y};
    for (;;) {
        const BoxTreeNode& nd = t.nodes[node];
        // The comparison is strict because a box exactly as far as the record may still hold an
        // equally near segment with a lower id. The tolerance only makes pruning less eager.
        if (box_gap(nd.box, x, y) > record.distance + tolerance) return;
        if (nd.inner) {
            const double gl = box_gap(t.nodes[nd.left].box, x, y);
            const double gr = box_gap(t.nodes[nd.right].box, x, y);
            // The nearer child is searched first, by recursion, so the record has shrunk before
            // the loop tests the farther one. With gaps 2 and 5, a hit at distance 3 in the first
            // child rules out the second, provided the tolerance is below 2.
            if (gl > gr) {
                nearest_in_tree(t, tolerance, nd.right, x, y, record);
                node = nd.left;
            } else {
                nearest_in_tree(t, tolerance, nd.left, x, y, record);
                node = nd.right;
            }
            continue;
        }
        for (std::uint64_t i = nd.start; i < nd.end; ++i) {
            const BoundarySegment& s = t.segments[i];
            if (box_gap(s.box, x, y) > record.distance + tolerance) continue;
            const double d = edge_distance(q, s.a, s.b);
            // The offset makes ids comparable between trees. On equal distance the lower id wins,
            // so the order of visiting does not change the answer: of ids 7 and 3 at distance 2.5,
            // 3 remains either way.
            const std::uint64_t id = t.id_offset + s.id;
            if (d < record.distance || (d == record.distance && id < record.id)) {
                record.a = s.a;
                record.b = s.b;
                record.distance = d;
                record.id = id;
            }
        }
        return;
    }
}

// The nearest of every segment of the shape (or none within the record's distance).
void nearest_in_trees(const OutlineShape& shape, double x, double y, NearestSegment& record) {
    // Node 0 is the root of each tree, and the record passes from one tree to the next.
    for (const SegmentTreeView& t : segment_trees(*shape.index)) nearest_in_tree(t, shape.index->tolerance, 0, x, y, record);
}

}  // namespace

void nearest_segment_in_tree(const OutlineShape& shape, std::uint64_t node, double x, double y,
                             NearestSegment& record) {
    nearest_in_tree(own_segment_tree(*shape.index), shape.index->tolerance, node, x, y, record);
}

// The id is left untouched here, so after a ring scan only the distance tells whether an edge was
// found. A NaN distance fails the comparison and is ignored.
void update_nearest_segment(OutlinePoint query, NearestSegment& record, RingView ring) {
    const std::size_t n = ring.size();
    if (n < 2) return;
    auto consider = [&](OutlinePoint a, OutlinePoint b) {
        const double d = edge_distance(query, a, b);
        if (d < record.distance) {
            record.a = a;
            record.b = b;
            record.distance = d;
        }
    };
    for (std::size_t i = 0; i + 1 < n; ++i) consider(ring[i], ring[i + 1]);
    consider(ring[n - 1], ring[0]);
}

NearestSegment nearest_boundary_segment(const OutlineShape& shape, double x, double y) {
    const OutlinePoint q{x, y};
    NearestSegment record{q, INFINITY, std::numeric_limits<std::uint64_t>::max(), q};
    if (std::isfinite(x) && std::isfinite(y) && shape.index->all_finite) {
        nearest_in_trees(shape, x, y, record);
        return record;
    }
    return nearest_segment_in_rings(shape.outer, shape.holes, x, y);
}

NearestSegment nearest_segment_in_rings(RingView outer, RingsView holes, double x, double y) {
    const OutlinePoint q{x, y};
    NearestSegment record{q, INFINITY, std::numeric_limits<std::uint64_t>::max(), q};
    update_nearest_segment(q, record, outer);
    for (const Ring& h : holes) update_nearest_segment(q, record, h);
    return record;
}

std::optional<BoundaryPoint> nearest_boundary_point(const OutlineShape& shape, double x, double y) {
    const OutlinePoint q{x, y};
    if (std::isfinite(x) && std::isfinite(y) && shape.index->all_finite && !has_single_point_ring(shape)) {
        const NearestSegment s = nearest_boundary_segment(shape, x, y);
        // An infinite distance means the trees held no segment, so there is nothing to project
        // onto.
        if (!std::isfinite(s.distance)) return std::nullopt;
        return projection(q, s);
    }
    // Plain scan: a ring of one point counts as the point itself.
    std::optional<BoundaryPoint> best;
    double best_distance = INFINITY;
    auto scan = [&](RingView ring) {
        const std::size_t n = ring.size();
        if (n == 0) return;
        auto consider = [&](OutlinePoint a, OutlinePoint b) {
            const OutlinePoint p = nearest_on_edge(q, a, b);
            const double d = safe_hypot(q.x - p.x, q.y - p.y);
            if (d < best_distance) {
                best_distance = d;
                best = BoundaryPoint{p, d};
            }
        };
        for (std::size_t i = 0; i + 1 < n; ++i) consider(ring[i], ring[i + 1]);
        // The closing edge also serves a ring of one point: the loop above does nothing, and the
        // edge from the point to itself yields the point.
        consider(ring[n - 1], ring[0]);
    };
    scan(shape.outer);
    for (const Ring& h : shape.holes) scan(h);
    if (!std::isfinite(best_distance)) return std::nullopt;
    return best;
}

std::optional<BoundaryPoint> nearest_boundary_point_within(const OutlineRunContext& ctx, const OutlineShape& shape,
                                                           double x, double y, double radius) {
    const bool bounded = ctx.route && ctx.route->local_membership && std::isfinite(x) && std::isfinite(y) &&
                         shape.index->all_finite && radius > 0 && std::isfinite(radius) &&
                         !has_single_point_ring(shape);
    if (bounded) {
        const OutlinePoint q{x, y};
        const SegmentTrees trees = segment_trees(*shape.index);
        if (trees.empty()) return std::nullopt;
        // Seeding the distance with the radius prunes from the first node. With a radius of 2, a
        // box at gap 3 is skipped at once if the tolerance is below 1.
        NearestSegment record{q, radius, std::numeric_limits<std::uint64_t>::max(), q};
        for (const SegmentTreeView& t : trees) nearest_in_tree(t, shape.index->tolerance, 0, x, y, record);
        // A segment at exactly the radius can enter the record, because its id is lower than the
        // starting one. The distance is therefore tested again, strictly.
        if (record.id != std::numeric_limits<std::uint64_t>::max() && record.distance < radius) {
            return projection(q, record);
        }
        return std::nullopt;
    }
    // The fallback searches without a bound and filters afterwards with the same strict
    // comparison. A zero, negative or NaN radius yields no point.
    const auto r = nearest_boundary_point(shape, x, y);
    if (r && r->distance < radius) return r;
    return std::nullopt;
}

}  // namespace corv
