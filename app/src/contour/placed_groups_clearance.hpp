#pragma once
// Whether a stone of radius r keeps clear of the anchor points deep inside the sizeable counters of a
// region (the groups of find_counter_anchors), tested exactly on the 0.0001 mm grid.

#include <cstdint>

#include "contour/counter_anchors.hpp"

namespace corv {

// With R = r + margin: false when an anchor of a group whose box, grown by R, holds (x, y) lies within
// R (squared distance <= R^2); true otherwise, also without groups. All values in 0.0001 mm.
bool is_clear_of_placed_groups(const PlacedGroups& groups, std::int64_t x, std::int64_t y, std::int64_t r);

}  // namespace corv
