#pragma once
// The only stone sizes the lettering studio writes (kStudioSizes of the stone-size catalog): looked
// up by name, and found again from a generated hole radius.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/stone_sizes.hpp"

namespace corv {

inline constexpr std::string_view kInexactHoleSize = "The generated hole size cannot be represented exactly.";

// Byte-for-byte name match ("SS6", "SS8", "SS10", "SS16"); any other name gives none.
std::optional<StudioSize> lookup_studio_size(std::string_view size);

// The size whose hole radius lies within 1e-9 mm of r, or kInexactHoleSize.
std::expected<StudioSize, std::string> studio_size_for_hole_radius(double r);

}  // namespace corv
