#pragma once
// The colour math profile a request names, taken only once this machine has passed its self-test:
// the colour steps refuse a request otherwise, each naming itself in the sentence.

#include <expected>
#include <string>
#include <string_view>

#include "color/color_math_profile.hpp"

namespace corv {

// "Unsupported <step> math profile" for a name that is none of the four; "Unverified <step> math
// runtime: " and the self-test's sentence when the profile fails it here.
std::expected<ColorMathProfile, std::string> requested_color_math_profile(std::string_view name, std::string_view step);

}  // namespace corv
