#pragma once
// The last rescue of a small contour left without stones: one stone strictly inside it, as deep as a
// bounded candidate search finds, on the exact 0.0001 mm grid, unless a stone already covers it.

#include <nlohmann/json_fwd.hpp>

#include "outline/exact_grid.hpp"
#include "outline/ring.hpp"

namespace corv {

// The route result of the one stone (source "p2_v265_raw_exact_rescue", topology
// "small_feature_dot"), or JSON null. The grid holds the layout's stones; it is not changed.
nlohmann::json solve_raw_exact_rescue(RingView ring, double hole_diameter, double pitch, const ExactStoneGrid& grid);

}  // namespace corv
