/*
 * Checks how stones are joined into a graph, how such a graph is validated, and how the sample
 * across a thin band is found. The link tests start in a wide box, where the stones' positions
 * alone decide, and move on to a notch and a hole, where the shape refuses a pair. The tables for
 * edges_are_valid and count_graph_components use bare index pairs without coordinates, so they
 * test the graph rules apart from geometry. The find_opposite_sample tests share one generated
 * band and change the reach, the sample count or the ring.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "outline/route_graph.hpp"
#include "outline/run_context.hpp"
#include "outline_fixtures.hpp"

namespace corv {
namespace {

// The links are compared as a whole vector, so each row must list them lower index first and in
// ascending order.
struct LinkCase {
    const char* name;
    std::vector<OutlinePoint> points;
    std::vector<RouteLink> links;
    const char* topology;
    std::size_t components;
    std::size_t rejected;
};

TEST(BuildRouteLinks, SmallConfigurationsInsideAWideShape) {
    const Ring box = test::rect(0, 0, 40, 40);
    const double p = 2.0;
    const double h = p * std::sqrt(3.0) / 2;
    // With p = 2, stones 4 mm apart link, while stones 6 mm apart do not and count as one
    // rejection. The height h puts the triangle's tip exactly p from both base stones. In the
    // square the 2.83 mm diagonals stay out of both the links and the rejections. In the star,
    // stones 1 and 2 are 4 mm apart but stay unlinked, because stone 0 lies between them.
    const std::vector<LinkCase> cases = {
        {"empty", {}, {}, "empty", 0, 0},
        {"dot", {{10, 10}}, {}, "small_feature_dot", 1, 0},
        {"two at 2p", {{10, 10}, {14, 10}}, {{0, 1}}, "open_medial_chain", 1, 0},
        {"two at 3p", {{10, 10}, {16, 10}}, {}, "disconnected_foreground_forest", 2, 1},
        {"line at p", {{10, 10}, {12, 10}, {14, 10}}, {{0, 1}, {1, 2}}, "open_medial_chain", 1, 0},
        {"triangle", {{10, 10}, {12, 10}, {11, 10 + h}}, {{0, 1}, {0, 2}, {1, 2}}, "closed_loop", 1, 0},
        {"square", {{10, 10}, {12, 10}, {12, 12}, {10, 12}}, {{0, 1}, {0, 3}, {1, 2}, {2, 3}}, "closed_loop", 1, 0},
        {"star", {{20, 20}, {22, 20}, {18, 20}, {20, 22}}, {{0, 1}, {0, 2}, {0, 3}}, "branched_medial_graph", 1, 0},
    };
    for (const LinkCase& c : cases) {
        OutlineRunContext ctx;
        const LinkGraph g = build_route_links(ctx, c.points, box, {}, p);
        EXPECT_EQ(g.links, c.links) << c.name;
        EXPECT_EQ(g.topology_type, c.topology) << c.name;
        EXPECT_EQ(g.component_count, c.components) << c.name;
        EXPECT_EQ(g.connected, c.components <= 1) << c.name;  // no stones count as connected
        EXPECT_EQ(g.rejected_links, c.rejected) << c.name;
        EXPECT_TRUE(g.links_verified) << c.name;
    }
}

TEST(BuildRouteLinks, LinksAcrossAGapOfTheShapeAreRefused) {
    // Two prongs of a U: the stones face each other across the notch, 2 mm apart at pitch 2.
    const Ring u = {{0, 0}, {20, 0}, {20, 20}, {12, 20}, {12, 4}, {8, 4}, {8, 20}, {0, 20}};
    OutlineRunContext ctx;
    const std::vector<OutlinePoint> pts = {{6, 15}, {14, 15}};
    const LinkGraph far = build_route_links(ctx, pts, u, {}, 2.0);
    EXPECT_TRUE(far.links.empty());
    EXPECT_EQ(far.rejected_links, 1u);  // 8 mm apart: within 4 p, outside the forest's reach
    // These stones are 5 mm apart at pitch 4, or 1.25 p, a distance that would link them in an
    // open box. The segment between them crosses the notch from x = 8 to x = 12, so here it is the
    // shape that refuses the link.
    const std::vector<OutlinePoint> close = {{7.5, 15}, {12.5, 15}};
    const LinkGraph g = build_route_links(ctx, close, u, {}, 4.0);
    EXPECT_TRUE(g.links.empty());
    EXPECT_EQ(g.topology_type, "disconnected_foreground_forest");
    // The counter adds up refusals, not distinct pairs: there is a single pair here, yet it counts
    // twice.
    EXPECT_EQ(g.rejected_links, 2u);  // refused by the forest and by the lune phase
}

TEST(BuildRouteLinks, AHoleBetweenStonesBlocksTheirLink) {
    const Ring box = test::rect(0, 0, 40, 40);
    const std::vector<Ring> holes = {test::rect(18, 10, 22, 30)};
    OutlineRunContext ctx;
    // The stones are 5 mm apart, exactly 2 p at pitch 2.5, which links in the open box of the
    // table above. The hole covers x = 18 to 22 on their line, so both stay separate components.
    const std::vector<OutlinePoint> pts = {{17.5, 20}, {22.5, 20}};
    const LinkGraph g = build_route_links(ctx, pts, box, holes, 2.5);
    EXPECT_TRUE(g.links.empty());
    EXPECT_EQ(g.component_count, 2u);
}

TEST(EdgesAreValid, Table) {
    struct Case {
        const char* name;
        std::size_t n;
        std::vector<RouteLink> links;
        const char* topology;
        bool valid;
    };
    // The failing rows are built to isolate one rule each. In "duplicate" the pair 2-5 returns as
    // 5-2, so direction must not matter, and the other links already join all six stones. In "two
    // triangles" each stone has degree 2, so a degree check alone would accept it and only
    // connectivity tells it from one loop. "disconnected" is refused even though the topology name
    // admits the split.
    const std::vector<Case> cases = {
        {"no points", 0, {}, "closed_loop", true},
        {"one point, a link", 1, {{0, 0}}, "small_feature_dot", false},
        {"one point", 1, {}, "small_feature_dot", true},
        {"duplicate", 6, {{0, 1}, {1, 2}, {2, 5}, {5, 2}, {3, 4}, {4, 5}}, "branched_medial_graph", false},
        {"self link", 4, {{0, 1}, {1, 2}, {3, 3}, {2, 3}}, "branched_medial_graph", false},
        {"out of range", 3, {{0, 1}, {1, 3}}, "open_medial_chain", false},
        {"ring of 4", 4, {{0, 1}, {1, 2}, {2, 3}, {3, 0}}, "closed_loop", true},
        {"ring of 4 as medial ring", 4, {{0, 1}, {1, 2}, {2, 3}, {3, 0}}, "closed_medial_ring", true},
        {"closed loop with degree 3", 4, {{0, 1}, {1, 2}, {2, 0}, {0, 3}}, "closed_loop", false},
        {"two triangles", 6, {{0, 1}, {1, 2}, {2, 0}, {3, 4}, {4, 5}, {5, 3}}, "closed_loop", false},
        {"path", 4, {{0, 1}, {1, 2}, {2, 3}}, "open_medial_chain", true},
        {"path as a loop", 4, {{0, 1}, {1, 2}, {2, 3}}, "closed_loop", false},
        {"star as a chain", 4, {{0, 1}, {0, 2}, {0, 3}}, "open_medial_chain", false},
        {"star", 4, {{0, 1}, {0, 2}, {0, 3}}, "branched_medial_graph", true},
        {"disconnected", 4, {{0, 1}, {2, 3}}, "disconnected_foreground_forest", false},
    };
    for (const Case& c : cases) EXPECT_EQ(edges_are_valid(c.n, c.links, c.topology), c.valid) << c.name;
}

TEST(CountGraphComponents, IgnoresOutOfRangeLinks) {
    EXPECT_EQ(count_graph_components(0, std::vector<RouteLink>{{0, 1}}), 0u);
    EXPECT_EQ(count_graph_components(1, {}), 1u);
    EXPECT_EQ(count_graph_components(4, {}), 4u);
    EXPECT_EQ(count_graph_components(4, std::vector<RouteLink>{{0, 1}, {1, 7}, {2, 3}}), 2u);
    // Stone 5 does not exist, so it must not act as a bridge between 0 and 2: the three stones
    // stay three components.
    EXPECT_EQ(count_graph_components(3, std::vector<RouteLink>{{0, 5}, {5, 2}}), 3u);
    // The links join {0, 3, 4} and {1, 2}, and the self link 2-2 changes nothing, which leaves two
    // components.
    EXPECT_EQ(count_graph_components(5, std::vector<RouteLink>{{4, 0}, {3, 4}, {1, 2}, {2, 2}}), 2u);
}

// Samples round a ring with outward normals, as a width profile has them.
struct Sampled {
    // The three vectors run in parallel: index i is the same sample in each, so they must grow and
    // shrink together.
    std::vector<double> arcs;
    std::vector<OutlinePoint> points;
    std::vector<OutlinePoint> normals;
    RingSamples view() const { return {arcs, points, normals}; }
};

// A band along the x axis, width w, length len, sampled along its two long sides.
Sampled band_samples(double len, double w, std::size_t per_side) {
    Sampled s;
    const double L = 2 * len + 2 * w;
    for (std::size_t i = 0; i < per_side; ++i) {  // bottom side, left to right, normal -y
        const double x = len * (static_cast<double>(i) + 0.5) / static_cast<double>(per_side);
        s.arcs.push_back(x);
        s.points.push_back({x, 0});
        s.normals.push_back({0, -1});
    }
    for (std::size_t i = 0; i < per_side; ++i) {  // top side, right to left, normal +y
        const double x = len - len * (static_cast<double>(i) + 0.5) / static_cast<double>(per_side);
        // The arc goes on past the bottom side and the right end, so arcs ascend over the whole
        // ring. With len 20, w 1 and 20 samples per side, the first top sample is at x = 19.5 and
        // arc 20 + 1 + 0.5 = 21.5. The short ends get no samples.
        s.arcs.push_back(len + w + (len - x));
        s.points.push_back({x, w});
        s.normals.push_back({0, 1});
    }
    (void)L;
    return s;
}

TEST(FindOppositeSample, FindsTheNearestSampleAcrossTheBand) {
    const double len = 20;
    const double w = 1.0;
    const Ring band = test::rect(0, 0, len, w);
    const Sampled s = band_samples(len, w, 20);
    const double L = 2 * len + 2 * w;
    // Sample 5 is at (5.5, 0) and its partner at (5.5, 1). Its neighbours on the bottom side are
    // also 1 mm away, so distance alone cannot pick the answer; the result has to come from the
    // other side.
    const auto hit = find_opposite_sample(s.arcs[5], s.points[5], L, 2.3, band, s.view());
    ASSERT_TRUE(hit.has_value());
    EXPECT_DOUBLE_EQ(hit->point.x, s.points[5].x);
    EXPECT_DOUBLE_EQ(hit->point.y, w);
    EXPECT_DOUBLE_EQ(hit->distance, w);

    // Out of reach: the band is wider than the maximum distance.
    EXPECT_FALSE(find_opposite_sample(s.arcs[5], s.points[5], L, 0.9, band, s.view()).has_value());
    // Through a row index the same sample is found.
    const RingRowIndex rows = build_ring_row_index(band);
    const auto indexed = find_opposite_sample(s.arcs[5], s.points[5], L, 2.3, band, s.view(), &rows);
    ASSERT_TRUE(indexed.has_value());
    EXPECT_EQ(indexed->point, hit->point);
}

TEST(FindOppositeSample, SevenSamplesAreTooFew) {
    const Ring band = test::rect(0, 0, 20, 1);
    Sampled s = band_samples(20, 1, 4);
    // Four samples per side make eight, and dropping the last top one, at x = 2.5, leaves seven.
    // Sample 1 at x = 7.5 still has its partner straight across, well within the reach of 5, so
    // the empty result comes from the count and not from a missing partner.
    s.arcs.pop_back();
    s.points.pop_back();
    s.normals.pop_back();
    ASSERT_EQ(s.arcs.size(), 7u);
    EXPECT_FALSE(find_opposite_sample(s.arcs[1], s.points[1], 42, 5, band, s.view()).has_value());
}

TEST(FindOppositeSample, AMidpointOutsideTheRingIsNoOpposite) {
    // The samples say "across", but the ring is a different shape whose interior misses the middle.
    const Ring elsewhere = test::rect(100, 100, 120, 101);
    const Sampled s = band_samples(20, 1, 20);
    // Samples, start and reach are those of the successful search above, and 42 is again 2 * 20 +
    // 2 * 1. Only the ring differs: the midpoint (5.5, 0.5) lies far outside it.
    EXPECT_FALSE(find_opposite_sample(s.arcs[5], s.points[5], 42, 2.3, elsewhere, s.view()).has_value());
}

}  // namespace
}  // namespace corv
