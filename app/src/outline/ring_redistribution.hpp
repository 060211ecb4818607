#pragma once
// Repair of a closed ring of stones laid along a ring: while some link between neighbouring stones is
// longer than 1.35 pitch or leaves the shape, the worst such link is mended by re-spacing a short
// window of stones around it (with and without a stone on each sharp corner of the window), every
// candidate checked exactly on the 0.0001 mm grid against the frame, the other stones and the placed
// stones. Also the measure of a stone ring by which a caller judges the answer.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "common/int128.hpp"
#include "outline/cell_map.hpp"
#include "outline/fixed4.hpp"
#include "outline/ring.hpp"
#include "outline/run_context.hpp"
#include "outline/shape_index.hpp"

namespace corv {

struct RingLayoutMetrics {
    double max_ratio = 0;            // longest link over max(pitch, 1e-9)
    std::size_t outside_links = 0;   // links that segment_inside_shape refuses
    friend bool operator==(const RingLayoutMetrics&, const RingLayoutMetrics&) = default;
};

// Over every link of the closed ring of points (the last back to the first); (0, 0) for one point or
// none.
RingLayoutMetrics ring_layout_metrics(std::span<const OutlinePoint> points, const OutlineShape& shape, double pitch);

struct RingRedistributionFrame {
    double width = 0;
    double height = 0;
    double hole_diameter = 0;
};

struct RedistributionResult {
    std::vector<double> positions;      // arc positions, ascending in [0, L) (unchanged input for a trivial ring)
    std::vector<OutlinePoint> points;   // the stones at those positions, on the 0.0001 mm grid
    std::size_t passes = 0;
    double start_max_ratio = 0;
    double final_max_ratio = 0;
    std::size_t final_outside_links = 0;
};

// The repaired layout of the stones at arc positions `positions` along `route_ring`, judged against
// the shape of `shape_ring` with `holes`. Stones within 1e-4 of a locked position never move; new
// stones keep the pitch from every other stone and every placed stone and, with a frame, keep their
// hole disc inside it.
RedistributionResult redistribute_ring_stones(OutlineRunContext& ctx, RingView route_ring, RingView shape_ring,
                                              RingsView holes, std::span<const double> positions, double pitch,
                                              std::span<const double> locked, std::span<const OutlinePoint> placed,
                                              std::optional<RingRedistributionFrame> frame);

// The placed stones filed in cells one minimum distance wide, so that a centre is held against the
// 3 x 3 cells around it only: no stone outside them can be closer than that distance.
class PlacedStoneIndex {
public:
    PlacedStoneIndex(std::span<const OutlinePoint> placed, i128 min_distance);
    // True when every placed stone lies at least sqrt(min_sq) from f (min_sq at most min_distance²).
    bool clear(Fixed4Point f, i128 min_sq) const;

private:
    std::vector<Fixed4Point> points_;
    CellMap cells_;
    i128 cell_ = 1;
};

// The admissible link counts of one stretch of length g, in the order they are tried (at most four).
std::vector<std::size_t> stretch_link_counts(double g, double pitch);

}  // namespace corv
