#pragma once
// Record predicates Repair Stones planning and Smart Repair share: which stones carry a size of
// their own, which layer lists lack explicit visibility, and which baseline records are unusable.

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corv {

// Some stone is an object holding a non-null `radius`, `holeDiameter`, `size70a` or `text65`.
bool find_point_size_override(const nlohmann::json& stones);

// Some element is not an object or has no boolean `hidden`.
bool any_without_boolean_hidden(const nlohmann::json& layers);

// Some element is not an object, has no six-digit hex `color` text, or has no boolean `hidden`.
bool any_invalid_layer_record(const nlohmann::json& layers);

// Some stone is not an object, has a `color` that is not a non-negative integer below
// `layer_count`, or holds a size override.
bool any_invalid_stone_record(const nlohmann::json& stones, std::size_t layer_count);

// The object's keys in the object's own order (ascending byte order for a JSON value).
std::vector<std::string> collect_object_keys(const nlohmann::json& object);

}  // namespace corv
