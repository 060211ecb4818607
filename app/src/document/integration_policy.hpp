#pragma once
// The retained whole-design colour policy of a project ("integration" / "color" of the root): the
// colour setting under which its stones were last coloured as a whole, which owned edits must
// follow when they colour new stones.

#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace corv {

// A copy of the "color" object, or "Unsupported retained whole-design color policy" (no object,
// "mode" not "original"/"legacy", "cap" not the unsigned integer 4, 6 or 8), or "Saved Original
// Image Colors profile is unavailable; layout retained" (original colours saved under a profile
// that is not one of the two rounded ones). Only reads the document.
std::expected<nlohmann::json, std::string> read_integration_policy(const nlohmann::json& document);

// Whether `cap` is a whole-design colour cap a project may hold: 4, 6 or 8 colours.
constexpr bool is_whole_design_color_cap(std::uint64_t cap) { return cap == 4 || cap == 6 || cap == 8; }

}  // namespace corv
