#pragma once
// The hole radius of one retained stone of a mixed-size project, after checking its ownership,
// identity and colour.

#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/stone_sizes.hpp"

namespace corv {

inline constexpr std::size_t kMixedStoneIdentityLimit = 640;

// The hole radius in mm (hole diameter units / 20,000), or the first failure in this order:
// "Missing retained stone owner", "Mixed point text/image ownership is inconsistent", "Invalid
// retained mixed stone identity", "Invalid retained mixed color index", or the catalog's sentence.
// `memo`, when given, keeps the catalog's readings for the stones that follow.
std::expected<double, std::string> resolve_object_hole_radius(const nlohmann::json& stone,
                                                              const nlohmann::json& mixed_envelope,
                                                              std::uint64_t palette_size, StoneSizeMemo* memo = nullptr);

}  // namespace corv
