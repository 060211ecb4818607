#pragma once
// The layout run of the outline engine: every classified contour is routed through the route
// solvers by its class, three rescue stages give stones to shapes the routing left bare, every
// position goes through the exact precision contract, the spacing is measured and the result object
// is written. The run never fails as a call: contour problems are counted, precision problems are
// reported in the result and a cancelled run answers with status "error".
//
// The per-contour solvers and the three precision calls are reached through two small records of
// functions, so that the run can be driven with stand-ins; the engine entry hands it the real ones.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/job_registry.hpp"
#include "outline/contour_classes.hpp"
#include "outline/exact_grid.hpp"
#include "outline/precision_request.hpp"
#include "outline/ring.hpp"
#include "outline/ring_coverage.hpp"
#include "outline/route_result.hpp"
#include "outline/run_context.hpp"

namespace corv {

// One contour as the route and small-feature solvers see it. `source_ring` is empty when the
// contour has none; the small-feature solver does not read it.
struct ContourSolveArgs {
    RingView ring;
    RingView source_ring;
    RingsView holes;
    OutlineRunFrame frame;
    std::span<const OutlinePoint> placed;  // every stone of the run so far
};

// One nested contour handed to the P5 or the P8/P5D4 pass.
struct NestedPassArgs {
    const PreparedContour* contour = nullptr;
    const PreparedContour* enclosing = nullptr;
    OutlineRunFrame frame;
    std::span<const std::uint8_t> mask;          // P5: the binary mask of the working image
    std::uint64_t mask_width = 0;
    std::uint64_t mask_height = 0;
    const MaskComponentLabels* labels = nullptr;  // P8/P5D4: the mask's component labels
    std::span<const OutlinePoint> placed;
};

// The per-contour solvers. Each answers a route result object or null.
struct OutlineSolverCalls {
    std::function<nlohmann::json(OutlineRunContext&, const ContourSolveArgs&)> route;
    std::function<nlohmann::json(OutlineRunContext&, const ContourSolveArgs&)> small_feature;
    std::function<nlohmann::json(OutlineRunContext&, RingView ring, double hole_diameter, double pitch,
                                 const ExactStoneGrid& grid)>
        raw_rescue;
    std::function<nlohmann::json(OutlineRunContext&, const NestedPassArgs&)> p5;
    std::function<nlohmann::json(OutlineRunContext&, const NestedPassArgs&)> p8;
};

// The three calls of the precision stage: read a request back, inspect, finalise.
struct PrecisionCalls {
    std::function<std::expected<PrecisionRequest, std::string>(const nlohmann::json&)> read;
    std::function<std::expected<nlohmann::json, std::string>(PrecisionRequest, const CancelFlag&)> inspect;
    std::function<std::expected<nlohmann::json, std::string>(PrecisionRequest, const CancelFlag&)> finalize;
};

// The solvers and precision routines the shipped engine runs.
OutlineSolverCalls shipped_outline_solvers();
PrecisionCalls shipped_precision_calls();

struct OutlineLayoutInput {
    std::span<const PreparedContour> contours;        // routed, in order
    std::span<const PreparedContour> sourceContours;  // walked by the rescue stages
    std::span<const std::uint8_t> image;              // RGBA, 4 * width * height bytes
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    bool threshold_switch = false;
    double frame_width = 0;
    double frame_height = 0;
    double diameter = 0;
    double hole_extra = 0;
    double gap = 0;
    double density = 100;
    CancelFlag cancel;
};

// The run's binary mask, made on first use: threshold 220 colour-aware with the switch on, 180
// plain with it off.
const std::vector<std::uint8_t>& threshold_mask_cached(std::optional<std::vector<std::uint8_t>>& cache,
                                                       std::span<const std::uint8_t> image, std::uint64_t width,
                                                       std::uint64_t height, bool threshold_switch);

// The counters the run keeps besides the accumulator's.
struct LayoutRunCounters {
    std::uint64_t omittedMajorContours = 0;
    std::uint64_t omittedSmallContours = 0;
    std::uint64_t smallFeaturesRescued = 0;
    std::uint64_t suppressedDecorativeShadows = 0;
    std::uint64_t filteredSubStoneFragments = 0;
};

// The route of one major contour: the route solver's answer (a route result or null).
nlohmann::json select_route_v26(OutlineRunContext& ctx, const OutlineSolverCalls& solvers, const ContourSolveArgs& args);

// The P5 and P8/P5D4 passes, each inside a proof scope over `args.placed`.
nlohmann::json run_p5_passes_guarded(OutlineRunContext& ctx, const OutlineSolverCalls& solvers,
                                     const NestedPassArgs& args);
nlohmann::json run_p8_p5d4_passes_guarded(OutlineRunContext& ctx, const OutlineSolverCalls& solvers,
                                          const NestedPassArgs& args);

// The routing stage alone (for the run and its tests): walks `contours`, records into `acc`; false
// when it stopped on the cancel flag.
bool route_outline_contours(OutlineRunContext& ctx, const OutlineSolverCalls& solvers,
                            std::span<const PreparedContour> contours, const OutlineRunFrame& frame,
                            OutlineAccumulator& acc, LayoutRunCounters& counters);

// The three rescue stages over `source`, in order; each stops at a raised cancel flag, and the later
// ones are then skipped.
void run_outline_rescue_stages(OutlineRunContext& ctx, const OutlineSolverCalls& solvers,
                               const OutlineLayoutInput& input, const OutlineRunFrame& frame,
                               std::optional<std::vector<std::uint8_t>>& mask_cache, OutlineAccumulator& acc);

// The whole run. `ctx` holds the run switches (and, for tests, the line sink); the run installs its
// route state, trial profile, cancel token and shared prefix cache for its duration and puts back
// what was there on every exit. May throw OutlineEngineStop (a broken solver invariant) or
// std::bad_alloc; the entry turns both into failures.
nlohmann::json solve_outline_layout(OutlineRunContext& ctx, const OutlineSolverCalls& solvers,
                                    const PrecisionCalls& precision, const OutlineLayoutInput& input);

}  // namespace corv
