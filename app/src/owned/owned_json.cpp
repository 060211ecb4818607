#include "owned/owned_json.hpp"

#include <string>

#include "common/json.hpp"

#include "common/json_access.hpp"

namespace corv {

nlohmann::json member_or_null(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = member(object, key);
    return value != nullptr ? *value : nlohmann::json(nullptr);
}

nlohmann::json copied_members(const nlohmann::json& object, std::initializer_list<std::string_view> keys) {
    nlohmann::json out = nlohmann::json::object();
    for (std::string_view key : keys) out[std::string(key)] = member_or_null(object, key);
    return out;
}

}  // namespace corv
