#pragma once
// The point grid of the next-generation filled engine (uniform cells over the frame, linked lists of
// point indices per cell), and the seed relaxation whose iterations run on scoped workers: seeds push
// apart below the target spacing, the six nearest pull when a little too far, and seeds near the
// edge are steered onto a band just inside the fill region. Every seed of an iteration moves from the
// same old positions, so the worker count never changes the result.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "common/field_storage.hpp"
#include "filled/field_fill_model.hpp"
#include "filled/field_fill_orderings.hpp"

namespace corv {

inline constexpr std::uint32_t kPointGridNone = 0xFFFF'FFFFU;
// Iterations of this many seeds or more share out over workers.
inline constexpr std::size_t kRelaxSeedsThreadedMinimum = 256;

struct PointGrid {
    double inverse_cell = 0.0;
    std::uint64_t columns = 0;
    std::uint64_t rows = 0;
    std::vector<std::uint32_t> head;  // per cell: the most recently linked point, or none
    std::vector<std::uint32_t> next;  // per point: the next point of its cell, or none
};

struct PointGridCell {
    std::uint64_t cx = 0;
    std::uint64_t cy = 0;
};

// An empty grid of cells of the given size over width x height mm, ceil(side / cell) + 2 cells a side
// (a negative or NaN ceiling counting as 0).
PointGrid create_point_grid(double cell, double width, double height, std::size_t capacity);
// The same grid's cells without any lists (no head yet): for a caller that files its points by cell
// itself, or links them only later, if at all.
PointGrid point_grid_cells_only(double cell, double width, double height);
// Links every point i = 0, 1, ... at the head of its cell (so a cell walks newest first), every head
// set to none first (a grid of cells only gets its heads here).
void fill_point_grid(PointGrid& grid, std::span<const SeedPoint> points);

// floor(v x inverse cell) clamped to 0 .. count - 1, negative and NaN giving the first cell. Inline:
// every seed and candidate of the stages asks for its cell. The floor is above 0 exactly when the
// product is at least 1 and reaches the last cell exactly when the product does, and between the
// two it is the truncation.
inline std::uint64_t point_grid_index(double v, double inverse_cell, std::uint64_t count) {
    const double s = v * inverse_cell;
    if (!(s >= 1.0)) return 0;
    const auto last = static_cast<double>(count - 1);
    if (s >= last) return count - 1;
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(s));
}
inline PointGridCell point_grid_cell(const PointGrid& grid, double x, double y) {
    return {point_grid_index(x, grid.inverse_cell, grid.columns), point_grid_index(y, grid.inverse_cell, grid.rows)};
}

// Storage of the relaxation's per-seed arrays, each of whose elements is written before it is read
// (the filing's places and positions, the new cells and fill values, the kept lists).
template <class T>
using UnwrittenVector = std::vector<T, UntouchedAllocator<T>>;

// The points of one relaxation iteration filed by cell of a grid: cell after cell in index order,
// each cell's points one after another with their positions beside their indices, so that a row of
// cells is one run of memory. The order within a cell is of no account: every neighbour list is
// sorted before it is used. `position` holds kFiledPositionPadding entries past the last point, so
// that a walk may read a run four points at a time (what it reads past a run it never keeps).
inline constexpr std::size_t kFiledPositionPadding = 4;
struct FiledPoints {
    // per cell, columns x rows + 1 offsets (each written by every filing, so new ones are left unset)
    std::vector<std::uint32_t, FieldAllocator<std::uint32_t>> start;
    UnwrittenVector<std::uint32_t> index;
    UnwrittenVector<std::uint32_t> slot;  // per point, its place in index and position
    UnwrittenVector<SeedPoint> position;  // the padding past the last point reads as zero
    UnwrittenVector<std::uint32_t> cell;  // per point, its cell
    // per cell, the points counted by a filing: zero between fillings, and when new
    std::vector<std::uint32_t, ZeroedAllocator<std::uint32_t>> tally;
};
void file_points(const PointGrid& grid, std::span<const SeedPoint> points, FiledPoints& filed);
// The same filing from the cells already in filed.cell (one per point).
void file_points_by_cell(const PointGrid& grid, std::span<const SeedPoint> points, FiledPoints& filed);

// The same filing in bands of cells (band b: cells edges[b] .. edges[b + 1] - 1), each band filed on
// its own, so that bands may be filed at once on several threads (they write disjoint places). The
// points come in parts of consecutive indices, part after part (a relaxation's slices); each part
// lists its points band after band, in index order within a band, so that a band finds its points
// without a walk over all of them. Any cut into bands and parts gives the filing of
// file_points_by_cell.
struct FilingBands {
    std::vector<std::uint32_t> edges;                    // bands + 1 cells, from 0 to every cell
    std::vector<std::vector<std::uint32_t>> listed;      // per part: its points, band after band
    std::vector<std::vector<std::uint32_t>> band_start;  // per part: bands + 1 places in listed
    std::vector<std::vector<std::uint32_t>> band_of;     // per part: scratch of the listing
};
// Edges of `bands` bands that share out the points of a completed filing evenly, lists for `parts`.
void share_filing_bands(const FiledPoints& filed, std::size_t cells, std::size_t bands, std::size_t parts,
                        FilingBands& out);
// The same from the starts of the cells of any filing cell after cell (cells + 1 of them, the last
// the number of points).
void share_filing_bands(std::span<const std::uint32_t> start, std::size_t bands, std::size_t parts, FilingBands& out);
// The same from the cells of a sample of the points, for a first filing.
void sample_filing_bands(const PointGrid& grid, std::span<const SeedPoint> points, std::size_t bands,
                         std::size_t parts, FilingBands& out);
// The cells of points begin .. end - 1, each at its index in `cells`.
void point_grid_cells(const PointGrid& grid, std::span<const SeedPoint> points, std::size_t begin, std::size_t end,
                      std::span<std::uint32_t> cells);
// Lists points begin .. end - 1 (their cells in `cells`, none negative) as part k.
void list_part_by_band(std::span<const std::uint32_t> cells, std::size_t begin, std::size_t end, std::size_t k,
                       FilingBands& bands);
void list_part_by_band(std::span<const std::int64_t> cells, std::size_t begin, std::size_t end, std::size_t k,
                       FilingBands& bands);
// Sizes the filing for the points (cells in filed.cell) and writes the end of the last cell.
void size_filing(const PointGrid& grid, std::size_t points, FiledPoints& filed);
// Files band b: its cells' starts, and its points' places, indices and positions.
void file_band(std::span<const SeedPoint> points, FiledPoints& filed, const FilingBands& bands, std::size_t b);

// Constants of one relaxation (mm).
struct RelaxConstants {
    double P = 0.0;
    double r = 0.0;
    double t = 0.0;
    double M = 0.0;          // target spacing 1.006 P
    double N = 0.0;          // neighbour radius 1.7 M
    double edge_zone = 0.0;  // 0.95 P + t
    double push_zone = 0.0;  // 0.55 P + t
    double target = 0.0;     // 0.04 P + t
    double step_limit = 0.0; // 0.2 P
    // The neighbour lists kept between iterations: each seed's candidates are the seeds closer than
    // N + skin when the lists were built; they hold every neighbour as long as no seed has moved half
    // the skin from where it was then (less a margin far above the rounding of the distances).
    double list_radius = 0.0;   // N + skin
    double moved_limit2 = 0.0;  // the square of half the skin less the margin
    // Two seeds whose displacements since the build differ by less than the skin (less the margin)
    // cannot have come within N unless they were candidates of each other; the square of that limit
    // (0 for no skin), and the largest displacement along an axis whose rounding the margin covers.
    double shift_limit2 = 0.0;
    double shift_bound = 0.0;
};
RelaxConstants relax_constants(double P, double r, double t);

// Workers of one iteration over n seeds: 1 below kRelaxSeedsThreadedMinimum, else the processor
// count capped at 8 (1 for 0).
std::size_t relax_seed_workers(std::size_t n, std::size_t processors);

// The skin of the kept neighbour lists, in pitches. The lists' radius N + skin stays within two
// cells of 1.1 P (1.7 x 1.006 + 0.28 = 1.99 P against 2.2 P), so the 5 x 5 cells about a seed hold
// every candidate; and below the lattice's third ring (twice its spacing of 1.012 P), which would
// add six candidates to every list for fewer builds.
inline constexpr double kRelaxListSkin = 0.28;

// A kept list whose split into non-neighbours and neighbours is not known (RelaxNeighbours::settled).
inline constexpr std::uint8_t kRelaxNeighboursUnknown = 0xFF;

// The displacements of the seeds of one region since the lists were built, as the largest of their
// -x, -y, x and y (each -infinity while the region has none).
struct ShiftBox {
    double reach[4] = {-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
};

// The neighbours of the seed being moved, one worker's lists: squared distances and seed indices
// side by side, each list led by one entry that stops the sort (-infinity); records only for sorting
// a long list. And the worker's candidate lists, kept from one iteration to the next: per seed of its
// slice, the seeds closer than the lists' radius when they were built (its neighbours last, in the
// order the last iteration sorted them, so that the next sort finds them nearly in order), and
// where each seed of the slice stood then.
struct RelaxNeighbours {
    std::vector<double> d2;
    std::vector<std::uint32_t> place;
    std::vector<NeighbourRecord> records;
    UnwrittenVector<std::uint32_t> candidates;   // every seed's list one after another, with slack
    UnwrittenVector<std::uint32_t> spare_candidates;  // the buffer the next build lists them in
    std::vector<std::uint32_t> candidate_start;  // per seed of the slice, and the end of the last
    std::vector<SeedPoint> built_at;
    // Per seed of the slice, how many neighbours end its list in the order the last step sorted
    // them, the candidates before them being no neighbours then; kRelaxNeighboursUnknown after a
    // build, or for a list of more neighbours than the wide step checks in place.
    std::vector<std::uint8_t> settled;
    // Set by a step when a seed of its slice ended half the skin or more from where it stood when
    // the lists were built: every list is then built again before the next step reads them, unless
    // the displacements by region show that no two seeds near each other have moved apart or
    // together by the skin.
    bool moved_far = false;
    // Set by the first step of a relaxation that takes the lists over: whether every seed of the
    // slice stands bit for bit where the last relaxation left it.
    bool seeds_as_left = false;
    // The slice's displacements since the build by region (bound_seed_shifts): per region, the box
    // of their x and y; the regions first .. end - 1 hold every seed of the slice; and whether a
    // seed on the finite plane has a displacement past the bound (or none: it stood off the plane).
    std::vector<ShiftBox> shifts;
    std::size_t shifts_first = 0;
    std::size_t shifts_end = 0;
    bool shifts_unbounded = false;
};

// The regions the displacements are bounded in: squares of `side` cells of a grid, columns x rows
// of them over the grid's cells, a seed's region the clamped floor of its coordinates over the
// region's side (as a cell is found). The relaxation's cells of 1.1 P make a side of 8 cells 8.8 P,
// far above N, so two seeds closer than N lie in the same or in neighbouring regions.
struct ShiftRegions {
    std::uint64_t side = 8;
    std::uint64_t columns = 1;
    std::uint64_t rows = 1;
    double inverse_side = 0.0;  // regions per mm
};
// Regions of 8 cells a side, or of twice, four times ... that side until there are at most 4096.
ShiftRegions shift_regions(const PointGrid& grid);

// Bounds the displacements of a slice's seeds since its lists were built: the seeds at their new
// positions (one per seed of the slice, from the first) against neighbours.built_at. Seeds off the
// finite plane are no one's neighbours and are left out.
void bound_seed_shifts(std::span<const SeedPoint> positions, const ShiftRegions& regions,
                       const RelaxConstants& constants, RelaxNeighbours& neighbours);
// The same for a run of seeds whose positions stood at built_at[0 ..) at the build; added to the
// bounds `neighbours` holds when `adding` (of other runs, the regions' boxes taken together).
void bound_run_shifts(std::span<const SeedPoint> positions, const SeedPoint* built_at, const ShiftRegions& regions,
                      const RelaxConstants& constants, RelaxNeighbours& neighbours, bool adding);
// Whether every slice's kept lists still hold every neighbour at the positions bound_seed_shifts
// saw: no displacement is unbounded, and any two displacements in the same or in neighbouring
// regions differ by less than the skin (the boxes' farthest corners). `merged` is scratch, kept
// cleared between calls.
bool seed_shifts_within_skin(std::span<const RelaxNeighbours> slices, const ShiftRegions& regions,
                             const RelaxConstants& constants, std::vector<ShiftBox>& merged);

// The two forms of the relaxation's work per seed, with the same results to the bit: the portable
// one, and one that walks the candidates four at a time with the processor's 256-bit instructions
// (AVX2), used where the processor has them.
enum class RelaxKernel { portable, wide };
bool relax_kernel_available(RelaxKernel kernel);
RelaxKernel best_relax_kernel();

// The fill field's bilinear sample at each seed's position, carried from one iteration to the next:
// at an accepted move's new place it is the sample its acceptance took, and a seed that stays keeps
// its own, so no seed samples its old position again.
// Beside them, whether each seed's step changed its position (bit for bit), carried the same way.
// A step is a function of the seed's position, of its fill value, of its neighbours' positions and
// of nothing else that changes between iterations, so a seed that the last step left where it was,
// among candidates the last step left where they were, would step exactly as it did: it stays, and
// its step is not taken again. That holds while its list is the one the last step read, so a step
// that builds the lists takes every seed's step.
struct SeedFillValues {
    std::span<const double> old_values;  // per seed, at its old position; empty: sampled
    std::span<double> new_values;        // per seed of the slice, at its new position
    std::span<const std::uint8_t> moved_before;  // per seed, 1 when the last step moved it; empty: unknown
    std::span<std::uint8_t> moved_now;           // per seed of the slice, the same for this step; empty: not kept
};

// New positions of seeds [start, start + length) from the old positions, filed by the cells of
// `grid`, and the cell and the fill value of each new position; neighbours is the worker's own
// lists, reused, and built anew from the filing when `build_lists` is set (always for a slice's first
// step). The kernel must be available.
void relax_step(std::size_t start, std::size_t length, std::span<const SeedPoint> old_positions,
                std::span<SeedPoint> new_positions, std::span<std::uint32_t> new_cells, const SeedFillValues& values,
                const PointGrid& grid,
                const FiledPoints& filed, std::span<const float> fill, const PlacementParams& params,
                const RelaxConstants& constants, RelaxNeighbours& neighbours, bool build_lists, RelaxKernel kernel);

// What a relaxation leaves for the next one over the same seeds: its filing, the filing's bands and
// each slice's neighbour lists. The next one takes them over, and its first iteration then builds
// no list, when it relaxes as many seeds cut into the same slices on the same frame with the same
// P, r and t, and the seeds have moved since the lists were built no more than the kept lists allow
// (a step's test); otherwise it starts afresh. A relaxation that fails or is cancelled leaves none.
//
// It also keeps where its last iteration left the seeds, the fill value there and whether that
// iteration moved each seed. When the lists are taken over on the same fill field and every seed
// still stands there bit for bit (work between the two that adds no seed and moves none), the next
// relaxation goes on as one more iteration of this one would: it samples no seed again and leaves
// standing the seeds whose candidates all stood. Whether the field's values are the same cannot be
// told from the field cheaply (the samples read pixels around the kept values too), so the caller
// says so: it sets fill_unchanged before a relaxation over the very values the last one read, and
// every relaxation clears it. The field's place and size W x H are compared besides, as a guard.
struct RelaxLists {
    std::size_t seeds = 0;  // the seeds the lists are of; 0: none kept
    std::vector<ItemRange> slices;
    double P = 0.0;
    double r = 0.0;
    double t = 0.0;
    double width = 0.0;
    double height = 0.0;
    FiledPoints filed;
    FilingBands bands;
    std::vector<RelaxNeighbours> neighbours;
    // Empty unless the last relaxation ended an iteration.
    UnwrittenVector<SeedPoint> positions;
    UnwrittenVector<double> fill_values;
    UnwrittenVector<std::uint8_t> moved;
    const float* field = nullptr;
    std::size_t field_size = 0;
    bool fill_unchanged = false;  // the caller's word for the next relaxation only
    std::uint64_t W = 0;
    std::uint64_t H = 0;
};

// `iterations` simultaneous moves of every seed, in place. On a cancel the seeds keep the last
// completed iteration. Fails with kNextGenCancelled or the worker failure text. Without a kernel,
// the best available one. `after`, when given, runs on the calling thread once the last iteration
// has ended (never after a cancel), with a ParallelRun on the relaxation's own team: work that
// follows the relaxation, whose parallel steps then need no threads woken anew. Its bodies share
// out over the team's members (a member runs several in turn when there are more bodies than
// members), so no more threads run than the team's; it may change the seeds. `lists`, when given,
// holds what the last relaxation left, and is left what this one ends with. `team`, when given, is
// a kept team of at least the relaxation's workers that hands body k of a call to its member k
// (run_on_kept_team's): the iterations' rounds and `after` run on it instead of on a team of the
// relaxation's own, so that the stages before and after it hand their work to the same threads
// without a team started and ended between them. None of these changes a result.
std::expected<void, std::string> relax_seeds(SeedList& seeds, std::span<const float> fill,
                                             const PlacementParams& params, std::uint64_t iterations,
                                             const NextGenCancel& cancel, std::size_t processors, RelaxKernel kernel,
                                             const std::function<void(const ParallelRun&)>& after = {},
                                             RelaxLists* lists = nullptr, const ParallelRun& team = {});
std::expected<void, std::string> relax_seeds(SeedList& seeds, std::span<const float> fill,
                                             const PlacementParams& params, std::uint64_t iterations,
                                             const NextGenCancel& cancel, std::size_t processors);
std::expected<void, std::string> relax_seeds(SeedList& seeds, std::span<const float> fill,
                                             const PlacementParams& params, std::uint64_t iterations,
                                             const NextGenCancel& cancel);

// A plain copy of a millimetre point list.
std::vector<SeedPoint> copy_points(std::span<const SeedPoint> points);

}  // namespace corv
