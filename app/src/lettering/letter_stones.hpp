#pragma once
// Stones in laid-out letters: the letters' inside distance on a fine grid, rows traced as iso-lines
// of that distance and the centre line as the thinned ink, candidates taken along them every pitch
// and accepted greedily when they keep the frame and the exact clearance between holes.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "contour/component_labels.hpp"
#include "lettering/glyph_shaping.hpp"
#include "studio/studio_records.hpp"

namespace corv {

// Cells of a w x h grid whose centre lies inside the closed polylines by the non-zero winding rule;
// cell (row i, column j) has its centre at (origin_x + (j + 0.5) cell_w, origin_y + (i + 0.5) cell_h).
PixelBytes fill_lettering_nonzero(const std::vector<std::vector<PlanePoint>>& contours,
                                                 double origin_x, double origin_y, double cell_w, double cell_h,
                                                 std::uint64_t w, std::uint64_t h);
// The same into `mask` (w * h bytes, whatever they hold before): every cell is written, 1 inside, 0
// outside.
void fill_lettering_nonzero_into(const std::vector<std::vector<PlanePoint>>& contours, double origin_x,
                                 double origin_y, double cell_w, double cell_h, std::uint64_t w, std::uint64_t h,
                                 std::span<std::uint8_t> mask);

struct CentrePoint {
    double x = 0, y = 0;  // mm in the frame
    double depth = 0;     // mm to the ink's edge
};

// The letters on the placement grid: the ink, its inside distance at every cell centre (mm), the
// centre line (thinned ink) and the components and counters of the ink.
struct LetterField {
    double origin_x = 0, origin_y = 0;  // mm of the grid's top-left corner in the frame
    double cell = 0.25;                 // mm
    std::uint64_t columns = 0, rows = 0;
    std::vector<std::uint8_t, KeptFieldAllocator<std::uint8_t>> ink;  // every cell written, as the depth's
    // mm to the ink's edge, 0 outside; every cell written. Its block is kept for the next field of
    // the same size (a placement computes the field afresh at every call).
    std::vector<float, KeptFieldAllocator<float>> depth;
    // The centre line: the thinned ink without its short spurs, each open end carried on towards
    // the stroke's tip until a hole would no longer sit inside; longest branch first.
    std::vector<std::vector<CentrePoint>> centre_lines;
    std::vector<double> centre_line_widths;         // twice the depth at every centre-line cell, ascending
    LabelPlane labels;

    // The cell holding a frame point, or none outside the grid.
    std::optional<std::uint64_t> cell_at(double x, double y) const;
    double cell_x(std::uint64_t index) const { return origin_x + (static_cast<double>(index % columns) + 0.5) * cell; }
    double cell_y(std::uint64_t index) const { return origin_y + (static_cast<double>(index / columns) + 0.5) * cell; }
};

// The cell is at most min(0.25 mm, pitch / 4), larger only when the ink's box would need more than
// about four million cells (the distance lattice has four times as many nodes).
LetterField build_letter_field(const LaidOutLettering& lettering, double pitch, double hole_radius);
// The same in its two steps: the ink and its inside distance, then the centre line and components.
LetterField letter_field_depth(const LaidOutLettering& lettering, double pitch);
void trace_letter_centre_lines(LetterField& field, double hole_radius);

struct StoneRules {
    double frame_width = 0, frame_height = 0;  // mm
    double hole_radius = 0;                    // mm, as requested
    double gap = 0;                            // mm between hole edges
    double margin = 0;                         // mm, the clamped extra margin
    std::optional<int> row_cap;
};

struct PlacedCentres {
    std::vector<std::int64_t> xs, ys;  // 0.0001 mm units, in acceptance order
};

// Median stroke width (twice the inside distance along the centre line), 0 without ink.
double median_stroke_width(const LetterField& field);
// What the automatic choice resolves to for this field and hole.
LetteringMode automatic_lettering_mode(const LetterField& field, double hole_radius, double pitch);

// Stones of one resolved mode (never automatic), at most kLetteringMaxStones.
PlacedCentres place_letter_stones(const LetterField& field, const StoneRules& rules, LetteringMode mode);

// The exact units the acceptance works in.
std::int64_t lettering_units_floor(double mm);
std::int64_t lettering_units_ceil(double mm);

}  // namespace corv
