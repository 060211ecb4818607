#pragma once
// The run context of the outline engine: everything one run of the engine reads besides its inputs.
// The engine entry (or a test) creates one record and hands it by reference down every call that
// reads run state; nothing of it is global or per thread. It holds the 17 run switches, the job's
// cancel token, the sink of the progress lines and, inside a layout run, the route state with the
// region cache queues and the route profile counters, the shared prefix cache of the exact grids
// with its proof set, and the trial-grid profile. Beside it, the record of the run's frame that its
// solvers are handed.

#include <array>
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "outline/grid_cache.hpp"

namespace corv {

struct RegionIndex;
struct HoleSegments;

// The frame and spacing of one run, in mm: what the route layout, the smooth and bridged routes, the
// small-feature and thin-stroke solvers and the nested ring passes all read of the run, under the
// name each knows it by.
struct OutlineRunFrame {
    double width = 0;
    double height = 0;
    double hole_diameter = 0;
    double pitch = 0;
};

// The run switches by position. A record that was never set reads every switch as off.
enum class OutlineSwitch : std::uint8_t {
    shared_prefix_cache_on = 0,
    skip_raw_exact_rescue = 1,
    compound_nesting_on = 2,
    proof_scopes_on = 3,
    trial_grid_profile_on = 4,
    v25_grid_sharing_off = 5,
    large_scene_on = 6,
    small_feature_state_on = 7,
    one_shot_bypass = 8,
    local_membership = 9,
    prebuilt_region_keys = 10,
    count_profile = 11,
    candidate_score_state_on = 12,
    closed_medial_option_on = 13,
    refine_extra_pass_on = 14,
    medial_recheck_on = 15,
    p8_p5d4_on = 16,
};

struct OutlineRunSwitches {
    static constexpr std::size_t count = 17;
    std::array<std::uint8_t, count> values{};  // 0 off, 1 on
    bool set = false;                           // false: the row was never set, every switch reads off

    bool on(OutlineSwitch s) const { return set && values[static_cast<std::size_t>(s)] != 0; }
    // The row that the engine entry installs for every run.
    static OutlineRunSwitches entry_values();
};

// A flattened region identity: holes, then per ring its point count and the bit patterns of its x and y.
using RegionKey = std::vector<std::uint64_t>;

struct RegionCacheEntry {
    RegionKey key;
    std::shared_ptr<RegionIndex> index;
};

// A queue of cached region indexes, oldest first; at most eight entries.
using RegionQueue = std::vector<RegionCacheEntry>;

// The holes' segments of recent regions, shared by every region of the run with the same holes; the
// key is that of a region of these holes and no outer ring.
struct HoleSegmentsEntry {
    RegionKey key;
    std::shared_ptr<HoleSegments> segments;
};
inline constexpr std::size_t kHoleSegmentsLimit = 4;

// The route-solver counters, in their reporting order; they change only with count_profile on.
struct RouteProfileCounters {
    std::uint64_t region_requests = 0;
    std::uint64_t region_builds = 0;
    std::uint64_t region_cache_hits = 0;
    std::uint64_t small_cache_hits = 0;
    std::uint64_t region_evictions = 0;
    std::uint64_t sibling_requests = 0;
    std::uint64_t sibling_cache_hits = 0;
    std::uint64_t sibling_evictions = 0;
    std::uint64_t key_allocations = 0;
    std::uint64_t key_bytes = 0;
    std::uint64_t region_build_ns = 0;
    std::uint64_t v231_skipped = 0;
    std::uint64_t route_d_skipped = 0;
    std::uint64_t score_requests = 0;
    std::uint64_t score_coverage_pruned = 0;
    std::uint64_t score_graph_pruned = 0;
    std::uint64_t one_shot_bypasses = 0;
    std::uint64_t large_cache_peak_entries = 0;
    std::uint64_t local_membership_builds = 0;
};

// The state of one layout run: region cache queues, the option bytes copied from the switches, the
// route profile counters. Present only inside a layout run.
struct RouteState {
    RegionQueue large_queue;                  // regions of 512 points or more, for the whole run
    std::optional<RegionQueue> small_queue;  // smaller regions, only inside a contour scope
    std::vector<HoleSegmentsEntry> hole_segments;  // most recently used at the back

    bool small_feature_state_on = false;
    bool one_shot_bypass = false;
    bool local_membership = false;
    bool prebuilt_region_keys = false;
    bool count_profile = false;
    bool candidate_score_state_on = false;
    bool p0c_gate_active = false;
    std::uint64_t p0c_max_child_holes = 0;

    RouteProfileCounters counters;
    std::uint64_t small_span_pairs = 0;
    std::uint64_t small_span_skipped = 0;
    std::uint64_t small_medoid_hypot = 0;
    std::uint64_t events = 0;

    // The state a layout run installs: option bytes from the switches; with large_scene_on and
    // 64 or more child holes the large-contour gate is active and turns local_membership on.
    static RouteState for_run(const OutlineRunSwitches& switches, std::uint64_t max_child_holes);
};

// The run's reference to the job's cancel flag (set by another thread at any time), or none.
using OutlineCancelSlot = std::shared_ptr<const std::atomic<bool>>;

struct OutlineRunContext {
    OutlineRunSwitches switches;
    OutlineCancelSlot cancel;
    std::ostream* progress = nullptr;                  // KV_ lines; standard error when null
    std::optional<RouteState> route;                   // present only inside a layout run
    std::optional<SharedPrefixCache> prefix_cache;     // present only inside a layout run (on or off)
    TrialGridProfile grid_profile;                     // counts only while on

    // Writes one progress line (a line feed is added).
    void progress_line(std::string_view line) const;
};

// True when the context holds a cancel token whose flag is set.
bool outline_cancel_requested(const OutlineRunContext& ctx);

// Ends a contour scope: with a route state, `saved` becomes its small queue again and the scope's
// queue is released; without one, `saved` is released.
void restore_small_region_queue(OutlineRunContext& ctx, std::optional<RegionQueue> saved);

// Adds 1 to the route state's event counter when a route state exists and counts its profile.
void count_route_profile_event(OutlineRunContext& ctx);

// Adds 1 to one route-solver counter when a route state exists and counts its profile.
inline void count_route_profile(OutlineRunContext& ctx, std::uint64_t RouteProfileCounters::*counter) {
    if (ctx.route && ctx.route->count_profile) ++(ctx.route->counters.*counter);
}

// The per-contour scope of the small region queue: sets the current queue aside and installs an
// empty one (when a route state exists); puts the set-aside queue back on every exit path.
class SmallRegionScope {
public:
    explicit SmallRegionScope(OutlineRunContext& ctx);
    ~SmallRegionScope();
    SmallRegionScope(const SmallRegionScope&) = delete;
    SmallRegionScope& operator=(const SmallRegionScope&) = delete;

private:
    OutlineRunContext& ctx_;
    std::optional<RegionQueue> saved_;
};

}  // namespace corv
