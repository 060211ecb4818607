#include "studio_preview/clear_under_lettering.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/exact_hole_grid.hpp"
#include "common/exact_rounding.hpp"
#include "common/geometry_indexes.hpp"
#include "common/json.hpp"
#include "studio_preview/stage_checks.hpp"

namespace corv {
namespace {

// Whole 0.0001 mm units (the binary64 product rounded half away from zero, NaN 0), kept within the
// range whose squares the grid decides exactly; no design comes near that bound.
std::int64_t units(double mm) {
    return std::clamp(saturating_to_i64(round_product_to_units(mm)), -kExactHoleLimit, kExactHoleLimit);
}

// Whether a member name is one of the studio's protection flags: "locked", "protected",
// "repairLocked" or "repairProtected".
bool is_protection_flag(std::string_view name) {
    return name == "locked" || name == "protected" || name == "repairLocked" || name == "repairProtected";
}

// A stone may go unless the user protected it (the JSON boolean true in one of the protection flags)
// or it belongs to a layer the lettering must leave alone. One pass over the members: a stone holds
// a handful of them, and this runs for every stone under new lettering.
bool may_be_removed(const nlohmann::json& stone, const LayerIdSet& eligible) {
    if (!stone.is_object()) return false;
    for (const auto& [name, value] : stone.get_ref<const nlohmann::json::object_t&>()) {
        if (value.is_boolean()) {
            if (value.get<bool>() && is_protection_flag(name)) return false;
        } else if (value.is_string() && name == "layerRR06" &&
                   !eligible.contains(value.get_ref<const std::string&>())) {
            return false;
        }
    }
    return true;
}

// Releases a removed stone. Its members go first: an object that still holds members is released
// through a scratch stack of its own, one more allocation for every stone.
void release_stone(nlohmann::json& stone) {
    if (stone.is_object()) stone.get_ref<nlohmann::json::object_t&>().clear();
    stone = nullptr;
}

}  // namespace

std::expected<std::size_t, std::string> clear_under_lettering(nlohmann::json& stones,
                                                              std::span<const ScatterStone> records,
                                                              std::span<const ScatterStone> added,
                                                              const LayerIdSet& eligible, double clearance,
                                                              const CancelFlag& cancel) {
    if (!stones.is_array()) return std::size_t{0};
    if (auto stop = check_preview_cancel(cancel); !stop) return std::unexpected(std::move(stop.error()));
    const std::size_t count = std::min(stones.size(), records.size());
    const std::int64_t gap = units(clearance);
    // The stones under the new lettering, in order. The index and its scratch are gone before any
    // stone is released, so releasing many small stones never meets a large block going back too.
    std::vector<std::uint32_t> under;
    {
        std::int64_t largest_new = 0;
        std::int64_t largest_old = 0;
        for (const ScatterStone& s : added) largest_new = std::max(largest_new, units(s.r));
        for (const ScatterStone& s : records) largest_old = std::max(largest_old, units(s.r));
        std::vector<ExactHole> holes;
        holes.reserve(added.size());
        for (const ScatterStone& s : added) holes.push_back({units(s.x), units(s.y), units(s.r)});
        // One cell reaches every overlapping pair from the 3 x 3 cells around a stone. With every
        // radius and the clearance 0 no pair can overlap (touching is no overlap), and any cell
        // side will do.
        const PackedHoleGrid grid(holes, largest_new + largest_old + gap);
        for (std::size_t i = 0; i < count; ++i) {
            if (i % 4096 == 0) {
                if (auto stop = check_preview_cancel(cancel); !stop) return std::unexpected(std::move(stop.error()));
            }
            const ScatterStone& record = records[i];
            if (!grid.is_clear({units(record.x), units(record.y), units(record.r)}, gap))
                under.push_back(static_cast<std::uint32_t>(i));
        }
    }
    if (auto stop = check_preview_cancel(cancel); !stop) return std::unexpected(std::move(stop.error()));

    // In place: the stones that stay move down over the removed ones, keeping their order, and the
    // removed ones gather behind them. They are released last, after the list of stones under the
    // lettering: glibc merges every small freed block when a large one goes back, and releasing many
    // stones before that would make the merge part of this call.
    auto& array = stones.get_ref<nlohmann::json::array_t&>();
    std::size_t kept = 0;
    std::size_t next_under = 0;
    for (std::size_t i = 0; i < array.size(); ++i) {
        const bool is_under = next_under < under.size() && under[next_under] == i;
        if (is_under) ++next_under;
        if (is_under && may_be_removed(array[i], eligible)) continue;
        if (kept != i) array[kept].swap(array[i]);
        ++kept;
    }
    std::vector<std::uint32_t>().swap(under);
    const std::size_t removals = array.size() - kept;
    for (std::size_t i = kept; i < array.size(); ++i) release_stone(array[i]);
    array.resize(kept);
    return removals;
}

}  // namespace corv
