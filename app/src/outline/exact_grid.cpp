#include "outline/exact_grid.hpp"

#include <array>
#include <cmath>

#include "common/exact_rounding.hpp"
#include "outline/grid_cache.hpp"

namespace corv {

i128 exact_pitch_fixed(double pitch) {
    double p = std::ceil(pitch * 10000.0 - 1e-9);
    if (!(p >= 1.0)) p = 1.0;  // NaN too
    return saturating_i128(p);
}

ExactStoneGrid new_exact_grid(double width, double height, double hole_diameter, double pitch) {
    ExactStoneGrid g;
    g.width_fixed = fixed4(width);
    g.height_fixed = fixed4(height);
    g.diameter_fixed = fixed4(hole_diameter);
    g.pitch_fixed = exact_pitch_fixed(pitch);
    g.pitch_sq = g.pitch_fixed * g.pitch_fixed;
    g.cell_size = g.pitch_fixed > 1 ? g.pitch_fixed : 1;
    return g;
}

std::size_t insert_stone_fixed4(ExactStoneGrid& grid, double x, double y) {
    const Fixed4Point f{fixed4(x), fixed4(y)};
    const std::size_t index = grid.stone_count();
    grid.points.push_back({round_to_4_decimals(x), round_to_4_decimals(y)});
    grid.fixed_points.push_back(f);
    grid.cells.append(cell_key(f, grid.cell_size), index);
    return index;
}

namespace {

bool list_clear(std::span<const std::size_t> list, const ExactStoneGrid& grid, Fixed4Point f,
                std::optional<std::size_t> ignore) {
    for (const std::size_t j : list) {
        if (ignore && *ignore == j) continue;
        const Fixed4Point s = grid.fixed_point(j);
        const i128 dx = f.x - s.x;
        const i128 dy = f.y - s.y;
        if (dx * dx + dy * dy < grid.pitch_sq) return false;
    }
    return true;
}

}  // namespace

bool can_place_fixed4(const ExactStoneGrid& grid, double x, double y, std::optional<std::size_t> ignore) {
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    const Fixed4Point f{fixed4(x), fixed4(y)};
    // Doubled coordinates, so that an odd diameter needs no halving; a disc touching the edge passes.
    const i128 d = grid.diameter_fixed;
    if (2 * f.x < d || 2 * f.y < d || 2 * f.x > 2 * grid.width_fixed - d || 2 * f.y > 2 * grid.height_fixed - d) {
        return false;
    }
    const Fixed4CellKey c = cell_key(f, grid.cell_size);
    const bool own = !grid.cells.empty();
    const SharedGridBase* base = grid.base.get();
    // The order of the tests only decides which blocking stone is met first, never the answer. The
    // candidate's own cell is read first: a stone closer than the pitch lies there more often than
    // in any other cell, and a candidate it blocks costs one lookup instead of nine. The other eight
    // cells' slots are then asked for at once, so that their cache misses overlap.
    if (base != nullptr && !list_clear(base->cells.find(c), grid, f, ignore)) return false;
    if (own && !list_clear(grid.cells.find(c), grid, f, ignore)) return false;
    std::array<Fixed4CellKey, 8> keys;
    std::array<std::size_t, 8> base_home{};
    std::array<std::size_t, 8> own_home{};
    std::size_t n = 0;
    for (int dx = -1; dx <= 1; ++dx) {
        for (int dy = -1; dy <= 1; ++dy) {
            if (dx == 0 && dy == 0) continue;
            keys[n] = {c.x + dx, c.y + dy};
            if (base != nullptr) {
                base_home[n] = base->cells.home_slot(keys[n]);
                base->cells.prefetch_slot(base_home[n]);
            }
            if (own) {
                own_home[n] = grid.cells.home_slot(keys[n]);
                grid.cells.prefetch_slot(own_home[n]);
            }
            ++n;
        }
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (base != nullptr && !list_clear(base->cells.find_from(keys[i], base_home[i]), grid, f, ignore)) return false;
        if (own && !list_clear(grid.cells.find_from(keys[i], own_home[i]), grid, f, ignore)) return false;
    }
    return true;
}

void rebuild_exact_grid(ExactStoneGrid& grid, TrialGridProfile* profile) {
    if (!grid.base) return;
    std::vector<OutlinePoint> all;
    all.reserve(grid.stone_count());
    all.insert(all.end(), grid.base->points.begin(), grid.base->points.end());
    all.insert(all.end(), grid.points.begin(), grid.points.end());
    grid.base.reset();
    grid.points.clear();
    grid.fixed_points.clear();
    grid.cells.clear();
    grid.points.reserve(all.size());
    grid.fixed_points.reserve(all.size());
    for (const OutlinePoint& p : all) insert_stone_fixed4(grid, p.x, p.y);
    if (profile != nullptr && profile->on) ++profile->shared_detaches;
}

bool move_stone_fixed4(ExactStoneGrid& grid, std::size_t i, double x, double y, TrialGridProfile* profile) {
    if (i >= grid.stone_count()) return false;  // no such stone: nothing to move
    const double rx = round_to_4_decimals(x);
    const double ry = round_to_4_decimals(y);
    if (!can_place_fixed4(grid, rx, ry, i)) return false;
    if (i < grid.base_count()) rebuild_exact_grid(grid, profile);
    const std::size_t k = i - grid.base_count();
    const Fixed4CellKey old_key = cell_key(grid.fixed_points[k], grid.cell_size);
    const Fixed4Point f{fixed4(rx), fixed4(ry)};
    const Fixed4CellKey new_key = cell_key(f, grid.cell_size);
    if (!(old_key == new_key)) {
        grid.cells.remove(old_key, i, false);  // the emptied cell stays
        grid.cells.append(new_key, i);
    }
    grid.points[k] = {rx, ry};
    grid.fixed_points[k] = f;
    return true;
}

}  // namespace corv
