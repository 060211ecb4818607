#pragma once
// The width-resolution veto of a fit verdict: a complex capital needs room for three stone holes
// side by side inside its advance. When more than a quarter of at least four complex capitals lack
// it, the verdict becomes unsuitable and the generated layout is withdrawn. Conservative by
// declaration; the result carries the policy text saying so.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/physical_settings.hpp"

namespace corv {

inline constexpr std::string_view kLateralResolutionPolicy =
    "Conservative width-resolution veto when more than25% of complex capitals cannot contain a three-column hole "
    "span inside their advance. Not a universal readability law.";

// From the outer edge of the first hole to the outer edge of the third: hole + 2 × pitch.
double three_column_hole_span(const PhysicalSettings& physical) noexcept;

// Edits a final assessment result in place: adds `lateralResolution` when it has glyphs and is not
// diagnostic only, and vetoes it when too many complex capitals are narrow. Never fails.
void apply_lateral_resolution_policy(nlohmann::json& result, const PhysicalSettings& physical);

}  // namespace corv
