#pragma once
// How every Smart Repair step, and the redistribution tools that run inside a repair proposal, read
// the layout the page sends: numbers, finite points, hole radii, distances, JSON equality and which
// stones a repair must leave where they are. Pure functions; each failure is one fixed sentence.

#include <cmath>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/geometry_indexes.hpp"

namespace corv {

// A stone or point position that is not a pair of finite numbers, wherever Smart Repair meets one.
inline constexpr const char* kFinitePointContract = "Unsupported Smart Repair finite point contract";

// A coordinate the way a script's Number() reads it: absent NaN, null 0, booleans 1 / 0, trimmed
// decimal or 0x / 0b / 0o text, and the one-member marker object
// {"__smartRepairCoordinate70z": "positive-infinity" | "negative-infinity" | "nan"} for values JSON
// cannot carry. Arrays and other objects fail with "Unsupported SmartRepair non-scalar coordinate",
// a marker with another value with "Unsupported SmartRepair coordinate marker".
std::expected<double, std::string> coerce_repair_coordinate(const nlohmann::json* value);

// The member must be a finite JSON number; else "Unsupported Smart Repair numeric field: <key>".
std::expected<double, std::string> read_required_repair_number(const nlohmann::json& value, std::string_view key);
// The default when `value` is not an object or lacks the key; a present member that is not a finite
// number (null included) fails as above.
std::expected<double, std::string> read_optional_repair_number(const nlohmann::json& value, std::string_view key,
                                                               double fallback);

inline constexpr const char* kInvalidHoleDiameter = "Invalid hole diameter.";
// Whether a hole diameter is a finite number above 0.
inline bool usable_hole_diameter(double diameter) { return std::isfinite(diameter) && diameter > 0.0; }

// Half the stone's "holeDiameter", else half of options "diameter" (2.8) + "holeExtra" (0.2).
// "Invalid hole diameter." for a diameter that is not usable.
std::expected<double, std::string> repair_hole_radius(const nlohmann::json& stone, const nlohmann::json& options);

// Finite numeric "x" and "y" (strings refused); else "Unsupported Smart Repair finite point contract".
std::expected<PlanePoint, std::string> read_repair_point(const nlohmann::json& value);
std::expected<double, std::string> point_distance(const nlohmann::json& a, const nlohmann::json& b);

// Two numbers equal as doubles (2 == 2.0); anything else by exact JSON equality, where a nested 2
// differs from a nested 2.0.
bool repair_values_equal(const nlohmann::json& a, const nlohmann::json& b);

// Whether Smart Repair must leave the stone where it is, under the run settings' "protectedColors"
// and "protectManual". A stone the stage marks as protected (stone_has_protection_flag: any truthy
// "locked", "protected", "repairLocked" or "repairProtected") always stays. A stone is movable under
// manual protection only with a finite home within 0.0001 mm of its centre. Fails only with the
// sentences of coerce_repair_coordinate.
std::expected<bool, std::string> read_stone_protection(const nlohmann::json& stone, const nlohmann::json& settings);

// The value itself when it is an array; else "Unsupported Smart Repair array".
std::expected<const nlohmann::json*, std::string> require_repair_array(const nlohmann::json& value);

// The member as a double when it is a number of any kind; 0 otherwise.
double number_field_or_zero(const nlohmann::json& value, std::string_view key);
// The member when it is a non-negative JSON integer; 0 otherwise.
std::uint64_t count_field_or_zero(const nlohmann::json& value, std::string_view key);

}  // namespace corv
