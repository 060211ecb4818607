#pragma once
// Record predicates Repair Stones planning and Smart Repair share: which stones carry a size of
// their own, which layer lists lack explicit visibility, and which baseline records are unusable.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corv {

// Some stone is an object holding a non-null `radius`, `holeDiameter`, `size70a` or `text65`.
bool find_point_size_override(const nlohmann::json& stones);

// Some element is not an object, has no six-digit hex `color` text, or has no boolean `hidden`.
bool any_invalid_layer_record(const nlohmann::json& layers);

// Some stone is not an object, has a `color` that is not a non-negative integer below
// `layer_count`, or holds a size override.
bool any_invalid_stone_record(const nlohmann::json& stones, std::size_t layer_count);

// What the record checks of a plan read of a stone list, found in one walk over each stone's
// members rather than one walk per check: a plan reads 50,000 stones, twice when its baseline is
// its current layout.
struct StoneListFacts {
    bool size_override = false;      // find_point_size_override
    bool non_object = false;         // some element is not an object
    bool color_not_index = false;    // some object's `color` is missing or not a non-negative integer
    bool has_color = false;          // some object has a layer index
    std::uint64_t largest_color = 0;  // the largest layer index among them
    // Objects holding `homeX`, `homeY`, `generationId` or `anchorId` (with any value), in order.
    std::vector<std::size_t> position_identities;

    // any_invalid_stone_record of the same list.
    bool any_invalid_record(std::size_t layer_count) const {
        return non_object || color_not_index || size_override || (has_color && largest_color >= layer_count);
    }
};
StoneListFacts read_stone_list_facts(const nlohmann::json& stones);

// The object's keys in the object's own order (ascending byte order for a JSON value).
std::vector<std::string> collect_object_keys(const nlohmann::json& object);

}  // namespace corv
