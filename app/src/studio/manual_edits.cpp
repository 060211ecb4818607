#include "studio/manual_edits.hpp"

#include <cstdint>

#include "common/json.hpp"

#include "common/json_access.hpp"
#include "common/json_equal.hpp"
#include "common/stone_protection.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

bool stone_left_generated_state(const json& stone) {
    if (!json_equal_exact(member_or_null(stone, "x"), member_or_null(stone, "homeX"))) return true;
    if (!json_equal_exact(member_or_null(stone, "y"), member_or_null(stone, "homeY"))) return true;
    if (member(stone, "perStoneManual59") != nullptr) return true;
    // A stone the stage shows as protected (any truthy flag) was protected by the user.
    return stone_has_protection_flag(stone);
}

}  // namespace

bool layer_has_manual_edits(const CompositionLayer& layer, const json& stones) {
    if (layer.pruned) return true;
    const std::size_t total = stones.is_array() ? stones.size() : 0;
    if (total == 0) return layer.count != 0;
    std::uint64_t own = 0;
    bool touched = false;
    for (std::size_t i = 0; i < total; ++i) {
        const json& stone = stones[i];
        if (!text_equals(member(stone, "layerRR06"), layer.id)) continue;
        ++own;
        // A changed stone settles the answer; keep counting only while none is found.
        if (stone_left_generated_state(stone)) {
            touched = true;
            break;
        }
    }
    return touched || own != layer.count;
}

}  // namespace corv
