#pragma once
// Clearing room for new lettering: the existing stones whose holes, widened by a clearance, would
// overlap a hole of the new lettering are removed, except stones the user protected and stones of
// layers the lettering must leave alone.

#include <cstddef>
#include <expected>
#include <functional>
#include <set>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "scatter/scatter_stone.hpp"

namespace corv {

using LayerIdSet = std::set<std::string, std::less<>>;

// `stones` is the design's stone array and `records` its resolved records, one per stone in the same
// order; `added` the new lettering's stones where they will stand; `eligible` the layers whose stones
// may go (a stone of another layer stays; a stone of no layer, artwork, may go); `clearance` in mm.
// A stone stays when a hole edge lies exactly the clearance from a new hole edge. Answers how many
// stones were removed (the others keep their order), or "Preview canceled." with `stones` untouched.
std::expected<std::size_t, std::string> clear_under_lettering(nlohmann::json& stones,
                                                              std::span<const ScatterStone> records,
                                                              std::span<const ScatterStone> added,
                                                              const LayerIdSet& eligible, double clearance,
                                                              const CancelFlag& cancel);

}  // namespace corv
