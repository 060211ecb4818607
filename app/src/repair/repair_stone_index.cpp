/*
 * Builds and maintains the indexed stones of one repair calculation and answers distance questions
 * about them. Building copies the stones, caches centres and hole radii in parallel arrays, and
 * then files the placed centres in a grid. Queries walk the grid cells around a point and apply an
 * exact distance test to the cached values. Moves and additions must go through the functions
 * here, because the JSON copy, the cached arrays and the grid have to change together; a moved
 * stone leaves its old cell before its new centre is recorded.
 */
#include "repair/repair_stone_index.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "common/failure.hpp"
#include "common/safe_hypot.hpp"
#include "repair/repair_rules.hpp"

namespace corv {
namespace {

using nlohmann::json;

// Reach beyond the exact clearance so the grid search finds every stone the exact test may refuse.
constexpr double kClearanceSearchMargin = 0.00016;
// The cell table holds at most this many cells per stone (plus a few thousand), as the assessment's
// does; a layout spread wider keeps every stone in the hash. Around the stones' own cells it keeps
// this many more on each side, for moves and additions at the layout's edge.
constexpr std::size_t kTableCellsPerStone = 4;
// Lets small layouts use the table even when spread out: a single stone allows 4 * 1 + 4096 = 4100
// cells.
constexpr std::size_t kTableCellsSlack = 4096;
constexpr std::int64_t kTableMargin = 2;

// Refreshes the cached values of one stone and never fails: what cannot be read is recorded as a
// cleared flag with a zero value. The grid is not touched, so the caller has to remove the old
// centre before this call and file the new one after it.
void seat_stone(RepairContext& context, std::uint64_t index, const json& stone) {
    const auto point = read_repair_point(stone);
    context.placed[index] = point.has_value();
    context.centre[index] = point.value_or(PlanePoint{});
    const auto radius = repair_hole_radius(stone, context.options);
    context.radius_read[index] = radius.has_value();
    context.hole_radius[index] = radius.value_or(0.0);
}

}  // namespace

SpatialHash new_point_grid(double cell) { return SpatialHash(cell); }

// Works in two passes, since the table's extent must be known before anything is filed: the first
// finds the range of occupied cells, the second inserts the stones.
RepairStoneGrid::RepairStoneGrid(double cell, const std::vector<PlanePoint>& centre,
                                 const std::vector<std::uint8_t>& placed)
    : cell_(cell), overflow_(new_point_grid(cell)) {
    std::size_t count = 0;
    CellKey low{}, high{};
    for (std::size_t i = 0; i < centre.size(); ++i) {
        if (!placed[i]) continue;
        const CellKey key = spatial_hash_cell(centre[i].x, centre[i].y, cell);
        if (count++ == 0) {
            low = high = key;
        } else {
            low = {std::min(low.column, key.column), std::min(low.row, key.row)};
            high = {std::max(high.column, key.column), std::max(high.row, key.row)};
        }
    }
    if (count > 0) {
        constexpr i128 lowest = std::numeric_limits<std::int64_t>::min();
        constexpr i128 highest = std::numeric_limits<std::int64_t>::max();
        // The 128-bit arithmetic keeps the margin from overflowing when a centre falls in a cell
        // at the edge of the 64-bit range; the result is then clamped back to that range.
        const i128 c0 = std::max<i128>(i128(low.column) - kTableMargin, lowest);
        const i128 c1 = std::min<i128>(i128(high.column) + kTableMargin, highest);
        const i128 r0 = std::max<i128>(i128(low.row) - kTableMargin, lowest);
        const i128 r1 = std::min<i128>(i128(high.row) + kTableMargin, highest);
        const i128 columns = c1 - c0 + 1, rows = r1 - r0 + 1;
        const i128 room = i128(kTableCellsPerStone * count + kTableCellsSlack);
        // Each side is tested before the product, which could otherwise overflow even 128 bits.
        // With 100 stones the room is 4496 cells: 60 x 60 = 3600 gets a table, 100 x 100 = 10000
        // does not. Without a table the bounds stay empty and insert sends everything to the hash.
        if (columns <= room && rows <= room && columns * rows <= room) {
            low_ = {static_cast<std::int64_t>(c0), static_cast<std::int64_t>(r0)};
            high_ = {static_cast<std::int64_t>(c1), static_cast<std::int64_t>(r1)};
            columns_ = static_cast<std::int64_t>(columns);
            cells_.resize(static_cast<std::size_t>(columns * rows));
        }
    }
    for (std::size_t i = 0; i < centre.size(); ++i) {
        if (placed[i]) insert(centre[i], i);
    }
}

// Does not look for an earlier filing, so an item inserted twice is visited twice.
void RepairStoneGrid::insert(PlanePoint p, std::uint64_t item) {
    const CellKey key = spatial_hash_cell(p.x, p.y, cell_);
    // Items are stone indices, below the stone limit, so they fit the table's 32-bit entries.
    if (in_table(key.column, key.row)) {
        cells_[slot(key.column, key.row)].push_back(static_cast<std::uint32_t>(item));
    } else {
        spatial_hash_insert(overflow_, p.x, p.y, item);
    }
    ++filed_;
}

// The cell is computed from p, so p must be the centre the item was filed under; with another
// point the item may not be found, and the grid then stays as it was.
void RepairStoneGrid::remove(PlanePoint p, std::uint64_t item) {
    const CellKey key = spatial_hash_cell(p.x, p.y, cell_);
    if (in_table(key.column, key.row)) {
        std::vector<std::uint32_t>& items = cells_[slot(key.column, key.row)];
        const auto at = std::find(items.begin(), items.end(), item);
        if (at == items.end()) return;
        // Erasing in place keeps the order of the remaining items, which is the order visits
        // report them in.
        items.erase(at);
        --filed_;
        return;
    }
    const auto found = overflow_.cells.find(key);
    if (found == overflow_.cells.end()) return;
    std::vector<std::uint64_t>& items = found->second;
    const auto at = std::find(items.begin(), items.end(), item);
    if (at == items.end()) return;
    items.erase(at);
    // Dropping the emptied cell lets the hash become empty again, which is the condition for the
    // quicker table-only walk in visit.
    if (items.empty()) overflow_.cells.erase(found);
    --filed_;
}

std::expected<RepairContext, std::string> index_repair_stones(std::span<const json> stones,
                                                              const SmartRepairSettings& settings) {
    if (stones.size() > kMaxRepairStones) return fail("Unsupported Smart Repair stone count.");
    RepairContext context;
    context.options = settings.options;
    context.stones.reserve(stones.size());
    context.centre.resize(stones.size());
    context.placed.resize(stones.size());
    context.hole_radius.resize(stones.size());
    context.radius_read.resize(stones.size());
    // Starting from the standard radius means the cell is sized for a standard stone even when the
    // layout is empty or has only smaller holes.
    double m = settings.standard_hole_radius;
    for (std::size_t i = 0; i < stones.size(); ++i) {
        const auto r = repair_hole_radius(stones[i], settings.options);
        if (!r) return fail(r.error());
        if (!stones[i].is_object()) return fail("Unsupported repair stone");
        json copy = stones[i];
        // Replaces any id the input carried, so the id and the position in the arrays agree.
        copy["id"] = static_cast<std::uint64_t>(i);
        context.stones.push_back(std::move(copy));
        seat_stone(context, i, context.stones[i]);
        m = std::max(m, *r);
    }
    const double s = std::sqrt(settings.density / 100.0);
    // With a largest radius of 1.5, a gap of 0.5 and density 25, s is 0.5 and the cell is 2 * (3 +
    // 0.5) = 7; at density 100 it would be 3.5.
    context.cell = (1.0 / s) * ((m + m) + settings.gap);
    context.max_hole_radius = m;
    context.grid = RepairStoneGrid(context.cell, context.centre, context.placed);
    return context;
}

std::vector<std::uint64_t> stones_within_radius(const RepairContext& context, PlanePoint point, double radius) {
    std::vector<std::uint64_t> kept;
    // The walk covers whole cells and so offers stones that are too far away; the distance test
    // inside makes the result exact. Radius 5 with cells of 3.5 gives k = 2, a square of 5 x 5
    // cells.
    context.grid.visit(point, radius, [&](std::uint64_t i) {
        if (!context.placed[i]) return true;
        const PlanePoint& c = context.centre[i];
        if (radius >= safe_hypot(point.x - c.x, point.y - c.y)) kept.push_back(i);
        return true;
    });
    return kept;
}

std::expected<std::vector<std::uint64_t>, std::string> stones_within_radius(const RepairContext& context,
                                                                            const json& point, double radius) {
    const auto p = read_repair_point(point);
    if (!p) return fail(p.error());
    return stones_within_radius(context, *p, radius);
}

std::expected<bool, std::string> stone_clearance_neighbours(const RepairContext& context, const json& stone,
                                                            const std::unordered_set<std::uint64_t>& skip,
                                                            const SmartRepairSettings& settings) {
    const auto r = repair_hole_radius(stone, settings.options);
    if (!r) return fail(r.error());
    const auto p = read_repair_point(stone);
    if (!p) return fail(p.error());
    const double s = std::sqrt(settings.density / 100.0);
    // Uses the largest hole radius because the neighbours' own radii are not known before the
    // walk. This multiplies by 1 / s where the exact test divides by s, so the two can differ in
    // rounding; the margin absorbs that.
    const double reach = (1.0 / s) * ((*r + context.max_hole_radius) + settings.gap) + kClearanceSearchMargin;
    // The stones within reach in the grid's order; the first that decides ends the walk.
    std::optional<std::expected<bool, std::string>> decided;
    context.grid.visit(*p, reach, [&](std::uint64_t j) {
        if (!context.placed[j]) return true;
        const PlanePoint& c = context.centre[j];
        const double d = safe_hypot(p->x - c.x, p->y - c.y);
        // Skipped stones are passed over before their radius is considered, so an unreadable
        // radius on one of them cannot fail the test.
        if (!(reach >= d) || skip.contains(j)) return true;
        if (!context.radius_read[j]) {
            // The cache holds only a flag, so the radius is read again to recover the sentence
            // that explains the failure.
            const auto failed = repair_hole_radius(context.stones[j], settings.options);
            decided = fail(failed ? std::string(kInvalidHoleDiameter) : failed.error());
            return false;
        }
        const double required = ((*r + context.hole_radius[j]) + settings.gap) / s;
        // Touching the limit is allowed: with both radii 1.5, gap 0.5 and density 25 the required
        // distance is 7, so 7 passes and 6.9 is refused.
        if (!(required > d)) return true;
        decided = false;
        return false;
    });
    return decided ? std::move(*decided) : std::expected<bool, std::string>(true);
}

std::expected<void, std::string> index_repair_moves(RepairContext& context, std::uint64_t index, const json& moved) {
    if (index >= context.stones.size()) return fail("Unsupported repair move identity");
    ++context.changes;
    if (context.placed[index]) {
        // Has to run before seat_stone overwrites the centre, since the old centre is what locates
        // the stone's cell.
        context.grid.remove(context.centre[index], index);
        context.placed[index] = 0;
    }
    if (!moved.is_object()) return fail("Unsupported repair stone");
    json copy = moved;
    copy["id"] = index;
    context.stones[index] = std::move(copy);
    seat_stone(context, index, context.stones[index]);
    // A moved stone without a finite point is not an error: it keeps its index and JSON copy but
    // stays out of the grid, so queries no longer meet it.
    if (context.placed[index]) context.grid.insert(context.centre[index], index);
    return {};
}

std::expected<std::uint64_t, std::string> append_repair_stone(RepairContext& context, const json& stone) {
    if (context.stones.size() >= kMaxRepairStones) return fail("Smart Repair stone budget exceeded");
    if (!stone.is_object()) return fail("Unsupported repair stone");
    // Unlike a move, an addition must have a finite point. The checks come before the first
    // change, so a refused stone leaves the context as it was.
    const auto point = read_repair_point(stone);
    if (!point) return fail(point.error());
    const std::uint64_t n = context.stones.size();
    ++context.changes;
    json copy = stone;
    copy["id"] = n;
    context.stones.push_back(std::move(copy));
    // Grows the parallel arrays by one placeholder each, because seat_stone writes to index n and
    // does not extend them.
    context.centre.emplace_back();
    context.placed.push_back(0);
    context.hole_radius.push_back(0.0);
    context.radius_read.push_back(0);
    seat_stone(context, n, context.stones[n]);
    context.grid.insert(*point, n);
    return n;
}

std::expected<void, std::string> apply_stone_position(std::uint64_t index, const json& moved, std::vector<json>& working,
                                                      RepairContext& context) {
    if (index >= working.size() || index >= context.stones.size()) {
        return fail("Unsupported repair move identity");
    }
    json& stone = working[index];
    if (!stone.is_object()) return fail("Unsupported repair stone");
    for (const char* axis : {"x", "y"}) {
        const auto found = moved.is_object() ? moved.find(axis) : moved.end();
        // Only the two axes come from the moved stone; other fields, such as an own hole diameter,
        // remain those of the working stone. A null axis makes the point unreadable, so the stone
        // then leaves the grid without an error.
        stone[axis] = moved.is_object() && found != moved.end() ? *found : json();
    }
    return index_repair_moves(context, index, stone);
}

}  // namespace corv
