#pragma once
// Small readers and writers of single JSON members that more than one area shares. Kept apart from
// common/json_access.hpp so the few files that use them do not rebuild everything that includes it.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corv {

// A point as {"x", "y"}; a coordinate that is not finite is written as null (JSON has neither).
nlohmann::json point_json(double x, double y);

// Whether object[key] is present and a number (of any kind), finite and from `low` to `high`, both
// included.
bool number_within(const nlohmann::json& object, std::string_view key, double low, double high);

}  // namespace corv
