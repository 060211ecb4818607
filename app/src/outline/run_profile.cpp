/*
 * Ends the profiling of a run: each dump function swaps the saved state back into the context,
 * then writes one line about the state it took out if that state was counting. Because the swap
 * comes first, the context is already restored should writing the line throw. The text is put
 * together by hand, and the order of the calls is the order of the fields.
 */
#include "outline/run_profile.hpp"

#include <cstdint>
#include <string_view>
#include <utility>

#include "common/number_text.hpp"

namespace corv {

namespace {

void append_field(std::string& out, std::string_view name, std::uint64_t v) {
    // The last character tells whether a comma is due, so `out` must not be empty:
    // "region_requests":3 follows the brace directly, and the next field becomes
    // ,"region_builds":1.
    if (out.back() != '{') out += ',';
    out += '"';
    out += name;
    out += "\":";
    append_decimal(out, v);
}

}  // namespace

std::string region_profile_line(const RouteState& s) {
    const RouteProfileCounters& c = s.counters;
    std::string out = "KV_REGION_PROFILE {";
    append_field(out, "region_requests", c.region_requests);
    append_field(out, "region_builds", c.region_builds);
    append_field(out, "region_cache_hits", c.region_cache_hits);
    append_field(out, "small_cache_hits", c.small_cache_hits);
    append_field(out, "region_evictions", c.region_evictions);
    append_field(out, "sibling_requests", c.sibling_requests);
    append_field(out, "sibling_cache_hits", c.sibling_cache_hits);
    append_field(out, "sibling_evictions", c.sibling_evictions);
    append_field(out, "key_allocations", c.key_allocations);
    append_field(out, "key_bytes", c.key_bytes);
    append_field(out, "region_build_ns", c.region_build_ns);
    append_field(out, "v231_skipped", c.v231_skipped);
    append_field(out, "route_d_skipped", c.route_d_skipped);
    append_field(out, "score_requests", c.score_requests);
    append_field(out, "score_coverage_pruned", c.score_coverage_pruned);
    append_field(out, "score_graph_pruned", c.score_graph_pruned);
    append_field(out, "one_shot_bypasses", c.one_shot_bypasses);
    append_field(out, "large_cache_peak_entries", c.large_cache_peak_entries);
    append_field(out, "local_membership_builds", c.local_membership_builds);
    // The flag is a JSON boolean, which append_field cannot write, so it brings its own comma;
    // that is right only behind an earlier field.
    out += s.p0c_gate_active ? ",\"p0c_gate_active\":true" : ",\"p0c_gate_active\":false";
    append_field(out, "p0c_max_child_holes", s.p0c_max_child_holes);
    append_field(out, "small_span_pairs", s.small_span_pairs);
    append_field(out, "small_span_skipped", s.small_span_skipped);
    append_field(out, "small_medoid_hypot", s.small_medoid_hypot);
    out += '}';
    return out;
}

void dump_region_profile(OutlineRunContext& ctx, std::optional<RouteState> saved) {
    // The run's state now belongs to this local, so its queues are released on return whether or
    // not a line is written.
    std::optional<RouteState> run = std::exchange(ctx.route, std::move(saved));
    if (run && run->count_profile) ctx.progress_line(region_profile_line(*run));
}

void dump_grid_profile(OutlineRunContext& ctx, TrialGridProfile saved) {
    const TrialGridProfile run = std::exchange(ctx.grid_profile, saved);
    if (run.on) ctx.progress_line(grid_profile_line(run));
}

}  // namespace corv
