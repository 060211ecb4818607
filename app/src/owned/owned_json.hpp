#pragma once
// The copies the owned jobs make of project members into their requests and replies: a member or
// JSON null, and an object of named members each copied or null.

#include <initializer_list>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corv {

// A copy of the member under `key`, or null when it is absent or `object` is not an object.
nlohmann::json member_or_null(const nlohmann::json& object, std::string_view key);

// An object holding each of `keys` (in the JSON value's own order) copied from `object`, null
// where absent.
nlohmann::json copied_members(const nlohmann::json& object, std::initializer_list<std::string_view> keys);

}  // namespace corv
