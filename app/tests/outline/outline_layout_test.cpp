/*
 * Runs solve_outline_layout on hand-made contours and compares its JSON answer, the solver calls
 * and the progress lines. Control passes through four steps: contours are routed by class, source
 * contours are offered to the rescue passes, placed stones go through inspection, finalisation and
 * a second inspection, and the result is assembled. RunBench holds the context and input, while
 * scripted solvers or precision calls replace one step at a time. The cancel flag in the input is
 * shared by the steps, so a test can raise it from inside a solver. The context must come back as
 * it was found, even when a solver throws.
 */
#include "outline/outline_layout.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "outline/precision_finalize.hpp"
#include "outline/precision_stage.hpp"
#include "outline/precision_contract.hpp"
#include "outline/run_profile.hpp"
#include "outline_fixtures.hpp"
#include "outline_run_fixtures.hpp"

namespace corv {
namespace {

using json = nlohmann::json;
using test::contour_of;
using test::laying_solvers;
using test::SolverLog;

// One run's worth of state. contours feeds the routing step and source the rescue passes; the two
// are independent, so a test can fill either alone. The vectors belong to the bench and must stay
// untouched during a run, because solvers receive pointers to their elements.
struct RunBench {
    OutlineRunContext ctx;
    std::ostringstream lines;
    OutlineLayoutInput input;
    std::vector<std::uint8_t> image;
    std::vector<PreparedContour> contours;
    std::vector<PreparedContour> source;

    RunBench() {
        ctx.switches = OutlineRunSwitches::entry_values();
        // Points at the bench's own stream, so a RunBench must not be moved after construction.
        ctx.progress = &lines;
        input.width = 10;
        input.height = 10;
        // Four bytes for each of the 10 x 10 cells.
        image.assign(400, 0);
        input.frame_width = 100;
        input.frame_height = 100;
        // Together with the two values below this gives a 3.0 mm hole and a 3.6 mm pitch.
        input.diameter = 2.8;
        input.hole_extra = 0.2;
        input.gap = 0.6;
        input.density = 100;
        input.cancel = make_cancel_flag();
    }
    json run(const OutlineSolverCalls& solvers, const PrecisionCalls& precision = shipped_precision_calls()) {
        // The input is filled here and not in the constructor, so changes a test makes to the
        // bench's vectors are picked up by the next run. Without a second argument the real
        // precision calls are used.
        input.contours = contours;
        input.sourceContours = source;
        input.image = image;
        return solve_outline_layout(ctx, solvers, precision, input);
    }
    std::vector<std::string> written() const {
        std::vector<std::string> out;
        std::istringstream in(lines.str());
        // getline drops the line ends, and a final newline adds no empty entry, so the size equals
        // the number of lines written.
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
};

// at() throws on a missing member, so a misspelt or dropped key fails the test and is not read as
// zero.
std::uint64_t count(const json& r, const char* key) { return r.at(key).get<std::uint64_t>(); }

TEST(OutlineLayoutRun, RoutesEveryContourByItsClass) {
    RunBench b;
    auto log = std::make_shared<SolverLog>();
    OutlineSolverCalls s = laying_solvers(log);
    // The route solver declines the second and third major contours and routes the counter, which
    // comes last; the small-feature solver declines the third major contour and the second small one.
    int route_calls = 0;
    // The init-capture copies the laying solver before s.route is overwritten; calling s.route
    // from inside would recurse.
    s.route = [&, inner = s.route](OutlineRunContext& ctx, const ContourSolveArgs& a) -> json {
        ++route_calls;
        return route_calls == 1 || route_calls == 4 ? inner(ctx, a) : json(nullptr);
    };
    int small_calls = 0;
    // Calls 1 and 2 come from the two major contours the route solver declined, calls 3 and 4 from
    // the small contours. Stones on calls 1 and 3 therefore give two rescues, one omitted major
    // and one omitted small contour.
    s.small_feature = [&, inner = s.small_feature](OutlineRunContext& ctx, const ContourSolveArgs& a) -> json {
        ++small_calls;
        return small_calls == 1 || small_calls == 3 ? inner(ctx, a) : json(nullptr);
    };
    b.contours = {
        contour_of(test::circle(30, 30, 15, 64), ContourClass::MajorOuter),
        contour_of(test::circle(70, 30, 10, 64), ContourClass::MajorOuter),  // route null, small stones
        contour_of(test::circle(70, 70, 10, 64), ContourClass::MajorOuter),  // both null
        contour_of(test::circle(30, 75, 5, 32), ContourClass::SmallLegitimate),  // stones
        contour_of(test::circle(50, 90, 3, 32), ContourClass::SmallLegitimate),  // null
        contour_of(test::rect(1, 1, 2, 2), ContourClass::SubStoneFragment),
        contour_of(test::circle(30, 30, 5, 32), ContourClass::DecorativeNestedShadow, 2),
        contour_of(test::circle(30, 30, 8, 32), ContourClass::PrimaryHole, 1),
        // A counter whose edge the first ring's stones already reach needs no ring of its own.
        contour_of(test::circle(30, 30, 13, 64), ContourClass::PrimaryHole, 1),
    };
    const json r = b.run(s);
    EXPECT_EQ(r["status"], "completed");
    EXPECT_EQ(count(r, "omittedMajorContours"), 1u);
    EXPECT_EQ(count(r, "omittedSmallContours"), 1u);
    EXPECT_EQ(count(r, "smallFeaturesRescued"), 2u);
    EXPECT_EQ(count(r, "filteredSubStoneFragments"), 1u);
    EXPECT_EQ(count(r, "suppressedDecorativeShadows"), 1u);
    // Roles follow the order in which stones were laid: the first major ring, the second major as
    // a small feature, the small contour, and last the counter. Declined contours leave no ring.
    EXPECT_EQ(r["ringRoles"], json({"perimeter", "smallFeature", "smallFeature", "perimeter"}));
    // Three major contours and one counter. The second counter never reaches the solver.
    EXPECT_EQ(route_calls, 4);
    // Every call saw the stones of all earlier contours; the counter saw every outer stone.
    ASSERT_GE(log->placed_seen.size(), 2u);
    EXPECT_EQ(log->placed_seen[0], 0u);
    const std::uint64_t first_ring = r["finalStoneRingsFixed4"][0].size();
    EXPECT_EQ(log->placed_seen[1], first_ring);
    const std::uint64_t outer_stones =
        first_ring + r["finalStoneRingsFixed4"][1].size() + r["finalStoneRingsFixed4"][2].size();
    EXPECT_EQ(log->placed_seen.back(), outer_stones);
    EXPECT_GT(r["finalStoneRingsFixed4"][3].size(), 0u);
    EXPECT_EQ(count(r, "stoneCount"), outer_stones + r["finalStoneRingsFixed4"][3].size());
    EXPECT_TRUE(r["finalizationSucceeded"].get<bool>());
    EXPECT_EQ(r["nativePostFinalizationPrecisionPass"], true);
}

TEST(OutlineLayoutRun, EmptyRoutingListStillWalksTheSourceContours) {
    RunBench b;
    auto log = std::make_shared<SolverLog>();
    b.source = {contour_of(test::circle(50, 50, 20, 64), ContourClass::MajorOuter)};
    const json r = b.run(laying_solvers(log));
    // With nothing to route, the rescue still offers the major source contour, and the solver
    // finds nothing to lay.
    EXPECT_EQ(log->calls, std::vector<std::string>({"raw"}));
    EXPECT_EQ(r["status"], "completed");
    EXPECT_EQ(count(r, "stoneCount"), 0u);
    // Without stones there is nothing to finalise, but the run still counts as completed.
    EXPECT_EQ(r["finalizationAttempted"], false);
    for (const char* k : {"omittedMajorContours", "omittedSmallContours", "smallFeaturesRescued",
                          "suppressedDecorativeShadows", "filteredSubStoneFragments"})
        EXPECT_EQ(count(r, k), 0u) << k;
}

TEST(OutlineLayoutRun, PresetCancelAnswersWithTheRunError) {
    RunBench b;
    auto log = std::make_shared<SolverLog>();
    b.contours = {contour_of(test::circle(50, 50, 20, 64), ContourClass::MajorOuter)};
    b.source = b.contours;
    // Raised before the run starts, so no solver may be called at all, although both lists hold a
    // contour.
    raise_cancel_flag(b.input.cancel);
    const json r = b.run(laying_solvers(log));
    EXPECT_TRUE(log->calls.empty());
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["error"], "cancelled");
    EXPECT_EQ(r["finalizationAttempted"], false);
    EXPECT_EQ(r["finalizationSucceeded"], false);
    EXPECT_EQ(r["postFinInspectSucceeded"], false);
    EXPECT_EQ(r["finalizationError"], nullptr);
    // Null means the inspection never ran, as opposed to false for one that ran or was due and did
    // not pass. The error answer still carries these members.
    EXPECT_EQ(r["nativePreFinalizationPrecisionPass"], nullptr);
    EXPECT_EQ(r["nativePostFinalizationPrecisionPass"], nullptr);
    EXPECT_EQ(count(r, "nativeFinalizerMovedCount"), 0u);
    EXPECT_EQ(r["finalStoneRingsFixed4"], json::array());
}

TEST(OutlineLayoutRun, CancelDuringRescueSkipsTheLaterStagesButNotPrecision) {
    RunBench b;
    auto log = std::make_shared<SolverLog>();
    OutlineSolverCalls s = laying_solvers(log);
    // The flag goes up inside the first rescue call, after routing has already placed stones.
    s.raw_rescue = [&, log](OutlineRunContext&, RingView, double, double, const ExactStoneGrid&) -> json {
        log->calls.push_back("raw");
        raise_cancel_flag(b.input.cancel);
        return nullptr;
    };
    const Ring outer = test::circle(50, 50, 40, 128);
    b.contours = {contour_of(outer, ContourClass::MajorOuter)};
    // The later entries are bait: a second major contour for the raw rescue, a depth 2 shadow with
    // a hole for P5 and one without for P8. The call list must stop after the first raw call.
    b.source = {contour_of(outer, ContourClass::MajorOuter), contour_of(outer, ContourClass::MajorOuter),
                contour_of(test::circle(50, 50, 30, 64), ContourClass::PrimaryHole, 1),
                contour_of(test::circle(50, 50, 20, 64), ContourClass::DecorativeNestedShadow, 2,
                           {test::circle(50, 50, 10, 32)}),
                contour_of(test::circle(50, 50, 20, 64), ContourClass::DecorativeNestedShadow, 2)};
    const json r = b.run(s);
    EXPECT_EQ(log->calls, std::vector<std::string>({"route", "raw"}));
    // Cancelling a rescue does not turn the run into an error, because stones are already placed.
    EXPECT_EQ(r["status"], "completed");
    // The stage runs; the precision routines then see the raised flag themselves.
    EXPECT_EQ(r["finalizationAttempted"], true);
    EXPECT_EQ(r["finalizationError"], "finalizer_err: Native finalization cancelled");
}

TEST(OutlineRescueStages, EligibilityAndProgressLines) {
    RunBench b;
    auto log = std::make_shared<SolverLog>();
    OutlineSolverCalls s = laying_solvers(log);
    std::vector<std::size_t> raw_rings;
    // Returns two stones on the first call and nothing on the second. The second call must find
    // those two in the grid, which shows that rescued stones are entered before the next contour
    // is tried.
    s.raw_rescue = [&](OutlineRunContext&, RingView ring, double, double, const ExactStoneGrid& grid) -> json {
        log->calls.push_back("raw");
        raw_rings.push_back(ring.size());
        EXPECT_EQ(grid.stone_count(), raw_rings.size() == 1 ? 0u : 2u);
        return raw_rings.size() == 1 ? test::route_of({{10, 10}, {20, 10}}) : json(nullptr);
    };
    std::vector<const PreparedContour*> p5_seen;
    s.p5 = [&](OutlineRunContext& ctx, const NestedPassArgs& a) -> json {
        log->calls.push_back("p5");
        p5_seen.push_back(a.contour);
        EXPECT_EQ(a.placed.size(), 2u);
        // One byte for each of the 10 x 10 cells, where the bench's image has four.
        EXPECT_EQ(a.mask.size(), 100u);
        EXPECT_TRUE(ctx.prefix_cache->proof_keys.has_value());  // inside a proof scope
        json v = json::object();  // a value without points still counts as a route
        v["meta"] = json::object();
        return v;
    };
    s.p8 = [&](OutlineRunContext&, const NestedPassArgs& a) -> json {
        log->calls.push_back("p8");
        EXPECT_NE(a.labels, nullptr);
        return test::route_of({{50, 25}, {55, 25}, {60, 25}});
    };
    const Ring big = test::circle(50, 50, 45, 128);
    // Only entries 0, 2, 3 and 7 should reach a pass. The others each miss one condition: wrong
    // class, depth 1 or 3 where 2 is needed, no contour around it, or holes on a contour meant for
    // the raw rescue.
    b.source = {
        contour_of(big, ContourClass::MajorOuter),                                    // 0 raw (value)
        contour_of(test::circle(50, 50, 40, 128), ContourClass::PrimaryHole, 1),      // 1 nothing
        contour_of(test::circle(50, 50, 30, 64), ContourClass::DecorativeNestedShadow, 2,
                   {test::circle(50, 50, 5, 32)}),                                    // 2 P5
        contour_of(test::circle(50, 30, 4, 32), ContourClass::DecorativeNestedShadow, 2),  // 3 P8
        contour_of(test::circle(50, 50, 3, 32), ContourClass::DecorativeNestedShadow, 1),  // 4 neither
        contour_of(test::circle(50, 50, 3, 32), ContourClass::DecorativeNestedShadow, 3),  // 5 neither
        contour_of(test::circle(150, 150, 3, 32), ContourClass::DecorativeNestedShadow, 2),  // 6 no enclosing
        contour_of(test::circle(80, 80, 3, 32), ContourClass::SmallLegitimate),       // 7 raw (null)
        contour_of(test::circle(80, 80, 3, 32), ContourClass::MajorOuter, 0, {test::circle(80, 80, 1, 8)}),  // 8 holes
    };
    // Set by hand, close to 2 * pi * 30, so that the progress line has a short and exact text to
    // compare.
    b.source[2].perimeter = 188.5;
    const json r = b.run(s);
    // The passes run one after another over the whole list, not contour by contour: entry 7 gets
    // its raw call before entry 2 gets P5.
    EXPECT_EQ(log->calls, std::vector<std::string>({"raw", "raw", "p5", "p8"}));
    ASSERT_EQ(p5_seen.size(), 1u);
    // Address comparison on purpose: the pass must receive the caller's own contour and not a
    // copy.
    EXPECT_EQ(p5_seen[0], &b.source[2]);
    // The first number on each line is the index in the source list. The P5 value had no points,
    // hence the trailing 0, while P8 laid three stones. The declined raw call for entry 7 writes
    // no line.
    EXPECT_EQ(b.written(), std::vector<std::string>({
                               "KV_P4_RESCUE 0 major_outer [{\"x\":10.0,\"y\":10.0},{\"x\":20.0,\"y\":10.0}]",
                               "KV_P5_TRY 2 depth=2 perimeter=188.5 holes=1",
                               "KV_P5_RECOVERY 2 0",
                               "KV_P5D4_RECOVERY 3 3",
                           }));
    // The P5 route without points still takes a place in the roles. The stones add up as 2 + 0 + 3
    // = 5.
    EXPECT_EQ(r["ringRoles"], json({"smallFeature", "perimeter", "perimeter"}));
    EXPECT_EQ(count(r, "stoneCount"), 5u);
}

TEST(OutlineRescueStages, RawRescueIsOfferedEvenWhenRoutingPlacedStonesAlongTheContour) {
    RunBench b;
    auto log = std::make_shared<SolverLog>();
    OutlineSolverCalls s = laying_solvers(log);
    s.raw_rescue = [&](OutlineRunContext&, RingView, double, double, const ExactStoneGrid& grid) -> json {
        log->calls.push_back("raw");
        // The rescue grid already holds the routed stones, so a solver can keep clear of them.
        EXPECT_GT(grid.stone_count(), 0u);
        return test::route_of({{50, 50}});
    };
    const Ring ring = test::circle(50, 50, 20, 64);
    b.contours = {contour_of(ring, ContourClass::MajorOuter)};
    b.source = b.contours;
    const json r = b.run(s);
    EXPECT_EQ(log->calls, std::vector<std::string>({"route", "raw"}));
    // The rescued stone forms its own ring after the routed one and is not merged into it.
    EXPECT_EQ(r["ringRoles"], json({"perimeter", "smallFeature"}));
}

TEST(OutlineRescueStages, CancelDuringP4SkipsP5AndP8) {
    RunBench b;
    auto log = std::make_shared<SolverLog>();
    OutlineSolverCalls s = laying_solvers(log);
    s.raw_rescue = [&](OutlineRunContext&, RingView, double, double, const ExactStoneGrid&) -> json {
        log->calls.push_back("raw");
        // Raised during the first raw call, so neither the second major contour nor the entries
        // suited to P5 and P8 may be tried.
        raise_cancel_flag(b.input.cancel);
        return nullptr;
    };
    b.source = {contour_of(test::circle(50, 50, 45, 128), ContourClass::MajorOuter),
                contour_of(test::circle(80, 80, 3, 32), ContourClass::MajorOuter),
                contour_of(test::circle(50, 50, 40, 128), ContourClass::PrimaryHole, 1),
                contour_of(test::circle(50, 50, 30, 64), ContourClass::DecorativeNestedShadow, 2,
                           {test::circle(50, 50, 5, 32)}),
                contour_of(test::circle(50, 30, 4, 32), ContourClass::DecorativeNestedShadow, 2)};
    b.run(s);
    EXPECT_EQ(log->calls, std::vector<std::string>({"raw"}));
    // A rescue that returns null writes no progress line, and the skipped passes write none
    // either.
    EXPECT_TRUE(b.written().empty());
}

TEST(OutlineLayoutRun, LargeSceneGateAndProfileLines) {
    // 63 and 64 sit on either side of the threshold: the gate opens at 64 child holes.
    for (const std::size_t holes : {63u, 64u}) {
        for (const bool shared : {false, true}) {
            RunBench b;
            // Both profile switches are off in the entry's values, so they are set here to get the
            // two lines.
            b.ctx.switches.values[static_cast<std::size_t>(OutlineSwitch::count_profile)] = 1;
            b.ctx.switches.values[static_cast<std::size_t>(OutlineSwitch::trial_grid_profile_on)] = 1;
            std::vector<Ring> hole_rings(holes, test::circle(50, 50, 1, 8));
            // A shadow is suppressed before any solver is called, which is why region_requests
            // stays at 0 below.
            PreparedContour c = contour_of(test::circle(50, 50, 40, 64), ContourClass::DecorativeNestedShadow, 0);
            // Holes can be held by the contour or shared through sourceHoles. The count must come
            // out the same from either place.
            if (shared) {
                c.sourceHoles = std::make_shared<const std::vector<Ring>>(hole_rings);
            } else {
                c.holes = hole_rings;
            }
            b.contours = {c};
            auto log = std::make_shared<SolverLog>();
            const json r = b.run(laying_solvers(log));
            const std::vector<std::string> lines = b.written();
            ASSERT_EQ(lines.size(), 2u);
            const std::string gate = holes >= 64 ? "\"p0c_gate_active\":true" : "\"p0c_gate_active\":false";
            EXPECT_EQ(lines[0].rfind("KV_REGION_PROFILE {\"region_requests\":0,", 0), 0u) << lines[0];
            EXPECT_NE(lines[0].find(gate + ",\"p0c_max_child_holes\":" + std::to_string(holes) + ","), std::string::npos)
                << lines[0];
            // The label and its space take up the first 18 characters, so this checks that the
            // JSON after them contains no spaces.
            EXPECT_EQ(lines[0].find(' ', 18), std::string::npos);
            EXPECT_EQ(lines[1].rfind("KV_GRID_PROFILE {\"trials\":", 0), 0u) << lines[1];
            EXPECT_FALSE(b.ctx.route.has_value());  // the run's state is gone again
        }
    }
}

TEST(OutlineLayoutRun, LargeSceneTurnsLocalMembershipOnForTheRun) {
    for (const std::size_t holes : {63u, 64u}) {
        RunBench b;
        PreparedContour c = contour_of(test::circle(50, 50, 40, 64), ContourClass::MajorOuter);
        c.holes.assign(holes, test::circle(50, 50, 1, 8));
        // Here the holes sit only in the source list and the routed contour has none, so the gate
        // must take source contours into account too.
        b.source = {c};
        b.contours = {contour_of(test::circle(50, 50, 20, 64), ContourClass::MajorOuter)};
        auto log = std::make_shared<SolverLog>();
        OutlineSolverCalls s = laying_solvers(log);
        bool gate = false;
        bool membership = false;
        s.route = [&](OutlineRunContext& ctx, const ContourSolveArgs&) -> json {
            // Read from inside a solver because the route state exists only while the run lasts.
            gate = ctx.route->p0c_gate_active;
            membership = ctx.route->local_membership;
            return nullptr;
        };
        b.run(s);
        EXPECT_EQ(gate, holes >= 64);
        EXPECT_EQ(membership, holes >= 64);
        EXPECT_TRUE(b.written().empty());  // profiling stays off with the entry's switches
    }
}

TEST(OutlineLayoutRun, RestoresTheContextItFound) {
    RunBench b;
    const auto outer_cancel = make_cancel_flag();
    b.ctx.cancel = outer_cancel;
    // The 7 is a marker: the run must use its own state, where contours without holes give 0, and
    // then put this one back.
    RouteState outer = RouteState::for_run(b.ctx.switches, 7);
    b.ctx.route = outer;
    b.ctx.grid_profile.on = true;
    // A second marker. Whatever the run counts must not be left in the caller's profile.
    b.ctx.grid_profile.trials = 5;
    b.contours = {contour_of(test::circle(50, 50, 20, 64), ContourClass::MajorOuter)};
    auto log = std::make_shared<SolverLog>();
    OutlineSolverCalls s = laying_solvers(log);
    s.route = [&](OutlineRunContext& ctx, const ContourSolveArgs&) -> json {
        EXPECT_EQ(ctx.cancel, b.input.cancel);
        EXPECT_EQ(ctx.route->p0c_max_child_holes, 0u);
        // Throwing is the hard case for the restore, as no normal return path is taken. The
        // exception itself must pass through to the caller.
        throw std::runtime_error("solver fault");
    };
    EXPECT_THROW(b.run(s), std::runtime_error);
    EXPECT_EQ(b.ctx.cancel, outer_cancel);
    ASSERT_TRUE(b.ctx.route.has_value());
    EXPECT_EQ(b.ctx.route->p0c_max_child_holes, 7u);
    EXPECT_EQ(b.ctx.grid_profile.trials, 5u);
}

// ---------------------------------------------------------------------------------------------
// Precision stage through stand-in calls.

struct PrecisionScript {
    int inspections = 0;
    std::function<std::expected<json, std::string>(int, const PrecisionRequest&)> inspect;
    std::function<std::expected<json, std::string>(const PrecisionRequest&)> finalize;
};

// The lambdas hold the shared pointer by value, which keeps the script and its call counter alive
// for as long as the calls are in use.
PrecisionCalls scripted(std::shared_ptr<PrecisionScript> s) {
    PrecisionCalls p = shipped_precision_calls();
    if (s->inspect) {
        p.inspect = [s](PrecisionRequest r, const CancelFlag&) { return s->inspect(++s->inspections, r); };
    }
    if (s->finalize) p.finalize = [s](PrecisionRequest r, const CancelFlag&) { return s->finalize(r); };
    return p;
}

json run_two_stones(const PrecisionCalls& precision) {
    RunBench b;
    auto log = std::make_shared<SolverLog>();
    OutlineSolverCalls s = laying_solvers(log);
    // The two stones are 10 mm apart against a pitch of 3.6 mm and lie well inside the 100 mm
    // frame, so the shipped precision calls accept them unchanged.
    s.route = [](OutlineRunContext&, const ContourSolveArgs&) { return test::route_of({{10, 10}, {20, 10}}); };
    b.contours = {contour_of(test::circle(50, 50, 20, 64), ContourClass::MajorOuter)};
    return b.run(s, precision);
}

TEST(OutlinePrecisionStage, FailedFirstInspectionDoesNotStopFinalisation) {
    auto script = std::make_shared<PrecisionScript>();
    script->inspect = [](int n, const PrecisionRequest& r) -> std::expected<json, std::string> {
        // Only the first inspection fails; the second goes to the real routine.
        if (n == 1) return std::unexpected(std::string("no \"luck\""));
        return inspect_outline_precision(r, make_cancel_flag());
    };
    const json r = run_two_stones(scripted(script));
    // The early error stays in the result even though finalisation and the second inspection then
    // succeed, so a non-null finalizationError alone does not mean that finalisation failed.
    EXPECT_EQ(r["finalizationError"], "pre_inspect_err: no \"luck\"");
    EXPECT_EQ(r["nativePreFinalizationPrecisionPass"], nullptr);
    EXPECT_EQ(r["finalizationSucceeded"], true);
    EXPECT_EQ(r["postFinInspectSucceeded"], true);
    EXPECT_EQ(r["nativePostFinalizationPrecisionPass"], true);
}

TEST(OutlinePrecisionStage, FinaliserRepliesAndTheirOutcome) {
    struct Case {
        json reply;
        const char* error;
        bool finalised;
        std::uint64_t moved;
    };
    const json two = json::array({json{{"x", 10}, {"y", 10}}, json{{"x", 20}, {"y", 10}}});
    // The moved count is taken only from a non-negative integer: -1 and 2.0 both give 0. It is
    // read even when the points are refused, as the reply with three points for two stones shows.
    // A reply that is no object counts as having no points.
    const Case cases[] = {
        {json{{"points", two}, {"metrics", {{"modified", 2}}}}, nullptr, true, 2},
        {json{{"points", two}, {"metrics", {{"modified", -1}}}}, nullptr, true, 0},
        {json{{"points", two}, {"metrics", {{"modified", 2.0}}}}, nullptr, true, 0},
        {json{{"points", json::array({two[0], two[1], two[1]})}, {"metrics", {{"modified", 1}}}},
         "finalizer_count_mismatch: 3 vs 2", false, 1},
        {json{{"metrics", json::object()}}, "finalizer_missing_points", false, 0},
        {json::array(), "finalizer_missing_points", false, 0},
        {json{{"points", json::object()}}, "finalizer_points_not_array", false, 0},
    };
    for (const Case& c : cases) {
        auto script = std::make_shared<PrecisionScript>();
        script->finalize = [&](const PrecisionRequest& req) -> std::expected<json, std::string> {
            // The finaliser must be asked under its own algorithm name.
            EXPECT_EQ(req.algorithm, "precision-base57b-v1");
            return c.reply;
        };
        const json r = run_two_stones(scripted(script));
        EXPECT_EQ(r["finalizationError"], c.error ? json(c.error) : json(nullptr)) << c.reply;
        EXPECT_EQ(r["finalizationSucceeded"], c.finalised) << c.reply;
        EXPECT_EQ(r["postFinInspectSucceeded"], c.finalised) << c.reply;
        // After a refused reply this is false and not null.
        EXPECT_EQ(r["nativePostFinalizationPrecisionPass"], c.finalised) << c.reply;
        EXPECT_EQ(count(r, "nativeFinalizerMovedCount"), c.moved) << c.reply;
        EXPECT_EQ(r["finalizationAttempted"], true);
        // A refused reply leaves the routed stones in place, and an accepted one here has the same
        // coordinates, so every case ends with the same ring.
        EXPECT_EQ(r["finalStoneRingsFixed4"], json::parse("[[[10.0,10.0],[20.0,10.0]]]")) << c.reply;
    }
}

TEST(OutlinePrecisionStage, FailuresOfTheFinalisationPathAndTheSecondInspection) {
    {
        auto script = std::make_shared<PrecisionScript>();
        script->finalize = [](const PrecisionRequest&) -> std::expected<json, std::string> {
            return std::unexpected(std::string("Native finalization cancelled"));
        };
        const json r = run_two_stones(scripted(script));
        EXPECT_EQ(r["finalizationError"], "finalizer_err: Native finalization cancelled");
        // The second inspection cannot pass when finalisation failed, while the result of the
        // first one is kept.
        EXPECT_EQ(r["nativePostFinalizationPrecisionPass"], false);
        EXPECT_EQ(r["nativePreFinalizationPrecisionPass"], true);
    }
    // Two ways to lose the second inspection: an error, or a reply whose key is passed where the
    // stage looks for pass.
    for (const bool fails : {true, false}) {
        auto script = std::make_shared<PrecisionScript>();
        script->inspect = [fails](int n, const PrecisionRequest& r) -> std::expected<json, std::string> {
            if (n == 1) return inspect_outline_precision(r, make_cancel_flag());
            if (fails) return std::unexpected(std::string("later"));
            return json{{"passed", true}};
        };
        const json r = run_two_stones(scripted(script));
        EXPECT_EQ(r["finalizationError"], fails ? "post_inspect_err: later" : "post_inspect_missing_pass_bool");
        // Finalisation itself went through, so this stays true. Only the members about the second
        // inspection turn false.
        EXPECT_EQ(r["finalizationSucceeded"], true);
        EXPECT_EQ(r["postFinInspectSucceeded"], false);
        EXPECT_EQ(r["nativePostFinalizationPrecisionPass"], false);
    }
}

TEST(OutlinePrecisionStage, RequestReadErrorsAreQuoted) {
    PrecisionCalls p = shipped_precision_calls();
    // Replaces the step that turns the JSON into a request, so neither inspection nor finalisation
    // receives anything to work on.
    p.read = [](const json&) -> std::expected<PrecisionRequest, std::string> { return std::unexpected(std::string("bad")); };
    const json r = run_two_stones(p);
    EXPECT_EQ(r["finalizationError"], "finalizer_req_err: bad");
    EXPECT_EQ(r["nativePreFinalizationPrecisionPass"], nullptr);
    EXPECT_EQ(r["nativePostFinalizationPrecisionPass"], false);
}

TEST(OutlinePrecisionStage, FinalisedCoordinatesAreRoundedToFourDecimals) {
    // 0.03125 is an exact tie and goes away from zero, on both sides. 12.34565 and 1.00005 have no
    // exact double: the first is stored just below the tie and goes down, the second just above
    // and goes up.
    const std::pair<double, double> cases[] = {
        {12.34565, 12.3456}, {1.00005, 1.0001}, {0.03125, 0.0313}, {-0.03125, -0.0313}, {0.0, 0.0}, {-0.0, -0.0},
    };
    for (const auto& [in, expected] : cases) {
        auto script = std::make_shared<PrecisionScript>();
        script->finalize = [in](const PrecisionRequest&) -> std::expected<json, std::string> {
            // The value is used once as x and once as y, so both axes are checked. The reply has
            // no metrics, which is allowed.
            return json{{"points", json::array({json{{"x", in}, {"y", 10}}, json{{"x", 20}, {"y", in}}})}};
        };
        // Always passes, because a coordinate of -0.03125 would put a stone outside the frame and
        // the real inspection is not what is tested here.
        script->inspect = [](int, const PrecisionRequest&) -> std::expected<json, std::string> {
            return json{{"pass", true}};
        };
        const json r = run_two_stones(scripted(script));
        const json& ring = r["finalStoneRingsFixed4"][0];
        EXPECT_EQ(ring[0][0].get<double>(), expected) << in;
        // -0.0 and 0.0 compare equal, so the sign is checked separately.
        EXPECT_EQ(std::signbit(ring[0][0].get<double>()), std::signbit(expected)) << in;
        EXPECT_EQ(ring[1][1].get<double>(), expected) << in;
    }
}

TEST(OutlinePrecisionStage, RequestCarriesTheContractMembers) {
    OutlineLayoutInput input;
    input.frame_width = 100;
    input.frame_height = 50;
    input.diameter = 2.8;
    input.hole_extra = 0.2;
    input.gap = 0.6;
    // JSON has no infinity. The request must hold null itself, since a stored infinity would not
    // compare equal to the parsed null.
    input.density = INFINITY;
    const json req = outline_precision_request("precision57b-v1", json::array(), input);
    EXPECT_EQ(req, json::parse(R"({"algorithm":"precision57b-v1","enabled":true,"maxMovementMM":0.001,
        "options":{"density":null,"diameter":2.8,"gap":0.6,"height":50.0,"holeExtra":0.2,"width":100.0},
        "paths":null,"points":[],"schema":1})"));
    // Comparing two JSON numbers ignores their kind, so the integer type of schema needs its own
    // check.
    EXPECT_TRUE(req["schema"].is_number_unsigned());
}

// ---------------------------------------------------------------------------------------------
// Result format.

TEST(OutlineResultFormat, HasExactlyItsMembersInByteOrder) {
    const json r = run_two_stones(shipped_precision_calls());
    std::vector<std::string> keys;
    // Objects of this JSON type keep their keys sorted, so the list below is compared in byte
    // order and an added, missing or renamed member fails the test.
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, std::vector<std::string>({
                        "error", "fallbackCount", "filteredSubStoneFragments", "finalStoneRingsFixed4",
                        "finalizationAttempted", "finalizationError", "finalizationSucceeded",
                        "interiorCutoutsEligible", "interiorCutoutsPlaced", "medialContoursActivated",
                        "nativeFinalizerMovedCount", "nativePostFinalizationPrecisionPass",
                        "nativePreFinalizationPrecisionPass", "omittedMajorContours", "omittedSmallContours",
                        "placeMs", "postFinInspectSucceeded", "ringRoles", "ringTopologies", "routeCounts",
                        "routeDiagnostics", "smallFeaturesRescued", "spacingMetrics", "status", "stoneCount",
                        "suppressedDecorativeShadows", "twinForks",
                    }));
    EXPECT_EQ(count(r, "interiorCutoutsEligible"), 0u);
    EXPECT_EQ(count(r, "interiorCutoutsPlaced"), 0u);
    EXPECT_EQ(r["routeCounts"], json({{"test", 1}}));
    // The same counts are repeated inside the diagnostics and must agree.
    EXPECT_EQ(r["routeDiagnostics"]["routeCounts"], r["routeCounts"]);
    EXPECT_EQ(r["routeDiagnostics"].size(), 11u);
    // Elapsed time cannot be predicted, so only its sign is checked.
    EXPECT_GE(r["placeMs"].get<double>(), 0.0);
    // One entry for the single ring that was routed.
    EXPECT_EQ(r["ringTopologies"].size(), 1u);
}

}  // namespace
}  // namespace corv
