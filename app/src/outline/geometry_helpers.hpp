#pragma once
// Two choices the route solvers make among classified contours and resampled rings: the contour that
// encloses a nested one a level up, and the dominant ring of a contour after resampling.

#include <optional>
#include <span>
#include <vector>

#include "outline/contour_classes.hpp"

namespace corv {

// The smallest-area contour one level up (depth + 1 = target's depth) whose area is larger than the
// target's and whose ring contains the target's first point; the earlier one on equal areas. The
// target must have at least one point.
std::optional<std::size_t> find_enclosing_contour(std::span<const PreparedContour> contours,
                                                  const PreparedContour& target);

// Each ring resampled; rings of fewer than 3 points afterwards dropped; the largest absolute area wins,
// the later ring on equal areas. Nothing when no ring survives.
std::optional<Ring> resample_rings(std::vector<Ring> rings);

}  // namespace corv
