#include "editing/drop_stone_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/json.hpp"
#include "common/json_access.hpp"

namespace corv {

std::size_t DropCellKeyHash::operator()(const DropCellKey& key) const noexcept {
    std::uint64_t h = static_cast<std::uint64_t>(key.x) * 0x9E3779B97F4A7C15ULL;
    h ^= static_cast<std::uint64_t>(key.y) * 0xC2B2AE3D27D4EB4FULL + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h ^ (h >> 29));
}

namespace {

std::int64_t saturate(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Cell offsets wrap like the index's own keys would never reach: stop at the range's ends instead.
std::int64_t offset_cell(std::int64_t c, std::int64_t d) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(c, d, &out)) {
        return d < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return out;
}

}  // namespace

std::int64_t drop_cell_coordinate(double v, double cell) { return saturate(std::floor(v / cell)); }

void insert_indexed_stone(DropStoneIndex& index, const IndexedStone& stone) {
    const DropCellKey key{drop_cell_coordinate(stone.x, index.cell), drop_cell_coordinate(stone.y, index.cell)};
    index.cells[key].push_back(stone);
    ++index.size;
}

void gather_indexed_neighbours(const DropStoneIndex& index, double x, double y, double reach,
                               std::vector<IndexedStone>& out) {
    out.clear();
    if (index.cells.empty()) return;
    const std::int64_t k = saturate(std::ceil(reach / index.cell));
    const std::int64_t cx = drop_cell_coordinate(x, index.cell);
    const std::int64_t cy = drop_cell_coordinate(y, index.cell);
    // A window wider than the index has cells visits the occupied cells that fall inside it, in the
    // same row-then-column order.
    const auto side = static_cast<double>(k) * 2.0 + 1.0;
    if (side * side > static_cast<double>(index.cells.size()) * 4.0) {
        std::vector<const std::pair<const DropCellKey, std::vector<IndexedStone>>*> inside;
        const std::int64_t x0 = offset_cell(cx, -k), x1 = offset_cell(cx, k);
        const std::int64_t y0 = offset_cell(cy, -k), y1 = offset_cell(cy, k);
        for (const auto& entry : index.cells) {
            const DropCellKey& key = entry.first;
            if (key.x >= x0 && key.x <= x1 && key.y >= y0 && key.y <= y1) inside.push_back(&entry);
        }
        std::sort(inside.begin(), inside.end(), [](const auto* a, const auto* b) {
            return a->first.y != b->first.y ? a->first.y < b->first.y : a->first.x < b->first.x;
        });
        for (const auto* entry : inside) out.insert(out.end(), entry->second.begin(), entry->second.end());
        return;
    }
    for (std::int64_t j = -k; j <= k; ++j) {
        for (std::int64_t i = -k; i <= k; ++i) {
            const auto it = index.cells.find(DropCellKey{offset_cell(cx, i), offset_cell(cy, j)});
            if (it != index.cells.end()) out.insert(out.end(), it->second.begin(), it->second.end());
        }
    }
}

std::optional<double> finite_number_member(const nlohmann::json& object, const char* key) {
    const nlohmann::json* v = member(object, key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    const double d = v->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

std::optional<std::uint64_t> drop_record_id(const nlohmann::json& record) {
    return unsigned_value(member(record, "id"));
}

}  // namespace corv
