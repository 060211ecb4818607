#include "common/json_access.hpp"

#include <nlohmann/json.hpp>

namespace corv {

using json = nlohmann::json;

const json& null_json() {
    static const json kNull;
    return kNull;
}

const json& empty_array() {
    static const json kEmpty = json::array();
    return kEmpty;
}

const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> unsigned_value(const json* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace corv
