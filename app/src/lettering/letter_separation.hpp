#pragma once
// Two measurements of a generated lettering layout reported beside the fit verdict: how close the
// nearest holes of neighbouring letters on a line come (the stones attributed to letters by their
// boxes, so approximately), and the rectangle all cutting circles cover.

#include <cstddef>
#include <span>
#include <vector>

#include "common/json.hpp"
#include "lettering/fit_layout.hpp"
#include "lettering/lettering_records.hpp"

namespace corv {

// A stone within 0.15 mm above or below a glyph box still belongs to the glyph.
inline constexpr double kGlyphBoxSlackMM = 0.15;

// Stone centres in the text's unrotated frame (from the anchor, before rotation).
std::vector<FitPoint> text_local_points(const LetteringSpec& spec, std::span<const FitPoint> design);

// The first index from `from` on of a local point inside the box (left edge in, right edge out,
// top and bottom widened by the slack), or the point count when none is.
std::size_t next_point_in_glyph_box(std::span<const FitPoint> local, const GlyphBox& box, std::size_t from);

// The least centre distance between a point of `a` and a different point of `b` (indices into
// `points`, each list ascending), +infinity when there is no such pair. The same value as comparing
// every pair; the second group's points are filed in a grid searched outward from each point.
double nearest_group_distance(std::span<const FitPoint> points, std::span<const std::size_t> a,
                              std::span<const std::size_t> b);

// One {left, right, line, wordSpace, minimumHoleGapMM, note} per neighbouring pair of saved glyphs
// on one line. The glyphs have passed validate_saved_glyphs.
nlohmann::json measure_letter_separation(const LetteringSpec& spec, double diameter, double hole_extra,
                                         std::span<const FitPoint> points, const nlohmann::json& glyphs);

// {x, y, width, height} covered by circles of `hole_diameter` at the points; null without points.
nlohmann::json occupied_rectangle(std::span<const FitPoint> points, double hole_diameter);

}  // namespace corv
