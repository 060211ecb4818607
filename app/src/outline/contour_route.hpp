#pragma once
// The route of one closed contour: up to eight candidate routes built in a fixed order (the
// corner-symmetric base, the v2.5 control, uniform smoothing, the closed medial ring or the open
// medial chain, the branched medial graph, a specialized hybrid), each scored and weighed against
// the best so far under its own acceptance rule; the winner is stamped with its label and
// diagnostics and written as the contour's route result.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "outline/ring.hpp"
#include "outline/ring_helpers.hpp"
#include "outline/ring_profile.hpp"
#include "outline/route_layout_stages.hpp"
#include "outline/route_result.hpp"
#include "outline/route_score.hpp"
#include "outline/run_context.hpp"
#include "outline/tip_pin.hpp"

namespace corv {

// What every builder of one contour's routes reads, computed once per contour.
struct ContourRouteContext {
    RingView ring;                   // the contour ring the routes follow
    std::span<const double> cumulative;
    double length = 0;               // L
    RingView boundary;               // the ring of the shape (the contour ring when none was given)
    std::span<const double> boundary_cumulative;
    double boundary_length = 0;      // LB
    RingsView holes;
    RouteLayoutFrame frame;
    std::span<const OutlinePoint> placed;
    std::span<const RingCorner> corners;  // kept corners: convex, 50 degrees or more
    std::optional<TipDepth> tip_depth;    // how deep the v2.5 control pins a convex corner; none on the outline itself
};

// The builders and the scorer of the selection. The engine uses this class as it is; each member
// runs the engine's own builder.
class ContourRouteBuilders {
public:
    virtual ~ContourRouteBuilders() = default;

    virtual RingWidthProfile width_profile(OutlineRunContext& ctx, const ContourRouteContext& c);
    // The route layout with the tips and medial-bar flags and the route name.
    virtual std::optional<RouteRecord> route_layout(OutlineRunContext& ctx, const ContourRouteContext& c, bool tips,
                                                    bool medial_bar, std::string_view name);
    // The v2.5 closed loop on shared trial grids, read back as a record.
    virtual std::optional<RouteRecord> v25_control(OutlineRunContext& ctx, const ContourRouteContext& c);
    virtual std::optional<RouteRecord> uniform_smooth(OutlineRunContext& ctx, const ContourRouteContext& c);
    virtual std::optional<RouteRecord> closed_medial_ring(OutlineRunContext& ctx, const ContourRouteContext& c);
    virtual std::optional<RouteRecord> open_medial_chain(OutlineRunContext& ctx, const ContourRouteContext& c,
                                                         const RingWidthProfile& profile);
    virtual std::optional<RouteRecord> branched_medial_graph(OutlineRunContext& ctx, const ContourRouteContext& c,
                                                             const RingWidthProfile& profile);
    virtual std::optional<RouteScore> score(OutlineRunContext& ctx, const ContourRouteContext& c,
                                            const RouteRecord& candidate, const ScoreBound& bound);
};

// The contour's route result, or null when no candidate made a route. `boundary` is the contour's
// other outer ring when it has one. A scoring without a bound that gives no score stops the run with
// "unbounded score".
nlohmann::json solve_contour_v26(OutlineRunContext& ctx, RingView ring, std::optional<RingView> boundary,
                                 RingsView holes, const RouteLayoutFrame& frame, std::span<const OutlinePoint> placed);

// The same through the given builders.
nlohmann::json solve_contour_v26(OutlineRunContext& ctx, ContourRouteBuilders& builders, RingView ring,
                                 std::optional<RingView> boundary, RingsView holes, const RouteLayoutFrame& frame,
                                 std::span<const OutlinePoint> placed);

}  // namespace corv
