/*
 * Tests score_route_candidate, which rates a route against a boundary and returns nothing when a
 * bound shows that the candidate can't win. The score helper works out the boundary lengths and
 * passes the shared pitch, so a test supplies only a route, a boundary, corners and a bound. Most
 * expectations compare two scores of nearly the same route, which isolates one penalty at a time.
 * The prune tests also read the counters in the run context, and these grow with each call on the
 * same context.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "outline/ring_arc.hpp"
#include "outline/route_score.hpp"
#include "outline/run_context.hpp"
#include "outline_fixtures.hpp"

namespace corv {
namespace {

constexpr double kPitch = 2.0;

// Turns count_profile on before any scoring, because the prune tests read the request and prune
// counters from ctx.route.
OutlineRunContext counting_run() {
    OutlineRunContext ctx;
    OutlineRunSwitches switches;
    ctx.route = RouteState::for_run(switches, 0);
    ctx.route->count_profile = true;
    return ctx;
}

// Links each point to the next and the last back to the first. The other fields keep their
// defaults, as the scoring tests set only points and links.
RouteRecord ring_route(const std::vector<OutlinePoint>& pts) {
    RouteRecord r;
    r.points = pts;
    for (std::size_t i = 0; i < pts.size(); ++i) r.edges.push_back({i, (i + 1) % pts.size()});
    return r;
}

// 12 stones on a circle, neighbours exactly the pitch apart (up to rounding), and the 12-gon
// through them as the boundary.
std::vector<OutlinePoint> twelve_ring() {
    // Solves chord = 2 r sin(pi / 12) for a chord of one pitch, which gives a radius of about
    // 3.86.
    const double r = kPitch / (2 * std::sin(std::numbers::pi / 12));
    return test::circle(50, 50, r, 12);
}

// Passes no holes and takes the total length from the last cumulative entry, so the boundary must
// not be empty.
std::optional<RouteScore> score(OutlineRunContext& ctx, const RouteRecord& route, const Ring& boundary,
                                std::vector<RingCorner> corners, const ScoreBound& bound) {
    const auto cum = cumulative_ring_lengths(boundary);
    return score_route_candidate(ctx, route, boundary, {}, cum, cum.back(), corners, kPitch, bound);
}

// The fixed result comes back even under a ceiling of 0, so a caller can't rely on a bound to drop
// a single-point route.
TEST(ScoreRouteCandidate, OnePointScoresABillionWhateverTheBound) {
    OutlineRunContext ctx = counting_run();
    RouteRecord one;
    one.points = {{50, 50}};
    for (const ScoreBound& b : {ScoreBound{NoBound{}}, ScoreBound{Ceiling{0}}, ScoreBound{Undercut{0, 1}}}) {
        const auto s = score(ctx, one, test::rect(40, 40, 60, 60), {}, b);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(*s, (RouteScore{1e9, 0, 99, 9, 99, 99, 99}));
    }
}

TEST(ScoreRouteCandidate, EvenRingScoresOnlyItsCornerGap) {
    OutlineRunContext ctx = counting_run();
    const auto ring = twelve_ring();
    const RingCorner corner{0, ring[3].x + 0.6, ring[3].y, 90, true};
    const auto s = score(ctx, ring_route(ring), ring, {corner}, NoBound{});
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->rawCovPct, 100.0);
    EXPECT_NEAR(s->edgeCv, 0.0, 1e-12);
    EXPECT_NEAR(s->maxStepJump, 0.0, 1e-12);
    EXPECT_NEAR(s->mstRatio, 1.0, 1e-12);
    EXPECT_EQ(s->outsideLinks, 0u);
    EXPECT_NEAR(s->cornerGap, 0.6, 1e-12);
    EXPECT_NEAR(s->score, 4.5 * 0.6 / kPitch, 1e-9);
}

TEST(ScoreRouteCandidate, PointsWithoutLinksPayForTheDisconnectedGraph) {
    OutlineRunContext ctx = counting_run();
    const auto ring = twelve_ring();
    RouteRecord bare;
    bare.points = ring;
    const auto s = score(ctx, bare, ring, {}, NoBound{});
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->edgeCv, 0.0);
    EXPECT_EQ(s->maxStepJump, 0.0);
    EXPECT_EQ(s->outsideLinks, 0u);
    const auto linked = score(ctx, ring_route(ring), ring, {}, NoBound{});
    ASSERT_TRUE(linked.has_value());
    // Points and boundary are the same in both runs, so the difference is the flat charge for a
    // graph that is not connected.
    EXPECT_NEAR(s->score - linked->score, 80.0, 1e-9);
}

TEST(ScoreRouteCandidate, OutOfRangeLinksAreNeitherLengthsNorOutside) {
    OutlineRunContext ctx = counting_run();
    RouteRecord r;
    r.points = {{50, 50}, {52, 50}, {54, 50}};
    // With three points only {0, 1} is valid. That leaves one length, hence no spread, and point 2
    // without a link.
    r.edges = {{0, 1}, {1, 7}, {9, 2}};
    const Ring boundary = test::rect(40, 40, 60, 60);
    const auto s = score(ctx, r, boundary, {}, NoBound{});
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->edgeCv, 0.0);  // one length only
    EXPECT_EQ(s->outsideLinks, 0u);
    r.edges = {{0, 1}, {1, 2}};
    const auto joined = score(ctx, r, boundary, {}, NoBound{});
    ASSERT_TRUE(joined.has_value());
    // The same coverage; the broken graph pays 80.
    EXPECT_EQ(s->rawCovPct, joined->rawCovPct);
    EXPECT_GT(s->score, joined->score + 79);
}

TEST(ScoreRouteCandidate, OutsideLinksAndTheirPrune) {
    // A U: a link across the notch leaves the shape.
    const Ring u = {{0, 0}, {20, 0}, {20, 20}, {12, 20}, {12, 4}, {8, 4}, {8, 20}, {0, 20}};
    RouteRecord r;
    r.points = {{7, 15}, {13, 15}};
    r.edges = {{0, 1}};
    OutlineRunContext ctx = counting_run();
    const auto s = score(ctx, r, u, {}, NoBound{});
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->outsideLinks, 1u);
    EXPECT_GE(s->score, 25.0);
    // The coverage term alone passes the ceiling, the links do not.
    const double cover_only = s->score - 25 - 24 * std::pow(std::max(s->mstRatio - 1.24, 0.0), 2);
    EXPECT_FALSE(score(ctx, r, u, {}, Ceiling{cover_only + 1}).has_value());
    EXPECT_EQ(ctx.route->counters.score_graph_pruned, 1u);
    EXPECT_EQ(ctx.route->counters.score_coverage_pruned, 0u);
}

TEST(ScoreRouteCandidate, BoundsPruneAfterCoverage) {
    OutlineRunContext ctx = counting_run();
    // Two stones in a long box: most of the boundary is uncovered.
    RouteRecord r;
    r.points = {{10, 10}, {12, 10}};
    r.edges = {{0, 1}};
    const Ring box = test::rect(0, 0, 60, 20);
    const auto full = score(ctx, r, box, {}, NoBound{});
    ASSERT_TRUE(full.has_value());
    EXPECT_FALSE(score(ctx, r, box, {}, Ceiling{1.0}).has_value());
    EXPECT_EQ(ctx.route->counters.score_coverage_pruned, 1u);
    EXPECT_FALSE(score(ctx, r, box, {}, Undercut{2.0, 0.05}).has_value());
    EXPECT_EQ(ctx.route->counters.score_coverage_pruned, 2u);
    // A bound the candidate can meet changes nothing.
    const auto loose = score(ctx, r, box, {}, Ceiling{full->score});
    ASSERT_TRUE(loose.has_value());
    EXPECT_EQ(*loose, *full);
    // An undercut demands a score strictly below its first value less the margin. At 0.06 above
    // the score the limit is 0.01 higher than the score and the route stays; at 0.05 the two meet
    // and it is dropped.
    EXPECT_TRUE(score(ctx, r, box, {}, Undercut{full->score + 0.06, 0.05}).has_value());
    EXPECT_FALSE(score(ctx, r, box, {}, Undercut{full->score + 0.05, 0.05}).has_value());
    // Non-finite bounds and a pitch that is not positive never prune.
    EXPECT_TRUE(score(ctx, r, box, {}, Ceiling{NAN}).has_value());
    EXPECT_TRUE(score(ctx, r, box, {}, Undercut{INFINITY, 0.05}).has_value());
    const auto cum = cumulative_ring_lengths(box);
    EXPECT_TRUE(score_route_candidate(ctx, r, box, {}, cum, cum.back(), {}, -1, Ceiling{0}).has_value());
    // Counts all nine calls on this context, including the pruned ones and the direct call with a
    // negative pitch.
    EXPECT_EQ(ctx.route->counters.score_requests, 9u);
}

// The two gaps are 0.3 and 0.9. With an even count the larger middle value is taken, so the result
// is 0.9, not 0.3 or the mean of 0.6.
TEST(ScoreRouteCandidate, CornerGapIsTheUpperMedian) {
    OutlineRunContext ctx = counting_run();
    const auto ring = twelve_ring();
    const std::vector<RingCorner> corners = {{0, ring[0].x + 0.3, ring[0].y, 90, true},
                                             {0, ring[6].x - 0.9, ring[6].y, 90, true}};
    const auto s = score(ctx, ring_route(ring), ring, corners, NoBound{});
    ASSERT_TRUE(s.has_value());
    EXPECT_NEAR(s->cornerGap, 0.9, 1e-12);
}

}  // namespace
}  // namespace corv
