#pragma once
// The exact stone grid: the one object that decides whether an outline stone may go at a centre.
// A stone is accepted when its hole disc lies inside the frame and no other centre is closer than
// the pitch, both decided in 128-bit integers of 0.0001 mm without tolerances, so that the exact
// finalisation of the layout later agrees. Stones are filed in square cells whose edge is the
// pitch, so a test reads 3 x 3 cells. A grid may stand on a shared, read-only base of stones (built
// and cached by the shared prefix cache) whose stones take the first indices.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "outline/cell_map.hpp"
#include "outline/fixed4.hpp"
#include "outline/ring.hpp"

namespace corv {

struct TrialGridProfile;

// A compact copy of a set of centres filed by cell, over the frame's cells and one ring of cells
// around them: the only cells a candidate that keeps its disc inside the frame can read. Each cell
// holds up to two 32-bit centres in place, so the three cells of a row are one run of 48 bytes and
// the table of a full layout stays within the processor's second-level cache; a test then costs
// three independent reads instead of nine map slots and a centre fetched behind each. A cell with
// more stones is marked and read from the cell map. Built once a set is large enough to pay for it
// (only for frames whose coordinates fit the table), kept up to date by every change afterwards.
struct FrameCellCentres {
    std::int64_t columns = 0;  // 0: not built
    std::int64_t rows = 0;
    std::vector<std::int32_t> slots;  // per cell x0, y0, x1, y1

    bool built() const { return columns != 0; }
};

// The indices of a set's stones in the cells of its frame table, in two places per cell parallel to
// the table's two centres: the table tells how many of a cell's places are written (and no unwritten
// place is ever read), so the block needs no clearing, and only the cells that get stones are
// touched. A cell the table marks keeps its list in a side list whose number is in its first place.
// Only for sets that never lose a stone (a base).
struct FrameCellIndices {
    std::unique_ptr<std::size_t[]> places;  // two per table cell
    std::size_t cells = 0;
    std::vector<std::vector<std::size_t>> lists;

    FrameCellIndices() = default;
    FrameCellIndices(const FrameCellIndices& other);
    FrameCellIndices& operator=(const FrameCellIndices& other);
    FrameCellIndices(FrameCellIndices&&) noexcept = default;
    FrameCellIndices& operator=(FrameCellIndices&&) noexcept = default;

    // A block for `count` places, unset.
    void take_places(std::size_t count);
};

// Stones shared by many grids. Built, extended and cached only by the shared prefix cache; a grid
// never changes it.
struct SharedGridBase {
    std::vector<OutlinePoint> source_points;  // exactly as the caller passed them
    std::vector<OutlinePoint> points;         // after round_to_4_decimals
    std::vector<Fixed4Point> fixed_points;
    // Base indices by cell: every stone's until the frame table is built, from then on only those of
    // the stones outside the table's cells; the table's cells hold theirs in `frame_indices`. Read a
    // base's stones by cell_stones, never here alone: once the table is built this misses nearly all.
    CellMap outside_table;
    FrameCellCentres frame_cells;  // the same stones, once there are enough of them
    FrameCellIndices frame_indices;

    // The indices filed under a cell, ascending (empty when it holds none).
    std::span<const std::size_t> cell_stones(const Fixed4CellKey& key) const;
};

struct ExactStoneGrid {
    std::vector<OutlinePoint> points;             // own centres, rounded, in index order
    std::shared_ptr<const SharedGridBase> base;   // stones below the own ones; null for a plain grid
    CellMap cells;                                // own stones' indices (base_count + k) by cell
    i128 width_fixed = 0;
    i128 height_fixed = 0;
    i128 diameter_fixed = 0;  // the hole disc that must stay inside the frame
    i128 pitch_fixed = 1;     // minimum centre distance, rounded up, at least 1
    i128 pitch_sq = 1;
    i128 cell_size = 1;
    std::vector<Fixed4Point> fixed_points;  // parallel to points
    FrameCellCentres frame_cells;           // own stones, once there are enough of them

    std::size_t base_count() const { return base ? base->points.size() : 0; }
    std::size_t stone_count() const { return base_count() + points.size(); }
    // Stone j's rounded centre and fixed-4 centre (base stones first).
    OutlinePoint point(std::size_t j) const {
        const std::size_t b = base_count();
        return j < b ? base->points[j] : points[j - b];
    }
    Fixed4Point fixed_point(std::size_t j) const {
        const std::size_t b = base_count();
        return j < b ? base->fixed_points[j] : fixed_points[j - b];
    }
};

// An empty grid for the frame, the hole diameter (never a radius: the rule keeps a disc of half of
// it inside the frame) and the pitch.
ExactStoneGrid new_exact_grid(double width, double height, double hole_diameter, double pitch);

// The minimum centre distance in 0.0001 mm: ceil(pitch * 10000 - 1e-9), at least 1 (NaN gives 1).
i128 exact_pitch_fixed(double pitch);

// Appends a stone without any test and gives its index.
std::size_t insert_stone_fixed4(ExactStoneGrid& grid, double x, double y);

// Takes the grid's newest own stone away (nothing when it has none of its own).
void remove_newest_stone(ExactStoneGrid& grid);

// True when a stone centred at (x, y) keeps its hole disc inside the frame and the pitch from every
// stone of the grid except `ignore`.
bool can_place_fixed4(const ExactStoneGrid& grid, double x, double y, std::optional<std::size_t> ignore = std::nullopt);

// Moves stone i (base stones included) to the rounded (x, y) when can_place_fixed4 accepts it with
// the stone itself ignored; false and nothing changed otherwise. Moving a base stone detaches the
// grid first (counted in `profile` when given and on).
bool move_stone_fixed4(ExactStoneGrid& grid, std::size_t i, double x, double y, TrialGridProfile* profile = nullptr);

// Files the newest of `count` stones of a set (grid's own stones or a base's, `f` its centre and
// `key` its cell) in the set's frame table, building the table from `fixed_points` when the set has
// just become large enough. The grid gives the frame and cell size. Called after the stone is in
// the cell map.
void file_frame_centre(FrameCellCentres& table, const ExactStoneGrid& grid, std::span<const Fixed4Point> fixed_points,
                       Fixed4Point f, Fixed4CellKey key);

// Files the base's stones from index `from` on (their centres already in `fixed_points`) in its
// cell index and frame table, building the table (and moving the table's cells out of the map) at
// the count at which stone-by-stone filing would have built it; the table ends the same.
void file_base_stones(SharedGridBase& base, const ExactStoneGrid& grid, std::size_t from);

// Detaches the grid from its base: every stone becomes an own stone with its index unchanged.
void rebuild_exact_grid(ExactStoneGrid& grid, TrialGridProfile* profile = nullptr);

}  // namespace corv
