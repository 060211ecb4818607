#include "studio/manual_edits.hpp"

#include <array>
#include <cstdint>
#include <string_view>

#include "common/json.hpp"

#include "common/json_access.hpp"
#include "common/json_equal.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// The studio's own protection rule: only the boolean true protects (1 or "yes" does not).
constexpr std::array<std::string_view, 4> kProtectionFlags = {"locked", "protected", "repairLocked",
                                                              "repairProtected"};

bool stone_left_generated_state(const json& stone) {
    if (!json_equal_exact(member_or_null(stone, "x"), member_or_null(stone, "homeX"))) return true;
    if (!json_equal_exact(member_or_null(stone, "y"), member_or_null(stone, "homeY"))) return true;
    if (member(stone, "perStoneManual59") != nullptr) return true;
    for (const std::string_view flag : kProtectionFlags) {
        const json* value = member(stone, flag);
        if (is_true_boolean(value)) return true;
    }
    return false;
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
