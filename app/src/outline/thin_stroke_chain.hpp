#pragma once
// The thin-stroke chain pass: an open chain of stones along the middle of a thin nested contour that
// no other route served. Exact candidate centres are laid densely in the stroke's cells, candidates
// about a pitch apart whose link stays in the contour and on the design raster are linked, and the
// cheapest chain from one end of the stroke's medial path to the other that covers the path and the
// contour well enough is kept, then checked stone by stone on a fresh exact grid.

#include <span>

#include <nlohmann/json_fwd.hpp>

#include "outline/ring.hpp"
#include "outline/ring_coverage.hpp"
#include "outline/run_context.hpp"

namespace corv {

using ThinStrokeFrame = OutlineRunFrame;

// Counters of one pass, for the benchmark.
struct ThinStrokeStats {
    std::size_t candidates = 0;  // after thinning to about 900
    std::size_t links = 0;
    std::size_t labels_expanded = 0;
};

// The chain as a route result (source "p5d4_m5b_thin_stroke", topology "open_medial_chain") or JSON
// null.
nlohmann::json run_p8_p5d4_passes(OutlineRunContext& ctx, RingView ring, RingView parent_ring,
                                  const ThinStrokeFrame& frame, std::span<const OutlinePoint> placed,
                                  const MaskComponentLabels& raster, ThinStrokeStats* stats = nullptr);

}  // namespace corv
