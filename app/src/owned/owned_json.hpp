#pragma once
// The copies the owned jobs make of project members into their requests and replies: an object of
// named members each copied or null (a single member or null is common's member_or_null; a captured
// member read back is common's shared_or_null).

#include <initializer_list>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/typed_reader.hpp"

namespace corv {

// An object holding each of `keys` (in the JSON value's own order) copied from `object`, null
// where absent.
nlohmann::json copied_members(const nlohmann::json& object, std::initializer_list<std::string_view> keys);

}  // namespace corv
