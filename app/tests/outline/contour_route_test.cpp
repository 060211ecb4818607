/*
 * Pins down which route solve_contour_v26 selects for a contour and what it records about the
 * choice. Most tests drive it with ScriptedBuilders, where a test fixes which builders succeed and
 * how each route scores, then reads the selected label, the score fields and the call counts. The
 * later tests run the engine's own builders on letter-like shapes, and feed in a control route
 * with a link that leaves the shape. Scores appear as lower-is-better throughout, so a builder
 * given a very low score would win if it were consulted; a count of zero then proves the search
 * stopped earlier.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "outline/contour_route.hpp"
#include "outline/engine_stop.hpp"
#include "outline/exact_grid.hpp"
#include "outline/route_graph.hpp"
#include "outline/segment_containment.hpp"
#include "outline/shape_index.hpp"
#include "outline/run_context.hpp"
#include "outline/trial_grid.hpp"
#include "outline_fixtures.hpp"
#include "route_checks.hpp"
#include "route_fixtures.hpp"

namespace corv {
namespace {

using nlohmann::json;

using test::kP;
const RouteLayoutFrame kRouteFrame{200, 200, 2.0, kP};

// Builders that return a small fixed route under a name per builder and score it as told; they
// count their calls. Scores follow the bounds as the real scorer does.
class ScriptedBuilders : public ContourRouteBuilders {
public:
    // These two values are all that width_profile reports, whatever the ring looks like. Tests set
    // them to steer which medial routes are considered, so the geometry passed in need not really
    // be narrow.
    double narrow = 0;
    double width_p90 = 999;
    std::set<std::string> built;                 // the builders that return a route
    std::map<std::string, RouteScore> scores;    // by builder name; a missing one gives no score
    // Counts attempts, including those that return no route. Reading a name with operator[]
    // inserts a zero entry, so a test that checks calls.empty() must do so before indexing.
    std::map<std::string, int> calls;
    // An entry here is used only if its name is also in built.
    std::map<std::string, RouteRecord> routes;   // a builder's own route instead of the small one

    RingWidthProfile width_profile(OutlineRunContext&, const ContourRouteContext&) override {
        RingWidthProfile p;
        p.narrow_fraction = narrow;
        p.width_p90 = width_p90;
        return p;
    }
    std::optional<RouteRecord> route_layout(OutlineRunContext&, const ContourRouteContext&, bool tips,
                                            bool medial_bar, std::string_view name) override {
        // Only the latest call is remembered. The base route and the hybrid both come through
        // here, so the flags describe the hybrid only when it was the last one requested.
        last_tips = tips;
        last_bar = medial_bar;
        // The name alone separates the two uses: the exact corner_sym name is the base A, and any
        // other name counts as the hybrid H.
        return make(name == "p2_v26_corner_sym" ? "A" : "H");
    }
    std::optional<RouteRecord> v25_control(OutlineRunContext&, const ContourRouteContext&) override { return make("B"); }
    std::optional<RouteRecord> uniform_smooth(OutlineRunContext&, const ContourRouteContext&) override {
        return make("U");
    }
    std::optional<RouteRecord> closed_medial_ring(OutlineRunContext&, const ContourRouteContext&) override {
        return make("R");
    }
    std::optional<RouteRecord> open_medial_chain(OutlineRunContext&, const ContourRouteContext&,
                                                 const RingWidthProfile&) override {
        return make("O");
    }
    std::optional<RouteRecord> branched_medial_graph(OutlineRunContext&, const ContourRouteContext&,
                                                     const RingWidthProfile&) override {
        return make("G");
    }
    std::optional<RouteScore> score(OutlineRunContext&, const ContourRouteContext&, const RouteRecord& candidate,
                                    const ScoreBound& bound) override {
        // The lookup goes by the route's source, not by the builder that made it, so a custom
        // route must carry its builder name as source or it gets no score.
        const auto it = scores.find(candidate.source);
        if (it == scores.end()) return std::nullopt;
        const RouteScore s = it->second;
        // A score equal to the ceiling still passes; only a higher one is refused.
        if (const auto* c = std::get_if<Ceiling>(&bound); c && s.score > c->limit) return std::nullopt;
        // Here equality is refused: with best 1.0 and margin 0.25, a score of 0.75 fails and 0.74
        // passes.
        if (const auto* u = std::get_if<Undercut>(&bound); u && s.score + u->margin >= u->best) return std::nullopt;
        return s;
    }

    bool last_tips = false;
    bool last_bar = false;

private:
    std::optional<RouteRecord> make(const std::string& name) {
        // Counted before the built check, so a test can see that a builder was tried even when it
        // yields nothing.
        ++calls[name];
        if (!built.contains(name)) return std::nullopt;
        if (const auto it = routes.find(name); it != routes.end()) return it->second;
        RouteRecord r;
        // A triangle inside the radius 12 circle of round_contour: its corners lie about 7.07,
        // 7.07 and 4 from the centre.
        r.points = {{95, 95}, {105, 95}, {100, 104}};
        r.edges = {{0, 1}, {1, 2}, {2, 0}};
        r.topologyType = "closed_loop";
        r.source = name;
        r.meta = json{{"builder", name}};
        return r;
    }
};

// The defaults are the common baseline: a test that changes only the score leaves coverage, tree
// ratio and outside links tied between candidates, so those rules cannot decide the result.
RouteScore scored(double score, std::uint64_t outside = 0, double cov = 90, double mst = 1.1) {
    RouteScore s;
    s.score = score;
    s.outsideLinks = outside;
    s.rawCovPct = cov;
    s.mstRatio = mst;
    return s;
}

// A smooth outline without strong corners, so the hybrid is requested without tips; the star in
// HybridLabelFollowsStrongCorners is the counterpart.
const Ring& round_contour() {
    static const Ring r = test::circle(100, 100, 12, 160);
    return r;
}

// Each call gets a fresh context, so repeated runs share nothing but the builders object, whose
// call counts keep adding up.
json run_contour(ScriptedBuilders& b, const Ring& ring, const std::vector<Ring>& holes = {}) {
    OutlineRunContext ctx;
    return solve_contour_v26(ctx, b, ring, std::nullopt, holes, kRouteFrame, {});
}

TEST(ContourRoute, TooShortContourCallsNoBuilder) {
    ScriptedBuilders b;
    // Every builder would succeed, so an empty call map can only mean that the solver returned
    // before asking for a route.
    b.built = {"A", "B", "U", "R", "O", "G", "H"};
    const Ring tri = {{100, 100}, {101.5, 100}, {100.5, 101}};  // perimeter about 3.7 < 1.9 p
    EXPECT_TRUE(run_contour(b, tri).is_null());
    EXPECT_TRUE(b.calls.empty());
    // Two points enclose no area, so this ring is turned away too, although its points are 30
    // apart.
    EXPECT_TRUE(run_contour(b, Ring{{100, 100}, {130, 100}}).is_null());
    EXPECT_TRUE(b.calls.empty());
}

// The limit of 0.15 is inclusive: at 0.15 the control is never requested, at 0.151 it is. B is not
// in built, so the base A stays selected both times.
TEST(ContourRoute, AGoodBaseSkipsTheControl) {
    for (const double a : {0.15, 0.151}) {
        ScriptedBuilders b;
        b.built = {"A"};
        b.scores = {{"A", scored(a)}};
        const json out = run_contour(b, round_contour());
        EXPECT_EQ(b.calls["B"], a <= 0.15 ? 0 : 1) << a;
        ASSERT_TRUE(out.is_object());
        EXPECT_EQ(out["meta"]["selectedRoute"], "corner_sym_base");
        EXPECT_EQ(out["source"], "p2_v26_corner_sym_base");
        EXPECT_EQ(out["meta"]["baseScore"], a);
    }
}

// Against a base of 1.0, a control at 0.9 is not enough and 0.8 is, but one extra outside link
// cancels that same 0.8.
TEST(ContourRoute, TheControlMustBeClearlyBetterAndNoLessInside) {
    struct Case {
        RouteScore b;
        const char* label;
    };
    for (const Case& c : {Case{scored(0.9), "corner_sym_base"}, Case{scored(0.8), "v231_control_fallback"},
                          Case{scored(0.8, 1), "corner_sym_base"}}) {
        ScriptedBuilders b;
        b.built = {"A", "B"};
        b.scores = {{"A", scored(1.0)}, {"B", c.b}};
        const json out = run_contour(b, round_contour());
        ASSERT_TRUE(out.is_object());
        EXPECT_EQ(out["meta"]["selectedRoute"], c.label) << c.b.score << " " << c.b.outsideLinks;
        // The base score belongs to whichever of A and B won, not always to A. The std::string
        // makes this compare text; two char pointers would compare addresses.
        EXPECT_EQ(out["meta"]["baseScore"], c.label == std::string("corner_sym_base") ? 1.0 : 0.8);
    }
}

// The two scores only bracket the tolerance: 1.05 against a base of 1.0 is accepted and 1.11 is
// not. A change of the limit within that gap would go unnoticed here.
TEST(ContourRoute, UniformSmoothingMayBeSlightlyWorse) {
    for (const double u : {1.05, 1.11}) {
        ScriptedBuilders b;
        b.narrow = 0.2;
        b.built = {"A", "U"};
        b.scores = {{"A", scored(1.0)}, {"U", scored(u)}};
        const json out = run_contour(b, round_contour());
        EXPECT_EQ(b.calls["U"], 1);
        EXPECT_EQ(out["meta"]["selectedRoute"], u <= 1.1 ? "uniform_smooth_24" : "corner_sym_base");
    }
    // With holes it is not tried.
    ScriptedBuilders b;
    b.narrow = 0.2;
    b.built = {"A", "U"};
    // At 0.1 the smooth route would win easily if tried, so the zero count shows that the hole
    // alone rules it out.
    b.scores = {{"A", scored(1.0)}, {"U", scored(0.1)}};
    run_contour(b, round_contour(), {test::circle(100, 100, 6, 60)});
    EXPECT_EQ(b.calls["U"], 0);
}

// The chain would win at 0.1, and the shape is scripted as almost entirely narrow, yet it is not
// even built. The closed ring is tried instead and loses with 5.0 against 1.0.
TEST(ContourRoute, HolesNeverGetAnOpenChain) {
    ScriptedBuilders b;
    b.narrow = 0.95;
    b.width_p90 = 0.5;
    b.built = {"A", "O", "R"};
    b.scores = {{"A", scored(1.0)}, {"O", scored(0.1)}, {"R", scored(5.0)}};
    const json out = run_contour(b, round_contour(), {test::circle(100, 100, 10.5, 120)});
    EXPECT_EQ(b.calls["O"], 0);
    EXPECT_EQ(b.calls["R"], 1);
    EXPECT_EQ(out["meta"]["selectedRoute"], "corner_sym_base");
}

// The chain is accepted although it scores worse than the base, 1.3 against 1.0, with coverage 89
// against 90. G and H at 0.1 would beat it, so their zero counts show that nothing is tried after
// it.
TEST(ContourRoute, AnOpenChainEndsTheSearch) {
    ScriptedBuilders b;
    b.narrow = 0.6;
    b.width_p90 = 1.0;
    b.built = {"A", "O", "G", "H"};
    b.scores = {{"A", scored(1.0)}, {"O", scored(1.3, 0, 89)}, {"G", scored(0.1)}, {"H", scored(0.1)}};
    const json out = run_contour(b, round_contour());
    EXPECT_EQ(out["meta"]["selectedRoute"], "open_medial_chain");
    EXPECT_EQ(b.calls["G"], 0);
    EXPECT_EQ(b.calls["H"], 0);
    // Coverage 1.5 points below the best is the limit.
    ScriptedBuilders worse = b;
    worse.calls.clear();
    // 90 minus 88.4 is 1.6, just over the limit, so the chain is dropped, the search goes on and G
    // wins with 0.1.
    worse.scores["O"] = scored(1.3, 0, 88.4);
    EXPECT_EQ(run_contour(worse, round_contour())["meta"]["selectedRoute"], "branched_medial_graph");
}

// Unlike the open chain, an accepted ring does not end the search at once: G is built and loses
// with 2.0 against 1.2. The hybrid is still skipped, even though its 0.1 would have won.
TEST(ContourRoute, AClosedMedialRingStillFacesTheBranchedGraph) {
    ScriptedBuilders b;
    b.narrow = 0.5;
    b.built = {"A", "R", "G", "H"};
    b.scores = {{"A", scored(1.0)}, {"R", scored(1.2)}, {"G", scored(2.0)}, {"H", scored(0.1)}};
    const json out = run_contour(b, round_contour(), {test::circle(100, 100, 10, 120)});
    EXPECT_EQ(out["meta"]["selectedRoute"], "closed_medial_ring");
    EXPECT_EQ(b.calls["G"], 1);
    EXPECT_EQ(b.calls["H"], 0);
    EXPECT_EQ(out["meta"]["builder"], "R");  // the builder's own meta entries stay
}

// Neither A nor B is built, so there is no base score to compare with and baseScore must be null
// rather than zero. A recovery of this kind does not set fallbackTriggered.
TEST(ContourRoute, OnlyTheBranchedGraphRecovers) {
    ScriptedBuilders b;
    b.narrow = 0.5;
    b.built = {"G"};
    // The long decimals exercise the rounding in meta: score and tree ratio keep three places
    // (2.346, 1.235), coverage keeps two (77.78).
    b.scores = {{"G", scored(2.34567, 0, 77.777, 1.23456)}};
    const json out = run_contour(b, round_contour());
    ASSERT_TRUE(out.is_object());
    EXPECT_EQ(b.calls["U"], 1);  // tried because the bases failed
    EXPECT_EQ(out["source"], "p2_v26_branched_medial_graph");
    const json& m = out["meta"];
    EXPECT_EQ(m["selectedRoute"], "branched_medial_graph");
    EXPECT_EQ(m["initialBasesFailed"], true);
    EXPECT_EQ(m["recoveredAfterBaseFailure"], true);
    EXPECT_TRUE(m["baseScore"].is_null());
    EXPECT_EQ(m["selectedScore"], 2.346);
    EXPECT_EQ(m["selectedRawCovPct"], 77.78);
    EXPECT_EQ(m["selectedMstRatio"], 1.235);
    EXPECT_EQ(m["topologyInvariantsVerified"], true);
    EXPECT_EQ(m["fallbackTriggered"], false);
}

// An improvement from 1.0 to 0.99 is too small, so the base stays and the flag records that a
// hybrid was built and turned down. The call count is read before the later runs, which add to it.
TEST(ContourRoute, ARejectedHybridTriggersTheFallbackFlag) {
    ScriptedBuilders b;
    b.narrow = 0.1;
    b.built = {"A", "H"};
    b.scores = {{"A", scored(1.0)}, {"H", scored(0.99)}};
    const json out = run_contour(b, round_contour());
    EXPECT_EQ(b.calls["H"], 1);
    EXPECT_FALSE(b.last_tips);
    EXPECT_TRUE(b.last_bar);
    EXPECT_EQ(out["meta"]["selectedRoute"], "corner_sym_base");
    EXPECT_EQ(out["meta"]["fallbackTriggered"], true);
    // Accepted when clearly better; a long tree link needs more coverage too.
    b.scores["H"] = scored(0.9);
    EXPECT_EQ(run_contour(b, round_contour())["meta"]["selectedRoute"], "hybrid_selective_medial");
    // With a tree ratio of 1.23 the hybrid needs 2 points more coverage than the base's 90: 91.9
    // is refused and 92.0 accepted, at the same score of 0.9.
    b.scores["H"] = scored(0.9, 0, 91.9, 1.23);
    EXPECT_EQ(run_contour(b, round_contour())["meta"]["selectedRoute"], "corner_sym_base");
    b.scores["H"] = scored(0.9, 0, 92.0, 1.23);
    EXPECT_EQ(run_contour(b, round_contour())["meta"]["selectedRoute"], "hybrid_selective_medial");
}

// The label mirrors the flags passed to the builder: tips with a bar gives fork_and_medial, tips
// alone gives selective_fork. The bar alone gives selective_medial, as the preceding test shows.
TEST(ContourRoute, HybridLabelFollowsStrongCorners) {
    ScriptedBuilders b;
    b.narrow = 0.1;
    b.built = {"A", "H"};
    b.scores = {{"A", scored(1.0)}, {"H", scored(0.5)}};
    const Ring spiky = test::star(100, 100, 20, 6, 5);
    EXPECT_EQ(run_contour(b, spiky)["meta"]["selectedRoute"], "hybrid_fork_and_medial");
    EXPECT_TRUE(b.last_tips);
    b.narrow = 0.0;
    EXPECT_EQ(run_contour(b, spiky)["meta"]["selectedRoute"], "hybrid_selective_fork");
    EXPECT_FALSE(b.last_bar);
}

// A is built but has no score. The first route is scored without a bound, so a missing score
// cannot mean "too poor" and has to stop the run instead of passing as a rejection.
TEST(ContourRoute, AnUnboundedScoringWithoutScoreStopsTheRun) {
    ScriptedBuilders b;
    b.built = {"A"};
    OutlineRunContext ctx;
    try {
        (void)solve_contour_v26(ctx, b, round_contour(), std::nullopt, {}, kRouteFrame, {});
        FAIL() << "no stop";
    } catch (const OutlineEngineStop& stop) {
        EXPECT_STREQ(stop.what(), "unbounded score");
    }
}

// One context goes through all three ways out: a null result, a selected route and an exception.
// The queue entry with key 42 belongs to the caller and must survive each of them.
TEST(ContourRoute, TheContourScopeIsRestoredOnEveryReturn) {
    OutlineRunContext ctx;
    ctx.route = RouteState::for_run(OutlineRunSwitches::entry_values(), 0);
    ctx.route->small_queue.emplace();
    ctx.route->small_queue->push_back({RegionKey{42}, nullptr});
    // A failed ASSERT leaves only this lambda, not the test. It still keeps the later lines from
    // reading an empty optional or queue.
    const auto check = [&] {
        ASSERT_TRUE(ctx.route->small_queue.has_value());
        ASSERT_EQ(ctx.route->small_queue->size(), 1u);
        EXPECT_EQ(ctx.route->small_queue->front().key, RegionKey{42});
    };
    ScriptedBuilders none;
    EXPECT_TRUE(solve_contour_v26(ctx, none, round_contour(), std::nullopt, {}, kRouteFrame, {}).is_null());
    check();
    ScriptedBuilders one;
    one.built = {"A"};
    one.scores = {{"A", scored(1.0)}};
    EXPECT_TRUE(solve_contour_v26(ctx, one, round_contour(), std::nullopt, {}, kRouteFrame, {}).is_object());
    check();
    ScriptedBuilders broken;
    broken.built = {"A"};
    EXPECT_THROW((void)solve_contour_v26(ctx, broken, round_contour(), std::nullopt, {}, kRouteFrame, {}), OutlineEngineStop);
    check();
}

// --- The engine's own builders ----------------------------------------------------------------

using test::points_of;

std::vector<RouteLink> links_of(const json& route) {
    std::vector<RouteLink> out;
    for (const json& e : route["explicitGraphEdges"]) out.push_back({e[0].get<std::size_t>(), e[1].get<std::size_t>()});
    return out;
}

struct Contour {
    const char* name;
    Ring ring;
    std::vector<Ring> holes;
};

// The set mixes solid letters, a spiky star, strokes as thin as 2.2, and shapes with one or two
// holes, so that different kinds of route get exercised.
std::vector<Contour> letter_contours() {
    std::vector<Contour> out;
    out.push_back({"L", test::letter_l(60, 60, 40), {}});
    out.push_back({"E", test::letter_e(60, 60, 40), {}});
    out.push_back({"C", test::letter_c(60, 60, 40), {}});
    out.push_back({"star", test::star(100, 100, 25, 10, 5), {}});
    out.push_back({"thin bar", test::rect(60, 100, 130, 102.2), {}});
    out.push_back({"thin T", test::letter_t(60, 60, 12), {}});
    out.push_back({"O", test::circle(100, 100, 20, 160), {test::circle(100, 100, 17.5, 140)}});
    out.push_back({"frame", test::rect(60, 60, 140, 130), {test::rect(63, 63, 137, 127)}});
    out.push_back({"B-like", test::rect(60, 60, 100, 140), {test::rect(66, 66, 94, 96), test::rect(66, 100, 94, 134)}});
    return out;
}

TEST(ContourRoute, EngineBuildersGiveSoundRoutes) {
    std::uint64_t seed = 7;
    for (const Contour& c : letter_contours()) {
        SCOPED_TRACE(c.name);
        const auto placed = test::stones_around(c.ring, 0.6 * kP, 6, kP, 60, seed++);
        OutlineRunContext ctx;
        ctx.prefix_cache = SharedPrefixCache::fresh(true, true);
        ctx.route = RouteState::for_run(OutlineRunSwitches::entry_values(), 0);
        const json out = solve_contour_v26(ctx, c.ring, std::nullopt, c.holes, kRouteFrame, placed);
        // The second run has its own cache and route state, so equal output shows that the result
        // does not depend on what an earlier run left behind.
        OutlineRunContext again_ctx;
        again_ctx.prefix_cache = SharedPrefixCache::fresh(true, true);
        again_ctx.route = RouteState::for_run(OutlineRunSwitches::entry_values(), 0);
        EXPECT_EQ(out, solve_contour_v26(again_ctx, c.ring, std::nullopt, c.holes, kRouteFrame, placed));
        // Having no route is an allowed outcome for a shape; the checks below apply only when
        // there is one.
        if (out.is_null()) continue;
        const auto pts = points_of(out);
        test::expect_spaced_on_grid(
            new_exact_grid(kRouteFrame.width, kRouteFrame.height, kRouteFrame.hole_diameter, kP), placed, pts);
        const json& meta = out["meta"];
        // This asks for agreement, not for true: the stored flag must match what edges_are_valid
        // finds on the emitted points and links.
        EXPECT_EQ(meta["topologyInvariantsVerified"],
                  edges_are_valid(pts.size(), links_of(out), out["topologyType"].get<std::string>()));
        EXPECT_EQ(out["source"], "p2_v26_" + meta["selectedRoute"].get<std::string>());
        std::string previous;
        // nlohmann::json sorts object keys by default. Switching to an insertion-ordered type
        // would fail here unless the keys were also added in sorted order.
        for (auto it = meta.begin(); it != meta.end(); ++it) {
            EXPECT_LT(previous, it.key());
            previous = it.key();
        }
    }
}

TEST(ContourRoute, AControlLinkLeavingTheShapeIsRelinked) {
    // A U whose control route runs down one prong, along the bottom and up the other: its closing
    // link jumps the notch.
    const Ring u = {{90, 90}, {110, 90}, {110, 110}, {102, 110}, {102, 94}, {98, 94}, {98, 110}, {90, 110}};
    const std::vector<OutlinePoint> path = {{94, 108}, {94, 92}, {106, 92}, {106, 108}};
    RouteRecord b;
    for (std::size_t k = 0; k + 1 < path.size(); ++k) {
        // t stops at 5/6, so each corner is added once, as the start of the next leg. Three legs
        // of six points plus the final one make 19.
        for (int i = 0; i < 6; ++i) {
            const double t = i / 6.0;
            b.points.push_back({path[k].x + (path[k + 1].x - path[k].x) * t, path[k].y + (path[k + 1].y - path[k].y) * t});
        }
    }
    b.points.push_back(path.back());
    // The modulo adds the closing link 18 to 0, from (106, 108) to (94, 108). It crosses the notch
    // between x 98 and 102, while the other links stay inside the U.
    for (std::size_t i = 0; i < b.points.size(); ++i) b.edges.push_back({i, (i + 1) % b.points.size()});
    b.topologyType = "closed_loop";
    b.source = "B";
    ScriptedBuilders sb;
    // With A not built, the control becomes the base despite its score of 3.0, so the relinking is
    // tested without any competing route.
    sb.built = {"B"};
    sb.routes = {{"B", b}};
    sb.scores = {{"B", scored(3.0)}};
    OutlineRunContext ctx;
    const json out = solve_contour_v26(ctx, sb, u, std::nullopt, {}, kRouteFrame, {});
    ASSERT_TRUE(out.is_object());
    EXPECT_EQ(out["meta"]["selectedRoute"], "v231_control_fallback");
    // Without the link across the notch the route is no longer a loop, so its topology type has to
    // change along with its edges, or the invariants flag checked at the end could not hold.
    EXPECT_NE(out["topologyType"], "closed_loop");
    const OutlineShape shape = build_shape_index(u, {});
    const auto pts = points_of(out);
    for (const RouteLink& l : links_of(out)) {
        EXPECT_TRUE(segment_inside_shape(shape, pts[l.first].x, pts[l.first].y, pts[l.second].x, pts[l.second].y, kP))
            << l.first << "-" << l.second;
    }
    EXPECT_EQ(out["meta"]["topologyInvariantsVerified"], true);
}

}  // namespace
}  // namespace corv
