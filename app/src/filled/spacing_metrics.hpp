#pragma once
// How even a filled layout is: statistics of its neighbour-link lengths against the pitch and the
// number of stones closer than the pitch to an earlier stone, as one JSON object with sorted keys.

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "filled/fill_context.hpp"
#include "filled/neighbor_links.hpp"

namespace corv {

// Never fails; reads its inputs only. Non-finite figures are written as null.
nlohmann::json measure_filled_spacing_v3(const std::vector<PlanePoint>& positions, const FillContext& context,
                                         const std::vector<NeighborLink>& links);

}  // namespace corv
