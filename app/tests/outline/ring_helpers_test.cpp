/*
 * Pins down the small geometric helpers that work on rings: distances, boxes, areas, hole
 * selection, corner filtering, route parsing and point-in-ring queries. Most tests feed hand-made
 * rings whose answers can be worked out on paper, and they put their weight on degenerate rings,
 * NaN coordinates and values right at a limit. Where many inputs share one check, a table of cases
 * carries a text that names the failing row. The last test instead recomputes edges and normals
 * with a plain loop and compares them for exact equality with what the two edge walks hand to
 * their callbacks.
 */
#include "outline/ring_helpers.hpp"

#include <vector>

#include "common/ring_segments.hpp"
#include "outline/ring_edges.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "common/json.hpp"

#include "outline_fixtures.hpp"

namespace corv {
namespace {

using test::rect;

TEST(RingHelpers, DistanceToPolyline) {
    // A ring of no points or one point has no edge to measure, so the distance is infinite and a
    // caller taking a minimum is never misled by it.
    EXPECT_EQ(distance_to_polyline(0, 0, Ring{}), INFINITY);
    EXPECT_EQ(distance_to_polyline(0, 0, Ring{{3, 4}}), INFINITY);
    EXPECT_EQ(distance_to_polyline(1, 2, Ring{{0, 0}, {4, 0}}), 2);
    // The foot of the perpendicular falls past the end of the edge, so the distance is taken to
    // the end point (4, 0): 2 across and 3 up, the square root of 13.
    EXPECT_DOUBLE_EQ(distance_to_polyline(6, 3, Ring{{0, 0}, {4, 0}}), std::sqrt(13.0));
    EXPECT_EQ(distance_to_polyline(2, 5, rect(0, 0, 4, 4)), 1);   // the closing edge counts
    EXPECT_EQ(distance_to_polyline(-1, 2, rect(0, 0, 4, 4)), 1);  // the closing edge (0,4) -> (0,0)
    // A NaN edge never becomes the minimum.
    EXPECT_EQ(distance_to_polyline(2, -1, Ring{{0, 0}, {4, 0}, {NAN, 2}}), 1);
}

TEST(RingHelpers, BoundingBoxesAndAreas) {
    const std::vector<Ring> rings{Ring{}, Ring{{1, 2}, {NAN, 9}, {3, -1}}, rect(0, 0, 4, 3)};
    const std::vector<RingBox> boxes = ring_bounding_boxes(rings);
    ASSERT_EQ(boxes.size(), 3u);
    // An empty ring gives an inverted box, its minimums at +infinity and its maximums at
    // -infinity, so it contains no point.
    EXPECT_EQ(boxes[0], (RingBox{INFINITY, INFINITY, -INFINITY, -INFINITY}));
    // Each coordinate is judged by itself: the NaN x is ignored, but the 9 beside it still becomes
    // the maximum y.
    EXPECT_EQ(boxes[1], (RingBox{1, -1, 3, 9}));
    EXPECT_EQ(boxes[2], (RingBox{0, 0, 4, 3}));

    Ring reversed = rect(1, 2, 6, 9);
    std::reverse(reversed.begin(), reversed.end());
    const std::vector<Ring> more{rect(1, 2, 6, 9), reversed, Ring{}, Ring{{1, 1}}, Ring{{0, 0}, {5, 5}},
                                 Ring{{0, 0}, {4, 0}, {0, 3}}};
    // The second argument is the index given to the first ring, and the rest count up from it.
    // Rings without area still use up an index (9 to 11 here), so index minus 7 leads back to the
    // ring. The reversed rectangle also gives 35, so the area carries no sign for direction.
    const std::vector<RingArea> areas = ring_areas(more, 7);
    ASSERT_EQ(areas.size(), 6u);
    EXPECT_EQ(areas[0], (RingArea{7, 35}));
    EXPECT_EQ(areas[1], (RingArea{8, 35}));
    EXPECT_EQ(areas[2], (RingArea{9, 0}));
    EXPECT_EQ(areas[3], (RingArea{10, 0}));
    EXPECT_EQ(areas[4], (RingArea{11, 0}));
    EXPECT_EQ(areas[5], (RingArea{12, 6}));
}

TEST(RingHelpers, CollectHoleRingsJudgesByTheFirstPoint) {
    const Ring outer = rect(0, 0, 10, 10);
    const Ring inside = rect(2, 2, 3, 3);
    Ring first_point_out = rect(2, 2, 3, 3);
    first_point_out.insert(first_point_out.begin(), OutlinePoint{12, 2});
    const Ring mostly_out{{5, 5}, {20, 5}, {20, 20}};
    const Ring too_small{{5, 5}, {6, 6}};
    const std::vector<Ring> rings{outer, inside, first_point_out, mostly_out, too_small};
    // The first number of each candidate is an index into rings. The list is out of order on
    // purpose: holes come out in candidate order, so ring 3 precedes ring 1. Ring 2 falls out
    // because its first point (12, 2) is outside, and ring 4 because it has only two points,
    // although its first point is inside.
    const std::vector<RingArea> candidates{{3, 0}, {2, 0}, {4, 0}, {1, 0}};
    const std::vector<Ring> holes = collect_hole_rings(candidates, rings, outer);
    ASSERT_EQ(holes.size(), 2u);
    EXPECT_EQ(holes[0], mostly_out);
    EXPECT_EQ(holes[1], inside);
    EXPECT_TRUE(collect_hole_rings(candidates, rings, Ring{{0, 0}, {10, 10}}).empty());
}

TEST(RingHelpers, ConcaveCorners) {
    const std::vector<RingCorner> corners{
        {0, 0, 0, 50, false}, {1, 1, 0, 49.999, false}, {2, 2, 0, 120, true}, {3, 3, 0, NAN, false},
        {4, 4, 0, 90, false}, {5, 5, 0, -60, false},
    };
    const std::vector<RingCorner> kept = collect_concave_corners(corners);
    // Two of the six pass. 50 is just enough and 49.999 is not; 120 belongs to a convex corner,
    // NaN fails the comparison, and -60 is not read as its absolute value.
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].arc, 0);
    EXPECT_EQ(kept[1].arc, 4);
}

TEST(RingHelpers, SpacedStrongestCorners) {
    // Corners {arc, x, y, turn}; the ring's perimeter is 100. Each case keeps the arcs listed.
    struct Case {
        const char* what;
        std::vector<RingCorner> candidates;
        std::vector<double> kept_arcs;
    };
    // A corner must clear the stronger ones both along the ring and in a straight line. Arcs 99.5
    // and 0.5 are only 1 apart across the ring's end, though their points are 10 apart. Arcs 10
    // and 40 are far apart, but their points are about 1.41 from each other, so the weaker one
    // goes.
    const Case cases[] = {
        {"the stronger of two close corners wins, wherever it is listed",
         {{10, 10, 0, 40}, {11, 11, 0, 80}, {50, 50, 0, 30}},
         {11, 50}},
        {"of equal turns the earlier listed wins", {{21, 21, 0, 60}, {20, 20, 0, 60}}, {21}},
        {"the arc gap goes round the ring's end", {{99.5, 0, 0, 90}, {0.5, 10, 0, 45}}, {99.5}},
        {"a corner far along the ring but near in the plane is dropped", {{10, 0, 0, 90}, {40, 1, 1, 45}}, {10}},
        {"2 of arc and 1.8 straight are apart enough", {{10, 0, 0, 90}, {12, 1.8, 0, 45}}, {10, 12}},
        {"kept corners come out in arc order", {{70, 70, 0, 30}, {5, 5, 0, 90}, {40, 40, 0, 60}}, {5, 40, 70}},
    };
    for (const Case& c : cases) {
        std::vector<double> arcs;
        for (const RingCorner& kept : spaced_strongest_corners(c.candidates, 100)) arcs.push_back(kept.arc);
        EXPECT_EQ(arcs, c.kept_arcs) << c.what;
    }
    EXPECT_TRUE(spaced_strongest_corners({}, 100).empty());
}

TEST(RingHelpers, ReadRoutePoints) {
    const nlohmann::json points = nlohmann::json::parse(R"([
        {"x": 1.5, "y": 2},
        {"x": "3", "y": 4},
        7,
        {"x": 3},
        {"x": -2, "y": 18446744073709551615},
        {"y": 1, "x": 0.25, "extra": null}
    ])");
    // Each call starts at the cursor, moves it past entries it cannot use and returns the next
    // point. A string in place of a number, a bare 7 and a missing y are all skipped without
    // ending the walk; an empty result means the array is used up.
    std::size_t cursor = 0;
    std::vector<OutlinePoint> read;
    while (const auto p = read_route_points(points, cursor)) read.push_back(*p);
    EXPECT_EQ(read, (std::vector<OutlinePoint>{{1.5, 2}, {-2, 18446744073709551615.0}, {0.25, 1}}));
    EXPECT_FALSE(read_route_points(points, cursor));
    // The cursor is reset so that the empty answer comes from the object not being an array, and
    // not from a cursor left at the end.
    cursor = 0;
    EXPECT_FALSE(read_route_points(nlohmann::json::object(), cursor));
}

TEST(RingHelpers, PointInAnyPath) {
    const std::vector<Ring> paths{Ring{{0, 0}, {9, 9}}, rect(0, 0, 2, 2), rect(5, 5, 6, 6)};
    EXPECT_TRUE(point_in_any_path(paths, 1, 1));
    EXPECT_TRUE(point_in_any_path(paths, 5.5, 5.5));
    EXPECT_FALSE(point_in_any_path(paths, 4, 4));  // on the two-point path's line only
    EXPECT_FALSE(point_in_any_path({}, 1, 1));
}

TEST(RingHelpers, PointInAnyRingOrEdge) {
    const Ring square = rect(0, 0, 1, 1);
    const Ring seg{{0, 0}, {1, 0}};
    const Ring dot{{0.5, 0.5}};
    const RingBox box = ring_box(square);
    struct Case {
        const char* what;
        BoundedRing ring;
        double x, y;
        bool expected;
    };
    // Two limits are at work: an edge counts up to 1e-8 away, while the box is widened slightly
    // further. At 1.005e-8 the point gets past the box and the edge test has to refuse it; at
    // 1.02e-8 the box alone refuses it. A one-point ring has no edge, so even its own point is not
    // on it.
    const Case cases[] = {
        {"inside", {square, box}, 0.5, 0.5, true},
        {"on the top edge (outside by parity)", {square, box}, 0.5, 1, true},
        {"just under 1e-8 above the top edge", {square, box}, 0.5, 1 + 9e-9, true},
        {"1.005e-8 right of the box, beside an edge", {square, box}, 1 + 1.005e-8, 0.5, false},
        {"1.005e-8 right of the box without a box", {square, std::nullopt}, 1 + 1.005e-8, 0.5, false},
        {"beyond the widened box", {square, box}, 1 + 1.02e-8, 0.5, false},
        {"two-point ring, on the segment", {seg, ring_box(seg)}, 0.5, 0, true},
        {"two-point ring, 1e-8 off the segment", {seg, ring_box(seg)}, 0.5, 1e-8, true},
        {"two-point ring, 1.005e-8 off the segment, in the widened box", {seg, ring_box(seg)}, 0.5, 1.005e-8, false},
        {"two-point ring, 2e-8 off the segment", {seg, std::nullopt}, 0.5, 2e-8, false},
        {"one-point ring, on its point", {dot, ring_box(dot)}, 0.5, 0.5, false},
        {"NaN query", {square, std::nullopt}, NAN, 0.5, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(point_in_any_ring_or_edge(std::span<const BoundedRing>(&c.ring, 1), c.x, c.y), c.expected) << c.what;
    }
    // The first ring that answers decides; rings whose boxes miss are skipped.
    const Ring far = rect(5, 5, 6, 6);
    const BoundedRing two[] = {{square, box}, {far, RingBox{5, 5, 6, 6}}};
    EXPECT_TRUE(point_in_any_ring_or_edge(two, 5.5, 5.5));
    EXPECT_FALSE(point_in_any_ring_or_edge(two, 3, 3));
}

// The rescue passes' edges and the boundary indexes' edges come from one walk: each must keep the
// edges its own length rule keeps and hand on the normal it always did, to the bit, on either side.
TEST(RingEdgeWalks, KeepTheirEdgesAndNormalsOnEitherSide) {
    // A counter-clockwise square with a repeated corner (a zero edge), and a clockwise triangle
    // whose last edge is 5e-9 long: long enough for the rescue's 1e-9 floor, too short for 1e-8.
    const std::vector<std::vector<OutlinePoint>> rings = {
        {{0, 0}, {3, 0}, {3, 0}, {3, 2}, {0, 2}},
        {{0, 0}, {0.5, 1.7}, {1.3, 0.2}, {1.3, 0.2 - 5e-9}},
    };
    for (const std::vector<OutlinePoint>& ring : rings) {
        for (const double floor : {1e-9, 1e-6}) {
            for (const bool left : {true, false}) {
                std::vector<OutlinePoint> want;
                for (std::size_t i = 0; i < ring.size(); ++i) {
                    const OutlinePoint a = ring[i];
                    const OutlinePoint b = ring[(i + 1) % ring.size()];
                    const double dx = b.x - a.x;
                    const double dy = b.y - a.y;
                    const double len = std::hypot(dx, dy);
                    // Written as a negated "greater than", so a NaN length would be dropped as
                    // well. With the floor at 1e-9 the 5e-9 edge stays and the second ring gives
                    // four edges; at 1e-6 it gives three. The zero edge is dropped at both.
                    if (!(len > floor)) continue;
                    want.push_back(a);
                    // The normal is the edge direction turned by 90 degrees. For (0, 0) -> (3, 0)
                    // the left one is (0, 1) and the right one (0, -1).
                    want.push_back(left ? OutlinePoint{-dy / len, dx / len} : OutlinePoint{dy / len, -dx / len});
                }
                std::vector<OutlinePoint> got;
                each_ring_edge_normal(ring, left, floor, [&](OutlinePoint a, OutlinePoint, OutlinePoint u) {
                    got.push_back(a);
                    got.push_back(u);
                });
                // Two entries are stored per edge, its start and its normal. The sizes must agree
                // before the loop below may index both lists.
                ASSERT_EQ(got.size(), want.size()) << floor << left;
                for (std::size_t i = 0; i < got.size(); ++i) {
                    EXPECT_EQ(got[i].x, want[i].x) << i;
                    EXPECT_EQ(got[i].y, want[i].y) << i;
                }
            }
        }
        PlaneRing plane;
        for (const OutlinePoint& p : ring) plane.push_back({p.x, p.y});
        for (const double sign : {1.0, -1.0}) {
            std::vector<PlanePoint> want;
            for (std::size_t i = 0; i < plane.size(); ++i) {
                const PlanePoint a = plane[i];
                const PlanePoint b = plane[(i + 1) % plane.size()];
                const double dx = b.x - a.x;
                const double dy = b.y - a.y;
                const double len = std::hypot(dx, dy);
                // This walk keeps a length of exactly 1e-8, whereas the rule above drops a length
                // equal to its floor.
                if (len < 1e-8) continue;
                want.push_back({-dy / len * sign, dx / len * sign});
            }
            std::vector<PlanePoint> got;
            each_boundary_edge(plane, sign, [&](const PlanePoint&, const PlanePoint&, PlanePoint u) { got.push_back(u); });
            ASSERT_EQ(got.size(), want.size()) << sign;
            for (std::size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].x, want[i].x) << i;
                EXPECT_EQ(got[i].y, want[i].y) << i;
            }
        }
    }
}

}  // namespace
}  // namespace corv
