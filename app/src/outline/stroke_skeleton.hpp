#pragma once
// The centre line of one thin contour on the design raster: the design cells whose centres lie in the
// contour, thinned to a one-cell skeleton, linked into a graph, and the longest shortest path of that
// graph in millimetres. Strokes that are too small or too large, that span two components of the
// design, or whose skeleton is not a simple path (a spur of up to three cells allowed) have none. The
// upper size limits and the spur allowance are cells of a 5-cells-per-mm raster and grow on a finer one.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "outline/ring.hpp"
#include "outline/ring_coverage.hpp"

namespace corv {

struct StrokeMedialPath {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> interior_cells;  // (column, row) of the raster
    std::vector<OutlinePoint> points;                                     // one per path cell, mm
    std::vector<double> cumulative;                                       // first 0
    double length = 0;                                                    // Lm
};

// The cells of a raster of C x R cells (each cw x ch mm) around a ring's box: two cells of margin on
// every side, the start clamped at 0 (NaN counts as 0), the end at the raster's size. Whole numbers
// held as doubles, so that a caller can test the window before converting it.
struct RingCellWindow {
    double x0 = 0;
    double y0 = 0;
    double x1 = 0;
    double y1 = 0;
};
RingCellWindow ring_cell_window(RingView ring, double cw, double ch, std::uint64_t C, std::uint64_t R);

std::optional<StrokeMedialPath> extract_stroke_medial_path(RingView ring, const MaskComponentLabels& raster);

// Zhang-Suen thinning of a byte raster (1 set, 0 empty), only cells off the border examined; nothing
// for a raster under 3 x 3, a byte count other than width * height, or one still changing after 256
// iterations.
std::optional<std::vector<std::uint8_t>> thin_stroke_raster(std::uint64_t width, std::uint64_t height,
                                                            std::vector<std::uint8_t> cells);

}  // namespace corv
