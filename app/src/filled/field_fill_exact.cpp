#include "filled/field_fill_exact.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "common/exact_rounding.hpp"
#include "common/scoped_workers.hpp"
#include "common/splitmix64.hpp"
#include "contour/contour_units.hpp"

namespace corv {
namespace {

constexpr i128 kExactI128Max = ~(i128{1} << 127);
constexpr i128 kExactI128Min = i128{1} << 127;

u128 exact_magnitude(i128 v) { return v < 0 ? u128{0} - static_cast<u128>(v) : static_cast<u128>(v); }

// The squared distance of two stones less than 2^30 units apart along each axis, in 64 bits.
std::uint64_t near_squared(i128 x_u, i128 y_u, const ExactStone& other) {
    const auto dx = static_cast<std::int64_t>(x_u - other.x_u);
    const auto dy = static_cast<std::int64_t>(y_u - other.y_u);
    return static_cast<std::uint64_t>(dx * dx) + static_cast<std::uint64_t>(dy * dy);
}

// Whether a listed stone of the 3 x 3 cells around (x_u, y_u) is closer than the pitch, by the
// 64-bit bound of the quantities (q.near_narrow).
bool near_list_has_conflict(std::span<const std::uint64_t> list, std::span<const ExactStone> stones, i128 x_u, i128 y_u,
                            std::uint64_t near_bound) {
    for (const std::uint64_t index : list) {
        if (near_squared(x_u, y_u, stones[index]) < near_bound) return true;
    }
    return false;
}

// Whether a listed stone q has ((x_u - q.x_u)^2 + (y_u - q.y_u)^2) x factor < bound, in unsigned 128
// bits, the list in its order.
bool list_has_conflict(std::span<const std::uint64_t> list, std::span<const ExactStone> stones, i128 x_u, i128 y_u,
                       u128 factor, u128 bound) {
    for (const std::uint64_t index : list) {
        const ExactStone& other = stones[index];
        const u128 ax = exact_magnitude(static_cast<i128>(static_cast<u128>(x_u) - static_cast<u128>(other.x_u)));
        const u128 ay = exact_magnitude(static_cast<i128>(static_cast<u128>(y_u) - static_cast<u128>(other.y_u)));
        const u128 d2 = ax * ax + ay * ay;
        if (d2 * factor < bound) return true;
    }
    return false;
}

bool exact_small_enough(i128 v) {
    constexpr i128 kLimit = i128{1} << 62;
    return v < kLimit && v > -kLimit;
}

}  // namespace

namespace {

// A whole number in f64 to i128, saturating; NaN gives 0. Whole numbers of 64 bits (every position and
// length of a frame) convert through a 64-bit integer: the same value without the 128-bit routine.
i128 exact_saturating_i128(double whole) {
    if (std::isnan(whole)) return 0;
    constexpr double kNarrow = 9223372036854775808.0;  // 2^63
    if (whole < kNarrow && whole >= -kNarrow) return static_cast<std::int64_t>(whole);
    constexpr double kLimit = 170141183460469231731687303715884105728.0;  // 2^127
    if (whole >= kLimit) return kExactI128Max;
    if (whole < -kLimit) return kExactI128Min;
    return static_cast<i128>(whole);
}

}  // namespace

i128 units(double mm) {
    const double scaled = mm * 10000.0;
    return exact_saturating_i128(mm >= 0.0 ? std::floor(scaled + 0.5) : -std::floor(0.5 - scaled));
}

double units_to_mm(i128 u) {
    // A 64-bit value converts to the same nearest double as its 128-bit form.
    constexpr i128 kNarrow = i128{1} << 63;
    if (u < kNarrow && u >= -kNarrow) return static_cast<double>(static_cast<std::int64_t>(u)) / 10000.0;
    return static_cast<double>(u) / 10000.0;
}

ExactQuantities exact_quantities(const PlacementParams& params, double density) {
    ExactQuantities q;
    q.W_u = units(params.width);
    q.H_u = units(params.height);
    q.hd_u = units(params.hole);
    q.gap_u = units(params.g);
    q.density_u = units(density);
    if (exact_small_enough(q.hd_u) && exact_small_enough(q.gap_u)) {
        const i128 pitch = q.hd_u + q.gap_u;
        q.S = pitch * pitch * 1'000'000;
    }
    q.cell_u = std::max(exact_saturating_i128(std::ceil(params.P * 10000.0)), i128{1});
    constexpr i128 kSmallCell = i128{1} << 29;
    constexpr i128 kSmallBound = i128{1} << 120;
    if (q.cell_u <= kSmallCell && q.density_u > 0 && exact_small_enough(q.density_u) && q.S >= 0 && q.S < kSmallBound) {
        const i128 bound = (q.S + q.density_u - 1) / q.density_u;
        // Every d2 met is below 2^61: a larger bound answers the same.
        q.near_bound = bound >= (i128{1} << 62) ? std::uint64_t{1} << 62 : static_cast<std::uint64_t>(bound);
        q.near_narrow = true;
    }
    return q;
}

bool exact_quantities_usable(const ExactQuantities& q) {
    return exact_small_enough(q.W_u) && exact_small_enough(q.H_u) && exact_small_enough(q.hd_u) && exact_small_enough(q.gap_u) &&
           exact_small_enough(q.density_u) && exact_small_enough(q.cell_u) && q.cell_u >= 1;
}

std::size_t ExactCellHash::operator()(const ExactCell& cell) const noexcept {
    const auto c = static_cast<std::uint64_t>(static_cast<u128>(cell.column));
    const auto r = static_cast<std::uint64_t>(static_cast<u128>(cell.row));
    return static_cast<std::size_t>(splitmix64_mix(c ^ splitmix64_mix(r)));
}

ExactCell exact_cell_of(i128 x_u, i128 y_u, i128 cell_u) {
    // A stone in the frame has both coordinates non-negative and small: one unsigned 64-bit division
    // each gives the floor.
    constexpr i128 kHigh = std::numeric_limits<std::int64_t>::max();
    if (x_u >= 0 && y_u >= 0 && x_u <= kHigh && y_u <= kHigh && cell_u > 0 && cell_u <= kHigh) {
        const auto cell = static_cast<std::uint64_t>(cell_u);
        return {static_cast<i128>(static_cast<std::uint64_t>(x_u) / cell),
                static_cast<i128>(static_cast<std::uint64_t>(y_u) / cell)};
    }
    return {floor_div(x_u, cell_u), floor_div(y_u, cell_u)};
}

CellList::CellList(const CellList& other) : count_(other.count_), capacity_(0), in_place_{} {
    if (other.capacity_ == 0) {
        std::memcpy(in_place_, other.in_place_, sizeof in_place_);
        return;
    }
    spilled_ = new std::uint64_t[other.capacity_];
    capacity_ = other.capacity_;
    std::copy(other.spilled_, other.spilled_ + count_, spilled_);
}

void CellList::swap(CellList& other) noexcept {
    std::swap(count_, other.count_);
    std::swap(capacity_, other.capacity_);
    std::uint64_t mine[kInPlace];
    std::memcpy(mine, in_place_, sizeof mine);
    std::memcpy(in_place_, other.in_place_, sizeof mine);
    std::memcpy(other.in_place_, mine, sizeof mine);
}

void CellList::push_back_spilled(std::uint64_t index) {
    if (capacity_ == 0 || count_ == capacity_) {
        const std::uint32_t grown = capacity_ == 0 ? 2 * kInPlace : 2 * capacity_;
        auto* block = new std::uint64_t[grown];
        const std::uint64_t* from = capacity_ == 0 ? in_place_ : spilled_;
        std::copy(from, from + count_, block);
        if (capacity_ != 0) delete[] spilled_;
        spilled_ = block;
        capacity_ = grown;
    }
    spilled_[count_++] = index;
}

bool CellList::erase(std::uint64_t index) {
    std::uint64_t* items = capacity_ == 0 ? in_place_ : spilled_;
    const auto end = items + count_;
    const auto at = std::find(items, end, index);
    if (at == end) return false;
    std::copy(at + 1, end, at);
    --count_;
    if (capacity_ != 0 && count_ == kInPlace) {
        std::uint64_t* block = spilled_;
        std::copy(block, block + kInPlace, in_place_);
        delete[] block;
        capacity_ = 0;
    }
    return true;
}

void StoneCellMap::cover(ExactCell first, std::uint64_t columns, std::uint64_t rows) {
    if (occupied_ != 0 || columns == 0 || rows == 0 || columns > kDenseCells / rows) return;
    first_column_ = first.column;
    first_row_ = first.row;
    columns_ = columns;
    rows_ = rows;
    dense_ = decltype(dense_)(static_cast<std::size_t>(columns * rows));
}

std::span<const std::uint64_t> StoneCellMap::find_sparse(ExactCell cell) const {
    const auto found = sparse_.find(cell);
    if (found == sparse_.end()) return {};
    return found->second.view();
}

StoneCellMap::List& StoneCellMap::sparse_list(ExactCell cell) { return sparse_[cell]; }

void StoneCellMap::remove(ExactCell cell, std::uint64_t index) {
    const u128 c = static_cast<u128>(cell.column) - static_cast<u128>(first_column_);
    const u128 r = static_cast<u128>(cell.row) - static_cast<u128>(first_row_);
    const bool dense = c < columns_ && r < rows_;
    const auto found = dense ? sparse_.end() : sparse_.find(cell);
    if (!dense && found == sparse_.end()) return;
    List& list = dense ? dense_[static_cast<std::size_t>(r) * columns_ + static_cast<std::size_t>(c)] : found->second;
    if (!list.erase(index) || !list.empty()) return;
    --occupied_;
    if (!dense) sparse_.erase(found);
}

void StoneCellMap::clear() { *this = StoneCellMap{}; }

bool StoneCellMap::operator==(const StoneCellMap& other) const {
    if (occupied_ != other.occupied_) return false;
    bool same = true;
    for_each([&](ExactCell cell, std::span<const std::uint64_t> list) {
        if (!same) return;
        const std::span<const std::uint64_t> theirs = other.find(cell);
        same = std::equal(list.begin(), list.end(), theirs.begin(), theirs.end());
    });
    return same;
}

StoneCellSnapshot snapshot_stone_cells(const StoneStore& store) {
    // A dense array beyond this many cells is not worth its memory: the map answers instead.
    constexpr i128 kDenseCellLimit = 16'000'000;
    StoneCellSnapshot snap;
    const StoneCellMap& cells = store.cells;
    if (cells.empty()) return snap;
    if (cells.covered() && !cells.has_sparse_cells()) {
        // Every stone lies in the dense cells: the snapshot spans them, in their own order.
        snap.first_column = cells.first_dense_cell().column;
        snap.first_row = cells.first_dense_cell().row;
        snap.columns = cells.dense_columns();
        snap.rows = cells.dense_rows();
        // Two plain walks over the cells (their counts, then their members) instead of a growing
        // append per cell: most cells hold one stone or none.
        const std::size_t slots = static_cast<std::size_t>(snap.columns * snap.rows);
        snap.starts.resize(slots + 1);
        std::size_t total = 0;
        snap.starts[0] = 0;
        for (std::size_t slot = 0; slot < slots; ++slot) {
            total += cells.dense_list(slot).size();
            snap.starts[slot + 1] = total;
        }
        snap.members.resize(total);
        std::uint64_t* member = snap.members.data();
        for (std::size_t slot = 0; slot < slots; ++slot) {
            for (const std::uint64_t index : cells.dense_list(slot)) *member++ = index;
        }
        snap.dense = true;
        return snap;
    }
    i128 min_c = 0, max_c = 0, min_r = 0, max_r = 0;
    bool first = true;
    cells.for_each([&](ExactCell cell, std::span<const std::uint64_t>) {
        if (first || cell.column < min_c) min_c = cell.column;
        if (first || cell.column > max_c) max_c = cell.column;
        if (first || cell.row < min_r) min_r = cell.row;
        if (first || cell.row > max_r) max_r = cell.row;
        first = false;
    });
    const i128 columns = max_c - min_c + 1;
    const i128 rows = max_r - min_r + 1;
    if (!exact_small_enough(columns) || !exact_small_enough(rows) || columns > kDenseCellLimit ||
        rows > kDenseCellLimit || columns * rows > kDenseCellLimit) {
        return snap;
    }
    snap.first_column = min_c;
    snap.first_row = min_r;
    snap.columns = static_cast<std::uint64_t>(columns);
    snap.rows = static_cast<std::uint64_t>(rows);
    const auto slot = [&](const ExactCell& cell) {
        return static_cast<std::size_t>(cell.row - min_r) * snap.columns + static_cast<std::size_t>(cell.column - min_c);
    };
    std::vector<std::size_t> counts(snap.columns * snap.rows + 1, 0);
    cells.for_each([&](ExactCell cell, std::span<const std::uint64_t> list) { counts[slot(cell) + 1] = list.size(); });
    for (std::size_t i = 1; i < counts.size(); ++i) counts[i] += counts[i - 1];
    snap.members.resize(counts.back());
    cells.for_each([&](ExactCell cell, std::span<const std::uint64_t> list) {
        std::copy(list.begin(), list.end(), snap.members.begin() + static_cast<std::ptrdiff_t>(counts[slot(cell)]));
    });
    snap.starts = std::move(counts);
    snap.dense = true;
    return snap;
}

std::span<const std::uint64_t> snapshot_cell(const StoneCellSnapshot& snapshot, const StoneStore& store,
                                             ExactCell cell) {
    if (!snapshot.dense) return store.cells.find(cell);
    if (cell.column < snapshot.first_column || cell.row < snapshot.first_row) return {};
    const i128 c = cell.column - snapshot.first_column;
    const i128 r = cell.row - snapshot.first_row;
    if (c >= static_cast<i128>(snapshot.columns) || r >= static_cast<i128>(snapshot.rows)) return {};
    const std::size_t at = static_cast<std::size_t>(r) * snapshot.columns + static_cast<std::size_t>(c);
    return std::span<const std::uint64_t>(snapshot.members).subspan(snapshot.starts[at],
                                                                     snapshot.starts[at + 1] - snapshot.starts[at]);
}

ScanAxis scan_axis(std::uint64_t offset, std::uint64_t stride, std::uint64_t count, double mm_per_pixel,
                   i128 cell_u) {
    ScanAxis axis;
    const std::size_t size = offset < count && stride > 0 ? static_cast<std::size_t>((count - offset - 1) / stride + 1) : 0;
    axis.pixel.reserve(size);
    axis.centre.reserve(size);
    axis.units.reserve(size);
    axis.cell.reserve(size);
    // The units of a pixel centre of a frame are non-negative and small: their floor by the cell is
    // one unsigned 64-bit division.
    constexpr i128 kHigh = std::numeric_limits<std::int64_t>::max();
    const bool narrow_cell = cell_u > 0 && cell_u <= kHigh;
    for (std::uint64_t v = offset; v < count; v += stride) {
        const double centre = (static_cast<double>(v) + 0.5) * mm_per_pixel;
        const i128 u = units(centre);
        axis.pixel.push_back(v);
        axis.centre.push_back(centre);
        axis.units.push_back(u);
        axis.cell.push_back(narrow_cell && u >= 0 && u <= kHigh
                                ? static_cast<i128>(static_cast<std::uint64_t>(u) / static_cast<std::uint64_t>(cell_u))
                                : floor_div(u, cell_u));
    }
    // Centres grow with the pixel, so equal cells are neighbours along the axis: a slot per run.
    axis.slot.reserve(axis.cell.size());
    for (std::size_t k = 0; k < axis.cell.size(); ++k) {
        if (k > 0 && axis.cell[k] != axis.cell[k - 1]) ++axis.slots;
        axis.slot.push_back(axis.slots);
    }
    if (!axis.cell.empty()) ++axis.slots;
    axis.contiguous = stride == 1 && !axis.pixel.empty();
    return axis;
}

namespace {

// The cells a stone inside the frame (0 <= x_u <= W_u, 0 <= y_u <= H_u) can lie in, with a border of
// one cell, held densely.
void cover_frame_cells(StoneCellMap& cells, const ExactQuantities& q) {
    if (q.W_u < 0 || q.H_u < 0 || q.cell_u < 1 || !exact_small_enough(q.W_u) || !exact_small_enough(q.H_u)) return;
    const i128 columns = floor_div(q.W_u, q.cell_u) + 3;
    const i128 rows = floor_div(q.H_u, q.cell_u) + 3;
    const auto limit = static_cast<i128>(StoneCellMap::kDenseCells);
    if (columns > limit || rows > limit) return;
    cells.cover(ExactCell{-1, -1}, static_cast<std::uint64_t>(columns), static_cast<std::uint64_t>(rows));
}

}  // namespace

bool exact_axis_fits(i128 u, i128 side_u, i128 hd_u) {
    // A coordinate beyond the frame fails before any doubling could leave the 128-bit range.
    if (u < 0 || u > side_u) return false;
    return 2 * u >= hd_u && 2 * u <= 2 * side_u - hd_u;
}

bool exact_frame_fits(const ExactQuantities& q, i128 x_u, i128 y_u) {
    return exact_axis_fits(x_u, q.W_u, q.hd_u) && exact_axis_fits(y_u, q.H_u, q.hd_u);
}

std::vector<std::uint8_t> scan_axis_in_band(const ScanAxis& axis, double r, double side) {
    std::vector<std::uint8_t> inside(axis.centre.size());
    for (std::size_t k = 0; k < inside.size(); ++k) inside[k] = r <= axis.centre[k] && axis.centre[k] <= side - r ? 1 : 0;
    return inside;
}

void scan_mask_rows(const ScanAxis& columns, const ScanAxis& rows, std::span<const std::uint8_t> mask, std::uint64_t W,
                    ItemRange band, std::uint8_t* positions) {
    const std::size_t n = columns.pixel.size();
    for (std::size_t row = band.begin; row < band.end; ++row) {
        const std::uint8_t* from = mask.data() + rows.pixel[row] * W;
        std::uint8_t* to = positions + row * n;
        if (columns.contiguous) {
            if (n > 0) std::memcpy(to, from + columns.pixel[0], n);
        } else {
            for (std::size_t k = 0; k < n; ++k) to[k] = from[columns.pixel[k]];
        }
    }
}

void note_open_rows(const std::uint8_t* positions, std::size_t n, ItemRange band, std::uint8_t* rows) {
    for (std::size_t row = band.begin; row < band.end; ++row) {
        rows[row] = next_open_position(positions + row * n, n, 0) < n ? 1 : 0;
    }
}

ScanPositions scan_mask_positions(const ScanAxis& columns, const ScanAxis& rows, std::span<const std::uint8_t> mask,
                                  std::uint64_t W) {
    ScanPositions open(columns.pixel.size() * rows.pixel.size());
    scan_mask_rows(columns, rows, mask, W, ItemRange{0, rows.pixel.size()}, open.data());
    return open;
}

void close_in_row_bands(const ExactAcceptance& a, std::size_t rows, std::size_t stones, ItemRange busy,
                        const std::function<void(ItemRange)>& close_band) {
    const std::size_t least = std::max<std::size_t>(a.least_band_stones, 1);
    const std::size_t count = std::clamp<std::size_t>(stones / least, 1, nextgen_worker_limit(a.workers));
    busy.end = std::min(busy.end, rows);
    busy.begin = std::min(busy.begin, busy.end);
    std::vector<ItemRange> bands = cut_into_ranges(busy.end - busy.begin, count);
    if (bands.size() <= 1) {
        if (rows > 0) close_band(ItemRange{0, rows});
        return;
    }
    for (ItemRange& band : bands) {
        band.begin += busy.begin;
        band.end += busy.begin;
    }
    bands.front().begin = 0;
    bands.back().end = rows;
    run_in_parallel(a.run, bands.size(), [&](std::size_t k) { close_band(bands[k]); });
}

bool cell_has_conflict(const StoneCellMap& cells, std::span<const ExactStone> stones, i128 x_u, i128 y_u,
                       ExactCell cell, int dx, int dy, i128 k, i128 S) {
    const ExactCell key{static_cast<i128>(static_cast<u128>(cell.column) + static_cast<u128>(static_cast<i128>(dx))),
                        static_cast<i128>(static_cast<u128>(cell.row) + static_cast<u128>(static_cast<i128>(dy)))};
    return list_has_conflict(cells.find(key), stones, x_u, y_u, static_cast<u128>(k), static_cast<u128>(S));
}

bool exact_pitch_clear(const StoneStore& store, const ExactQuantities& q, i128 x_u, i128 y_u) {
    return exact_pitch_clear(store, q, x_u, y_u, exact_cell_of(x_u, y_u, q.cell_u));
}

bool exact_pitch_clear(const StoneStore& store, const ExactQuantities& q, i128 x_u, i128 y_u, ExactCell cell) {
    if (const StoneCellMap::List* centre = store.cells.dense_block(cell)) {
        // The whole block is dense: its lists lie at fixed offsets from the centre's.
        const std::size_t stride = store.cells.stride();
        if (q.near_narrow) {
            for (const StoneCellMap::List* row = centre - stride; row <= centre + stride; row += stride) {
                for (const StoneCellMap::List* list = row - 1; list <= row + 1; ++list) {
                    if (near_list_has_conflict(list->view(), store.exact, x_u, y_u, q.near_bound)) return false;
                }
            }
            return true;
        }
        const u128 factor = static_cast<u128>(q.density_u);
        const u128 bound = static_cast<u128>(q.S);
        for (const StoneCellMap::List* row = centre - stride; row <= centre + stride; row += stride) {
            for (const StoneCellMap::List* list = row - 1; list <= row + 1; ++list) {
                if (list_has_conflict(list->view(), store.exact, x_u, y_u, factor, bound)) return false;
            }
        }
        return true;
    }
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            if (cell_has_conflict(store.cells, store.exact, x_u, y_u, cell, dx, dy, q.density_u, q.S)) return false;
        }
    }
    return true;
}

void insert_exact_stone(StoneStore& store, const ExactQuantities& q, i128 x_u, i128 y_u) {
    insert_exact_stone(store, q, x_u, y_u, exact_cell_of(x_u, y_u, q.cell_u));
}

void insert_exact_stone(StoneStore& store, const ExactQuantities& q, i128 x_u, i128 y_u, ExactCell cell) {
    const std::uint64_t index = store.exact.size();
    store.exact.push_back({x_u, y_u});
    store.points.push_back({units_to_mm(x_u), units_to_mm(y_u)});
    if (!store.cells.covered() && store.cells.empty()) cover_frame_cells(store.cells, q);
    store.cells.append(cell, index);
}

void move_exact_stone(StoneStore& store, const ExactQuantities& q, std::uint64_t i, i128 x_u, i128 y_u) {
    const ExactStone old = store.exact[i];
    const ExactCell from = exact_cell_of(old.x_u, old.y_u, q.cell_u);
    const ExactCell to = exact_cell_of(x_u, y_u, q.cell_u);
    store.exact[i] = {x_u, y_u};
    store.points[i] = {units_to_mm(x_u), units_to_mm(y_u)};
    if (from == to) return;
    store.cells.remove(from, i);
    store.cells.append(to, i);
}

bool acceptance_hole_clearance(const ExactAcceptance& a, double x, double y, std::uint64_t pixel) {
    const PlacementFields& f = *a.fields;
    if (f.hole == nullptr) return true;
    const double r = a.params->r;
    const FieldF32& hole = *f.hole;
    if (!(sample_raster_bilinear(hole, *a.params, x, y) >= 0.99 * r)) return false;
    if (!(static_cast<double>(hole[pixel]) >= 0.968 * r)) return false;
    if (f.wide == nullptr) return true;
    const FieldF32& wide = *f.wide;
    return static_cast<double>(wide[pixel]) >= 0.995 * r && sample_raster_bilinear(wide, *a.params, x, y) >= 1.03 * r;
}

bool exact_position_open(const ExactAcceptance& a, i128 x_u, i128 y_u) {
    if (!exact_frame_fits(a.q, x_u, y_u)) return false;
    const PlacementParams& p = *a.params;
    const double x = units_to_mm(x_u);
    const double y = units_to_mm(y_u);
    const PixelCoord pixel = pixel_of(p, x, y);
    const std::uint64_t index = pixel.row * p.W + pixel.col;
    if (a.fields->mask[index] == 0) return false;
    return acceptance_hole_clearance(a, x, y, index);
}

bool place_exact_stone(StoneStore& store, const ExactAcceptance& a, i128 x_u, i128 y_u) {
    if (!exact_position_open(a, x_u, y_u)) return false;
    const ExactCell cell = exact_cell_of(x_u, y_u, a.q.cell_u);
    if (!exact_pitch_clear(store, a.q, x_u, y_u, cell)) return false;
    insert_exact_stone(store, a.q, x_u, y_u, cell);
    return true;
}

std::vector<StonePositionRecord> collect_exact_seeds(std::span<const SeedPoint> seeds, const ExactAcceptance& a) {
    std::vector<StonePositionRecord> records;
    records.reserve(seeds.size());
    const double floor_value = a.params->t - 1e-6;
    for (std::size_t k = 0; k < seeds.size(); ++k) {
        const SeedPoint& s = seeds[k];
        if (sample_raster_bilinear(a.fields->fill, *a.params, s.x, s.y) >= floor_value) {
            records.push_back({units(s.y), units(s.x), k});
        }
    }
    return records;
}

namespace {

// The records' positions in the order of sort_stone_records_by_position, for records collected in
// ascending stone index: when the spans of y and x and the positions fit in 64 bits together, each
// record is one key (y, then x, then its position, each above the next) and the keys are sorted as
// plain integers. Otherwise empty.
std::vector<std::uint64_t> raster_order_keys(std::span<const StonePositionRecord> records, unsigned& position_bits) {
    if (records.empty()) return {};
    i128 min_y = records[0].y, max_y = records[0].y, min_x = records[0].x, max_x = records[0].x;
    for (const StonePositionRecord& r : records) {
        min_y = std::min(min_y, r.y);
        max_y = std::max(max_y, r.y);
        min_x = std::min(min_x, r.x);
        max_x = std::max(max_x, r.x);
    }
    constexpr i128 kWide = i128{1} << 62;
    if (max_y - min_y >= kWide || max_x - min_x >= kWide || min_y <= -kWide || min_x <= -kWide || max_y >= kWide ||
        max_x >= kWide) {
        return {};
    }
    const auto y_span = static_cast<std::uint64_t>(max_y - min_y);
    const auto x_span = static_cast<std::uint64_t>(max_x - min_x);
    const auto x_bits = static_cast<unsigned>(std::bit_width(x_span));
    position_bits = static_cast<unsigned>(std::bit_width(static_cast<std::uint64_t>(records.size() - 1)));
    if (std::bit_width(y_span) + x_bits + position_bits > 64) return {};
    std::vector<std::uint64_t> keys(records.size());
    for (std::size_t k = 0; k < records.size(); ++k) {
        const auto y = static_cast<std::uint64_t>(records[k].y - min_y);
        const auto x = static_cast<std::uint64_t>(records[k].x - min_x);
        keys[k] = (((y << x_bits) | x) << position_bits) | k;
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Consecutive ranges of n items for the acceptance's workers, one range for each least_range_seeds
// items at the most.
std::vector<ItemRange> acceptance_ranges(const ExactAcceptance& a, std::size_t n) {
    const std::size_t least = std::max<std::size_t>(a.least_range_seeds, 1);
    return cut_into_ranges(n, std::clamp<std::size_t>(n / least, 1, nextgen_worker_limit(a.workers)));
}

// body(k) for each of `count` ranges: on the calling thread when there is one, else one worker each;
// each range writes only its own items.
void for_each_acceptance_range(const ExactAcceptance& a, std::size_t count,
                               const std::function<void(std::size_t)>& body) {
    if (count == 1) {
        body(0);
    } else if (count > 1) {
        run_in_parallel(a.run, count, body);
    }
}

// Runs body(range) over the acceptance_ranges of n items.
void in_acceptance_ranges(const ExactAcceptance& a, std::size_t n, const std::function<void(ItemRange)>& body) {
    const std::vector<ItemRange> ranges = acceptance_ranges(a, n);
    for_each_acceptance_range(a, ranges.size(), [&](std::size_t k) { body(ranges[k]); });
}

// A record of collect_exact_seeds with what its seed's tests that read no placed stone found.
struct OpenRecord {
    StonePositionRecord record;
    ExactCell cell;
    bool open = false;
};

// The widths of a raster key (y_u, then x_u, then the seed's index, each above the next) for seeds
// inside the frame (0 <= x_u <= W_u, 0 <= y_u <= H_u, which the frame test asks of every open
// seed); `fits` when the three fit in 64 bits together.
struct OpenKeyBits {
    unsigned x = 0;
    unsigned index = 0;
    bool fits = false;
};

OpenKeyBits open_key_bits(const ExactQuantities& q, std::size_t seeds) {
    OpenKeyBits bits;
    constexpr i128 kWide = i128{1} << 62;
    if (seeds == 0 || q.W_u < 0 || q.H_u < 0 || q.W_u >= kWide || q.H_u >= kWide) return bits;
    const auto y_bits = static_cast<unsigned>(std::bit_width(static_cast<std::uint64_t>(q.H_u)));
    bits.x = static_cast<unsigned>(std::bit_width(static_cast<std::uint64_t>(q.W_u)));
    bits.index = static_cast<unsigned>(std::bit_width(static_cast<std::uint64_t>(seeds - 1)));
    bits.fits = y_bits + bits.x + bits.index <= 64;
    return bits;
}

// An open seed's units and cell; written only for the seeds that are open, read only for them.
struct OpenSeed {
    i128 x_u;
    i128 y_u;
    i128 column;
    i128 row;
};

// One sorted list of the sorted runs runs[r] of `keys`, merged two at a time; `spare` is scratch of
// the keys' size. The runs' keys are distinct.
std::span<const std::uint64_t> merge_sorted_runs(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& spare,
                                                 std::vector<ItemRange> runs) {
    if (runs.empty()) return {};
    std::vector<std::uint64_t>* from = &keys;
    std::vector<std::uint64_t>* to = &spare;
    while (runs.size() > 1) {
        std::vector<ItemRange> merged;
        std::size_t out = 0;
        for (std::size_t r = 0; r < runs.size(); r += 2) {
            const ItemRange first = runs[r];
            const ItemRange second = r + 1 < runs.size() ? runs[r + 1] : ItemRange{first.end, first.end};
            const auto begin = from->begin();
            std::merge(begin + static_cast<std::ptrdiff_t>(first.begin), begin + static_cast<std::ptrdiff_t>(first.end),
                       begin + static_cast<std::ptrdiff_t>(second.begin), begin + static_cast<std::ptrdiff_t>(second.end),
                       to->begin() + static_cast<std::ptrdiff_t>(out));
            const std::size_t length = (first.end - first.begin) + (second.end - second.begin);
            merged.push_back(ItemRange{out, out + length});
            out += length;
        }
        std::swap(from, to);
        runs = std::move(merged);
    }
    return std::span<const std::uint64_t>(*from).subspan(runs.front().begin, runs.front().end - runs.front().begin);
}

// The open seeds (`keys` in raster order, each naming its seed's entry of `open` by its low bits)
// accepted into an empty store, the pitch tests and the insertions on the acceptance's workers: false,
// with the store left without stones, when the tests are not the 64-bit ones or the frame's cells are
// not all held densely. A seed fails its pitch test exactly when an earlier seed of its 3 x 3 cells
// closer than the pitch was accepted, so each seed's earlier near neighbours among the open seeds are
// found on the workers (seeds of the cell rows below come later in raster order), and only the rare
// seeds with such a neighbour are decided on the job's thread, in raster order. The insertions then
// fill the cells in bands of whole cell rows: the open seeds' cell rows grow along raster order, so
// each band's stones fill lists no other band touches, in the store's order.
bool accept_open_seeds_on_workers(StoneStore& store, const ExactAcceptance& a, const OpenSeed* open,
                                  std::span<const std::uint64_t> keys, std::uint64_t index_mask) {
    const ExactQuantities& q = a.q;
    const std::size_t m = keys.size();
    if (!store.exact.empty() || !store.cells.empty() || m == 0 || !q.near_narrow ||
        m >= std::numeric_limits<std::uint32_t>::max()) {
        return false;
    }
    if (!store.cells.covered()) cover_frame_cells(store.cells, q);
    if (!store.cells.covered() || store.cells.first_dense_cell() != ExactCell{-1, -1}) return false;
    const std::size_t columns = store.cells.stride();
    const std::size_t slots = columns * static_cast<std::size_t>(store.cells.dense_rows());
    struct Seed {
        std::int64_t x;
        std::int64_t y;
        std::size_t slot;
    };
    // The seeds in raster order with their cells, then the positions of each cell's seeds ascending
    // (`first[slot]` to `first[slot + 1]`: first[k] is the number of seeds in the slots before k).
    // Raster order takes the cell rows one after another, so ranges of whole cell rows deal their
    // seeds into their own slots on the workers, each counting on from the seeds before it.
    const auto at = std::make_unique_for_overwrite<Seed[]>(m);
    const auto first = std::make_unique_for_overwrite<std::uint32_t[]>(slots + 2);
    const auto members = std::make_unique_for_overwrite<std::uint32_t[]>(m);
    const auto open_seed = [&](std::size_t j) -> const OpenSeed& {
        return open[static_cast<std::size_t>(keys[j] & index_mask)];
    };
    const auto dense_row = [&](std::size_t j) { return static_cast<std::size_t>(open_seed(j).row + 1); };
    std::vector<ItemRange> parts = acceptance_ranges(a, m);
    for (std::size_t b = 1; b < parts.size(); ++b) {
        std::size_t cut = std::max(parts[b].begin, parts[b - 1].begin);
        if (cut > 0 && cut < m && dense_row(cut) == dense_row(cut - 1)) {
            // On to the first seed of the next cell row.
            const std::size_t row = dense_row(cut);
            std::size_t past = m;
            while (cut < past) {
                const std::size_t mid = cut + (past - cut) / 2;
                if (dense_row(mid) > row) {
                    past = mid;
                } else {
                    cut = mid + 1;
                }
            }
        }
        parts[b - 1].end = cut;
        parts[b].begin = cut;
        parts[b].end = std::max(parts[b].end, cut);
    }
    // Part b deals the slots of cell rows [row_from[b], row_from[b + 1]): all its seeds lie in them.
    const std::size_t dense_rows = static_cast<std::size_t>(store.cells.dense_rows());
    std::vector<std::size_t> row_from(parts.size() + 1, dense_rows);
    row_from[0] = 0;
    for (std::size_t b = 1; b < parts.size(); ++b) row_from[b] = parts[b].begin < m ? dense_row(parts[b].begin) : dense_rows;
    for_each_acceptance_range(a, parts.size(), [&](std::size_t b) {
        const ItemRange part = parts[b];
        const std::size_t from = row_from[b] * columns;
        const std::size_t to = row_from[b + 1] * columns;
        std::fill(first.get() + from, first.get() + to, std::uint32_t{0});
        for (std::size_t j = part.begin; j < part.end; ++j) {
            const OpenSeed& s = open_seed(j);
            const std::size_t slot = store.cells.dense_slot(ExactCell{s.column, s.row});
            at[j] = Seed{static_cast<std::int64_t>(s.x_u), static_cast<std::int64_t>(s.y_u), slot};
            ++first[slot];
        }
        auto running = static_cast<std::uint32_t>(part.begin);
        for (std::size_t slot = from; slot < to; ++slot) {
            const std::uint32_t count = first[slot];
            first[slot] = running;
            running += count;
        }
        std::vector<std::uint32_t> next(first.get() + from, first.get() + to);
        for (std::size_t j = part.begin; j < part.end; ++j) members[next[at[j].slot - from]++] = static_cast<std::uint32_t>(j);
    });
    first[slots] = static_cast<std::uint32_t>(m);
    first[slots + 1] = static_cast<std::uint32_t>(m);

    // (seed, earlier seed closer than the pitch) in raster order of the first, range by range. On a
    // kept team the stones' lists are sized beside the search by a member of their own, the search
    // then cut in one range fewer where its ranges would take every member (the pairs joined in
    // range order do not depend on the ranges): sizing clears every element, which the records'
    // types ask for, on the job's thread otherwise. They are sized for every open seed the limit
    // lets in (room for which the caller has reserved) and cut back to the accepted ones.
    std::vector<ItemRange> ranges = acceptance_ranges(a, m);
    const bool size_beside = a.run && ranges.size() > 1;
    if (size_beside && ranges.size() >= nextgen_worker_limit(a.workers)) ranges = cut_into_ranges(m, ranges.size() - 1);
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> near(ranges.size());
    const std::uint64_t bound = q.near_bound;
    const auto search = [&](std::size_t r) {
        auto& found = near[r];
        for (std::size_t j = ranges[r].begin; j < ranges[r].end; ++j) {
            const Seed& s = at[j];
            for (const std::size_t row : {s.slot - columns, s.slot}) {
                for (std::size_t slot = row - 1; slot <= row + 1; ++slot) {
                    for (std::uint32_t k = first[slot]; k < first[slot + 1]; ++k) {
                        const std::uint32_t t = members[k];
                        if (t >= j) break;
                        const std::int64_t dx = s.x - at[t].x;
                        const std::int64_t dy = s.y - at[t].y;
                        if (static_cast<std::uint64_t>(dx * dx) + static_cast<std::uint64_t>(dy * dy) < bound) {
                            found.emplace_back(static_cast<std::uint32_t>(j), t);
                        }
                    }
                }
            }
        }
    };
    if (size_beside) {
        const std::size_t most = std::min(m, kNextGenMaxStones);
        run_in_parallel(a.run, ranges.size() + 1, [&](std::size_t r) {
            if (r < ranges.size()) {
                search(r);
            } else {
                store.exact.resize(most);
                store.points.resize(most);
            }
        });
    } else {
        for_each_acceptance_range(a, ranges.size(), search);
    }
    const auto accepted = std::make_unique_for_overwrite<std::uint8_t[]>(m);
    std::fill(accepted.get(), accepted.get() + m, std::uint8_t{1});
    for (const auto& found : near) {
        for (const auto& [j, t] : found) {
            if (accepted[t] != 0) accepted[j] = 0;
        }
    }
    // The accepted seeds' positions, up to the stone limit (the seeds after it place nothing).
    std::vector<std::uint32_t> taken;
    taken.reserve(std::min(m, kNextGenMaxStones));
    for (std::size_t j = 0; j < m && taken.size() < kNextGenMaxStones; ++j) {
        if (accepted[j] != 0) taken.push_back(static_cast<std::uint32_t>(j));
    }
    const std::size_t n = taken.size();
    store.exact.resize(n);  // cut back when sized beside the search
    store.points.resize(n);
    std::vector<ItemRange> bands = acceptance_ranges(a, n);
    const auto cell_row = [&](std::size_t i) { return at[taken[i]].slot / columns; };
    for (std::size_t b = 1; b < bands.size(); ++b) {
        std::size_t cut = std::max(bands[b].begin, bands[b - 1].begin);
        while (cut > 0 && cut < n && cell_row(cut) == cell_row(cut - 1)) ++cut;
        bands[b - 1].end = cut;
        bands[b].begin = cut;
        bands[b].end = std::max(bands[b].end, cut);
    }
    std::vector<std::size_t> taken_up(bands.size(), 0);
    for_each_acceptance_range(a, bands.size(), [&](std::size_t b) {
        std::size_t cells = 0;
        for (std::size_t i = bands[b].begin; i < bands[b].end; ++i) {
            const Seed& s = at[taken[i]];
            store.exact[i] = ExactStone{s.x, s.y};
            store.points[i] = {units_to_mm(s.x), units_to_mm(s.y)};
            if (store.cells.append_dense(s.slot, i)) ++cells;
        }
        taken_up[b] = cells;
    });
    for (const std::size_t cells : taken_up) store.cells.add_occupied(cells);
    return true;
}

}  // namespace

void accept_exact_seeds(StoneStore& store, const ExactAcceptance& a, std::span<const SeedPoint> seeds) {
    const OpenKeyBits bits = open_key_bits(a.q, seeds.size());
    if (bits.fits) {
        // Only open seeds can be placed, and they lie in the frame: each range of seeds keys its open
        // ones by position and index and sorts them, and the job's thread merges the sorted ranges.
        // A seed that is not open places nothing wherever it stands in the order, so the open seeds
        // meet the pitch tests in the order all the collected records would.
        const double floor_value = a.params->t - 1e-6;
        const auto open = std::make_unique_for_overwrite<OpenSeed[]>(seeds.size());
        std::vector<std::uint64_t> keys(seeds.size());
        std::vector<ItemRange> ranges = acceptance_ranges(a, seeds.size());
        // The frame's dense cells of an empty store read nothing of the seeds: they are laid out while
        // the ranges are keyed, by the job's thread beside workers of the keying's own, or on a kept
        // team by its last member, the seeds then keyed in one range fewer where they would take
        // every member (the keys and their merged order do not depend on the ranges). Always the
        // last member, whatever the number of ranges: the cells' block (megabytes, the same for every
        // design of a frame) then comes back from the heap that held it the generation before, where
        // a member of a heap that never held it would fault its pages in while the team waits.
        const bool cover_wanted = ranges.size() > 1 && a.q.near_narrow && store.exact.empty() &&
                                  store.cells.empty() && !store.cells.covered();
        const bool cover_beside = cover_wanted && !a.run;
        const bool cover_on_team = cover_wanted && a.run;
        const std::size_t team = nextgen_worker_limit(a.workers);
        if (cover_on_team && ranges.size() >= team) {
            ranges = cut_into_ranges(seeds.size(), ranges.size() - 1);
        }
        std::vector<ItemRange> runs(ranges.size());
        const auto key_range = [&](std::size_t r) {
            const ItemRange range = ranges[r];
            std::size_t out = range.begin;
            for (std::size_t k = range.begin; k < range.end; ++k) {
                const SeedPoint& s = seeds[k];
                if (!(sample_raster_bilinear(a.fields->fill, *a.params, s.x, s.y) >= floor_value)) continue;
                const i128 x_u = units(s.x);
                const i128 y_u = units(s.y);
                if (!exact_position_open(a, x_u, y_u)) continue;
                const ExactCell cell = exact_cell_of(x_u, y_u, a.q.cell_u);
                open[k] = OpenSeed{x_u, y_u, cell.column, cell.row};
                keys[out++] = (((static_cast<std::uint64_t>(y_u) << bits.x) | static_cast<std::uint64_t>(x_u)) << bits.index) | k;
            }
            std::sort(keys.begin() + static_cast<std::ptrdiff_t>(range.begin), keys.begin() + static_cast<std::ptrdiff_t>(out));
            runs[r] = ItemRange{range.begin, out};
        };
        if (cover_beside) {
            run_scoped_workers(ranges.size(), key_range, [&] { cover_frame_cells(store.cells, a.q); });
        } else if (cover_on_team) {
            const std::size_t cover_member = std::max(team, ranges.size() + 1) - 1;
            run_in_parallel(a.run, cover_member + 1, [&](std::size_t k) {
                if (k < ranges.size()) {
                    key_range(k);
                } else if (k == cover_member) {
                    cover_frame_cells(store.cells, a.q);
                }
            });
        } else {
            for_each_acceptance_range(a, ranges.size(), key_range);
        }
        std::size_t count = 0;
        for (const ItemRange& run : runs) count += run.end - run.begin;
        // Without an open seed the store stays as it was, its cells not laid out.
        if (count == 0 && cover_wanted) store.cells.clear();
        const std::size_t room = std::min(count, kNextGenMaxStones);
        store.exact.reserve(store.size() + room);
        store.points.reserve(store.size() + room);
        std::vector<std::uint64_t> spare(runs.size() > 1 ? seeds.size() : 0);
        const std::uint64_t index_mask = bits.index == 0 ? 0 : (std::uint64_t{1} << bits.index) - 1;
        const std::span<const std::uint64_t> sorted = merge_sorted_runs(keys, spare, std::move(runs));
        if (accept_open_seeds_on_workers(store, a, open.get(), sorted, index_mask)) return;
        for (const std::uint64_t key : sorted) {
            if (store.size() >= kNextGenMaxStones) return;
            const OpenSeed& s = open[static_cast<std::size_t>(key & index_mask)];
            const ExactCell cell{s.column, s.row};
            if (!exact_pitch_clear(store, a.q, s.x_u, s.y_u, cell)) continue;
            insert_exact_stone(store, a.q, s.x_u, s.y_u, cell);
        }
        return;
    }
    // Each seed's fill sample, its units, its frame, mask and hole tests and its cell read neither
    // the other seeds nor the stones: they are worked out in ranges of seeds, and only the pitch
    // tests against the stones placed before, in raster order, stay one after another.
    std::vector<OpenRecord> all(seeds.size());
    std::vector<std::uint8_t> collected(seeds.size(), 0);
    const double floor_value = a.params->t - 1e-6;
    in_acceptance_ranges(a, seeds.size(), [&](ItemRange range) {
        for (std::size_t k = range.begin; k < range.end; ++k) {
            const SeedPoint& s = seeds[k];
            if (!(sample_raster_bilinear(a.fields->fill, *a.params, s.x, s.y) >= floor_value)) continue;
            OpenRecord& r = all[k];
            r.record = {units(s.y), units(s.x), k};
            r.open = exact_position_open(a, r.record.x, r.record.y);
            if (r.open) r.cell = exact_cell_of(r.record.x, r.record.y, a.q.cell_u);
            collected[k] = 1;
        }
    });
    // The records as collect_exact_seeds lists them; each record's index is its seed's.
    std::vector<StonePositionRecord> records;
    records.reserve(seeds.size());
    for (std::size_t k = 0; k < seeds.size(); ++k) {
        if (collected[k] != 0) records.push_back(all[k].record);
    }
    const std::size_t room = std::min(records.size(), kNextGenMaxStones);
    store.exact.reserve(store.size() + room);
    store.points.reserve(store.size() + room);
    // place_exact_stone of a record, its first tests already made.
    const auto place = [&](const StonePositionRecord& record) {
        const OpenRecord& r = all[record.index];
        if (!r.open || !exact_pitch_clear(store, a.q, record.x, record.y, r.cell)) return;
        insert_exact_stone(store, a.q, record.x, record.y, r.cell);
    };
    unsigned position_bits = 0;
    const std::vector<std::uint64_t> keys = raster_order_keys(records, position_bits);
    if (!keys.empty() || records.empty()) {
        const std::uint64_t position_mask = position_bits == 0 ? 0 : (std::uint64_t{1} << position_bits) - 1;
        for (const std::uint64_t key : keys) {
            if (store.size() >= kNextGenMaxStones) return;
            place(records[static_cast<std::size_t>(key & position_mask)]);
        }
        return;
    }
    sort_stone_records_by_position(records);
    for (const StonePositionRecord& record : records) {
        if (store.size() >= kNextGenMaxStones) return;
        place(record);
    }
}

namespace {

// The pitch test of a candidate against the stones of its 3 x 3 cells in their order, noting the
// smallest squared distance on the way: false at the first stone closer than the pitch.
bool block_clear(std::span<const ExactStone> block, i128 x_u, i128 y_u, u128 factor, u128 bound, u128& nearest) {
    for (const ExactStone& q : block) {
        const u128 ax = exact_magnitude(x_u - q.x_u);
        const u128 ay = exact_magnitude(y_u - q.y_u);
        const u128 d2 = ax * ax + ay * ay;
        if (d2 * factor < bound) return false;
        if (&q == block.data() || d2 < nearest) nearest = d2;
    }
    return true;
}

// The same test by the 64-bit bound of the quantities: the same verdict and the same smallest value;
// the stone that failed it is left in `stopper`.
bool near_block_clear(std::span<const ExactStone> block, i128 x_u, i128 y_u, std::uint64_t near_bound, u128& nearest,
                      ExactStone& stopper) {
    std::uint64_t smallest = 0;
    for (const ExactStone& q : block) {
        const std::uint64_t d2 = near_squared(x_u, y_u, q);
        if (d2 < near_bound) {
            stopper = q;
            return false;
        }
        if (&q == block.data() || d2 < smallest) smallest = d2;
    }
    nearest = smallest;
    return true;
}

bool frame_units_small(const ExactQuantities& q) {
    constexpr i128 kLimit = i128{1} << 40;
    return q.W_u >= 0 && q.H_u >= 0 && q.W_u < kLimit && q.H_u < kLimit;
}

// The scan's positions (rows x columns of the two axes, row-major) still open: non-zero where the mask
// is set and no stone lies closer than the pitch. A stone closes, in each row within the pitch of it
// (|dy| at most the largest offset whose square is below the bound), the positions whose offset dx
// has dx^2 + dy^2 below the bound: one run around the column at or past the stone, since the square
// only grows away from it along the row. Only for a pitch of at most a cell (near_bound <= cell_u^2): a stone closer than the pitch
// then lies in the position's 3 x 3 cells, so a position is closed exactly when the walk over those
// cells would meet a conflict. The axes' units lie in the frame, below 2^40 (frame_units_small); a
// stone further out than 2^41 is more than a cell from all of them.
ScanPositions open_scan_positions(const StoneStore& store, const ExactAcceptance& a, const ScanAxis& columns,
                                  const ScanAxis& rows, std::span<const std::uint8_t> mask, std::uint64_t W) {
    const ExactQuantities& q = a.q;
    const std::size_t n = columns.pixel.size();
    const std::size_t m = rows.units.size();
    ScanPositions open(n * m);
    std::vector<std::int64_t> xs(n), ys(m);
    for (std::size_t k = 0; k < xs.size(); ++k) xs[k] = static_cast<std::int64_t>(columns.units[k]);
    for (std::size_t k = 0; k < ys.size(); ++k) ys[k] = static_cast<std::int64_t>(rows.units[k]);
    const EvenlySpaced<std::int64_t> x_axis(xs);
    const EvenlySpaced<std::int64_t> y_axis(ys);
    const std::uint64_t bound = q.near_bound;
    // The largest offset whose square is below `below` (at least 1).
    const auto reach = [](std::uint64_t below) {
        const std::uint64_t top = below - 1;
        auto d = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(top)));
        while (d > 0 && d * d > top) --d;
        while ((d + 1) * (d + 1) <= top) ++d;
        return static_cast<std::int64_t>(d);
    };
    const std::int64_t row_reach = bound == 0 ? 0 : reach(bound);
    constexpr i128 kFar = i128{1} << 41;
    const auto cell = static_cast<std::int64_t>(q.cell_u);
    // The rows the stones lie on, shared out among the bands.
    std::int64_t top = std::numeric_limits<std::int64_t>::max();
    std::int64_t bottom = std::numeric_limits<std::int64_t>::min();
    for (const ExactStone& e : store.exact) {
        if (e.y_u >= kFar || e.y_u <= -kFar) continue;
        top = std::min(top, static_cast<std::int64_t>(e.y_u));
        bottom = std::max(bottom, static_cast<std::int64_t>(e.y_u));
    }
    const ItemRange busy = top <= bottom ? ItemRange{y_axis.first_at_least(top), y_axis.first_at_least(bottom)}
                                         : ItemRange{0, m};
    close_in_row_bands(a, m, store.exact.size(), busy, [&](ItemRange band) {
        scan_mask_rows(columns, rows, mask, W, band, open.data());
        if (bound == 0 || n == 0) return;
        const std::int64_t band_top = ys[band.begin];
        const std::int64_t band_bottom = ys[band.end - 1];
        for (const ExactStone& e : store.exact) {
            if (e.x_u >= kFar || e.x_u <= -kFar || e.y_u >= kFar || e.y_u <= -kFar) continue;
            const auto x = static_cast<std::int64_t>(e.x_u);
            const auto y = static_cast<std::int64_t>(e.y_u);
            // A cell or more beside every column is a pitch or more from every position; a stone
            // whose rows within reach all lie outside the band closes nothing in it.
            if (x <= xs.front() - cell || x >= xs.back() + cell) continue;
            if (y + row_reach < band_top || y - row_reach > band_bottom) continue;
            // Each row's run [lo, hi) holds the columns whose offset's square is below what the bound
            // leaves: the columns from c0 on whose offset is small enough, then those before c0. The
            // run of a row is stepped to from the previous row's, a column or two at a time (from c0
            // itself in the band's first row, which the stepping reaches as well).
            const std::size_t c0 = x_axis.first_at_least(x);
            std::size_t lo = c0;
            std::size_t hi = c0;
            for (std::size_t row = std::max(band.begin, y_axis.first_at_least(y - row_reach));
                 row < band.end && ys[row] <= y + row_reach; ++row) {
                const std::int64_t dy = ys[row] - y;
                const std::uint64_t rest = bound - static_cast<std::uint64_t>(dy * dy);
                const auto inside = [&](std::size_t k) {
                    const std::int64_t dx = xs[k] - x;
                    return static_cast<std::uint64_t>(dx * dx) < rest;
                };
                step_disc_run(lo, hi, c0, n, inside);
                close_run(open.data() + row * n, lo, hi);
            }
        }
    });
    return open;
}

}  // namespace

std::uint64_t fine_fill_scan_stride(const PlacementParams& p) {
    const std::int64_t rounded = round_to_i64(0.11 * p.P * p.s_min);
    return rounded >= 1 ? static_cast<std::uint64_t>(rounded) : 1;
}

std::vector<V5CandidateRecord> fine_fill_candidates(const StoneStore& store, const ExactAcceptance& a,
                                                    const OpenScanPositions* positions) {
    const PlacementParams& p = *a.params;
    const PlacementFields& f = *a.fields;
    const std::uint64_t stride = fine_fill_scan_stride(p);
    const std::uint64_t offset = stride / 2;
    const u128 factor = static_cast<u128>(a.q.density_u);
    const u128 bound = static_cast<u128>(a.q.S);
    const bool narrow = a.q.near_narrow;
    // When the pitch is at most a cell (near_bound <= cell_u^2), a stone closer than the pitch lies
    // less than a cell away along each axis, so in the pixel's own 3 x 3 cells: the stone that ruled
    // the last pixel out is tried first, as the walk over those cells would meet it anyway. The scan
    // moves a pixel at a time, so it most often rules the next one out too.
    const i128 cell = a.q.cell_u;
    const bool hinted = narrow && static_cast<i128>(a.q.near_bound) <= cell * cell;
    // |d| < cell_u as one unsigned comparison: d + cell_u - 1 < 2 cell_u - 1.
    const auto near_cell = static_cast<std::int64_t>(hinted ? cell : 1);
    const auto span = static_cast<std::uint64_t>(2 * near_cell - 1);
    ExactStone stopper;
    bool has_stopper = false;
    // The cells' snapshot, taken when the walk first needs it (never when every position is closed).
    std::optional<StoneCellSnapshot> taken;
    const ScanAxis columns = scan_axis(offset, stride, p.W, p.sx, a.q.cell_u);
    const ScanAxis rows = scan_axis(offset, stride, p.H, p.sy, a.q.cell_u);
    // The stones of the 9 cells around a cell, gathered once per cell.
    RowCellBlocks<ExactStone> blocks(columns.slots);
    std::vector<V5CandidateRecord> candidates;
    // The frame band and the exact frame test are one condition per axis: asked once per column and
    // once per row.
    std::vector<std::uint8_t> column_fits = scan_axis_in_band(columns, p.r, p.width);
    std::vector<std::uint8_t> row_fits = scan_axis_in_band(rows, p.r, p.height);
    for (std::size_t k = 0; k < column_fits.size(); ++k) {
        if (!exact_axis_fits(columns.units[k], a.q.W_u, a.q.hd_u)) column_fits[k] = 0;
    }
    for (std::size_t k = 0; k < row_fits.size(); ++k) {
        if (!exact_axis_fits(rows.units[k], a.q.H_u, a.q.hd_u)) row_fits[k] = 0;
    }
    // With a pitch of at most a cell, the positions a stone rules out are cleared beforehand, and the
    // scan visits only the open ones; positions handed in are visited as they are.
    const bool handed = positions != nullptr && narrow &&
                        positions->positions.size() == columns.pixel.size() * rows.pixel.size() &&
                        positions->rows.size() == rows.pixel.size();
    const bool cleared = handed || (hinted && frame_units_small(a.q));
    const ScanPositions open =
        cleared && !handed ? open_scan_positions(store, a, columns, rows, f.mask, p.W) : ScanPositions();
    const std::uint8_t* const open_positions = handed ? positions->positions.data() : open.data();
    // When every stone lies in the map's dense cells, a block inside them is read where it is: the
    // handed positions are few, and a snapshot would copy every list for them.
    const StoneCellMap& cells = store.cells;
    const bool direct = cells.covered() && !cells.has_sparse_cells();
    const std::size_t n = columns.pixel.size();
    for (std::size_t row = 0; row < rows.pixel.size(); ++row) {
        if (row_fits[row] == 0 || (handed && positions->rows[row] == 0)) continue;
        const std::uint64_t y = rows.pixel[row];
        const double cy = rows.centre[row];
        const i128 y_u = rows.units[row];
        const i128 cell_row = rows.cell[row];
        const std::uint8_t* mask_row = f.mask.data() + y * p.W;
        const std::uint8_t* open_row = cleared ? open_positions + row * n : nullptr;
        for (std::size_t column = 0; column < n; ++column) {
            column = cleared ? next_open_position(open_row, n, column) : next_set_pixel(columns, mask_row, column);
            if (column == n) break;
            const std::uint64_t i = y * p.W + columns.pixel[column];
            if (!(static_cast<double>(f.fill[i]) >= p.t)) continue;
            if (column_fits[column] == 0) continue;
            const double cx = columns.centre[column];
            const i128 x_u = columns.units[column];
            if (has_stopper) {
                // Both lie in the frame or a few cells from it: the differences fit in 64 bits.
                const auto dx = static_cast<std::int64_t>(x_u - stopper.x_u);
                const auto dy = static_cast<std::int64_t>(y_u - stopper.y_u);
                if (static_cast<std::uint64_t>(dx + near_cell - 1) < span && static_cast<std::uint64_t>(dy + near_cell - 1) < span &&
                    static_cast<std::uint64_t>(dx * dx) + static_cast<std::uint64_t>(dy * dy) < a.q.near_bound) {
                    continue;
                }
            }
            // The pitch test over the 9 cells, noting the nearest stone on the way.
            const i128 cell_column = columns.cell[column];
            const std::span<const ExactStone> gathered =
                blocks.block(cell_row, columns.slot[column], [&](std::vector<ExactStone>& out) {
                    if (direct) {
                        if (const StoneCellMap::List* centre = cells.dense_block(ExactCell{cell_column, cell_row})) {
                            // The lists lie at fixed offsets from the centre's, taken in the
                            // snapshot's order.
                            const auto width = static_cast<std::ptrdiff_t>(cells.stride());
                            for (std::size_t k = 0; k < 9; ++k) {
                                const CellOffset o = kCellsByRing[k];
                                for (const std::uint64_t index : centre[o.dy * width + o.dx].view()) {
                                    out.push_back(store.exact[index]);
                                }
                            }
                            return;
                        }
                    }
                    if (!taken) taken = snapshot_stone_cells(store);
                    const StoneCellSnapshot& snapshot = *taken;
                    // Centre first: a conflict, which ends the walk, is likeliest there.
                    const i128 c = cell_column - snapshot.first_column;
                    const i128 r = cell_row - snapshot.first_row;
                    if (snapshot.dense && c >= 1 && r >= 1 && c + 1 < static_cast<i128>(snapshot.columns) &&
                        r + 1 < static_cast<i128>(snapshot.rows)) {
                        // The whole block lies in the snapshot: its cells are slots at fixed offsets.
                        const auto width = static_cast<std::ptrdiff_t>(snapshot.columns);
                        const auto centre = static_cast<std::ptrdiff_t>(r) * width + static_cast<std::ptrdiff_t>(c);
                        for (std::size_t k = 0; k < 9; ++k) {
                            const CellOffset o = kCellsByRing[k];
                            const auto at = static_cast<std::size_t>(centre + o.dy * width + o.dx);
                            for (std::size_t m = snapshot.starts[at]; m < snapshot.starts[at + 1]; ++m) {
                                out.push_back(store.exact[snapshot.members[m]]);
                            }
                        }
                        return;
                    }
                    for (std::size_t k = 0; k < 9; ++k) {
                        const CellOffset o = kCellsByRing[k];
                        for (const std::uint64_t index :
                             snapshot_cell(snapshot, store, ExactCell{cell_column + o.dx, cell_row + o.dy})) {
                            out.push_back(store.exact[index]);
                        }
                    }
                });
            u128 nearest = 0;
            const bool clear = narrow ? near_block_clear(gathered, x_u, y_u, a.q.near_bound, nearest, stopper)
                                      : block_clear(gathered, x_u, y_u, factor, bound, nearest);
            if (!clear) {
                has_stopper = hinted;
                continue;
            }
            if (!acceptance_hole_clearance(a, cx, cy, i)) continue;
            const double gap = !gathered.empty() ? std::sqrt(static_cast<double>(nearest)) / 10000.0 : 4.0 * p.P;
            candidates.push_back({gap, cx, cy});
        }
    }
    sort_v5_records(candidates);
    return candidates;
}

void fine_fill_nextgen_v5(StoneStore& store, const ExactAcceptance& a, const OpenScanPositions* positions) {
    if (store.size() >= kNextGenMaxStones) return;
    const PlacementParams& p = *a.params;
    const std::vector<V5CandidateRecord> candidates = fine_fill_candidates(store, a, positions);
    for (const V5CandidateRecord& c : candidates) {
        if (store.size() >= kNextGenMaxStones) return;
        place_exact_stone(store, a, units(c.x), units(c.y));
        if (!p.symmetric) continue;
        const double mx = 2.0 * p.axis_x - c.x;
        if (!(std::fabs(mx - c.x) >= 1.002 * p.P)) continue;
        if (!(p.r <= mx && mx <= p.width - p.r)) continue;
        if (!(sample_raster_bilinear(a.fields->fill, p, mx, c.y) >= p.t)) continue;
        if (store.size() >= kNextGenMaxStones) return;
        place_exact_stone(store, a, units(mx), units(c.y));
    }
}

}  // namespace corv
