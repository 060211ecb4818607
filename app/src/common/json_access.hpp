#pragma once
// Small read-only accessors of JSON values that the document readers, the exporters and the
// validations share: a member by key, an unsigned integer of either integer kind, and the shared
// null and empty-array values a missing member reads as.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corv {

const nlohmann::json& null_json();
const nlohmann::json& empty_array();

// The member under `key` of an object; nullptr when absent or when `object` is not an object.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);

// A JSON integer at or above zero, whichever integer kind holds it.
std::optional<std::uint64_t> unsigned_value(const nlohmann::json* v);

}  // namespace corv
