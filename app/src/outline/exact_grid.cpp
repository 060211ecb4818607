#include "outline/exact_grid.hpp"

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
    grid.cells[cell_key(f, grid.cell_size)].push_back(index);
    return index;
}

namespace {

bool cell_clear(const CellMap& cells, const CellKey& key, const ExactStoneGrid& grid, Fixed4Point f,
                std::optional<std::size_t> ignore) {
    const auto it = cells.find(key);
    if (it == cells.end()) return true;
    for (const std::size_t j : it->second) {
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
    const CellKey c = cell_key(f, grid.cell_size);
    const bool own = !grid.cells.empty();
    const SharedGridBase* base = grid.base.get();
    for (int dx = -1; dx <= 1; ++dx) {
        for (int dy = -1; dy <= 1; ++dy) {
            const CellKey k{c.x + dx, c.y + dy};
            if (base != nullptr && !cell_clear(base->cells, k, grid, f, ignore)) return false;
            if (own && !cell_clear(grid.cells, k, grid, f, ignore)) return false;
        }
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
    const double rx = round_to_4_decimals(x);
    const double ry = round_to_4_decimals(y);
    if (!can_place_fixed4(grid, rx, ry, i)) return false;
    if (i < grid.base_count()) rebuild_exact_grid(grid, profile);
    const std::size_t k = i - grid.base_count();
    const CellKey old_key = cell_key(grid.fixed_points[k], grid.cell_size);
    const Fixed4Point f{fixed4(rx), fixed4(ry)};
    const CellKey new_key = cell_key(f, grid.cell_size);
    if (!(old_key == new_key)) {
        std::vector<std::size_t>& list = grid.cells[old_key];
        for (std::size_t& entry : list) {
            if (entry == i) {
                entry = list.back();
                list.pop_back();
                break;
            }
        }
        grid.cells[new_key].push_back(i);
    }
    grid.points[k] = {rx, ry};
    grid.fixed_points[k] = f;
    return true;
}

}  // namespace corv
