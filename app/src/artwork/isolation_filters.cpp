#include "artwork/isolation_filters.hpp"

#include <algorithm>
#include <cmath>

namespace corv {

namespace {

// m * sqrt((|dx|/m)^2 + (|dy|/m)^2): never overflows where the plain formula would.
double safe_length(double dx, double dy) {
    const double ax = std::fabs(dx);
    const double ay = std::fabs(dy);
    const double m = std::max(ax, ay);
    if (m == 0.0) return 0.0;
    const double u = ax / m;
    const double v = ay / m;
    return m * std::sqrt(u * u + v * v);
}

}  // namespace

bool has_neighbour_within(std::span<const std::size_t> candidates, std::size_t own,
                          std::span<const IsolationPoint> stones, IsolationPoint p, double spacing) {
    const double limit = kIsolationNeighbourFactor * spacing;
    for (std::size_t j : candidates) {
        if (j == own || j >= stones.size()) continue;
        const double dx = p.x - stones[j].x;
        const double dy = p.y - stones[j].y;
        if (std::isnan(dx) || std::isnan(dy)) continue;
        if (safe_length(dx, dy) <= limit) return true;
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
    std::erase_if(indices, [&](std::size_t i) { return drop.contains(i) && !keep.contains(i); });
    return indices;
}

}  // namespace corv
