#pragma once
// Pocket repair: the last stage of a filled generation finds holes between three neighbouring stones
// wide enough for one more stone (circumcentres one to 1.25 pitches from the corners) and appends a
// small, bounded number of stones there. It never moves or removes a stone.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "filled/fill_context.hpp"

namespace corv {

inline constexpr std::int32_t kPocketTriangleTestLimit = 120000;
inline constexpr std::uint64_t kPocketInsertionCap = 32;

// floor(0.02 n), at least 1 and at most 32.
std::uint64_t pocket_insertion_budget(std::uint64_t n);

// Appends the inserted stones to positions and returns the report (sorted keys). On a failure the
// stones appended so far stay.
std::expected<nlohmann::json, std::string> repair_pockets_v3(std::vector<PlanePoint>& positions, FillContext& context);

}  // namespace corv
