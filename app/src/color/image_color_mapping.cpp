/*
 * Builds small JSON arrays and objects around a recolouring and turns a list of stone indices into
 * the x and y of those stones. The list form calls the single form for each entry and stops at its
 * first failure.
 */
#include "color/image_color_mapping.hpp"

#include <cstdint>
#include <utility>

#include "common/json.hpp"

#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"

namespace corv {

using nlohmann::json;

json image_color_layers_from_palette(const std::vector<json>& colors) {
    json layers = json::array();
    // The reserve goes through the underlying array type because nlohmann::json offers none
    // itself.
    layers.get_ref<json::array_t&>().reserve(colors.size());
    for (const json& color : colors) layers.push_back(json{{"color", color}, {"hidden", false}});
    return layers;
}

json collect_contour_counts(const std::vector<json>& values) {
    json counts = json::array();
    counts.get_ref<json::array_t&>().reserve(values.size());
    for (const json& value : values) {
        const std::uint64_t count = value.is_array() ? value.size() : 0;
        counts.push_back(json{{"count", count}});
    }
    return counts;
}

std::expected<json, std::string> encode_image_color_mapping(const json& entry, const json& stones) {
    // A float such as 2.0 is not an index, however whole its value.
    const auto index = entry.is_number_integer() ? unsigned_value(&entry) : std::nullopt;
    if (!index) return fail("Invalid native color eligibility");
    // The array test comes first because a JSON object has a size too; the bound is checked before
    // the index is narrowed to size_t.
    if (!stones.is_array() || *index >= stones.size()) return fail("Color eligibility outside generated image");
    const json& stone = stones[static_cast<std::size_t>(*index)];
    return json{{"x", member_or_null(stone, "x")}, {"y", member_or_null(stone, "y")}};
}

std::expected<json, std::string> collect_color_mappings(const json& free, const json& stones) {
    json points = json::array();
    // A `free` that is no array gives an empty result, not a failure, and `stones` is then not
    // looked at.
    if (!free.is_array()) return points;
    points.get_ref<json::array_t&>().reserve(free.size());
    for (const json& entry : free) {
        auto point = encode_image_color_mapping(entry, stones);
        if (!point) return std::unexpected(std::move(point.error()));
        points.push_back(std::move(*point));
    }
    return points;
}

}  // namespace corv
