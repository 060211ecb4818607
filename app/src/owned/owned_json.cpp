#include "owned/owned_json.hpp"

#include <string>

#include "common/json.hpp"

#include "common/json_access.hpp"

namespace corv {

nlohmann::json copied_members(const nlohmann::json& object, std::initializer_list<std::string_view> keys) {
    nlohmann::json out = nlohmann::json::object();
    for (std::string_view key : keys) out[std::string(key)] = member_or_null(object, key);
    return out;
}

}  // namespace corv
