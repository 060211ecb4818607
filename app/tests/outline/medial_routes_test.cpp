#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "outline/branched_medial_graph.hpp"
#include "outline/closed_medial_ring.hpp"
#include "outline/exact_grid.hpp"
#include "outline/open_medial_chain.hpp"
#include "outline/ring_arc.hpp"
#include "outline/ring_profile.hpp"
#include "outline/route_layout.hpp"
#include "outline/route_graph.hpp"
#include "outline/run_context.hpp"
#include "outline/stone_kd_tree.hpp"
#include "outline/trial_grid.hpp"
#include "outline_fixtures.hpp"
#include "route_checks.hpp"
#include "route_fixtures.hpp"

namespace corv {
namespace {

using nlohmann::json;

OutlineRunContext run_context() {
    OutlineRunContext ctx;
    ctx.prefix_cache = SharedPrefixCache::fresh(true, true);
    ctx.route = RouteState::for_run(OutlineRunSwitches::entry_values(), 0);
    return ctx;
}

RouteLayoutFrame frame_at(double pitch) { return {200, 200, 2.0, pitch}; }

// Every stone on the 0.0001 mm grid, inside the frame and the pitch from the placed stones and the
// other stones.
void expect_sound_record(const RouteRecord& r, const std::vector<OutlinePoint>& placed, double pitch) {
    test::expect_spaced_on_grid(new_exact_grid(200, 200, 2.0, pitch), placed, r.points);
    EXPECT_EQ(r.perimeterCount, r.points.size());
}

struct Stroke {
    Ring ring;
    std::vector<double> cumulative;
    double L = 0;
    RingWidthProfile profile;
};

Stroke stroke_of(OutlineRunContext& ctx, Ring ring, const std::vector<Ring>& holes, double pitch) {
    Stroke s;
    s.ring = std::move(ring);
    s.cumulative = cumulative_ring_lengths(s.ring);
    s.L = s.cumulative.back();
    s.profile = build_width_profile(ctx, s.ring, s.cumulative, s.L, holes, pitch);
    return s;
}

std::optional<RouteRecord> open_chain(OutlineRunContext& ctx, const Stroke& s, double pitch,
                                      const std::vector<OutlinePoint>& placed = {}) {
    return build_open_medial_chain(ctx, s.ring, s.cumulative, s.L, s.profile, frame_at(pitch), placed);
}

// A stadium: a bar of width 2 r between two half discs, lying along y = cy.
Ring stadium(double x0, double x1, double cy, double r, int per_cap = 24) {
    Ring out;
    for (int i = 0; i <= per_cap; ++i) {
        const double a = -std::numbers::pi / 2 + std::numbers::pi * i / per_cap;
        out.push_back({x1 + r * std::cos(a), cy + r * std::sin(a)});
    }
    for (int i = 0; i <= per_cap; ++i) {
        const double a = std::numbers::pi / 2 + std::numbers::pi * i / per_cap;
        out.push_back({x0 + r * std::cos(a), cy + r * std::sin(a)});
    }
    return out;
}

TEST(OpenMedialChain, ThinDiamondRunsFromCapToCap) {
    OutlineRunContext ctx = run_context();
    const double p = 2.6;
    const Stroke s = stroke_of(ctx, {{60, 100}, {90, 98.8}, {120, 100}, {90, 101.2}}, {}, p);
    const auto r = open_chain(ctx, s, p);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->meta["endCapsDetected"], 2u);
    EXPECT_EQ(r->meta["selectedRoute"], "open_medial_chain");
    EXPECT_EQ(r->meta["pinnedTips"], 2u);
    EXPECT_EQ(r->meta["twinForks"], 0u);
    EXPECT_EQ(r->meta["medialActivated"], true);
    EXPECT_EQ(r->topologyType, "open_medial_chain");
    EXPECT_EQ(r->source, "p2_v26_open_medial_chain");
    EXPECT_TRUE(edges_are_valid(r->points.size(), r->edges, r->topologyType));
    expect_sound_record(*r, {}, p);
    // The end stones sit at the caps.
    const OutlinePoint first = r->points.front();
    const OutlinePoint last = r->points.back();
    EXPECT_LT(std::min(std::hypot(first.x - 60, first.y - 100), std::hypot(first.x - 120, first.y - 100)), 0.5);
    EXPECT_LT(std::min(std::hypot(last.x - 60, last.y - 100), std::hypot(last.x - 120, last.y - 100)), 0.5);
    EXPECT_GE(r->points.size(), 20u);
}

TEST(OpenMedialChain, RoundedBarTakesItsFarthestSamples) {
    OutlineRunContext ctx = run_context();
    const double p = 5.0;
    const Stroke s = stroke_of(ctx, stadium(70, 110, 100, 3), {}, p);
    const auto r = open_chain(ctx, s, p);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->meta["endCapsDetected"], 0u);
    expect_sound_record(*r, {}, p);
    // The ends are outline samples on the caps; the stones between them lie on the middle line.
    ASSERT_GE(r->points.size(), 3u);
    for (std::size_t k = 1; k + 1 < r->points.size(); ++k) EXPECT_NEAR(r->points[k].y, 100, 0.2);
    EXPECT_NEAR(std::fabs(r->points.front().x - r->points.back().x), 46, 0.5);
}

TEST(OpenMedialChain, RefusedShapes) {
    OutlineRunContext ctx = run_context();
    const double p = 2.6;
    // Three sharp tips.
    EXPECT_FALSE(open_chain(ctx, stroke_of(ctx, test::star(100, 100, 12, 1.2, 3), {}, p), p).has_value());
    // Ends that split the outline about 60 : 40: a straight side and a long arc over it.
    Ring bow = {{60, 100}, {100, 100}};
    const double r = 20.05;
    const double theta = 1.496;
    const double cy = 100 - r * std::cos(theta);
    for (int i = 1; i < 60; ++i) {
        const double a = std::numbers::pi / 2 - theta + 2 * theta * i / 60;
        bow.push_back({80 + r * std::cos(a), cy + r * std::sin(a)});
    }
    EXPECT_FALSE(open_chain(ctx, stroke_of(ctx, bow, {}, p), p).has_value());
    // A profile of fewer than 16 samples.
    Stroke few = stroke_of(ctx, stadium(70, 110, 100, 1), {}, p);
    few.profile.sample_arcs.resize(15);
    few.profile.sample_points.resize(15);
    few.profile.normals.resize(15);
    EXPECT_FALSE(open_chain(ctx, few, p).has_value());
    // Placed stones all along the bar leave no room.
    std::vector<OutlinePoint> blockers;
    for (double x = 60; x <= 122; x += 2.6) blockers.push_back({x, 100});
    const Stroke diamond = stroke_of(ctx, {{60, 100}, {90, 98.8}, {120, 100}, {90, 101.2}}, {}, p);
    EXPECT_FALSE(open_chain(ctx, diamond, p, blockers).has_value());
}

TEST(ClosedMedialRing, OLaysItsStonesBetweenTheEdges) {
    OutlineRunContext ctx = run_context();
    const double p = 2.6;
    const Ring outer = test::circle(100, 100, 20, 160);
    const std::vector<Ring> holes = {test::circle(100, 100, 17.6, 140)};
    const auto placed = test::stones_around(outer, 1.0, 6, p, 40, 3);
    const auto r = solve_closed_medial_ring(ctx, outer, holes, frame_at(p), placed);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->meta["selectedRoute"], "closed_medial_ring");
    EXPECT_EQ(r->meta["medialActivated"], true);
    EXPECT_EQ(r->source, "p2_v26_closed_medial_ring");
    EXPECT_EQ(r->topologyType, "closed_medial_ring");
    EXPECT_TRUE(edges_are_valid(r->points.size(), r->edges, r->topologyType));
    expect_sound_record(*r, placed, p);
    for (const OutlinePoint& q : r->points) {
        const double d = std::hypot(q.x - 100, q.y - 100);
        EXPECT_GT(d, 17.6);
        EXPECT_LT(d, 20.0);
    }
}

TEST(ClosedMedialRing, NoRouteWithoutAClosePartner) {
    OutlineRunContext ctx = run_context();
    const double p = 2.6;
    // Shorter than 2.4 p.
    const std::vector<Ring> tiny_hole = {test::circle(100, 100, 0.5, 20)};
    EXPECT_FALSE(solve_closed_medial_ring(ctx, test::circle(100, 100, 0.9, 40), tiny_hole, frame_at(p), {})
                     .has_value());
    // A wide band: the hole is far from most of the outer ring.
    const std::vector<Ring> far_hole = {test::rect(95, 95, 105, 105)};
    EXPECT_FALSE(solve_closed_medial_ring(ctx, test::rect(60, 60, 140, 140), far_hole, frame_at(p), {})
                     .has_value());
}

TEST(ClosedMedialRing, LinkHelpers) {
    EXPECT_EQ(ring_edge_pairs(0, 3, 3), (std::vector<RouteLink>{{0, 1}, {1, 2}, {2, 0}}));
    EXPECT_EQ(ring_edge_pairs(1, 3, 4), (std::vector<RouteLink>{{1, 2}, {2, 3}}));
    EXPECT_TRUE(ring_edge_pairs(0, 0, 0).empty());
    OutlineRunContext ctx = run_context();
    const Ring box = test::rect(0, 0, 20, 20);
    const std::vector<Ring> holes = {test::rect(8, 8, 12, 12)};
    const OutlineShape shape = build_shape_index(ctx, box, holes);
    const std::vector<OutlinePoint> pts = {{2, 10}, {6, 10}, {14, 10}};
    EXPECT_TRUE(check_medial_link_inside(std::vector<RouteLink>{{0, 1}}, pts, shape, 1.0));
    EXPECT_FALSE(check_medial_link_inside(std::vector<RouteLink>{{0, 1}, {1, 2}}, pts, shape, 1.0));
    EXPECT_TRUE(check_medial_chord_inside(std::vector<RouteLink>{{0, 1}}, 3, pts, shape, 1.0));
    EXPECT_FALSE(check_medial_chord_inside(std::vector<RouteLink>{{0, 1}}, 1, pts, shape, 1.0));
}

// A thin "Y": three arms of width w meeting in the middle.
Ring thin_y(double cx, double cy, double arm, double w) {
    Ring out;
    for (int k = 0; k < 3; ++k) {
        const double a = std::numbers::pi / 2 + 2 * std::numbers::pi * k / 3;
        const double ux = std::cos(a);
        const double uy = std::sin(a);
        const double vx = -uy;
        const double vy = ux;
        const double h = w / 2;
        const double base = h / std::tan(std::numbers::pi / 3);  // where neighbouring arms' sides meet
        out.push_back({cx + ux * base - vx * h, cy + uy * base - vy * h});
        out.push_back({cx + ux * arm - vx * h, cy + uy * arm - vy * h});
        out.push_back({cx + ux * arm + vx * h, cy + uy * arm + vy * h});
    }
    return out;
}

TEST(BranchedMedialGraph, ForkedStrokeGetsABranchedGraph) {
    OutlineRunContext ctx = run_context();
    const double p = 2.6;
    const Stroke s = stroke_of(ctx, thin_y(100, 100, 25, 2.2), {}, p);
    ASSERT_GE(s.profile.narrow_fraction, 0.42);
    const auto r = solve_branched_medial_graph(ctx, s.ring, s.cumulative, s.L, s.ring, {}, frame_at(p), {}, s.profile);
    ASSERT_TRUE(r.has_value());
    std::set<std::string> keys;
    for (auto it = r->meta.begin(); it != r->meta.end(); ++it) keys.insert(it.key());
    EXPECT_EQ(keys, (std::set<std::string>{"armSeededStones", "invalidEdgesRejected", "medialActivated", "pinnedTips",
                                           "selectedRoute", "twinForks"}));
    EXPECT_EQ(r->meta["selectedRoute"], "branched_medial_graph");
    EXPECT_EQ(r->meta["twinForks"], 0u);
    EXPECT_EQ(r->meta["medialActivated"], true);
    EXPECT_LE(r->meta["armSeededStones"].get<std::uint64_t>(), 48u);
    EXPECT_EQ(r->source, "p2_v26_branched_medial");
    EXPECT_TRUE(edges_are_valid(r->points.size(), r->edges, r->topologyType));
    EXPECT_EQ(count_graph_components(r->points.size(), r->edges), 1u);
    expect_sound_record(*r, {}, p);
}

// A thin "Y" whose arms end in points turning by about 140 degrees.
Ring pointed_y(double cx, double cy, double arm, double w, double tip) {
    Ring out;
    for (int k = 0; k < 3; ++k) {
        const double a = std::numbers::pi / 2 + 2 * std::numbers::pi * k / 3;
        const double ux = std::cos(a);
        const double uy = std::sin(a);
        const double h = w / 2;
        const double base = h / std::tan(std::numbers::pi / 3);
        out.push_back({cx + ux * base + uy * h, cy + uy * base - ux * h});
        out.push_back({cx + ux * arm + uy * h, cy + uy * arm - ux * h});
        out.push_back({cx + ux * (arm + tip), cy + uy * (arm + tip)});
        out.push_back({cx + ux * arm - uy * h, cy + uy * arm + ux * h});
    }
    return out;
}

TEST(BranchedMedialGraph, StonesAtSharpTipsStayWhereTheLayoutPutThem) {
    OutlineRunContext ctx = run_context();
    const double p = 2.6;
    const Stroke s = stroke_of(ctx, pointed_y(100, 100, 22, 2.2, 3), {}, p);
    ASSERT_GE(s.profile.narrow_fraction, 0.42);
    RouteLayoutRequest request;
    request.route_ring = s.ring;
    request.shape_ring = RingView{s.ring};
    request.frame = frame_at(p);
    request.medial_bar = true;
    request.label = "p2_v26_branched_medial";
    OutlineRunContext layout_ctx = run_context();
    const auto layout = build_route_layout(layout_ctx, request);
    ASSERT_TRUE(layout.has_value());
    const auto r = solve_branched_medial_graph(ctx, s.ring, s.cumulative, s.L, s.ring, {}, frame_at(p), {}, s.profile);
    ASSERT_TRUE(r.has_value());
    ASSERT_GE(r->points.size(), layout->points.size());
    std::vector<OutlinePoint> tips;
    for (const RingCorner& c : find_ring_corners(s.ring, s.cumulative, s.L, 2.0, 90)) {
        if (c.convex && c.turn_deg >= 100) tips.push_back({c.x, c.y});
    }
    ASSERT_EQ(tips.size(), 3u);
    std::uint64_t pinned = 0;
    for (std::size_t k = 0; k < layout->points.size(); ++k) {
        const OutlinePoint q = layout->points[k];
        const bool near_tip = std::any_of(tips.begin(), tips.end(),
                                          [&](const OutlinePoint& t) { return std::hypot(q.x - t.x, q.y - t.y) <= 1.2; });
        if (!near_tip) continue;
        ++pinned;
        EXPECT_EQ(r->points[k], q) << k;
    }
    EXPECT_GE(pinned, 1u);
    EXPECT_EQ(r->meta["pinnedTips"], pinned);
    expect_sound_record(*r, {}, p);
}

TEST(BranchedMedialGraph, NarrowFractionThresholds) {
    OutlineRunContext ctx = run_context();
    const double p = 2.6;
    Stroke s = stroke_of(ctx, thin_y(100, 100, 25, 2.2), {}, p);
    s.profile.narrow_fraction = 0.41;
    EXPECT_FALSE(
        solve_branched_medial_graph(ctx, s.ring, s.cumulative, s.L, s.ring, {}, frame_at(p), {}, s.profile).has_value());
    // With a hole the threshold is 0.28; a wide blob with a hole still has too few medial points.
    const Ring blob = test::circle(100, 100, 30, 200);
    const std::vector<Ring> holes = {test::circle(100, 100, 5, 40)};
    Stroke b = stroke_of(ctx, blob, holes, p);
    b.profile.narrow_fraction = 0.3;
    EXPECT_FALSE(
        solve_branched_medial_graph(ctx, b.ring, b.cumulative, b.L, b.ring, holes, frame_at(p), {}, b.profile).has_value());
}

TEST(BranchedMedialGraph, NextSeedCandidateSkipsPointsOutsideOrTaken) {
    OutlineRunContext ctx = run_context();
    const Ring box = test::rect(0, 0, 40, 40);
    const OutlineShape shape = build_shape_index(ctx, box, {});
    ExactStoneGrid grid = new_exact_grid(200, 200, 2.0, 2.6);
    insert_stone_fixed4(grid, 10, 10);
    const std::vector<OutlinePoint> medial = {{50, 50}, {11, 10}, {20.00004, 10}, {30, 10}};
    const std::vector<OutlinePoint> stones = {{20, 14}};
    const StoneKdTree tree = build_stone_kd_tree(stones);
    std::size_t cursor = 0;
    const auto a = next_seed_candidate(medial, cursor, shape, grid, tree);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->x, 20.0);  // rounded
    EXPECT_NEAR(a->d, 4.0, 1e-12);
    EXPECT_EQ(cursor, 3u);
    const auto b = next_seed_candidate(medial, cursor, shape, grid, StoneKdTree{});
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->d, INFINITY);
    EXPECT_FALSE(next_seed_candidate(medial, cursor, shape, grid, tree).has_value());
}

}  // namespace
}  // namespace corv
