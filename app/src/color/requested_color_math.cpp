/*
 * Parses the requested name and then runs the self-test for that profile, so an unknown name fails
 * before any test runs and both failure sentences carry the caller's step.
 */
#include "color/requested_color_math.hpp"

#include "color/color_math_selftest.hpp"

namespace corv {

std::expected<ColorMathProfile, std::string> requested_color_math_profile(std::string_view name, std::string_view step) {
    auto profile = parse_color_math_profile(name);
    if (!profile) return std::unexpected("Unsupported " + std::string(step) + " math profile");
    if (auto checked = check_color_math_profile(*profile); !checked)
        return std::unexpected("Unverified " + std::string(step) + " math runtime: " + checked.error());
    return profile;
}

}  // namespace corv
