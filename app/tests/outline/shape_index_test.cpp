/*
 * Checks how rings become a searchable index and how a run reuses such indexes. The build tests
 * look inside the result: flattened segments, box trees, row buckets, and the conditions under
 * which the extra parts are left out. The cache tests give build_shape_index a context with a
 * route state and compare index pointers to see whether a region was reused or rebuilt, so the
 * order of their builds matters. Regions with equal holes can share the holes' part, and those
 * shapes must answer like a single tree. Keys are compared by bits, whether built beforehand or
 * read from the rings.
 */
#include "outline/shape_index.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "outline/nearest_boundary.hpp"
#include "outline/point_location.hpp"
#include "outline/segment_containment.hpp"
#include "outline_fixtures.hpp"

namespace corv {
namespace {

using test::circle;
using test::rect;

std::vector<Ring> small_holes(int count) {
    std::vector<Ring> out;
    for (int i = 0; i < count; ++i) out.push_back(rect(i * 3.0, 0, i * 3.0 + 1, 1));
    return out;
}

TEST(ShapeIndexBuild, FlatteningAndSegmentTree) {
    struct Case {
        Ring outer;
        std::size_t segments;
        std::size_t nodes;
    };
    const Ring one{{1, 2}};
    // A leaf holds up to 8 segments: 8 edges give one node, 9 give a root with two leaves. A
    // single point has no edge, while two points make two edges, one there and one back.
    for (const Case& c : {Case{one, 0, 0}, Case{Ring{{0, 0}, {2, 0}}, 2, 1}, Case{circle(0, 0, 1, 8), 8, 1},
                          Case{circle(0, 0, 1, 9), 9, 3}}) {
        const auto ix = build_region_index(c.outer, {}, false);
        EXPECT_EQ(ix->ring_boxes.size(), 1u);
        EXPECT_EQ(ix->segments.size(), c.segments);
        EXPECT_EQ(ix->segment_tree.size(), c.nodes);
    }
    const auto nine = build_region_index(circle(0, 0, 1, 9), {}, false);
    const auto& t = nine->segment_tree;
    ASSERT_EQ(t.size(), 3u);
    EXPECT_TRUE(t[0].inner);
    EXPECT_EQ(t[0].left, 1u);
    EXPECT_EQ(t[0].right, 2u);
    EXPECT_EQ(t[1].end - t[1].start, 4u);
    EXPECT_EQ(t[2].end - t[2].start, 5u);
    // The left leaf holds the segments with the smaller box centres along the wider axis.
    const bool along_x = (t[0].box.max_x - t[0].box.min_x) >= (t[0].box.max_y - t[0].box.min_y);
    for (std::uint64_t l = t[1].start; l < t[1].end; ++l) {
        for (std::uint64_t r = t[2].start; r < t[2].end; ++r) {
            const RingBox& a = nine->segments[l].box;
            const RingBox& b = nine->segments[r].box;
            EXPECT_LE(along_x ? a.min_x + a.max_x : a.min_y + a.max_y, along_x ? b.min_x + b.max_x : b.min_y + b.max_y);
        }
    }
    // Ids keep the flattening order across rings: outer edges first, the closing edge last.
    const Ring outer = rect(0, 0, 10, 10);
    const std::vector<Ring> holes{rect(2, 2, 3, 3)};
    const auto ix = build_region_index(outer, holes, false);
    ASSERT_EQ(ix->segments.size(), 8u);
    for (const BoundarySegment& s : ix->segments) {
        const Ring& ring = s.ring == 0 ? outer : holes[0];
        // Ring 0 is the outer ring and its edges take ids 0 to 3, so the hole's ids 4 to 7 must be
        // lowered by 4 to index its points. The lookup goes by id because the tree may store
        // segments in another order.
        const std::size_t i = s.id - (s.ring == 0 ? 0 : 4);
        EXPECT_EQ(s.a, ring[i]);
        EXPECT_EQ(s.b, ring[(i + 1) % 4]);
    }
    EXPECT_EQ(ix->tolerance, 10 * 1e-8 + 1e-5);
}

// Twice the box centre along an axis, in the IEEE total order, then the id: the tree's sort key.
std::pair<std::int64_t, std::uint64_t> centre_key(const BoundarySegment& s, bool along_x) {
    const double c = along_x ? s.box.min_x + s.box.max_x : s.box.min_y + s.box.max_y;
    auto b = std::bit_cast<std::int64_t>(c);
    // For a negative number the shifts give a mask of every bit but the sign, and flipping those
    // makes larger magnitudes sort lower; for others the mask is 0. So -0.0 becomes -1 and sorts
    // just below +0.0, which stays 0.
    b ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(b >> 63) >> 1);
    // The id breaks ties between equal centres, so no two segments have equal keys and the strict
    // comparisons in the next test can hold.
    return {b, s.id};
}

TEST(ShapeIndexBuild, SegmentTreeIsTheTreeOfAFullSort) {
    const test::Region region = test::wobbly_region(0, 0, 30, 2000, 5, 37);
    const auto ix = build_region_index(region.outer, region.holes, false);
    const auto& nodes = ix->segment_tree;
    std::size_t leaves = 0;
    for (const BoxTreeNode& n : nodes) {
        RingBox box;
        for (std::uint64_t i = n.start; i < n.end; ++i) box.add(ix->segments[i].box);
        EXPECT_EQ(box, n.box);
        if (!n.inner) {
            EXPECT_LE(n.end - n.start, 8u);
            ++leaves;
            continue;
        }
        const BoxTreeNode& l = nodes[n.left];
        const BoxTreeNode& r = nodes[n.right];
        EXPECT_EQ(l.start, n.start);
        EXPECT_EQ(l.end, (n.start + n.end) / 2);
        EXPECT_EQ(r.start, l.end);
        EXPECT_EQ(r.end, n.end);
        const bool along_x = (n.box.max_x - n.box.min_x) >= (n.box.max_y - n.box.min_y);
        auto largest = centre_key(ix->segments[l.start], along_x);
        for (std::uint64_t i = l.start; i < l.end; ++i) largest = std::max(largest, centre_key(ix->segments[i], along_x));
        for (std::uint64_t i = r.start; i < r.end; ++i) EXPECT_LT(largest, centre_key(ix->segments[i], along_x));
        // A child leaf keeps the order of its parent's sort.
        for (const BoxTreeNode* c : {&l, &r}) {
            // An inner child is skipped because its own split rearranges its range, perhaps along
            // the other axis.
            if (c->inner) continue;
            for (std::uint64_t i = c->start + 1; i < c->end; ++i) {
                EXPECT_LT(centre_key(ix->segments[i - 1], along_x), centre_key(ix->segments[i], along_x));
            }
        }
    }
    EXPECT_GT(leaves, 2000u / 8);
}

TEST(ShapeIndexBuild, NonFiniteCoordinateSwitchesAccelerationOff) {
    for (double bad : {static_cast<double>(NAN), static_cast<double>(INFINITY)}) {
        Ring outer = circle(0, 0, 10, 200);
        outer[50].y = bad;
        // 200 points and 9 holes would be enough for the membership index if the coordinates were
        // finite, so its absence comes from the one bad value. The segments are still flattened in
        // full, 200 + 36 = 236.
        const auto ix = build_region_index(outer, small_holes(9), true);
        EXPECT_FALSE(ix->all_finite);
        EXPECT_TRUE(ix->segment_tree.empty());
        EXPECT_FALSE(ix->membership);
        EXPECT_EQ(ix->segments.size(), 200u + 9 * 4);
    }
}

TEST(ShapeIndexBuild, MembershipIndexThresholds) {
    struct Case {
        int outer_points;
        int holes;
        double scale;
        bool membership;
    };
    // Either 128 outer points or 8 holes are enough, and 127 with 7 are not. The last two rows
    // test the size of the coordinates: a radius of 30 * 25000 = 750000 is still indexed, 30 *
    // 50000 = 1500000 is not.
    for (const Case c : {Case{127, 7, 1, false}, Case{128, 0, 1, true}, Case{10, 8, 1, true}, Case{128, 8, 1, true},
                         Case{128, 8, 1e6 / 40, true}, Case{128, 8, 1e6 / 20, false}}) {
        Ring outer = circle(0, 0, 30 * c.scale, c.outer_points);
        std::vector<Ring> holes = small_holes(c.holes);
        for (Ring& h : holes) {
            for (OutlinePoint& p : h) p = {p.x * c.scale, p.y * c.scale};
        }
        EXPECT_EQ(build_region_index(outer, holes, true)->membership.has_value(), c.membership)
            << c.outer_points << " points, " << c.holes << " holes, scale " << c.scale;
        EXPECT_FALSE(build_region_index(outer, holes, false)->membership.has_value());
    }
}

TEST(ShapeIndexBuild, HoleTreeSplitsLikeTheSegmentTree) {
    for (int holes : {8, 9}) {
        const auto ix = build_region_index(rect(-1, -1, 40, 40), small_holes(holes), true);
        ASSERT_TRUE(ix->membership);
        const auto& tree = ix->membership->holes_tree;
        if (holes == 8) {
            ASSERT_EQ(tree.size(), 1u);
            EXPECT_FALSE(tree[0].inner);
        } else {
            ASSERT_EQ(tree.size(), 3u);
            EXPECT_EQ(tree[1].end - tree[1].start, 4u);
            EXPECT_EQ(tree[2].end - tree[2].start, 5u);
            // Split along x (the holes run along x): the left leaf holds the four leftmost holes.
            for (std::uint64_t i = tree[1].start; i < tree[1].end; ++i) EXPECT_LE(ix->membership->indexed_holes[i], 4u);
        }
    }
    // Holes of fewer than 3 points are not indexed; no indexed hole gives no tree.
    std::vector<Ring> pairs(8, Ring{{1, 1}, {2, 2}});
    const auto ix = build_region_index(rect(0, 0, 5, 5), pairs, true);
    ASSERT_TRUE(ix->membership);
    EXPECT_TRUE(ix->membership->indexed_holes.empty());
    EXPECT_TRUE(ix->membership->holes_tree.empty());
}

TEST(ShapeIndexBuild, RowBuckets) {
    struct Case {
        Ring ring;
        std::size_t buckets;
        double scale;
    };
    const Ring flat{{0, 1}, {1, 1}, {2, 1}, {3, 1}};
    // The expected counts follow one bucket for 8 edges, with at least 1 and at most 64: 100 / 8
    // gives 12, while 600 / 8 = 75 is held at 64. A scale of -1 in a case means the scale is not
    // checked; a ring without height or with only two points has scale 0 and no listed edges.
    for (const Case& c : {Case{circle(0, 0, 1, 15), 1, -1}, Case{circle(0, 0, 1, 100), 12, -1},
                          Case{circle(0, 0, 1, 600), 64, -1}, Case{flat, 1, 0}, Case{Ring{{0, 0}, {0, 1}}, 1, 0}}) {
        const RingRowIndex rows = build_ring_row_index(c.ring);
        EXPECT_EQ(rows.bucket_count(), c.buckets) << c.ring.size();
        if (c.scale == 0) {
            EXPECT_EQ(rows.scale, 0);
            EXPECT_TRUE(rows.edges.empty());
        }
    }
    // Every edge that can count for a y lies in that y's bucket.
    const Ring ring = circle(3, 4, 2, 200, 0.3);
    const RingRowIndex rows = build_ring_row_index(ring);
    for (int k = 0; k <= 1000; ++k) {
        const double y = rows.box.min_y + (rows.box.max_y - rows.box.min_y) * k / 1000;
        // At the top of the box the product can reach bucket_count(), one past the end, so the
        // index is held at the last bucket.
        const std::size_t b =
            std::min<std::size_t>(static_cast<std::size_t>(std::floor((y - rows.box.min_y) * rows.scale)), rows.bucket_count() - 1);
        const auto listed = rows.bucket(b);
        for (std::size_t i = 0; i < ring.size(); ++i) {
            const OutlinePoint s = ring[(i + ring.size() - 1) % ring.size()];
            const OutlinePoint e = ring[i];
            // The rule is half-open: an edge from y = 1 to y = 2 counts at 1 but not at 2, so two
            // edges that rise through a shared vertex count once there, and a level edge never
            // counts.
            if ((y < e.y) != (y < s.y)) {
                EXPECT_NE(std::find(listed.begin(), listed.end(), i), listed.end()) << y << " " << i;
                // Bands are a second division of the same height, with their own scale and with
                // copies of the end points instead of edge numbers. band_offsets has one entry
                // more than there are bands, so size() - 2 is the last band.
                const std::size_t band = std::min<std::size_t>(
                    static_cast<std::size_t>(std::floor((y - rows.box.min_y) * rows.band_scale)),
                    rows.band_offsets.size() - 2);
                bool copied = false;
                for (std::uint32_t k = rows.band_offsets[band]; k < rows.band_offsets[band + 1]; ++k) {
                    copied = copied || (rows.band_ends[k].s == s && rows.band_ends[k].e == e);
                }
                EXPECT_TRUE(copied) << y << " " << i;
            }
        }
    }
}

TEST(ShapeIndexBuild, IndexedRingTestEdges) {
    const Ring ring = circle(0, 0, 10, 64, 0.25);
    RingRowIndex rows = build_ring_row_index(ring);
    ASSERT_EQ(rows.bucket_count(), 8u);
    const double m = 0.5;
    // At the top and bottom of the box: the last and the first bucket, answering like the plain rule.
    for (double y : {rows.box.max_y, rows.box.min_y, 0.0, 9.99}) {
        for (double x : {-9.0, -1.0, 0.0, 3.0}) EXPECT_EQ(point_in_ring_indexed(rows, x, y, ring, m), ring_contains(ring, x, y)) << x << "," << y;
    }
    EXPECT_FALSE(point_in_ring_indexed(rows, 0, std::nextafter(rows.box.max_y, INFINITY), ring, m));
    // The box decides first: x beyond max x + m is refused even where the ring contains the point.
    rows.box.max_x = 2;
    // With max x lowered to 2 and m = 0.5 the limit is 2.5, so 2.4 passes and 2.6 is refused,
    // although both lie well inside the circle of radius 10.
    EXPECT_TRUE(point_in_ring_indexed(rows, 2.4, 0, ring, m));
    EXPECT_FALSE(point_in_ring_indexed(rows, 2.6, 0, ring, m));
    EXPECT_FALSE(point_in_ring_indexed(rows, 0, 0, Ring{{0, 0}, {1, 1}}, m));
}

TEST(ShapeIndexBuild, RegionKeyLayout) {
    const Ring outer{{1.5, -0.0}, {2, 3}};
    const std::vector<Ring> holes{Ring{{7, 8}}};
    const RegionKey key = join_ring_points(outer, holes);
    // The first word is the number of holes; then each ring gives its point count and the bits of
    // x and y for each point. One hole, 2 outer points and 1 hole point make 1 + 2 + 2 * 3 = 9
    // words. The counts keep apart rings that would otherwise run together.
    const RegionKey expected{1,
                             2,
                             std::bit_cast<std::uint64_t>(1.5),
                             std::bit_cast<std::uint64_t>(-0.0),
                             std::bit_cast<std::uint64_t>(2.0),
                             std::bit_cast<std::uint64_t>(3.0),
                             1,
                             std::bit_cast<std::uint64_t>(7.0),
                             std::bit_cast<std::uint64_t>(8.0)};
    EXPECT_EQ(key, expected);
    EXPECT_EQ(key.size(), holes.size() + 2 + 2 * 3);
}

OutlineRunContext layout_run(bool count_profile = true) {
    OutlineRunContext ctx;
    ctx.route.emplace();
    ctx.route->count_profile = count_profile;
    return ctx;
}

TEST(RegionCache, BitIdenticalRegionsShareOneIndex) {
    OutlineRunContext ctx = layout_run();
    const Ring a = circle(0, 0, 10, 512);
    const Ring b = a;
    Ring c = a;
    // Only the last point changes, and by the smallest step a double allows, so a comparison that
    // stopped early or used a tolerance would take c for a.
    c[511].x = std::nextafter(c[511].x, INFINITY);
    const OutlineShape sa = build_shape_index(ctx, a, {});
    const OutlineShape sb = build_shape_index(ctx, b, {});
    const OutlineShape sc = build_shape_index(ctx, c, {});
    EXPECT_EQ(sa.index, sb.index);
    EXPECT_NE(sa.index, sc.index);
    EXPECT_EQ(sb.outer.data(), b.data());  // the handle views the caller's rings
    EXPECT_EQ(ctx.route->large_queue.size(), 2u);
    EXPECT_EQ(ctx.route->counters.region_requests, 3u);
    EXPECT_EQ(ctx.route->counters.region_builds, 2u);
    EXPECT_EQ(ctx.route->counters.region_cache_hits, 1u);
    // Without a layout run nothing is cached.
    OutlineRunContext plain;
    // Both temporaries live until the comparison is done, so the two indexes cannot happen to have
    // the same address.
    EXPECT_NE(build_shape_index(plain, a, {}).index, build_shape_index(plain, a, {}).index);
}

TEST(RegionCache, LeastRecentlyUsedEviction) {
    OutlineRunContext ctx = layout_run();
    std::vector<Ring> regions;
    for (int i = 0; i < 10; ++i) regions.push_back(circle(i * 100.0, 0, 10, 512));
    // Holding the first pointers keeps evicted indexes alive, so a rebuilt one cannot get an old
    // address and pass for a cache hit.
    std::vector<std::shared_ptr<RegionIndex>> first;
    for (int i = 0; i < 8; ++i) first.push_back(build_shape_index(ctx, regions[i], {}).index);
    // A hit on the oldest moves it to the back...
    EXPECT_EQ(build_shape_index(ctx, regions[0], {}).index, first[0]);
    // ...so the ninth distinct region evicts the second oldest.
    build_shape_index(ctx, regions[8], {});
    EXPECT_EQ(ctx.route->large_queue.size(), 8u);
    // The queue now runs 2 to 7, 0, 8, oldest first. Asking for 0 moves it behind 8; rebuilding 1
    // drops 2, and rebuilding 2 after the hit on 3 drops 4, which together with the loss of region
    // 1 makes three evictions.
    EXPECT_EQ(build_shape_index(ctx, regions[0], {}).index, first[0]);
    EXPECT_NE(build_shape_index(ctx, regions[1], {}).index, first[1]);  // rebuilt, evicting region 2
    EXPECT_EQ(build_shape_index(ctx, regions[3], {}).index, first[3]);
    EXPECT_NE(build_shape_index(ctx, regions[2], {}).index, first[2]);
    EXPECT_EQ(ctx.route->counters.region_evictions, 3u);
}

TEST(RegionCache, SmallRegionsOnlyInsideAContourScope) {
    OutlineRunContext ctx = layout_run();
    const Ring small = circle(0, 0, 5, 40);
    EXPECT_NE(build_shape_index(ctx, small, {}).index, build_shape_index(ctx, small, {}).index);
    EXPECT_FALSE(ctx.route->small_queue);
    {
        SmallRegionScope scope(ctx);
        const auto first = build_shape_index(ctx, small, {}).index;
        EXPECT_EQ(build_shape_index(ctx, small, {}).index, first);
        EXPECT_EQ(ctx.route->small_queue->size(), 1u);
        EXPECT_EQ(ctx.route->counters.small_cache_hits, 1u);
    }
    EXPECT_FALSE(ctx.route->small_queue);
    EXPECT_TRUE(ctx.route->large_queue.empty());
}

// A grid of square holes, as the counters of one area of a checkerboard: every counter's region pairs
// its own ring with all of them.
std::vector<Ring> square_holes(int per_side) {
    std::vector<Ring> out;
    // Squares 10 wide stand 10 apart, so a point midway between two of them is equally far from
    // both and tests the choice between ties.
    for (int r = 0; r < per_side; ++r)
        for (int c = 0; c < per_side; ++c) out.push_back(rect(10 + c * 20.0, 10 + r * 20.0, 20 + c * 20.0, 20 + r * 20.0));
    return out;
}

// Every query of `shared` (built inside a layout run) over a grid of points from `lo` to `hi` answers as
// the single tree built outside one over the same rings: nearest segments with their ids, point
// locations, bounded nearest points and segment verdicts.
void expect_single_tree_answers(const OutlineShape& shared, double lo, double hi, double step) {
    OutlineRunContext bounded;
    bounded.route.emplace();
    bounded.route->local_membership = true;
    const OutlineShape plain = build_shape_index(shared.outer, shared.holes);
    ASSERT_FALSE(plain.index->hole_segments);
    for (double y = lo; y <= hi; y += step) {
        for (double x = lo; x <= hi; x += step) {
            const NearestSegment n = nearest_boundary_segment(shared, x, y);
            const NearestSegment m = nearest_boundary_segment(plain, x, y);
            ASSERT_EQ(n.id, m.id) << x << "," << y;
            EXPECT_EQ(n.distance, m.distance);
            EXPECT_EQ(n.a, m.a);
            EXPECT_EQ(n.b, m.b);
            EXPECT_EQ(point_in_rings(shared.outer, shared.holes, x, y), point_in_shape(plain, x, y));
            EXPECT_EQ(point_in_shape(shared, x, y), point_in_shape(plain, x, y)) << x << "," << y;
            const auto within = nearest_boundary_point_within(bounded, shared, x, y, 3.0);
            const auto within_plain = nearest_boundary_point_within(bounded, plain, x, y, 3.0);
            ASSERT_EQ(within.has_value(), within_plain.has_value()) << x << "," << y;
            if (within) {
                EXPECT_EQ(within->point, within_plain->point);
            }
            EXPECT_EQ(segment_inside_shape(shared, x, y, x + 7, y + 3, 0.5),
                      segment_inside_shape(plain, x, y, x + 7, y + 3, 0.5))
                << x << "," << y;
        }
    }
}

TEST(RegionCache, RegionsWithTheSameHolesShareTheirSegments) {
    OutlineRunContext ctx = layout_run();
    ctx.route->local_membership = true;
    const std::vector<Ring> holes = square_holes(9);
    const std::vector<Ring> same_holes = holes;  // other storage, the same bits
    std::vector<Ring> nudged = holes;
    // Hole 40 of the 9 by 9 grid is the one at row 4, column 4. Moving one corner by a single step
    // is enough to make the holes a different set, so c gets its own segments.
    nudged[40][2].x = std::nextafter(nudged[40][2].x, INFINITY);
    const Ring square = rect(0, 0, 190, 190);
    const Ring round = circle(95, 95, 140, 64);
    const OutlineShape a = build_shape_index(ctx, square, holes);
    const OutlineShape b = build_shape_index(ctx, round, same_holes);
    const OutlineShape c = build_shape_index(ctx, round, nudged);
    ASSERT_TRUE(a.index->hole_segments);
    EXPECT_EQ(a.index->hole_segments, b.index->hole_segments);
    EXPECT_NE(b.index->hole_segments, c.index->hole_segments);
    EXPECT_EQ(a.index->segments.size(), 4u);  // the outer ring's own
    EXPECT_LT(a.index->segments.capacity(), 2 * square.size());  // no room kept for the holes' edges
    ASSERT_TRUE(a.index->membership && b.index->membership);
    ASSERT_TRUE(a.index->membership->shared_holes);
    EXPECT_EQ(a.index->membership->shared_holes, b.index->membership->shared_holes);
    EXPECT_EQ(a.index->membership->ring_rows.size(), 1u);
    EXPECT_EQ(a.index->membership->holes().indexed_holes.size(), holes.size());

    // Every answer is the one of the single tree built outside a layout run, ties between the outer
    // ring and a hole, and between two holes, at (5, 15) and (25, 15) too.
    for (const OutlineShape& shared : {a, b}) expect_single_tree_answers(shared, -3, 195, 2.5);
    // (5, 15) is 5 away from the outer ring's left edge and from the first hole's left edge; ids 3
    // and 7 tie and the smaller wins. At (25, 15) the first hole's right edge, id 5, ties with the
    // left edge of the next hole, id 11.
    EXPECT_EQ(nearest_boundary_segment(a, 5, 15).id, 3u);   // the outer ring's left edge
    EXPECT_EQ(nearest_boundary_segment(a, 25, 15).id, 5u);  // the first hole's right edge
}

// Regions of one run with and without the row buckets, with holes in another order, with holes of two,
// one and no points, with an outer ring of one point or none, asked only once the run has ended.
TEST(RegionCache, SharedHolesAnswerAsTheSingleTreeForEveryKindOfRegion) {
    // Two holes sharing an edge (ties between holes), a round one and a long one.
    const std::vector<Ring> few = {rect(10, 10, 20, 20), rect(20, 10, 30, 20), circle(38, 35, 6, 9),
                                   rect(8, 28, 30, 44)};
    // The order of the holes matters because it fixes the segment ids, so the reversed list must
    // not share with few.
    const std::vector<Ring> reversed(few.rbegin(), few.rend());
    std::vector<Ring> degenerate = {Ring{}, Ring{{5, 46}}, Ring{{33, 4}, {45, 8}}};
    // The list now starts with the empty ring, then the four of few, then the one-point and
    // two-point rings. Of the three short rings only the two-point one adds edges, so ring numbers
    // and segment ids do not advance together.
    degenerate.insert(degenerate.begin() + 1, few.begin(), few.end());
    struct Case {
        const char* name;
        Ring outer;
        const std::vector<Ring>* holes;
        bool local_membership;
    };
    const Case cases[] = {
        {"segment trees alone", rect(0, 0, 50, 50), &few, false},
        {"the outer ring's row buckets beside the holes' shared ones", circle(25, 25, 34, 160), &few, true},
        {"the holes in the other order", rect(0, 0, 50, 50), &reversed, false},
        {"holes of no, one and two points", rect(0, 0, 50, 50), &degenerate, false},
        {"row buckets over holes of no, one and two points", circle(25, 25, 34, 160), &degenerate, true},
        {"an outer ring of one point", Ring{{25, 25}}, &few, false},
        {"no outer ring", Ring{}, &few, false},
    };
    // The shapes outlive the run context and keep their indexes through shared pointers. They
    // still view the rings in cases and in the hole lists, so those are declared first and live
    // longer.
    std::vector<OutlineShape> shapes;
    {
        OutlineRunContext ctx = layout_run();
        for (const Case& c : cases) {
            ctx.route->local_membership = c.local_membership;
            shapes.push_back(build_shape_index(ctx, c.outer, *c.holes));
            // The first region's shared tree is built before the others attach to it.
            if (shapes.size() == 1) nearest_boundary_segment(shapes[0], 0, 0);
        }
    }
    // Cases 0, 1 and 6 use the same hole list with three different outer rings, so they share one
    // hole part; cases 2 and 3 change the list and get their own.
    EXPECT_EQ(shapes[0].index->hole_segments, shapes[1].index->hole_segments);
    EXPECT_EQ(shapes[0].index->hole_segments, shapes[6].index->hole_segments);
    EXPECT_NE(shapes[0].index->hole_segments, shapes[2].index->hole_segments);
    EXPECT_NE(shapes[0].index->hole_segments, shapes[3].index->hole_segments);
    EXPECT_TRUE(shapes[1].index->membership && shapes[1].index->membership->shared_holes);
    for (std::size_t k = 0; k < shapes.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        expect_single_tree_answers(shapes[k], -4, 54, 1.0);
    }
}

TEST(RegionCache, SignedZerosDiffer) {
    OutlineRunContext ctx = layout_run();
    Ring a = circle(0, 0, 10, 512);
    // Setting the value outright makes the two rings differ only in the sign of a zero. The
    // doubles compare equal, their bits do not, and the key goes by the bits.
    a[0].y = 0.0;
    Ring b = a;
    b[0].y = -0.0;
    EXPECT_NE(build_shape_index(ctx, a, {}).index, build_shape_index(ctx, b, {}).index);
    const RegionKey ka = join_ring_points(a, {});
    std::uint64_t position = 0;
    EXPECT_FALSE(find_cached_shape(std::span<const RegionKey>(&ka, 1), ShapeKeyCandidate{nullptr, b, {}}, position).found);
}

TEST(RegionCache, LazyAndBuiltShapeKeysAgree) {
    const std::vector<Ring> holes_a{rect(1, 1, 2, 2)};
    const std::vector<Ring> holes_b{rect(1, 1, 2, 2), rect(3, 3, 4, 4)};
    const Ring outer = rect(0, 0, 10, 10);
    const Ring other = rect(0, 0, 10, 11);
    const std::vector<RegionKey> keys{join_ring_points(outer, {}), join_ring_points(other, holes_a),
                                      join_ring_points(outer, holes_a), join_ring_points(outer, holes_b)};
    struct Case {
        const Ring* outer;
        const std::vector<Ring>* holes;
        bool found;
        std::uint64_t position;
    };
    const std::vector<Ring> none;
    const std::vector<Ring> shifted{rect(1, 1, 2, 2.5)};
    // A miss reports position 4, the number of keys searched. shifted has the same counts as
    // holes_a and differs in coordinates alone, so the search must read past the layout to refuse
    // it.
    for (const Case& c : {Case{&outer, &none, true, 0}, Case{&outer, &holes_a, true, 2}, Case{&outer, &holes_b, true, 3},
                          Case{&other, &holes_a, true, 1}, Case{&outer, &shifted, false, 4}}) {
        const RegionKey built = join_ring_points(*c.outer, *c.holes);
        std::uint64_t p1 = 0;
        std::uint64_t p2 = 0;
        // With a null key pointer the search works from the candidate's rings; the eager candidate
        // carries a finished key and empty rings, so its answer has to come from that key.
        const CacheSearch lazy = find_cached_shape(keys, ShapeKeyCandidate{nullptr, *c.outer, *c.holes}, p1);
        const CacheSearch eager = find_cached_shape(keys, ShapeKeyCandidate{&built, {}, {}}, p2);
        EXPECT_EQ(lazy.found, c.found);
        EXPECT_EQ(eager.found, c.found);
        EXPECT_EQ(p1, c.position);
        EXPECT_EQ(p2, c.position);
        if (c.found) {
            EXPECT_EQ(lazy.position, c.position);
        }
    }
    // Positions count on across two runs of a wrapped queue.
    std::uint64_t position = 0;
    const std::span<const RegionKey> all(keys);
    const Ring& wanted = outer;
    // Only key 0 is in the first run, so the miss leaves position at 1. The match is the first key
    // of the second run, offset 0 there, and is reported as 1 for the whole queue.
    EXPECT_FALSE(find_cached_shape(all.subspan(0, 1), ShapeKeyCandidate{nullptr, other, holes_a}, position).found);
    const CacheSearch second = find_cached_shape(all.subspan(1), ShapeKeyCandidate{nullptr, other, holes_a}, position);
    EXPECT_TRUE(second.found);
    EXPECT_EQ(second.position, 1u);
    (void)wanted;
}

TEST(RegionCache, LazyAndBuiltCycleKeysAgree) {
    const std::vector<Ring> g1{rect(0, 0, 1, 1)};
    const std::vector<Ring> g2{rect(0, 0, 1, 1), Ring{{5, 5}}};
    const std::uint64_t tag = std::bit_cast<std::uint64_t>(3.6);
    const std::uint64_t other_tag = std::bit_cast<std::uint64_t>(3.7);
    const std::vector<CycleKey> keys{build_cycle_key(g1, other_tag), build_cycle_key(g2, tag), build_cycle_key(g1, tag),
                                     build_cycle_key({}, tag)};
    // Two leading words, then a point count and coordinates for each ring, then the tag: 2 + 9 + 3
    // + 1 = 15 words. With no rings the two leading words are 0 and the tag follows, 3 words in
    // all.
    EXPECT_EQ(keys[1].size(), 2 + (1 + 2 * 4) + (1 + 2 * 1) + 1u);
    EXPECT_EQ(keys[3], (CycleKey{0, 0, tag}));
    struct Case {
        const std::vector<Ring>* groups;
        std::uint64_t tag;
        bool found;
        std::uint64_t position;
    };
    const std::vector<Ring> none;
    const std::vector<Ring> g3{rect(0, 0, 1, 2)};
    // The rings of g2 are in key 1 and other_tag is in key 0, but no key has both, so the last
    // case misses and ends at 4. g1 is found at 0 or 2 depending on the tag alone.
    for (const Case& c : {Case{&g1, tag, true, 2}, Case{&g1, other_tag, true, 0}, Case{&g2, tag, true, 1},
                          Case{&none, tag, true, 3}, Case{&g3, tag, false, 4}, Case{&g2, other_tag, false, 4}}) {
        const CycleKey built = build_cycle_key(*c.groups, c.tag);
        std::uint64_t p1 = 0;
        std::uint64_t p2 = 0;
        EXPECT_EQ(find_cached_cycle(keys, CycleKeyCandidate{nullptr, *c.groups, c.tag}, p1).found, c.found);
        EXPECT_EQ(find_cached_cycle(keys, CycleKeyCandidate{&built, {}, 0}, p2).found, c.found);
        EXPECT_EQ(p1, c.position);
        EXPECT_EQ(p2, c.position);
    }
}

}  // namespace
}  // namespace corv
