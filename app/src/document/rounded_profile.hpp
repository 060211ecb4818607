#pragma once
// The two rounded colour math profiles, under which colours saved as "original" can still be
// reproduced, and which saved profile values name one of them. Kept here rather than with the
// colour math profiles because the document layer reads saved policies without depending on the
// colour pipeline; the project and owned layers take the names from here.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corv {

inline constexpr std::string_view kRoundedStaticProfile = "v8-rounded-static-rgb-v1";
inline constexpr std::string_view kPortableRoundedProfile = "rr22-portable-rounded-rgb-research-v1";

// False for null and for the texts of the two rounded profiles; true for every other text and every
// other value.
bool is_unrounded_profile_value(const nlohmann::json& value);

}  // namespace corv
