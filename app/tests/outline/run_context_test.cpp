/*
 * Runs an OutlineRunContext through the states a run can put it in: switches off or at their entry
 * values, a cancel flag, an optional route state, a progress stream. RouteState::for_run derives
 * the route's settings from the switches and a hole count. The queue scope and the event counter
 * both act on the route, so they are also tried with no route at all. The queue test depends on
 * nesting: a scope must give back the queue it found even when an exception leaves it.
 */
#include "outline/run_context.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "outline/engine_stop.hpp"
#include "outline/ring_arc.hpp"
#include "outline/shape_index.hpp"
#include "outline_fixtures.hpp"

namespace corv {
namespace {

TEST(OutlineRunContext, DefaultReadsEverySwitchOffAndNoCancel) {
    const OutlineRunContext ctx;
    for (std::size_t i = 0; i < OutlineRunSwitches::count; ++i) EXPECT_FALSE(ctx.switches.on(static_cast<OutlineSwitch>(i)));
    EXPECT_FALSE(outline_cancel_requested(ctx));
    EXPECT_FALSE(ctx.route);
    // A row with values but never set still reads off.
    OutlineRunSwitches row;
    row.values.fill(1);
    EXPECT_FALSE(row.on(OutlineSwitch::p8_p5d4_on));
}

TEST(OutlineRunContext, EntrySwitches) {
    const OutlineRunSwitches s = OutlineRunSwitches::entry_values();
    const OutlineSwitch on[] = {OutlineSwitch::shared_prefix_cache_on, OutlineSwitch::compound_nesting_on,
                                OutlineSwitch::proof_scopes_on,        OutlineSwitch::large_scene_on,
                                OutlineSwitch::small_feature_state_on, OutlineSwitch::closed_medial_option_on,
                                OutlineSwitch::refine_extra_pass_on,   OutlineSwitch::p8_p5d4_on};
    std::size_t count = 0;
    for (std::size_t i = 0; i < OutlineRunSwitches::count; ++i) count += s.on(static_cast<OutlineSwitch>(i));
    // The total guards against extra switches: the eight listed ones are each checked below, so a
    // count equal to the list's length leaves no other switch on.
    EXPECT_EQ(count, std::size(on));
    for (OutlineSwitch w : on) EXPECT_TRUE(s.on(w));
}

TEST(OutlineRunContext, RouteStateForRun) {
    const OutlineRunSwitches s = OutlineRunSwitches::entry_values();
    // The two values sit on either side of the limit: 63 holes leave the gate and local membership
    // off, 64 turn both on, and the count itself is passed through in both cases.
    for (std::uint64_t holes : {63u, 64u}) {
        const RouteState r = RouteState::for_run(s, holes);
        EXPECT_EQ(r.p0c_gate_active, holes >= 64);
        EXPECT_EQ(r.local_membership, holes >= 64);
        EXPECT_EQ(r.p0c_max_child_holes, holes);
        EXPECT_TRUE(r.small_feature_state_on);
        EXPECT_FALSE(r.count_profile);
        EXPECT_FALSE(r.small_queue);
    }
    EXPECT_FALSE(RouteState::for_run(OutlineRunSwitches{}, 100).p0c_gate_active);
}

TEST(OutlineRunContext, CancelToken) {
    OutlineRunContext ctx;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    ctx.cancel = flag;
    EXPECT_FALSE(outline_cancel_requested(ctx));
    flag->store(true);
    EXPECT_TRUE(outline_cancel_requested(ctx));
}

TEST(OutlineRunContext, ContourScopePutsThePreviousQueueBackOnEveryExit) {
    OutlineRunContext ctx;
    ctx.route.emplace();
    const Ring small = test::circle(0, 0, 1, 20);
    {
        SmallRegionScope outer(ctx);
        build_shape_index(ctx, small, {});
        ASSERT_EQ(ctx.route->small_queue->size(), 1u);
        try {
            SmallRegionScope inner(ctx);
            EXPECT_TRUE(ctx.route->small_queue->empty());
            build_shape_index(ctx, small, {});
            // The negative arc length makes this call throw OutlineEngineStop, so the inner scope
            // ends by stack unwinding and its destructor has to restore the outer queue.
            locate_arc_length(-1, std::vector<double>{0}, std::vector<OutlinePoint>{{0, 0}}, 0);
            ADD_FAILURE() << "no stop";
        } catch (const OutlineEngineStop&) {
        }
        ASSERT_TRUE(ctx.route->small_queue);
        EXPECT_EQ(ctx.route->small_queue->size(), 1u);
    }
    EXPECT_FALSE(ctx.route->small_queue);
    // Without a route state the scope does nothing and restoring releases the saved queue.
    OutlineRunContext plain;
    { SmallRegionScope scope(plain); }
    restore_small_region_queue(plain, RegionQueue{});
    EXPECT_FALSE(plain.route);
}

TEST(OutlineRunContext, ProfileEventsCountOnlyWhenProfiling) {
    OutlineRunContext ctx;
    count_route_profile_event(ctx);  // no route state: nothing to count
    ctx.route.emplace();
    count_route_profile_event(ctx);
    // A route state alone is not enough: count_profile is still false, so the event above leaves
    // the counter at 0.
    EXPECT_EQ(ctx.route->events, 0u);
    ctx.route->count_profile = true;
    count_route_profile_event(ctx);
    count_route_profile_event(ctx);
    EXPECT_EQ(ctx.route->events, 2u);
}

TEST(OutlineRunContext, ProgressLinesGoToTheSink) {
    std::ostringstream out;
    OutlineRunContext ctx;
    ctx.progress = &out;
    ctx.progress_line("KV_P5_TRY {\"a\":1}");
    EXPECT_EQ(out.str(), "KV_P5_TRY {\"a\":1}\n");
}

}  // namespace
}  // namespace corv
