#include "common/undefined_marker.hpp"

#include <string>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"

namespace corv {

using json = nlohmann::json;

bool is_undefined_marker(const json& value, std::optional<std::string_view> token) {
    if (!token || !value.is_object() || value.size() != 1) return false;
    const auto it = value.begin();
    return it.key() == kUndefinedMarkerKey && it.value().is_string() &&
           it.value().get_ref<const std::string&>() == *token;
}

bool truthy_defined(const json* value, std::optional<std::string_view> token) {
    if (value == nullptr || is_undefined_marker(*value, token)) return false;
    return json_truthy(value);
}

bool contains_undefined_marker(const json& value, std::optional<std::string_view> token) {
    if (!token) return false;
    if (value.is_array()) {
        for (const json& e : value)
            if (contains_undefined_marker(e, token)) return true;
        return false;
    }
    if (!value.is_object()) return false;
    if (is_undefined_marker(value, token)) return true;
    for (const auto& [key, member] : value.items())
        if (contains_undefined_marker(member, token)) return true;
    return false;
}

json resolve_undefined_markers(const json& value, std::optional<std::string_view> token) {
    if (!token) return value;
    if (value.is_array()) {
        json out = json::array();
        auto& items = out.get_ref<json::array_t&>();
        items.reserve(value.size());
        for (const json& e : value) items.push_back(resolve_undefined_markers(e, token));
        return out;
    }
    if (!value.is_object()) return value;
    if (is_undefined_marker(value, token)) return nullptr;
    json out = json::object();
    for (const auto& [key, member] : value.items()) out[key] = resolve_undefined_markers(member, token);
    return out;
}

}  // namespace corv
