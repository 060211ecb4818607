/*
 * Compares squared integer distances, so no square root or rounding enters, and returns at the
 * first anchor that is too close.
 */
#include "contour/placed_groups_clearance.hpp"

#include "common/int128.hpp"

namespace corv {

bool is_clear_of_placed_groups(const PlacedGroups& groups, std::int64_t x, std::int64_t y, std::int64_t r) {
    // Sums in 128 bits: a saturated coordinate plus a radius must not wrap.
    const i128 reach = static_cast<i128>(r) + groups.margin;
    const i128 reach_sq = reach * reach;
    const i128 px = x;
    const i128 py = y;
    for (const PlacedGroup& group : groups.groups) {
        // The strict comparisons keep a point lying exactly reach outside the box in play,
        // matching the inclusive distance test below.
        if (px + reach < group.min_x || px - reach > group.max_x || py + reach < group.min_y ||
            py - reach > group.max_y) {
            continue;
        }
        for (const UnitPoint& anchor : group.points) {
            const i128 dx = px - anchor.x;
            const i128 dy = py - anchor.y;
            if (dx * dx + dy * dy <= reach_sq) return false;
        }
    }
    return true;
}

}  // namespace corv
