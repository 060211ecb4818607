#pragma once
// The copies the owned jobs make of project members into their requests and replies: an object of
// named members each copied or null (a single member or null is common's member_or_null), and the
// captured members read back.

#include <initializer_list>
#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corv {

// An object holding each of `keys` (in the JSON value's own order) copied from `object`, null
// where absent.
nlohmann::json copied_members(const nlohmann::json& object, std::initializer_list<std::string_view> keys);

// A captured member of a job's context, or null when the context holds none.
const nlohmann::json& shared_or_null(const std::shared_ptr<const nlohmann::json>& value);

}  // namespace corv
