#pragma once
// How evenly the stones of an outline result are spaced and whether every ring is one well-formed
// chain: spanning-tree links, graph edges, long edges and step jumps over all final rings.

#include <span>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "outline/ring.hpp"

namespace corv {

// The "spacingMetrics" object. `diagnostics` is aligned with `rings` by position (missing entries
// read as empty objects).
nlohmann::json outline_spacing_metrics(std::span<const std::vector<OutlinePoint>> rings,
                                       std::span<const nlohmann::json> diagnostics, double pitch);

}  // namespace corv
