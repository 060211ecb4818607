#include "project/repair_stone_records.hpp"

#include <array>
#include <string_view>

#include "common/json.hpp"

#include "common/json_access.hpp"
#include "document/editing_source.hpp"

namespace corv {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 4> kSizeOverrideKeys = {"radius", "holeDiameter", "size70a", "text65"};

bool holds_size_override(const json& stone) { return holds_any_key(stone, kSizeOverrideKeys, true); }

bool has_boolean_hidden(const json& layer) {
    const auto it = layer.find("hidden");
    return it != layer.end() && it->is_boolean();
}

bool is_layer_index(const json& color, std::size_t layer_count) {
    if (color.is_number_unsigned()) return color.get<std::uint64_t>() < layer_count;
    if (color.is_number_integer()) {
        const auto value = color.get<std::int64_t>();
        return value >= 0 && static_cast<std::uint64_t>(value) < layer_count;
    }
    return false;
}

}  // namespace

bool find_point_size_override(const json& stones) {
    if (!stones.is_array()) return false;
    for (const json& stone : stones) {
        if (stone.is_object() && holds_size_override(stone)) return true;
    }
    return false;
}

bool any_without_boolean_hidden(const json& layers) {
    if (!layers.is_array()) return false;
    for (const json& layer : layers) {
        if (!layer.is_object() || !has_boolean_hidden(layer)) return true;
    }
    return false;
}

bool any_invalid_layer_record(const json& layers) {
    if (!layers.is_array()) return false;
    for (const json& layer : layers) {
        if (!layer.is_object() || !has_boolean_hidden(layer)) return true;
        const auto color = layer.find("color");
        if (color == layer.end() || !color->is_string() || !is_hex_color(color->get_ref<const std::string&>()))
            return true;
    }
    return false;
}

bool any_invalid_stone_record(const json& stones, std::size_t layer_count) {
    if (!stones.is_array()) return false;
    for (const json& stone : stones) {
        if (!stone.is_object()) return true;
        const auto color = stone.find("color");
        if (color == stone.end() || !is_layer_index(*color, layer_count) || holds_size_override(stone)) return true;
    }
    return false;
}

std::vector<std::string> collect_object_keys(const json& object) {
    std::vector<std::string> keys;
    if (!object.is_object()) return keys;
    keys.reserve(object.size());
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

}  // namespace corv
