#pragma once
// The analysis of one region before any stone is placed: its exact distance field, the test for
// regions too thin to hold a row, its component labels, counter anchors, the optional protection of
// deep counters, its offset rows (one scoped thread per row where that pays) and its skeleton.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "contour/component_labels.hpp"
#include "contour/contour_path.hpp"
#include "contour/counter_anchors.hpp"
#include "contour/edt.hpp"
#include "contour/orderings.hpp"
#include "contour/solver_records.hpp"

namespace corv {

struct ContourAnalysis {
    std::vector<std::uint8_t> mask;  // w*h, 1 = pixel of the region
    LatticeDistanceField distance;   // of mask, whatever counter protection did
    PixelLabels labels;              // component label per pixel, 0 on background
    std::vector<std::uint64_t> label_pixels;
    std::vector<std::uint8_t> label_kind;
    std::vector<std::vector<ContourPath>> rows;  // rows[a]: the closed paths of offset row a
    std::optional<std::vector<ContourPath>> outer_row_override;
    bool outer_row_nudged = false;
    std::optional<std::vector<SkeletonBranch>> skeleton;
    std::optional<PlacedGroups> counter_anchors;
    bool excluded = false;  // too thin for a row: every placing stage skips the region
    std::uint8_t region = 0;
};

struct ContourSourceRequest {
    std::uint64_t w = 0;
    std::uint64_t h = 0;
    std::int64_t frame_w = 0;
    std::int64_t frame_h = 0;
    std::int64_t cut_hole_radius = 0;
    std::int64_t pitch = 0;
    std::uint64_t ring_count = 0;
    std::uint8_t region = 0;
    unsigned workers = 1;
    bool want_skeleton = false;
};

// Rasters below this many pixels trace their rows one after another.
inline constexpr std::uint64_t kParallelRingMinPixels = 40'000;

// True when the deepest point of the field lies less than r - 0.354 pixel widths from the background.
bool region_too_thin(std::uint32_t deepest, std::uint64_t w, std::int64_t frame_w, std::int64_t cut_hole_radius);

// The field the rows are traced on: `distance`, lowered at deep nodes near sizeable counters so that
// rows keep 0.065 r more distance from them, never below a depth of r. None when cancelled.
std::optional<FieldValues> protect_counter_field(const LabelPlane& plane, std::span<const std::uint32_t> distance,
                                                 std::uint64_t w, std::uint64_t h, std::int64_t frame_w,
                                                 std::int64_t frame_h, std::int64_t cut_hole_radius,
                                                 std::int64_t pitch, bool bounded, unsigned workers,
                                                 CancelSignal cancel);

// Takes the mask over. None when cancelled. Adds its timings to `stats`.
std::optional<ContourAnalysis> analyse_contour_source(std::vector<std::uint8_t> mask,
                                                      const ContourSourceRequest& request,
                                                      const SolverProfile& profile, CancelSignal cancel,
                                                      ContourSolveStats& stats);

}  // namespace corv
