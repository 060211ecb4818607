#pragma once
// Two measurements of one closed ring that the route builders choose and shape their routes by: its
// sharp corners (turning angle over a fixed arm, local maxima refined by a parabola, the sharpest of
// a cluster kept) and its stroke-width profile (how far across the shape it is at every second of
// some 48 to 360 samples, condensed into the share of narrow probes and a 90th-percentile width).

#include <optional>
#include <span>
#include <vector>

#include "outline/ring.hpp"
#include "outline/ring_helpers.hpp"
#include "outline/route_graph.hpp"
#include "outline/run_context.hpp"
#include "outline/shape_index.hpp"

namespace corv {

// The corners of the ring turning by at least `min_angle_deg` between the chords of length `arm`
// before and after them, in arc order; corners closer than 2.0 along the ring or 1.8 straight
// leave only the sharper one (the earlier one on equal angles).
std::vector<RingCorner> find_ring_corners(RingView ring, std::span<const double> cumulative, double L, double arm,
                                          double min_angle_deg);

struct RingWidthProfile {
    std::vector<double> sample_arcs;           // k * L / N
    std::vector<OutlinePoint> sample_points;  // the ring points there
    std::vector<OutlinePoint> normals;        // outward unit normals
    double narrow_fraction = 0;               // share of probes narrower than 0.98 pitch
    double width_p90 = 999;                   // 999 when no probe measured a width

    RingSamples samples() const { return {sample_arcs, sample_points, normals}; }
};

RingWidthProfile build_width_profile(OutlineRunContext& ctx, RingView ring, std::span<const double> cumulative,
                                     double L, RingsView holes, double pitch);

struct StrokeWidth {
    OutlinePoint opposite;
    double width = 0;
};

// The stroke width at ring point P (arc position s): the sample across the stroke within
// `max_distance` whose middle with P lies in the region, or a nearer hole boundary point passing the
// same test. `region` is the ring with its holes, `holes_only` the holes alone (an empty outer
// ring); the samples are those of the ring's width profile.
std::optional<StrokeWidth> probe_stroke_width(const OutlineRunContext& ctx, double s, OutlinePoint P, double L,
                                              double max_distance, RingView ring, std::size_t hole_count,
                                              const OutlineShape& region, const OutlineShape& holes_only,
                                              const RingSamples& samples);

}  // namespace corv
