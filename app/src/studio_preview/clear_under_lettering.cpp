#include "studio_preview/clear_under_lettering.hpp"

#include <algorithm>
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

// The studio protects a stone only by the JSON boolean true in one of these members.
bool is_user_protected(const nlohmann::json& stone) {
    for (const char* flag : {"locked", "protected", "repairLocked", "repairProtected"}) {
        const auto found = stone.find(flag);
        if (found != stone.end() && found->is_boolean() && found->get<bool>()) return true;
    }
    return false;
}

bool may_be_removed(const nlohmann::json& stone, const LayerIdSet& eligible) {
    if (!stone.is_object()) return false;
    const auto layer = stone.find("layerRR06");
    if (layer != stone.end() && layer->is_string() && !eligible.contains(layer->get_ref<const std::string&>())) {
        return false;
    }
    return !is_user_protected(stone);
}

}  // namespace

std::expected<std::size_t, std::string> clear_under_lettering(nlohmann::json& stones,
                                                              std::span<const ScatterStone> records,
                                                              std::span<const ScatterStone> added,
                                                              const LayerIdSet& eligible, double clearance,
                                                              const CancelFlag& cancel) {
    if (!stones.is_array()) return std::size_t{0};
    std::int64_t largest_new = 0;
    std::int64_t largest_old = 0;
    for (const ScatterStone& s : added) largest_new = std::max(largest_new, units(s.r));
    for (const ScatterStone& s : records) largest_old = std::max(largest_old, units(s.r));
    const std::int64_t gap = units(clearance);
    std::vector<ExactHole> holes;
    holes.reserve(added.size());
    for (const ScatterStone& s : added) {
        if (auto stop = check_preview_cancel(cancel); !stop) return std::unexpected(std::move(stop.error()));
        holes.push_back({units(s.x), units(s.y), units(s.r)});
    }
    // One cell reaches every overlapping pair from the 3 x 3 cells around a stone. With every radius
    // and the clearance 0 no pair can overlap (touching is no overlap), and any cell side will do.
    const PackedHoleGrid grid(holes, largest_new + largest_old + gap);

    const std::size_t count = std::min(stones.size(), records.size());
    std::vector<bool> removed(stones.size(), false);
    std::size_t removals = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (auto stop = check_preview_cancel(cancel); !stop) return std::unexpected(std::move(stop.error()));
        // The exact test first: it is cheaper than reading the stone's members, and most stones of a
        // design lie clear of new lettering.
        const ScatterStone& record = records[i];
        if (!grid.is_clear({units(record.x), units(record.y), units(record.r)}, gap) &&
            may_be_removed(stones[i], eligible)) {
            removed[i] = true;
            ++removals;
        }
    }
    if (removals == 0) return std::size_t{0};

    // In place: the stones that stay move down over the removed ones, keeping their order.
    auto& array = stones.get_ref<nlohmann::json::array_t&>();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < array.size(); ++i) {
        if (removed[i]) continue;
        if (kept != i) array[kept] = std::move(array[i]);
        ++kept;
    }
    array.resize(kept);
    return removals;
}

}  // namespace corv
