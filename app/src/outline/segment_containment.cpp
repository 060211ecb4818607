/*
 * Decides whether a link may count as inside a region by cutting it at its boundary crossings and
 * judging each piece on its own. link_verdict holds the steps once; two oracles supply location,
 * nearest segment and crossings, either from the index or straight from the rings. Pieces outside
 * the region must be proved to stay near the boundary, and what cannot be proved within the budget
 * is refused. segment_inside_shape also keeps a memo of verdicts in the region index, so shapes
 * that share an index share the memo.
 */
#include "outline/segment_containment.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "outline/nearest_boundary.hpp"
#include "outline/point_location.hpp"

namespace corv {
namespace {

// Both are shares of t: with t = 5 a link may stray 1.6 beyond the outer ring but only 1.0 into a
// hole.
constexpr double kOutsideShare = 0.32;
constexpr double kHoleShare = 0.2;
constexpr int kBisectionBudget = 4096;

// The crossing test of one boundary edge S -> E against the link: a proper crossing inside both gives
// its parameter; otherwise each end of the edge lying on the link gives its own.
void edge_crossings(const LinkGeometry& k, OutlinePoint s, OutlinePoint e, std::vector<double>& out) {
    const double sx = e.x - s.x;
    const double sy = e.y - s.y;
    const double wx = s.x - k.x0;
    const double wy = s.y - k.y0;
    // m is the cross product of link and edge direction; dividing by it solves for u along the
    // edge and tau along the link. For the link (0,0) to (10,0) and the edge (4,-1) to (4,3), m =
    // 40, u = 10 / 40 = 0.25 and tau = 16 / 40 = 0.4.
    const double m = k.dx * sy - k.dy * sx;
    if (!(std::fabs(m) <= 1e-12)) {
        const double u = (k.dy * wx - k.dx * wy) / m;
        if (!(u > 1.000000001 || u < -1e-9 || std::isnan(u))) {
            const double tau = (sy * wx - sx * wy) / m;
            // Crossings at the link's own ends are left out, since the caller already lists 0 and
            // 1.
            if (1e-9 < tau && tau < 0.999999999) {
                out.push_back(tau);
                return;
            }
        }
    }
    for (const OutlinePoint v : {s, e}) {
        const double vx = v.x - k.x0;
        const double vy = v.y - k.y0;
        // The cross product is the link's length times the distance of v from its line, so this
        // accepts ends within 1e-6 of the line. An edge lying along the link passes for both ends
        // and so cuts the link twice.
        if (std::fabs(vx * k.dy - vy * k.dx) <= k.l * 1e-6) {
            const double tau = (vx * k.dx + vy * k.dy) / k.l2;
            if (1e-9 < tau && tau < 0.999999999) out.push_back(tau);
        }
    }
}

// The verdict once the point case and the crossings are settled by the oracle: `locate` (point
// location), `nearest` (nearest boundary segment) and `collect` (crossing parameters).
template <class Oracle>
bool link_verdict(const Oracle& oracle, const LinkGeometry& k, double t) {
    const double out_limit = kOutsideShare * t;
    const double hole_limit = kHoleShare * t;
    // A link this short has no usable direction, and the projection would divide by a squared
    // length near zero, so it is judged as a single point.
    if (k.l <= 1e-12) {
        const PointLocation p = oracle.locate(k.x0, k.y0);
        if (p.in_region()) return true;
        const double dist = oracle.nearest(k.x0, k.y0).distance;
        return (p.inside_hole ? hole_limit : out_limit) >= dist;
    }
    std::vector<double> params{0.0, 1.0};
    oracle.collect(k, params);
    merge_crossings(params);
    if (params.size() < 2) return true;

    std::vector<std::pair<double, double>> stack;
    stack.reserve(64);
    for (std::size_t i = 0; i + 1 < params.size(); ++i) {
        const double sa = params[i];
        const double sb = params[i + 1];
        // No boundary crossing is left between two neighbouring parameters, so the midpoint's
        // location stands for the whole piece.
        const OutlinePoint mid = k.at((sa + sb) * 0.5);
        const PointLocation where = oracle.locate(mid.x, mid.y);
        if (where.in_region()) continue;
        const double limit = where.inside_hole ? hole_limit : out_limit;
        const OutlinePoint pa = k.at(sa);
        const OutlinePoint pb = k.at(sb);
        // A piece with an end beyond the limit can never pass, so this spares it the bisection.
        if (oracle.nearest(pa.x, pa.y).distance > limit || oracle.nearest(pb.x, pb.y).distance > limit) return false;

        stack.clear();
        stack.emplace_back(sa, sb);
        // Each piece gets its own budget. Below, the empty stack is tested before the budget is
        // lowered, so a piece settled on its very last step still passes.
        int budget = kBisectionBudget;
        for (;;) {
            // These are copies on purpose: the split below overwrites the top entry and may move
            // the stack's storage while s and u are still needed.
            const auto [s, u] = stack.back();
            const double v = (s + u) * 0.5;
            const OutlinePoint pv = k.at(v);
            const NearestSegment n = oracle.nearest(pv.x, pv.y);
            const double dv = n.distance;
            if (dv > limit) return false;
            bool settled = false;
            // The distance to one segment is convex along a straight line, so if both ends are
            // within the limit of the same segment, everything between them is too.
            if (edge_distance(k.at(s), n.a, n.b) <= limit && edge_distance(k.at(u), n.a, n.b) <= limit) {
                settled = true;
            } else {
                // Every point of the piece lies within half its length of its midpoint.
                const double q = (u - s) * k.l;
                if (q * 0.5 + dv <= limit) {
                    settled = true;
                } else if (q <= 1e-6) {
                    // A piece of at most 1e-6 is not split again; it passes with a slack of 1e-9
                    // or fails the whole link.
                    if (!(q * 0.5 + dv <= limit + 1e-9)) return false;
                    settled = true;
                } else {
                    // The left half replaces the piece and the right half goes on top, so the
                    // right one is examined next.
                    stack.back() = {s, v};
                    stack.emplace_back(v, u);
                }
            }
            if (settled) stack.pop_back();
            if (stack.empty()) break;
            if (--budget == 0) return false;
        }
    }
    return true;
}

struct IndexedOracle {
    const OutlineShape& shape;
    PointLocation locate(double x, double y) const { return point_in_shape(shape, x, y); }
    NearestSegment nearest(double x, double y) const { return nearest_boundary_segment(shape, x, y); }
    void collect(const LinkGeometry& k, std::vector<double>& out) const {
        const RegionIndex& ix = *shape.index;
        const RingBox a = k.crossing_box();
        // Edge and node boxes are tested against the box widened by the region's tolerance, ring
        // boxes against the plain one, as in the form without an index.
        RingBox b = a;
        b.min_x -= ix.tolerance;
        b.min_y -= ix.tolerance;
        b.max_x += ix.tolerance;
        b.max_y += ix.tolerance;
        for (const SegmentTreeView& t : segment_trees(*shape.index)) collect_crossings_in_tree(shape, t, 0, b, a, k, out);
    }
};

struct RingsOracle {
    RingView outer;
    RingsView holes;
    PointLocation locate(double x, double y) const { return point_in_rings(outer, holes, x, y); }
    NearestSegment nearest(double x, double y) const { return nearest_segment_in_rings(outer, holes, x, y); }
    void collect(const LinkGeometry& k, std::vector<double>& out) const {
        const RingBox a = k.crossing_box();
        collect_ring_crossings(a, k, out, outer);
        for (const Ring& h : holes) collect_ring_crossings(a, k, out, h);
    }
};

// Keys compare bit patterns, so 0.0 and -0.0 are different keys, and so is the same link with its
// ends swapped.
SegmentMemoKey memo_key(double x0, double y0, double x1, double y1, double t) {
    return {std::bit_cast<std::uint64_t>(x0), std::bit_cast<std::uint64_t>(y0), std::bit_cast<std::uint64_t>(x1),
            std::bit_cast<std::uint64_t>(y1), std::bit_cast<std::uint64_t>(t)};
}

}  // namespace

void merge_crossings(std::vector<double>& params) {
    std::sort(params.begin(), params.end());
    std::size_t kept = 0;
    for (const double v : params) {
        // Compacts in place, as `kept` never passes the read position. {0, 1, 0.4, 0.4000005}
        // becomes {0, 0.4, 1}; with 0.9999995 in the list, the 1 is dropped and 0.9999995 ends it.
        if (kept == 0 || v - params[kept - 1] > 1e-6) params[kept++] = v;
    }
    params.resize(kept);
    if (params.empty() || params.back() < 0.999999) params.push_back(1.0);
}

LinkGeometry::LinkGeometry(double ax, double ay, double bx, double by)
    : x0(ax), y0(ay), x1(bx), y1(by), dx(bx - ax), dy(by - ay) {
    l2 = dy * dy + dx * dx;
    l = std::sqrt(l2);
}

RingBox LinkGeometry::crossing_box() const {
    return {std::min(x0, x1) - 1e-6, std::min(y0, y1) - 1e-6, std::max(x0, x1) + 1e-6, std::max(y0, y1) + 1e-6};
}

void collect_tree_crossings(const OutlineShape& shape, std::uint64_t node, const RingBox& box_b,
                            const RingBox& box_a, const LinkGeometry& link, std::vector<double>& crossings) {
    // When the holes are shared, the region's own tree holds just the outer ring, so the holes'
    // edges are not found here.
    collect_crossings_in_tree(shape, own_segment_tree(*shape.index), node, box_b, box_a, link, crossings);
}

void collect_crossings_in_tree(const OutlineShape& shape, const SegmentTreeView& t, std::uint64_t node,
                               const RingBox& box_b, const RingBox& box_a, const LinkGeometry& link,
                               std::vector<double>& crossings) {
    const RegionIndex& ix = *shape.index;
    for (;;) {
        const BoxTreeNode& nd = t.nodes[node];
        if (!nd.box.overlaps(box_b)) return;
        if (nd.inner) {
            // Recursion takes the left child and the loop goes on with the right one, which keeps
            // the call depth down.
            collect_crossings_in_tree(shape, t, nd.left, box_b, box_a, link, crossings);
            node = nd.right;
            continue;
        }
        for (std::uint64_t i = nd.start; i < nd.end; ++i) {
            const BoundarySegment& s = t.segments[i];
            // Rings of two points have segments in the tree but bound no area; skipping them
            // matches collect_ring_crossings.
            if (!s.box.overlaps(box_b) || shape.ring(s.ring).size() < 3 || !ix.ring_boxes[s.ring].overlaps(box_a)) {
                continue;
            }
            edge_crossings(link, s.a, s.b, crossings);
        }
        return;
    }
}

void collect_ring_crossings(const RingBox& box_a, const LinkGeometry& link, std::vector<double>& crossings,
                            RingView ring) {
    const std::size_t n = ring.size();
    if (n < 3 || !ring_box(ring).overlaps(box_a)) return;
    for (std::size_t i = 0; i + 1 < n; ++i) edge_crossings(link, ring[i], ring[i + 1], crossings);
    // The closing edge is added here because a ring does not repeat its first point.
    edge_crossings(link, ring[n - 1], ring[0], crossings);
}

bool segment_inside_rings(double x0, double y0, double x1, double y1, RingView outer, RingsView holes, double t) {
    if (outer.size() < 3) return true;
    return link_verdict(RingsOracle{outer, holes}, LinkGeometry(x0, y0, x1, y1), t);
}

bool segment_inside_shape(const OutlineShape& shape, double x0, double y0, double x1, double y1, double t) {
    const RegionIndex& ix = *shape.index;
    const SegmentMemoKey key = memo_key(x0, y0, x1, y1, t);
    if (!ix.segment_memo.empty()) {
        const auto it = ix.segment_memo.find(key);
        if (it != ix.segment_memo.end()) return it->second;
    }
    bool verdict = false;
    // An index with non-finite points has no segment tree, and non-finite arguments would defeat
    // the box tests, so both go to the plain form.
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(t) ||
        !ix.all_finite) {
        verdict = segment_inside_rings(x0, y0, x1, y1, shape.outer, shape.holes, t);
    } else if (shape.outer.size() < 3) {
        verdict = true;
    } else {
        verdict = link_verdict(IndexedOracle{shape}, LinkGeometry(x0, y0, x1, y1), t);
    }
    // A full memo takes no new entries but still answers for the old ones. The write reaches the
    // shared index even though the shape is const.
    if (ix.segment_memo.size() < kSegmentMemoLimit) ix.segment_memo.insert_or_assign(key, verdict);
    return verdict;
}

}  // namespace corv
