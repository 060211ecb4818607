/*
 * Answers whether a stone has another stone close by, and filters lists of stone indices against
 * sets. The functions are independent and work only on their arguments.
 */
#include "artwork/isolation_filters.hpp"

#include "common/safe_hypot.hpp"

#include <algorithm>
#include <cmath>

namespace corv {

bool has_neighbour_within(std::span<const std::size_t> candidates, std::size_t own,
                          std::span<const IsolationPoint> stones, IsolationPoint p, double spacing) {
    const double limit = kIsolationNeighbourFactor * spacing;
    for (std::size_t j : candidates) {
        // Skips the stone itself, which would otherwise be its own neighbour at distance zero, and
        // ignores indices past the end of the list.
        if (j == own || j >= stones.size()) continue;
        const double dx = p.x - stones[j].x;
        const double dy = p.y - stones[j].y;
        if (std::isnan(dx) || std::isnan(dy)) continue;
        // The limit is inclusive: with a spacing of 4 the limit is 7.4, and the first candidate
        // within it ends the search.
        if (safe_hypot(dx, dy) <= limit) return true;
    }
    return false;
}

std::vector<std::size_t> drop_ids_in_set(std::vector<std::size_t> indices, const StoneIndexSet& drop) {
    if (drop.empty()) return indices;
    std::erase_if(indices, [&](std::size_t i) { return drop.contains(i); });
    return indices;
}

std::vector<std::size_t> drop_ids_in_set_unless_in(std::vector<std::size_t> indices, const StoneIndexSet& drop,
                                                   const StoneIndexSet& keep) {
    if (drop.empty()) return indices;
    // An index found in both sets stays, because keep overrides drop.
    std::erase_if(indices, [&](std::size_t i) { return drop.contains(i) && !keep.contains(i); });
    return indices;
}

}  // namespace corv
