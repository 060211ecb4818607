/*
 * Answers questions about JSON lists of stones and layers without changing them. One walk over a
 * stone's members gathers its facts, and both the single checks and the whole-list summary build
 * on that walk, so they agree on what a size override is. A list that is not an array gives false
 * or empty facts instead of a failure, so such an answer does not prove that the list was well
 * formed.
 */
#include "project/repair_stone_records.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "common/json.hpp"

#include "common/json_access.hpp"
#include "common/short_text.hpp"
#include "common/stone_protection.hpp"
#include "document/editing_source.hpp"

namespace corv {
namespace {

using nlohmann::json;

// What one stone's members say: a non-null size override (`radius`, `holeDiameter`, `size70a`,
// `text65`), its `color`, and a position identity key (`homeX`, `homeY`, `generationId`,
// `anchorId`, with any value). The names are told apart by their length first.
struct StoneRecordFacts {
    bool size_override = false;
    bool position_identity = false;
    // Points into the stone that was read, so it is valid only while that JSON value lives
    // unchanged. Null means the member is absent; a color holding a JSON null still gives a
    // pointer.
    const json* color = nullptr;
};

StoneRecordFacts read_stone_record_facts(const json::object_t& members) {
    StoneRecordFacts facts;
    for (const auto& [key, value] : members) {
        // A new name must go under the case of its exact byte length; under another case it would
        // never match.
        switch (key.size()) {
            case 5:
                if (same_short_text(key, "color")) facts.color = &value;
                else if (same_short_text(key, "homeX") || same_short_text(key, "homeY")) facts.position_identity = true;
                break;
            case 6:
                // A null size counts as no override: a radius of null leaves the flag unset, a
                // radius of 0 sets it.
                if ((same_short_text(key, "radius") || same_short_text(key, "text65")) && !value.is_null())
                    facts.size_override = true;
                break;
            case 7:
                if (same_short_text(key, "size70a") && !value.is_null()) facts.size_override = true;
                break;
            case 8:
                if (same_short_text(key, "anchorId")) facts.position_identity = true;
                break;
            case 12:
                if (same_short_text(key, "holeDiameter")) {
                    if (!value.is_null()) facts.size_override = true;
                } else if (same_short_text(key, "generationId")) {
                    facts.position_identity = true;
                }
                break;
            default: break;
        }
    }
    return facts;
}

bool holds_size_override(const json& stone) {
    const auto* members = stone.get_ptr<const json::object_t*>();
    return members != nullptr && read_stone_record_facts(*members).size_override;
}

// The layer index a `color` member holds: a non-negative integer (floats such as 1.0 are none).
std::optional<std::uint64_t> layer_index_of(const json& color) {
    // Tested before the signed case because is_number_integer is also true for unsigned values,
    // and one above the int64 range would turn negative in the signed read.
    if (color.is_number_unsigned()) return color.get<std::uint64_t>();
    if (color.is_number_integer()) {
        const auto value = color.get<std::int64_t>();
        if (value >= 0) return static_cast<std::uint64_t>(value);
    }
    return std::nullopt;
}

bool is_layer_index(const json& color, std::size_t layer_count) {
    const std::optional<std::uint64_t> index = layer_index_of(color);
    // With a layer_count of 3 the indices 0 to 2 pass; with 0 none does.
    return index && *index < layer_count;
}

}  // namespace

bool find_point_size_override(const json& stones) {
    if (!stones.is_array()) return false;
    for (const json& stone : stones) {
        // An element that is not an object is passed over here; any_invalid_stone_record is the
        // check that reports it.
        if (stone.is_object() && holds_size_override(stone)) return true;
    }
    return false;
}

bool any_invalid_layer_record(const json& layers) {
    if (!layers.is_array()) return false;
    return !std::all_of(layers.begin(), layers.end(), [](const json& layer) { return is_explicit_layer_record(layer); });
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

StoneListFacts read_stone_list_facts(const json& stones) {
    StoneListFacts out;
    if (!stones.is_array()) return out;
    const json::array_t& list = stones.get_ref<const json::array_t&>();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto* members = list[i].get_ptr<const json::object_t*>();
        if (members == nullptr) {
            out.non_object = true;
            // The walk goes on, so the facts cover the whole list even after a bad element.
            continue;
        }
        const StoneRecordFacts facts = read_stone_record_facts(*members);
        out.size_override = out.size_override || facts.size_override;
        // The position in the full list, with elements that are not objects counted too.
        if (facts.position_identity) out.position_identities.push_back(i);
        const std::optional<std::uint64_t> index = facts.color != nullptr ? layer_index_of(*facts.color) : std::nullopt;
        // Colors 2, 0 and 5 end with largest_color 5, which any_invalid_record accepts for 6
        // layers and refuses for 5. has_color tells a largest index of 0 from no index at all.
        if (!index) {
            out.color_not_index = true;
        } else if (!out.has_color || *index > out.largest_color) {
            out.has_color = true;
            out.largest_color = *index;
        }
    }
    return out;
}

std::vector<std::string> collect_object_keys(const json& object) {
    std::vector<std::string> keys;
    if (!object.is_object()) return keys;
    keys.reserve(object.size());
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

}  // namespace corv
