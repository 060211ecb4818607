#include "outline/exact_grid.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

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

namespace {

// Markers of the frame table, below every centre it can hold (those are at least minus one cell,
// and a cell is at most 2^27): a free place, and a cell whose stones are read from the cell map.
// A free place is far enough from every candidate that it never blocks, and near enough that the
// squared distances still fit 64 bits.
constexpr std::int32_t kFreePlace = -(1 << 30);
constexpr std::int32_t kSpilled = kFreePlace - 1;
constexpr std::size_t kFirstTableStones = 512;

// A table of `cells` cells, every place free. Cell by cell, one 16-byte copy each: the vector's own
// fill writes one place at a time.
void free_table(std::vector<std::int32_t>& slots, std::size_t cells) {
    static constexpr std::array<std::int32_t, 4> kFreeCell{kFreePlace, kFreePlace, kFreePlace, kFreePlace};
    slots.resize(4 * cells);
    std::int32_t* s = slots.data();
    for (std::size_t c = 0; c < cells; ++c) std::memcpy(s + 4 * c, kFreeCell.data(), sizeof kFreeCell);
}

// The table's cell of key k, or -1 when k lies outside it.
std::int64_t table_cell(const FrameCellCentres& t, Fixed4CellKey k) {
    if (k.x < -1 || k.y < -1 || k.x >= t.columns - 1 || k.y >= t.rows - 1) return -1;
    return (static_cast<std::int64_t>(k.y) + 1) * t.columns + static_cast<std::int64_t>(k.x) + 1;
}

void put_centre(FrameCellCentres& t, std::int64_t cell, Fixed4Point f) {
    std::int32_t* s = &t.slots[static_cast<std::size_t>(4 * cell)];
    if (s[0] == kSpilled) return;
    const auto x = static_cast<std::int32_t>(f.x);
    const auto y = static_cast<std::int32_t>(f.y);
    if (s[0] == kFreePlace) {
        s[0] = x;
        s[1] = y;
    } else if (s[2] == kFreePlace) {
        s[2] = x;
        s[3] = y;
    } else {
        s[0] = kSpilled;
        s[1] = s[2] = s[3] = kFreePlace;
    }
}

// Files base stone j with centre (fx, fy) in table cell `cell`, its index in the parallel place; the table
// changes exactly as put_centre changes it (a base never loses a stone, so a cell's first place is
// taken before its second).
void put_base_stone(SharedGridBase& b, std::int64_t cell, std::int64_t fx, std::int64_t fy, std::size_t j) {
    std::int32_t* s = &b.frame_cells.slots[static_cast<std::size_t>(4 * cell)];
    std::size_t* at = &b.frame_indices.places[static_cast<std::size_t>(2 * cell)];
    if (s[0] == kSpilled) {
        b.frame_indices.lists[at[0]].push_back(j);
        return;
    }
    const auto x = static_cast<std::int32_t>(fx);
    const auto y = static_cast<std::int32_t>(fy);
    if (s[0] == kFreePlace) {
        s[0] = x;
        s[1] = y;
        at[0] = j;
    } else if (s[2] == kFreePlace) {
        s[2] = x;
        s[3] = y;
        at[1] = j;
    } else {
        b.frame_indices.lists.push_back({at[0], at[1], j});
        at[0] = b.frame_indices.lists.size() - 1;
        s[0] = kSpilled;
        s[1] = s[2] = s[3] = kFreePlace;
    }
}

// Takes centre f (already gone from the grid's own cell map) out of the grid's own table. Equal
// centres are interchangeable here; a marked cell is filled in place again once its list is short.
void unfile_own_centre(ExactStoneGrid& grid, Fixed4Point f) {
    FrameCellCentres& t = grid.frame_cells;
    if (!t.built()) return;
    const Fixed4CellKey key = cell_key(f, grid.cell_size);
    const std::int64_t cell = table_cell(t, key);
    if (cell < 0) return;
    std::int32_t* s = &t.slots[static_cast<std::size_t>(4 * cell)];
    const auto x = static_cast<std::int32_t>(f.x);
    const auto y = static_cast<std::int32_t>(f.y);
    if (s[0] == kSpilled) {
        const std::span<const std::size_t> list = grid.cells.find(key);
        if (list.size() > 2) return;
        s[0] = s[1] = s[2] = s[3] = kFreePlace;
        for (const std::size_t j : list) put_centre(t, cell, grid.fixed_point(j));
    } else if (s[0] == x && s[1] == y) {
        s[0] = s[1] = kFreePlace;
    } else if (s[2] == x && s[3] == y) {
        s[2] = s[3] = kFreePlace;
    }
}

// Whether a set of `count` stones gets its table now: at the first power of two from 512 on at which
// the frame's table has at most 64 cells per stone, for frames whose centres the table can hold.
bool table_due(const ExactStoneGrid& g, std::size_t count, std::int64_t& columns, std::int64_t& rows) {
    if (count < kFirstTableStones || (count & (count - 1)) != 0) return false;
    constexpr i128 kMaxSide = i128{1} << 29;
    if (g.width_fixed < 0 || g.height_fixed < 0 || g.width_fixed > kMaxSide || g.height_fixed > kMaxSide ||
        g.diameter_fixed < 0 || g.cell_size < 1 || g.cell_size > (i128{1} << 27)) {
        return false;
    }
    columns = static_cast<std::int64_t>(g.width_fixed / g.cell_size) + 3;
    rows = static_cast<std::int64_t>(g.height_fixed / g.cell_size) + 3;
    const std::int64_t cells = columns * rows;
    return cells <= (std::int64_t{1} << 24) && cells <= 64 * static_cast<std::int64_t>(count);
}

}  // namespace

void FrameCellIndices::take_places(std::size_t count) { places = std::make_unique_for_overwrite<std::size_t[]>(count); }

FrameCellIndices::FrameCellIndices(const FrameCellIndices& other) : cells(other.cells), lists(other.lists) {
    if (other.places) {
        // Unwritten places are copied as they lie; they are never read.
        take_places(2 * cells);
        std::memcpy(places.get(), other.places.get(), 2 * cells * sizeof(std::size_t));
    }
}

FrameCellIndices& FrameCellIndices::operator=(const FrameCellIndices& other) {
    if (this != &other) *this = FrameCellIndices(other);
    return *this;
}

std::span<const std::size_t> SharedGridBase::cell_stones(const Fixed4CellKey& key) const {
    if (frame_cells.built()) {
        const std::int64_t cell = table_cell(frame_cells, key);
        if (cell >= 0) {
            const std::int32_t* s = &frame_cells.slots[static_cast<std::size_t>(4 * cell)];
            const std::size_t* at = &frame_indices.places[static_cast<std::size_t>(2 * cell)];
            if (s[0] == kSpilled) return frame_indices.lists[at[0]];
            if (s[0] == kFreePlace) return {};
            return {at, s[2] == kFreePlace ? std::size_t{1} : std::size_t{2}};
        }
    }
    return outside_table.find(key);
}

void file_base_stones(SharedGridBase& base, const ExactStoneGrid& grid, std::size_t from) {
    const std::size_t n = base.fixed_points.size();
    if (from >= n) return;
    FrameCellCentres& t = base.frame_cells;
    if (!t.built()) {
        // Filed one by one, the stones would build the table at the first power of two of stones at
        // which it is due; being due only grows with the count, so that happens within this batch
        // exactly when it is due at the largest power of two up to the new count.
        std::int64_t columns = 0;
        std::int64_t rows = 0;
        const std::size_t top = std::bit_floor(n);
        if (top > from && table_due(grid, top, columns, rows)) {
            const auto cells = static_cast<std::size_t>(columns * rows);
            t.columns = columns;
            t.rows = rows;
            free_table(t.slots, cells);
            base.frame_indices.take_places(2 * cells);
            base.frame_indices.cells = cells;
            base.frame_indices.lists.clear();
            base.outside_table.clear();
            from = 0;  // every stone is filed again, in index order, as the table's build files them
        } else {
            // The new stones open at most one cell each, so the map takes its size once instead of
            // doubling through the batch, and the slot of a stone a few places ahead is asked for
            // while this one is filed: the slots of a large base lie beyond the processor's nearer
            // caches.
            base.outside_table.reserve(base.outside_table.size() + (n - from));
            constexpr std::size_t kAhead = 8;
            std::array<Fixed4CellKey, kAhead> ahead;
            for (std::size_t i = from; i < std::min(n, from + kAhead); ++i) {
                ahead[i % kAhead] = cell_key(base.fixed_points[i], grid.cell_size);
                base.outside_table.prefetch_slot(base.outside_table.home_slot(ahead[i % kAhead]));
            }
            for (std::size_t i = from; i < n; ++i) {
                const Fixed4CellKey key = ahead[i % kAhead];
                if (i + kAhead < n) {
                    ahead[i % kAhead] = cell_key(base.fixed_points[i + kAhead], grid.cell_size);
                    base.outside_table.prefetch_slot(base.outside_table.home_slot(ahead[i % kAhead]));
                }
                base.outside_table.append(key, i);
            }
            return;
        }
    }
    // A centre within the table's span, [-edge, (columns - 1) * edge) by [-edge, (rows - 1) * edge),
    // finds its cell by 32-bit quotients: the table exists only for frames of at most 2^29 units and
    // cells of at most 2^27, so the span shifted by one edge stays below 2^31, and the quotient of
    // the shifted centre less one is cell_key's floor quotient. The key stays in registers (put
    // together as a record, it was read back whole before its halves had been written). Others take
    // cell_key and, outside the span, the map.
    const auto edge = static_cast<std::int64_t>(grid.cell_size);
    const auto edge32 = static_cast<std::uint32_t>(edge);
    const std::int64_t x_end = (t.columns - 1) * edge;
    const std::int64_t y_end = (t.rows - 1) * edge;
    for (std::size_t i = from; i < n; ++i) {
        const Fixed4Point f = base.fixed_points[i];
        const auto x = static_cast<std::int64_t>(f.x);
        const auto y = static_cast<std::int64_t>(f.y);
        if (x == f.x && y == f.y && x >= -edge && x < x_end && y >= -edge && y < y_end) {
            const std::uint32_t column = static_cast<std::uint32_t>(x + edge) / edge32;
            const std::uint32_t row = static_cast<std::uint32_t>(y + edge) / edge32;
            put_base_stone(base, static_cast<std::int64_t>(row) * t.columns + column, x, y, i);
            continue;
        }
        const Fixed4CellKey key = cell_key(f, grid.cell_size);
        const std::int64_t cell = table_cell(t, key);
        if (cell >= 0) {
            put_base_stone(base, cell, x, y, i);
        } else {
            base.outside_table.append(key, i);
        }
    }
}

void file_frame_centre(FrameCellCentres& table, const ExactStoneGrid& grid, std::span<const Fixed4Point> fixed_points,
                       Fixed4Point f, Fixed4CellKey key) {
    if (table.built()) {
        const std::int64_t cell = table_cell(table, key);
        if (cell >= 0) put_centre(table, cell, f);
        return;
    }
    std::int64_t columns = 0;
    std::int64_t rows = 0;
    if (!table_due(grid, fixed_points.size(), columns, rows)) return;
    table.columns = columns;
    table.rows = rows;
    free_table(table.slots, static_cast<std::size_t>(columns * rows));
    for (const Fixed4Point& p : fixed_points) {
        const std::int64_t cell = table_cell(table, cell_key(p, grid.cell_size));
        if (cell >= 0) put_centre(table, cell, p);
    }
}

std::size_t insert_stone_fixed4(ExactStoneGrid& grid, double x, double y) {
    const Fixed4Rounded rx = fixed4_rounded(x);
    const Fixed4Rounded ry = fixed4_rounded(y);
    const Fixed4Point f{rx.units, ry.units};
    const std::size_t index = grid.stone_count();
    grid.points.push_back({rx.rounded, ry.rounded});
    grid.fixed_points.push_back(f);
    const Fixed4CellKey key = cell_key(f, grid.cell_size);
    grid.cells.append(key, index);
    file_frame_centre(grid.frame_cells, grid, grid.fixed_points, f, key);
    return index;
}

void remove_newest_stone(ExactStoneGrid& grid) {
    if (grid.points.empty()) return;
    const std::size_t index = grid.stone_count() - 1;
    const Fixed4Point f = grid.fixed_points.back();
    grid.points.pop_back();
    grid.fixed_points.pop_back();
    grid.cells.remove(cell_key(f, grid.cell_size), index, true);
    unfile_own_centre(grid, f);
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

// Whether the two places of one table cell keep the pitch from (fx, fy); a marked cell is read from
// the set's cell map instead.
template <class Lists>
inline bool table_cell_clear(const std::int32_t* s, const Lists& lists, const ExactStoneGrid& grid, std::int64_t fx,
                             std::int64_t fy, std::int64_t cx, std::int64_t cy) {
    if (s[0] == kSpilled) {
        return list_clear(lists(Fixed4CellKey{cx, cy}), grid, Fixed4Point{fx, fy}, std::nullopt);
    }
    const auto pitch_sq = static_cast<std::int64_t>(grid.pitch_sq);
    const std::int64_t ax = fx - s[0];
    const std::int64_t ay = fy - s[1];
    const std::int64_t bx = fx - s[2];
    const std::int64_t by = fy - s[3];
    return ax * ax + ay * ay >= pitch_sq && bx * bx + by * by >= pitch_sq;
}

// The test against one set's table: the candidate's own cell (cx, cy) first, where a blocking stone
// lies most often, then the three rows of three cells around it, which lie inside the table because
// the candidate keeps its disc inside the frame.
template <class Lists>
inline bool table_clear(const FrameCellCentres& t, const Lists& lists, const ExactStoneGrid& grid, std::int64_t fx,
                        std::int64_t fy, std::int64_t cx, std::int64_t cy) {
    const std::int32_t* corner = &t.slots[static_cast<std::size_t>(4 * (cy * t.columns + cx))];
    if (!table_cell_clear(corner + 4 * (t.columns + 1), lists, grid, fx, fy, cx, cy)) return false;
    for (std::int64_t r = 0; r < 3; ++r) {
        const std::int32_t* run = corner + 4 * r * t.columns;
        for (std::int64_t k = 0; k < 3; ++k) {
            if (r == 1 && k == 1) continue;
            if (!table_cell_clear(run + 4 * k, lists, grid, fx, fy, cx - 1 + k, cy - 1 + r)) return false;
        }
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
    // A set with a table is read from it; an ignored stone needs its index, which only the lists
    // hold. An ignored own stone is none of the base's, so the base's table still answers for it.
    const bool own_table = !ignore && grid.frame_cells.built();
    const bool base_table = grid.base && grid.base->frame_cells.built() && (!ignore || *ignore >= grid.base_count());
    if (own_table || base_table) {
        // A table exists only for a frame below 2^29 on each side, so a centre inside it and its cell
        // are 64-bit values, the cell a plain quotient.
        const auto fx = static_cast<std::int64_t>(f.x);
        const auto fy = static_cast<std::int64_t>(f.y);
        const auto edge = static_cast<std::int64_t>(grid.cell_size);
        const std::int64_t cx = fx / edge;
        const std::int64_t cy = fy / edge;
        const SharedGridBase* b = grid.base.get();
        const auto base_lists = [b](const Fixed4CellKey& k) { return b->cell_stones(k); };
        const auto own_lists = [&grid](const Fixed4CellKey& k) { return grid.cells.find(k); };
        if (base_table && !table_clear(b->frame_cells, base_lists, grid, fx, fy, cx, cy)) return false;
        if (own_table && !table_clear(grid.frame_cells, own_lists, grid, fx, fy, cx, cy)) return false;
    }
    const bool own = !own_table && !grid.cells.empty();
    const SharedGridBase* base = base_table ? nullptr : grid.base.get();
    if (!own && base == nullptr) return true;
    const Fixed4CellKey c = cell_key(f, grid.cell_size);
    if (base != nullptr && base->frame_cells.built()) {
        // A base stone is ignored: the base's lists are read from its table's block, the own stones
        // from their map.
        for (int dx = -1; dx <= 1; ++dx) {
            for (int dy = -1; dy <= 1; ++dy) {
                const Fixed4CellKey k{c.x + dx, c.y + dy};
                if (!list_clear(base->cell_stones(k), grid, f, ignore)) return false;
                if (own && !list_clear(grid.cells.find(k), grid, f, ignore)) return false;
            }
        }
        return true;
    }
    // The order of the tests only decides which blocking stone is met first, never the answer. The
    // candidate's own cell is read first: a stone closer than the pitch lies there more often than
    // in any other cell, and a candidate it blocks costs one lookup instead of nine. The other eight
    // cells' slots are then asked for at once, so that their cache misses overlap.
    if (base != nullptr && !list_clear(base->outside_table.find(c), grid, f, ignore)) return false;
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
                base_home[n] = base->outside_table.home_slot(keys[n]);
                base->outside_table.prefetch_slot(base_home[n]);
            }
            if (own) {
                own_home[n] = grid.cells.home_slot(keys[n]);
                grid.cells.prefetch_slot(own_home[n]);
            }
            ++n;
        }
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (base != nullptr && !list_clear(base->outside_table.find_from(keys[i], base_home[i]), grid, f, ignore)) return false;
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
    grid.frame_cells = {};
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
    const Fixed4Point old_f = grid.fixed_points[k];
    grid.points[k] = {rx, ry};
    grid.fixed_points[k] = f;
    if (grid.frame_cells.built()) {
        unfile_own_centre(grid, old_f);
        file_frame_centre(grid.frame_cells, grid, grid.fixed_points, f, new_key);
    }
    return true;
}

}  // namespace corv
