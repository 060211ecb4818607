/*
 * Sets up the switch row and the route state a run starts from, and holds the small operations on
 * a run context. The switches are copied into a route state once, so changing them later does not
 * reach a state already built. A SmallRegionScope swaps the small region queue out in its
 * constructor and back in its destructor, so nested scopes unwind in reverse order.
 */
#include "outline/run_context.hpp"

#include <iostream>
#include <ostream>

#include "outline/shape_index.hpp"

namespace corv {

OutlineRunSwitches OutlineRunSwitches::entry_values() {
    OutlineRunSwitches s;
    s.set = true;
    s.values = {1, 0, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 1};
    return s;
}

RouteState RouteState::for_run(const OutlineRunSwitches& switches, std::uint64_t max_child_holes) {
    RouteState r;
    r.small_feature_state_on = switches.on(OutlineSwitch::small_feature_state_on);
    r.one_shot_bypass = switches.on(OutlineSwitch::one_shot_bypass);
    r.local_membership = switches.on(OutlineSwitch::local_membership);
    r.prebuilt_region_keys = switches.on(OutlineSwitch::prebuilt_region_keys);
    r.count_profile = switches.on(OutlineSwitch::count_profile);
    r.candidate_score_state_on = switches.on(OutlineSwitch::candidate_score_state_on);
    r.p0c_max_child_holes = max_child_holes;
    r.p0c_gate_active = switches.on(OutlineSwitch::large_scene_on) && max_child_holes >= 64;
    // With 64 child holes and large_scene_on, the gate overrides a local_membership switch that is
    // off; with 63 the switch's own value stands.
    if (r.p0c_gate_active) r.local_membership = true;
    return r;
}

void OutlineRunContext::progress_line(std::string_view line) const {
    std::ostream& out = progress != nullptr ? *progress : std::cerr;
    out << line << '\n';
    out.flush();
}

bool outline_cancel_requested(const OutlineRunContext& ctx) {
    return ctx.cancel && ctx.cancel->load(std::memory_order_relaxed);
}

void restore_small_region_queue(OutlineRunContext& ctx, std::optional<RegionQueue> saved) {
    if (ctx.route) ctx.route->small_queue = std::move(saved);
}

void count_route_profile_event(OutlineRunContext& ctx) {
    if (ctx.route && ctx.route->count_profile) ++ctx.route->events;
}

SmallRegionScope::SmallRegionScope(OutlineRunContext& ctx) : ctx_(ctx) {
    if (ctx_.route) {
        saved_ = std::move(ctx_.route->small_queue);
        // Moving from the optional leaves it engaged, so emplace() is what guarantees an empty
        // queue here.
        ctx_.route->small_queue.emplace();
    }
}

SmallRegionScope::~SmallRegionScope() { restore_small_region_queue(ctx_, std::move(saved_)); }

}  // namespace corv
