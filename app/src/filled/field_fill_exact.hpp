#pragma once
// The exact half of the next-generation filled engine: stones on the 0.0001 mm grid, proven apart in
// 128-bit integers. One stone store (the exact stones, their millimetre pairs and the cell map, always
// changed together), one exact acceptance test and one conflict walk over the cells, shared by the
// acceptance of the seeds, the fine fill, the geometry stage and the recovery merge.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/field_storage.hpp"
#include "common/int128.hpp"
#include "common/scoped_workers.hpp"
#include "filled/field_fill_model.hpp"
#include "filled/field_fill_orderings.hpp"

namespace corv {

// mm to 0.0001 mm: floor(v x 10000 + 0.5) for v >= 0, -floor(0.5 - v x 10000) below, computed in f64,
// then saturated to the signed 128-bit range (NaN gives 0).
i128 units(double mm);
double units_to_mm(i128 u);

// The exact quantities of one placement, in 0.0001 mm (density in percent x 10000).
struct ExactQuantities {
    i128 W_u = 0;
    i128 H_u = 0;
    i128 hd_u = 0;
    i128 gap_u = 0;
    i128 density_u = 0;
    i128 S = 0;       // (hd_u + gap_u)^2 x 1,000,000: a pair is far enough when d^2 x density_u >= S
    i128 cell_u = 1;  // max(ceil(P x 10000), 1)
    // A stone of the 3 x 3 cells around a candidate lies less than 2 cell_u away along each axis. With
    // cell_u <= 2^29 its squared distance d2 is below 2^61, d2 x density_u stays inside 128 bits, and
    // d2 x density_u < S exactly when d2 < near_bound = ceil(S / density_u): one 64-bit comparison.
    // exact_quantities sets these; quantities built by hand keep the 128-bit products.
    bool near_narrow = false;
    std::uint64_t near_bound = 0;
};
ExactQuantities exact_quantities(const PlacementParams& params, double density);
// Whether the quantities are small enough for the exact tests to stay inside 128 bits (every one
// below 2^62 in size, cell at least 1). Settings beyond that describe no real frame.
bool exact_quantities_usable(const ExactQuantities& q);

struct ExactStone {
    i128 x_u = 0;
    i128 y_u = 0;
};

struct ExactCell {
    i128 column = 0;
    i128 row = 0;
    bool operator==(const ExactCell&) const = default;
};
struct ExactCellHash {
    std::size_t operator()(const ExactCell& cell) const noexcept;
};
// Cell -> indices of its stones, in insertion order. The cells of the frame (with a border of one
// cell, so that the 3 x 3 block around any stone the frame test lets in stays inside) are held in a
// dense array, where a probe is an index rather than a hash; every other cell goes to a hash map
// beside it. Either way a cell answers with the same list.
// One cell's list of stone indices, in order: up to three (all that a cell about a pitch wide holds a
// pitch apart) in place, so that a cell costs no allocation of its own and the dense cells stay
// small (a list is 32 bytes: a row of a 3 x 3 block is 96, the frame's array half of what a list
// with a vector beside it took); a longer list moves to a block of its own.
class CellList {
public:
    CellList() noexcept : in_place_{} {}
    CellList(const CellList& other);
    CellList(CellList&& other) noexcept : count_(other.count_), capacity_(other.capacity_), in_place_{} {
        if (capacity_ == 0) {
            std::memcpy(in_place_, other.in_place_, sizeof in_place_);
        } else {
            spilled_ = other.spilled_;
            other.count_ = 0;
            other.capacity_ = 0;
        }
    }
    CellList& operator=(const CellList& other) {
        if (this != &other) {
            CellList copy(other);
            swap(copy);
        }
        return *this;
    }
    CellList& operator=(CellList&& other) noexcept {
        if (this != &other) {
            CellList taken(std::move(other));
            swap(taken);
        }
        return *this;
    }
    ~CellList() {
        if (capacity_ != 0) delete[] spilled_;
    }

    std::span<const std::uint64_t> view() const {
        return std::span<const std::uint64_t>(capacity_ == 0 ? in_place_ : spilled_, count_);
    }
    operator std::span<const std::uint64_t>() const { return view(); }
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    void push_back(std::uint64_t index) {
        if (count_ < kInPlace) {
            in_place_[count_++] = index;
            return;
        }
        push_back_spilled(index);
    }
    // Takes the first `index` out; false when the list does not hold it.
    bool erase(std::uint64_t index);

private:
    static constexpr std::uint32_t kInPlace = 3;
    void push_back_spilled(std::uint64_t index);
    void swap(CellList& other) noexcept;

    std::uint32_t count_ = 0;
    std::uint32_t capacity_ = 0;  // 0 while the list is in place, else the size of its own block
    union {
        std::uint64_t in_place_[kInPlace];
        std::uint64_t* spilled_;  // the whole list once it is longer than kInPlace
    };
};

class StoneCellMap {
public:
    using List = CellList;

    // Holds the cells (first.column + c, first.row + r), 0 <= c < columns, 0 <= r < rows, densely
    // from now on. Only for a map without stones; at most kDenseCells cells.
    static constexpr std::uint64_t kDenseCells = std::uint64_t{1} << 20;
    void cover(ExactCell first, std::uint64_t columns, std::uint64_t rows);
    bool covered() const { return columns_ != 0; }

    // The cell's list; empty for a cell without stones.
    std::span<const std::uint64_t> find(ExactCell cell) const {
        const u128 c = static_cast<u128>(cell.column) - static_cast<u128>(first_column_);
        const u128 r = static_cast<u128>(cell.row) - static_cast<u128>(first_row_);
        if (c < columns_ && r < rows_) return dense_[static_cast<std::size_t>(r) * columns_ + static_cast<std::size_t>(c)].view();
        if (sparse_.empty()) return {};
        return find_sparse(cell);
    }
    bool contains(ExactCell cell) const { return !find(cell).empty(); }
    // The dense lists of the 3 x 3 block around `cell`, as a pointer to the centre's list (the row
    // above and below lie `stride()` lists away), or null when part of the block is not dense.
    const List* dense_block(ExactCell cell) const {
        const u128 c = static_cast<u128>(cell.column) - static_cast<u128>(first_column_) - 1;
        const u128 r = static_cast<u128>(cell.row) - static_cast<u128>(first_row_) - 1;
        if (columns_ < 3 || rows_ < 3 || c >= columns_ - 2 || r >= rows_ - 2) return nullptr;
        return &dense_[static_cast<std::size_t>(r + 1) * columns_ + static_cast<std::size_t>(c + 1)];
    }
    std::size_t stride() const { return static_cast<std::size_t>(columns_); }
    // Dense cell `slot` (row * columns + column), for walks over every dense cell in order.
    std::span<const std::uint64_t> dense_list(std::size_t slot) const { return dense_[slot].view(); }

    void append(ExactCell cell, std::uint64_t index) {
        const u128 c = static_cast<u128>(cell.column) - static_cast<u128>(first_column_);
        const u128 r = static_cast<u128>(cell.row) - static_cast<u128>(first_row_);
        List& list = c < columns_ && r < rows_
                         ? dense_[static_cast<std::size_t>(r) * columns_ + static_cast<std::size_t>(c)]
                         : sparse_list(cell);
        if (list.empty()) ++occupied_;
        list.push_back(index);
    }
    // Takes the first `index` out of the cell's list; the rest keep their order.
    void remove(ExactCell cell, std::uint64_t index);
    // The dense slot of `cell` (row * columns + column of the held cells); the cell must be dense.
    std::size_t dense_slot(ExactCell cell) const {
        return static_cast<std::size_t>(cell.row - first_row_) * static_cast<std::size_t>(columns_) +
               static_cast<std::size_t>(cell.column - first_column_);
    }
    // append() to dense cell `slot` without counting the cell as taken up: for threads filling
    // disjoint cells at once, each counting the cells it took up (true when the list was empty) and
    // handing the sum to add_occupied.
    bool append_dense(std::size_t slot, std::uint64_t index) {
        List& list = dense_[slot];
        const bool first = list.empty();
        list.push_back(index);
        return first;
    }
    void add_occupied(std::size_t cells) { occupied_ += cells; }

    bool empty() const { return occupied_ == 0; }
    std::size_t size() const { return occupied_; }  // cells holding a stone
    void clear();
    // Every cell holding a stone, with its list: the dense ones row by row, then the others.
    template <class Visit>
    void for_each(Visit&& visit) const {
        for (std::uint64_t r = 0; r < rows_; ++r) {
            for (std::uint64_t c = 0; c < columns_; ++c) {
                const List& list = dense_[r * columns_ + c];
                if (!list.empty()) visit(ExactCell{first_column_ + static_cast<i128>(c), first_row_ + static_cast<i128>(r)}, list.view());
            }
        }
        for (const auto& [cell, list] : sparse_) visit(cell, list.view());
    }
    bool has_sparse_cells() const { return !sparse_.empty(); }
    ExactCell first_dense_cell() const { return {first_column_, first_row_}; }
    std::uint64_t dense_columns() const { return columns_; }
    std::uint64_t dense_rows() const { return rows_; }

    // The same cells with the same lists.
    bool operator==(const StoneCellMap& other) const;

private:
    std::span<const std::uint64_t> find_sparse(ExactCell cell) const;
    List& sparse_list(ExactCell cell);

    i128 first_column_ = 0;
    i128 first_row_ = 0;
    std::uint64_t columns_ = 0;
    std::uint64_t rows_ = 0;
    // The frame's cells, megabytes of lists that a process's first layout would otherwise fault in
    // page by page: a block of whole huge pages, kept for the next map when this one ends.
    std::vector<List, HugePagedAllocator<List>> dense_;
    std::unordered_map<ExactCell, List, ExactCellHash> sparse_;
    std::size_t occupied_ = 0;
};

// (floor(x_u / cell_u), floor(y_u / cell_u)), rounding towards minus infinity.
ExactCell exact_cell_of(i128 x_u, i128 y_u, i128 cell_u);

// The three parallel containers: entry i of each describes stone i.
struct StoneStore {
    std::vector<ExactStone> exact;
    std::vector<SeedPoint> points;  // x_u / 10000, y_u / 10000
    StoneCellMap cells;
    std::size_t size() const { return exact.size(); }
};

// A read-only copy of the cell map as a dense array over the occupied cells, for the scans that ask
// for many cells while the store does not change. Without a usable dense range it answers from the
// map itself.
struct StoneCellSnapshot {
    i128 first_column = 0;
    i128 first_row = 0;
    std::uint64_t columns = 0;
    std::uint64_t rows = 0;
    std::vector<std::size_t> starts;  // columns * rows + 1 offsets into members
    std::vector<std::uint64_t> members;
    bool dense = false;
};
StoneCellSnapshot snapshot_stone_cells(const StoneStore& store);
// The indices listed in a cell, in the map's list order; empty for a cell without stones.
std::span<const std::uint64_t> snapshot_cell(const StoneCellSnapshot& snapshot, const StoneStore& store, ExactCell cell);

// One axis (the columns or the rows) of a strided pixel scan: for each visited pixel its centre in mm
// ((pixel + 0.5) x mm per pixel), the centre's units and its exact cell, worked out once per column or
// row rather than once per pixel. `slot` numbers the distinct cells along the axis (0, 1, ...).
struct ScanAxis {
    std::vector<std::uint64_t> pixel;
    std::vector<double> centre;
    std::vector<i128> units;
    std::vector<i128> cell;
    std::vector<std::size_t> slot;
    std::size_t slots = 0;
    bool contiguous = false;  // every pixel from pixel[0] on is visited (stride 1)
};
// From position k of the axis on, the first whose pixel is set in `row` (a row of the mask, indexed
// by pixel), or the axis's size. Where the axis visits every pixel, unset pixels are passed over
// eight at a time.
inline std::size_t next_set_pixel(const ScanAxis& axis, const std::uint8_t* row, std::size_t k) {
    const std::size_t n = axis.pixel.size();
    if (axis.contiguous) {
        const std::uint8_t* from = row + axis.pixel[0];
        for (; k + 8 <= n; k += 8) {
            std::uint64_t word;
            std::memcpy(&word, from + k, sizeof word);
            if (word != 0) break;
        }
    }
    while (k < n && row[axis.pixel[k]] == 0) ++k;
    return k;
}
ScanAxis scan_axis(std::uint64_t offset, std::uint64_t stride, std::uint64_t count, double mm_per_pixel,
                   i128 cell_u);
// Per position of a scan axis, 1 where r <= centre <= side - r: the frame band along that axis.
std::vector<std::uint8_t> scan_axis_in_band(const ScanAxis& axis, double r, double side);

// The mask's bytes at the positions of a scan (rows x columns of the two axes, row-major), for a scan
// that closes the positions it rules out beforehand (by setting them to 0) and visits the rest. Every
// byte is written by the copy of its row, so the store is left unset to begin with.
using ScanPositions = std::vector<std::uint8_t, FieldAllocator<std::uint8_t>>;
ScanPositions scan_mask_positions(const ScanAxis& columns, const ScanAxis& rows, std::span<const std::uint8_t> mask,
                                  std::uint64_t W);
// The same bytes for the rows of one band, written into the positions of all rows.
void scan_mask_rows(const ScanAxis& columns, const ScanAxis& rows, std::span<const std::uint8_t> mask, std::uint64_t W,
                    ItemRange band, std::uint8_t* positions);
// A scan's open positions handed to another scan of the same axes: non-zero where open (rows x columns,
// row-major), and for each row a byte that is 0 only when none of the row's positions is open, so
// that a walk passes over closed rows at once.
struct OpenScanPositions {
    ScanPositions positions;
    std::vector<std::uint8_t> rows;
};
// Sets rows[row] for each row of the band from the row's positions (n a row).
void note_open_rows(const std::uint8_t* positions, std::size_t n, ItemRange band, std::uint8_t* rows);
// From position k of such a row of positions on, the first that is still open (non-zero), or n:
// closed positions are passed over eight at a time.
inline std::size_t next_open_position(const std::uint8_t* line, std::size_t n, std::size_t k) {
    for (; k + 8 <= n; k += 8) {
        std::uint64_t word;
        std::memcpy(&word, line + k, sizeof word);
        if (word != 0) break;
    }
    while (k < n && line[k] == 0) ++k;
    return k;
}

// Ascending values (a scan axis's centres or units) about evenly spaced: the first at least v is found
// from the spacing and then stepped to exactly.
template <class T>
class EvenlySpaced {
public:
    explicit EvenlySpaced(std::span<const T> values) : values_(values) {
        if (values.size() > 1 && values.back() > values.front()) {
            per_value_ = static_cast<double>(values.size() - 1) / static_cast<double>(values.back() - values.front());
        }
        last_ = values.empty() ? 0.0 : static_cast<double>(values.size() - 1);
    }
    // The first position whose value is at least v (the size when none is); v is not NaN.
    std::size_t first_at_least(T v) const {
        const std::size_t n = values_.size();
        if (n == 0 || v <= values_.front()) return 0;
        if (v > values_.back()) return n;
        // Between 0 and n - 1 here: the signed conversion is the one instruction of the two.
        const double estimate = static_cast<double>(v - values_.front()) * per_value_;
        auto k = static_cast<std::size_t>(static_cast<std::int64_t>(estimate < last_ ? estimate : last_));
        while (k > 0 && values_[k - 1] >= v) --k;
        while (values_[k] < v) ++k;
        return k;
    }

private:
    std::span<const T> values_;
    double per_value_ = 0.0;
    double last_ = 0.0;  // n - 1
};

// Sets bytes [lo, hi) of a line to 0: a run of a disc is a few bytes, written as two stores that may
// overlap.
inline void close_run(std::uint8_t* line, std::size_t lo, std::size_t hi) {
    const std::size_t length = hi > lo ? hi - lo : 0;
    if (length >= 8) {
        constexpr std::uint64_t kZero = 0;
        for (std::size_t k = lo; k + 8 < hi; k += 8) std::memcpy(line + k, &kZero, 8);
        std::memcpy(line + hi - 8, &kZero, 8);
    } else if (length >= 4) {
        constexpr std::uint32_t kZero = 0;
        std::memcpy(line + lo, &kZero, 4);
        std::memcpy(line + hi - 4, &kZero, 4);
    } else {
        for (std::size_t k = lo; k < hi; ++k) line[k] = 0;
    }
}

// Steps a row's run [lo, hi) of the positions a disc holds, around the column c0 at or past its
// centre, from the previous row's run: a disc's runs change by a position or two from row to row.
template <class Inside>
inline void step_disc_run(std::size_t& lo, std::size_t& hi, std::size_t c0, std::size_t n, Inside inside) {
    while (hi < n && inside(hi)) ++hi;
    while (hi > c0 && !inside(hi - 1)) --hi;
    while (lo > 0 && inside(lo - 1)) --lo;
    while (lo < c0 && !inside(lo)) ++lo;
}

// The values a scan gathers around each cell of one row of cells (the stones of the cells near it),
// kept while the scan stays in that row: a row-major scan meets each cell from several pixels and
// several pixel rows, and gathers it once.
template <class T>
class RowCellBlocks {
public:
    explicit RowCellBlocks(std::size_t slots) : begin_(slots), end_(slots), gathered_(slots, 0) {}

    // The block of cell `slot` in cell row `row`; `gather(out)` appends its values the first time.
    template <class Gather>
    std::span<const T> block(i128 row, std::size_t slot, Gather&& gather) {
        if (!row_ || *row_ != row) {
            row_ = row;
            values_.clear();
            std::fill(gathered_.begin(), gathered_.end(), 0);
        }
        if (gathered_[slot] == 0) {
            begin_[slot] = values_.size();
            gather(values_);
            end_[slot] = values_.size();
            gathered_[slot] = 1;
        }
        return std::span<const T>(values_).subspan(begin_[slot], end_[slot] - begin_[slot]);
    }

private:
    std::optional<i128> row_;
    std::vector<T> values_;
    std::vector<std::size_t> begin_;
    std::vector<std::size_t> end_;
    std::vector<std::uint8_t> gathered_;
};

// The hole circle lies in the frame, touching allowed: hd_u <= 2 x_u <= 2 W_u - hd_u, the same in y.
bool exact_frame_fits(const ExactQuantities& q, i128 x_u, i128 y_u);
// The same test along one axis (0 <= u <= side_u and hd_u <= 2 u <= 2 side_u - hd_u): the frame test
// holds exactly when it holds along both.
bool exact_axis_fits(i128 u, i128 side_u, i128 hd_u);

// Whether cell (cx + dx, cy + dy) holds a stone q with ((x_u - q.x_u)^2 + (y_u - q.y_u)^2) x k < S,
// the square and product taken in unsigned 128 bits (modulo 2^128); the cell's stones in list order.
bool cell_has_conflict(const StoneCellMap& cells, std::span<const ExactStone> stones, i128 x_u, i128 y_u,
                       ExactCell cell, int dx, int dy, i128 k, i128 S);
// The exact pitch test against the 9 cells around the candidate: rows -1, 0, +1, in each the columns
// -1, 0, +1; false at the first conflict.
bool exact_pitch_clear(const StoneStore& store, const ExactQuantities& q, i128 x_u, i128 y_u);
// The same for a caller that has the candidate's cell (exact_cell_of its units) already.
bool exact_pitch_clear(const StoneStore& store, const ExactQuantities& q, i128 x_u, i128 y_u, ExactCell cell);

// Appends a stone to the three containers. The first stone of an empty store lets its cell map hold
// the cells of the frame densely.
void insert_exact_stone(StoneStore& store, const ExactQuantities& q, i128 x_u, i128 y_u);
// The same with the stone's cell (exact_cell_of its units) given.
void insert_exact_stone(StoneStore& store, const ExactQuantities& q, i128 x_u, i128 y_u, ExactCell cell);
// Moves stone i, refiling it when its cell changes (out of the old cell's list, appended to the new).
void move_exact_stone(StoneStore& store, const ExactQuantities& q, std::uint64_t i, i128 x_u, i128 y_u);

// What the acceptance test reads: the placement's quantities and fields.
struct ExactAcceptance {
    const PlacementParams* params = nullptr;
    const PlacementFields* fields = nullptr;
    ExactQuantities q;
    // Workers the scans' closing of positions is cut over (at most eight), in bands of rows: one band
    // for each `least_band_stones` stones at the most.
    std::size_t workers = 1;
    std::size_t least_band_stones = 2'048;
    // The seeds' tests that read no stone placed before them (the fill sample, the frame, the mask
    // pixel, the hole clearance) are cut over the same workers: one range for each
    // `least_range_seeds` seeds at the most.
    std::size_t least_range_seeds = 2'048;
    // When set, a kept team of at least `workers` threads (run_on_kept_team's) that every one of
    // these steps hands its bands and ranges to, so that steps which follow each other after short
    // serial work find its threads awake; empty: each step's own workers.
    ParallelRun run = {};
};

// Runs close_band(rows of the band) over consecutive bands of a scan's `rows` on the workers of `a`
// (on the calling thread when there is one band): each band's rows are closed by every stone near
// them, and a band writes only its own rows, so the positions are the same for any cut. The rows
// `busy` (about those the stones lie on) are shared out evenly, the first and last bands taking the
// rows before and after them.
void close_in_row_bands(const ExactAcceptance& a, std::size_t rows, std::size_t stones, ItemRange busy,
                        const std::function<void(ItemRange)>& close_band);

// Hole clearance of the acceptance and the fine fill: with A, its bilinear sample at (x, y) >= 0.99 r
// and its value at the pixel >= 0.968 r; with B as well, B at the pixel >= 0.995 r and its sample
// >= 1.03 r. Without A nothing is tested.
bool acceptance_hole_clearance(const ExactAcceptance& a, double x, double y, std::uint64_t pixel);

// The tests of the exact acceptance that read no stone placed before: frame, mask pixel, hole
// clearance.
bool exact_position_open(const ExactAcceptance& a, i128 x_u, i128 y_u);

// The exact acceptance test (frame, mask pixel, hole clearance, pitch) and, when it passes, the
// insertion. True when the stone was placed.
bool place_exact_stone(StoneStore& store, const ExactAcceptance& a, i128 x_u, i128 y_u);

// The seeds whose fill sample is at least t - 1e-6, as (y_u, x_u, seed index) records in seed order.
std::vector<StonePositionRecord> collect_exact_seeds(std::span<const SeedPoint> seeds, const ExactAcceptance& a);

// Accepts the seeds in raster order of their units (ties by seed index) until the store holds
// kNextGenMaxStones.
void accept_exact_seeds(StoneStore& store, const ExactAcceptance& a, std::span<const SeedPoint> seeds);

// The fine fill's scan visits every fine_fill_scan_stride-th pixel of each axis, from half the stride
// on.
std::uint64_t fine_fill_scan_stride(const PlacementParams& p);

// The fine-fill candidates: pixels of the scan that could still take a stone, each with its distance
// to the nearest stone of its 9 cells (4 P when there is none), widest first.
// `positions`, when given, are the scan's positions to visit (rows x columns of the two axes,
// row-major, non-zero where open), in place of those the scan would close itself: only for 64-bit
// tests (q.near_narrow), and every position they leave closed has its mask pixel unset or a stone
// closer than the pitch in its 3 x 3 cells. The candidates are the same.
std::vector<V5CandidateRecord> fine_fill_candidates(const StoneStore& store, const ExactAcceptance& a,
                                                    const OpenScanPositions* positions = nullptr);
// The fine fill: the candidates (and, in a symmetric design, their mirror images) through the whole
// acceptance test, until the store holds kNextGenMaxStones. Does nothing when it already does.
void fine_fill_nextgen_v5(StoneStore& store, const ExactAcceptance& a, const OpenScanPositions* positions = nullptr);

}  // namespace corv
