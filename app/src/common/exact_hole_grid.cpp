#include "common/exact_hole_grid.hpp"

#include <algorithm>
#include <bit>

#include "common/int128.hpp"
#include "common/splitmix64.hpp"

namespace corv {
namespace {

std::int64_t floor_divide(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace

std::size_t ExactHoleGrid::CellKeyHash::operator()(const CellKey& key) const noexcept {
    const auto column = static_cast<std::uint64_t>(key.column);
    const auto row = static_cast<std::uint64_t>(key.row);
    return static_cast<std::size_t>(splitmix64_mix(column ^ std::rotl(row, 32)));
}

ExactHoleGrid::ExactHoleGrid(std::int64_t cell_units) : cell_(std::max<std::int64_t>(cell_units, 1)) {}

ExactHoleGrid::CellKey ExactHoleGrid::cell_of(const ExactHole& hole) const {
    return {floor_divide(hole.x, cell_), floor_divide(hole.y, cell_)};
}

bool ExactHoleGrid::clear_of(const std::vector<ExactHole>& holes, const ExactHole& hole,
                             std::int64_t clearance) const {
    for (const ExactHole& other : holes) {
        const i128 dx = static_cast<i128>(hole.x) - other.x;
        const i128 dy = static_cast<i128>(hole.y) - other.y;
        const i128 reach = static_cast<i128>(hole.r) + other.r + clearance;
        if (dx * dx + dy * dy < reach * reach) return false;
    }
    return true;
}

bool ExactHoleGrid::is_clear(const ExactHole& hole, std::int64_t clearance) const {
    if (count_ == 0) return true;
    // A hole that can conflict lies within `reach` of the centre, so within `span` cells of its cell.
    const std::int64_t reach = std::max<std::int64_t>(hole.r + largest_radius_ + clearance, 0);
    const std::int64_t span = reach / cell_ + (reach % cell_ != 0 ? 1 : 0);
    const i128 side = 2 * static_cast<i128>(span) + 1;
    if (side * side > static_cast<i128>(cells_.size())) {
        // A neighbourhood larger than the occupied cells: visiting those is cheaper and just as complete.
        return std::ranges::all_of(cells_, [&](const auto& entry) { return clear_of(entry.second, hole, clearance); });
    }
    const CellKey centre = cell_of(hole);
    for (std::int64_t row = centre.row - span; row <= centre.row + span; ++row) {
        for (std::int64_t column = centre.column - span; column <= centre.column + span; ++column) {
            const auto found = cells_.find(CellKey{column, row});
            if (found != cells_.end() && !clear_of(found->second, hole, clearance)) return false;
        }
    }
    return true;
}

void ExactHoleGrid::insert(const ExactHole& hole) {
    cells_[cell_of(hole)].push_back(hole);
    largest_radius_ = std::max(largest_radius_, hole.r);
    ++count_;
}

}  // namespace corv
