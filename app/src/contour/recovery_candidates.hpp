#pragma once
// Judging one proposed recovery stone: its clearance from the background, how much of its footprint
// lies on its own component, its distance to the anchors of sizeable counters and to the stones
// already placed, and a small search around it for a better position.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "contour/contour_units.hpp"
#include "contour/counter_anchors.hpp"
#include "contour/grid.hpp"

namespace corv {

// The pixel offsets covered by a stone's disc, built once per pass.
struct StoneFootprint {
    std::vector<std::pair<std::int64_t, std::int64_t>> offsets;  // (dx, dy), dy outer, dx inner
    double pixel_w = 0;
    double pixel_h = 0;
    std::uint64_t raster_w = 0;
    std::uint64_t raster_h = 0;
};
StoneFootprint build_stone_footprint(double r, double pixel_w, double pixel_h, std::uint64_t raster_w,
                                     std::uint64_t raster_h);

struct FootprintPurity {
    double same_share = 0;
    double foreground_share = 0;
    std::uint64_t other_count = 0;
};

struct RecoveryCandidate {
    bool ok = false;
    std::int64_t x = 0;
    std::int64_t y = 0;
    double clearance = 0;
    double purity = 0;
};

// Read-only view of one chain's evaluation.
struct RecoveryContext {
    std::int64_t fit_radius = 0;
    std::int64_t frame_w = 0;
    std::int64_t frame_h = 0;
    std::span<const std::uint8_t> mask;
    std::span<const std::uint32_t> labels;
    std::uint64_t raster_w = 0;
    std::uint64_t raster_h = 0;
    std::uint32_t label = 0;
    const StoneGrid* region_grid = nullptr;
    const StoneGrid* placement_grid = nullptr;
    const PlacedGroups* groups = nullptr;
    std::span<const std::uint32_t> distance;
    double clearance_scale = 0;  // half a pixel width
    double min_clearance = 0;
    double min_purity = 0;
    double fit_slack_pixels = 0;
    const StoneFootprint* footprint = nullptr;
};

// Distance from the centre of the pixel under (x, y) (clamped into the raster) to the background.
double clearance_at_point(std::int64_t x, std::int64_t y, std::span<const std::uint32_t> distance,
                          std::uint64_t raster_w, std::uint64_t raster_h, std::int64_t frame_w, std::int64_t frame_h,
                          double scale);
FootprintPurity score_footprint_purity(const StoneFootprint& footprint, std::int64_t x, std::int64_t y,
                                       std::span<const std::uint8_t> mask, std::span<const std::uint32_t> labels,
                                       std::uint32_t label);
// The pixel under (x, y) when it lies inside the raster.
std::optional<std::uint64_t> pixel_under(std::int64_t x, std::int64_t y, std::uint64_t raster_w,
                                         std::uint64_t raster_h, std::int64_t frame_w, std::int64_t frame_h);

RecoveryCandidate evaluate_recovery_candidate(const RecoveryContext& context, std::int64_t x, std::int64_t y);
RecoveryCandidate refine_recovery_candidate(const RecoveryContext& context, std::int64_t x, std::int64_t y);

}  // namespace corv
