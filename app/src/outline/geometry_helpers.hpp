#pragma once
// Two choices the route solvers make among classified contours and resampled rings (the contour that
// encloses a nested one a level up, and the dominant ring of a contour after resampling), and two
// questions about a closed ring of stones held in an exact grid: whether a link is too long or leaves
// the shape, and whether a stone lies near a point.

#include <optional>
#include <span>
#include <vector>

#include "outline/contour_classes.hpp"
#include "outline/exact_grid.hpp"
#include "outline/shape_index.hpp"

namespace corv {

// The smallest-area contour one level up (depth + 1 = target's depth) whose area is larger than the
// target's and whose ring contains the target's first point; the earlier one on equal areas. The
// target must have at least one point.
std::optional<std::size_t> find_enclosing_contour(std::span<const PreparedContour> contours,
                                                  const PreparedContour& target);

// Each ring resampled; rings of fewer than 3 points afterwards dropped; the largest absolute area wins,
// the later ring on equal areas. Nothing when no ring survives.
std::optional<Ring> resample_rings(std::vector<Ring> rings);

// For ring positions i in [start, end), the link from stone ring[i] to stone ring[(i + 1) mod n]
// (centres read from the grid): true at the first one longer than 1.35 pitch (a NaN length skips
// that test) or leaving the shape (segment_inside_shape with tolerance pitch). The ring is not empty
// and every position reached lies in it.
bool ring_has_bad_link(std::size_t start, std::size_t end, std::span<const std::size_t> ring,
                       const ExactStoneGrid& grid, double pitch, const OutlineShape& shape);

// True when a stone at a ring position in [start, end) other than `skip` lies strictly closer than
// 0.65 pitch to (x, y); NaN distances never count.
bool nearest_stone_scan(std::size_t start, std::size_t end, std::size_t skip, double x, double y,
                        std::span<const std::size_t> ring, const ExactStoneGrid& grid, double pitch);

}  // namespace corv
