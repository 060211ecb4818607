#pragma once
// Readers of a project's settings object for Repair Stones and activation: whether the settings are
// in the supported range, the cutting-hole radius of the project's stones, and the options of the
// exact edit checks with the gap raised to the minimum the hole size requires. Lengths in mm.

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "editing/edit_checks.hpp"

namespace corv {

// Nothing when supported; else "Unsupported native Repair Stones option <key>" or
// "Unsupported native Repair Stones mode/font/size".
std::expected<void, std::string> read_repair_stones_settings(const nlohmann::json& settings);

// (diameter + holeExtra) / 2, or "Missing native diameter" / "Missing native hole allowance".
std::expected<double, std::string> read_stone_hole_settings(const nlohmann::json& settings);

// One tenth of the hole diameter, at least 0.508 mm, rounded up to the next 0.01 mm.
double minimum_repair_gap(double hole_radius);

// {width, height, gap raised to the minimum, density}; "Missing native gap" or
// "Unsupported native edit physical settings".
std::expected<EditOptions, std::string> read_edit_physical_settings(const nlohmann::json& settings);

}  // namespace corv
