#pragma once
// The two stages that turn relaxed candidates into a layout: overlapping pairs are pushed apart pass
// after pass (stones pushed out of the area come back inside), then every candidate is put on the
// 0.0001 mm grid and accepted first come, first served, when it keeps the minimum spacing to the stones
// accepted before it, stays within the frame margin and lies inside the area.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "filled/cell_grid.hpp"
#include "filled/fill_context.hpp"

namespace corv {

inline constexpr std::uint64_t kSeparationPassLimit = 130;
// The golden angle along which coincident stones are parted, index sum by index sum.
inline constexpr double kSeparationGoldenAngle = 2.3999632297;

// (cos, sin) of (index_sum as a double) x the golden angle, correctly rounded from the exact product.
std::expected<PlanePoint, std::string> golden_direction(std::uint64_t index_sum);

// The number of passes run (1 to 130); positions move in place and are kept on a failure.
std::expected<std::uint64_t, std::string> separate_overlaps_v3(FillContext& context, std::vector<Stone>& stones);

// Replaces stones by the accepted ones (on the 0.0001 mm grid, in their order) and returns a grid of
// cell p over the frame in which item i is accepted stone i.
CellGrid accept_candidates_v3(const FillContext& context, std::vector<Stone>& stones);

}  // namespace corv
