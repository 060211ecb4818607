#include "filled/field_fill_point_grid.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/cpu_features.hpp"
#include "common/float_bits.hpp"
#include "common/scoped_workers.hpp"
#include "filled/band_filing.hpp"

namespace corv {

namespace {

std::uint64_t v5_cells_along(double side, double cell) {
    const double c = std::ceil(side / cell);
    if (!(c > 0.0)) return 2;  // a negative or NaN ceiling counts as 0
    if (c >= 4294967296.0) return 4294967296ULL + 2;
    return static_cast<std::uint64_t>(c) + 2;
}

}  // namespace

PointGrid point_grid_cells_only(double cell, double width, double height) {
    PointGrid grid;
    grid.inverse_cell = 1.0 / cell;
    grid.columns = v5_cells_along(width, cell);
    grid.rows = v5_cells_along(height, cell);
    return grid;
}

PointGrid create_point_grid(double cell, double width, double height, std::size_t capacity) {
    PointGrid grid = point_grid_cells_only(cell, width, height);
    grid.head.assign(grid.columns * grid.rows, kPointGridNone);
    grid.next.reserve(capacity);
    return grid;
}

void fill_point_grid(PointGrid& grid, std::span<const SeedPoint> points) {
    grid.head.assign(grid.columns * grid.rows, kPointGridNone);
    grid.next.assign(points.size(), kPointGridNone);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const PointGridCell c = point_grid_cell(grid, points[i].x, points[i].y);
        const std::uint64_t cell = c.cx + c.cy * grid.columns;
        grid.next[i] = grid.head[cell];
        grid.head[cell] = static_cast<std::uint32_t>(i);
    }
}

void point_grid_cells(const PointGrid& grid, std::span<const SeedPoint> points, std::size_t begin, std::size_t end,
                      std::span<std::uint32_t> cells) {
    for (std::size_t i = begin; i < end; ++i) {
        const PointGridCell c = point_grid_cell(grid, points[i].x, points[i].y);
        cells[i] = static_cast<std::uint32_t>(c.cx + c.cy * grid.columns);
    }
}

void file_points(const PointGrid& grid, std::span<const SeedPoint> points, FiledPoints& filed) {
    filed.cell.resize(points.size());
    point_grid_cells(grid, points, 0, points.size(), filed.cell);
    file_points_by_cell(grid, points, filed);
}

namespace {

#if defined(__x86_64__)
// The filing's sums of the tallies eight cells at a time (whole groups of eight; the caller sums
// the rest): start[c] = running + tally[0] + ... + tally[c], each tally cleared. Returns the cells
// summed.
__attribute__((target("avx2"))) std::size_t sum_tallies_wide(std::uint32_t* tally, std::uint32_t* start,
                                                             std::size_t cells, std::uint32_t& running) {
    __m256i sums = _mm256_set1_epi32(static_cast<int>(running));  // the running sum in every lane
    const __m256i last = _mm256_set1_epi32(7);
    std::size_t c = 0;
    for (; c + 8 <= cells; c += 8) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tally + c));
        // Sums within each half, then the first half's total added to the second.
        x = _mm256_add_epi32(x, _mm256_slli_si256(x, 4));
        x = _mm256_add_epi32(x, _mm256_slli_si256(x, 8));
        x = _mm256_add_epi32(x, _mm256_shuffle_epi32(_mm256_permute2x128_si256(x, x, 0x08), 0xFF));
        x = _mm256_add_epi32(x, sums);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(start + c), x);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(tally + c), _mm256_setzero_si256());
        sums = _mm256_permutevar8x32_epi32(x, last);
    }
    running = static_cast<std::uint32_t>(_mm256_cvtsi256_si32(sums));
    return c;
}
#endif

}  // namespace

namespace {

// Room for the filed positions of `points` points and the padding after them, which a walk reads
// (and never keeps): set, so that no walk reads what was never written.
void size_filed_positions(FiledPoints& filed, std::size_t points) {
    filed.position.resize(points + kFiledPositionPadding);
    std::fill(filed.position.end() - kFiledPositionPadding, filed.position.end(), SeedPoint{});
}

}  // namespace

void file_points_by_cell(const PointGrid& grid, std::span<const SeedPoint> points, FiledPoints& filed) {
    const std::size_t cells = grid.columns * grid.rows;
    const std::size_t n = points.size();
    if (filed.tally.size() != cells) filed.tally = decltype(filed.tally)(cells);
    filed.start.resize(cells + 1);
    filed.index.resize(n);
    filed.slot.resize(n);
    size_filed_positions(filed, n);
    std::uint32_t* const start = filed.start.data();
    std::uint32_t* const tally = filed.tally.data();
    const std::uint32_t* const cell_of = filed.cell.data();
    // The points of each cell are counted in `tally`, then summed over the cells (and the tallies
    // cleared for the next filing, in the same pass: clearing the whole count array first was the
    // larger part of the filing), so that start[c] is the end of cell c. The walk back over the
    // points then takes each one's place from the end of its cell, which leaves start[c] at the
    // first place of cell c. Four cells a step: most cells of the frame are empty, and this runs on
    // the calling thread before every iteration.
    for (std::size_t i = 0; i < n; ++i) ++tally[cell_of[i]];
    std::uint32_t running = 0;
    std::size_t c = 0;
#if defined(__x86_64__)
    if (cpu_has_avx2()) c = sum_tallies_wide(tally, start, cells, running);
#endif
    for (; c + 4 <= cells; c += 4) {
        const std::uint32_t a = running + tally[c];
        const std::uint32_t b = a + tally[c + 1];
        const std::uint32_t d = b + tally[c + 2];
        running = d + tally[c + 3];
        start[c] = a;
        start[c + 1] = b;
        start[c + 2] = d;
        start[c + 3] = running;
        tally[c] = 0;
        tally[c + 1] = 0;
        tally[c + 2] = 0;
        tally[c + 3] = 0;
    }
    for (; c < cells; ++c) {
        running += tally[c];
        start[c] = running;
        tally[c] = 0;
    }
    start[cells] = running;
    for (std::size_t i = n; i-- > 0;) {
        const std::uint32_t at = --start[cell_of[i]];
        filed.index[at] = static_cast<std::uint32_t>(i);
        filed.slot[i] = at;
        filed.position[at] = points[i];
    }
}

void size_filing(const PointGrid& grid, std::size_t points, FiledPoints& filed) {
    const std::size_t cells = grid.columns * grid.rows;
    if (filed.tally.size() != cells) filed.tally = decltype(filed.tally)(cells);
    filed.start.resize(cells + 1);
    filed.index.resize(points);
    filed.slot.resize(points);
    size_filed_positions(filed, points);
    filed.start[cells] = static_cast<std::uint32_t>(points);
}

void share_filing_bands(std::span<const std::uint32_t> start, std::size_t bands, std::size_t parts, FilingBands& out) {
    const std::size_t cells = start.size() - 1;
    out.edges.resize(bands + 1);
    out.listed.resize(parts);
    out.band_start.resize(parts);
    out.band_of.resize(parts);
    const std::uint64_t n = start[cells];
    out.edges[0] = 0;
    for (std::size_t b = 1; b < bands; ++b) {
        const std::uint64_t share = n * b / bands;
        const auto from = start.begin();
        const auto at = std::lower_bound(from, from + static_cast<std::ptrdiff_t>(cells), share);
        out.edges[b] = std::max(out.edges[b - 1], static_cast<std::uint32_t>(at - from));
    }
    out.edges[bands] = static_cast<std::uint32_t>(cells);
}

void share_filing_bands(const FiledPoints& filed, std::size_t cells, std::size_t bands, std::size_t parts,
                        FilingBands& out) {
    share_filing_bands(std::span<const std::uint32_t>(filed.start.data(), cells + 1), bands, parts, out);
}

void sample_filing_bands(const PointGrid& grid, std::span<const SeedPoint> points, std::size_t bands,
                         std::size_t parts, FilingBands& out) {
    const std::size_t cells = grid.columns * grid.rows;
    out.edges.resize(bands + 1);
    out.listed.resize(parts);
    out.band_start.resize(parts);
    out.band_of.resize(parts);
    constexpr std::size_t kSamples = 1024;
    const std::size_t stride = std::max<std::size_t>(1, points.size() / kSamples);
    std::vector<std::uint32_t> sample;
    sample.reserve(points.size() / stride + 1);
    for (std::size_t i = 0; i < points.size(); i += stride) {
        const PointGridCell c = point_grid_cell(grid, points[i].x, points[i].y);
        sample.push_back(static_cast<std::uint32_t>(c.cx + c.cy * grid.columns));
    }
    std::sort(sample.begin(), sample.end());
    out.edges[0] = 0;
    for (std::size_t b = 1; b < bands; ++b) {
        out.edges[b] = sample.empty() ? 0 : std::max(out.edges[b - 1], sample[sample.size() * b / bands]);
    }
    out.edges[bands] = static_cast<std::uint32_t>(cells);
}

namespace {

template <class Cell>
void list_part_by_band_of(std::span<const Cell> cells, std::size_t begin, std::size_t end, std::size_t k,
                          FilingBands& bands) {
    const std::uint32_t* const edges = bands.edges.data();
    const std::size_t count = bands.edges.size() - 1;
    std::vector<std::uint32_t>& band_of = bands.band_of[k];
    std::vector<std::uint32_t>& band_start = bands.band_start[k];
    band_of.resize(end - begin);
    band_start.assign(count + 1, 0);
    // Neighbouring seeds mostly share a band, so each point's search starts from the band before.
    std::size_t b = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const auto c = static_cast<std::uint32_t>(cells[i]);
        while (c >= edges[b + 1]) ++b;
        while (c < edges[b]) --b;
        band_of[i - begin] = static_cast<std::uint32_t>(b);
        ++band_start[b + 1];
    }
    for (std::size_t j = 1; j <= count; ++j) band_start[j] += band_start[j - 1];
    std::vector<std::uint32_t>& listed = bands.listed[k];
    listed.resize(end - begin);
    // band_of's entries become the places, band after band (each band's count of points so far).
    for (std::size_t j = 0; j < end - begin; ++j) band_of[j] = band_start[band_of[j]]++;
    for (std::size_t j = 0; j < end - begin; ++j) listed[band_of[j]] = static_cast<std::uint32_t>(begin + j);
    for (std::size_t j = count; j > 0; --j) band_start[j] = band_start[j - 1];
    band_start[0] = 0;
}

}  // namespace

void list_part_by_band(std::span<const std::uint32_t> cells, std::size_t begin, std::size_t end, std::size_t k,
                       FilingBands& bands) {
    list_part_by_band_of(cells, begin, end, k, bands);
}

void list_part_by_band(std::span<const std::int64_t> cells, std::size_t begin, std::size_t end, std::size_t k,
                       FilingBands& bands) {
    list_part_by_band_of(cells, begin, end, k, bands);
}

void file_band(std::span<const SeedPoint> points, FiledPoints& filed, const FilingBands& bands, std::size_t b) {
    const std::uint32_t* const cell_of = filed.cell.data();
    const std::uint32_t first = bands.edges[b];
    const std::uint32_t end = bands.edges[b + 1];
    // From here as file_points_by_cell, over the band's cells and points only; the band's places
    // start after the points of the bands before it.
    std::uint32_t* const tally = filed.tally.data();
    std::uint32_t* const start = filed.start.data();
    count_band_points(bands, b, cell_of, tally);
    std::uint32_t running = places_below_band(bands, b);
    std::size_t c = first;
#if defined(__x86_64__)
    if (cpu_has_avx2()) c += sum_tallies_wide(tally + first, start + first, end - first, running);
#endif
    for (; c < end; ++c) {
        running += tally[c];
        start[c] = running;
        tally[c] = 0;
    }
    place_band_points_back(bands, b, cell_of, start, [&](std::uint32_t i, std::uint32_t at) {
        filed.index[at] = i;
        filed.slot[i] = at;
        filed.position[at] = points[i];
    });
}

RelaxConstants relax_constants(double P, double r, double t) {
    RelaxConstants c;
    c.P = P;
    c.r = r;
    c.t = t;
    c.M = 1.006 * P;
    c.N = 1.7 * c.M;
    c.edge_zone = 0.95 * P + t;
    c.push_zone = 0.55 * P + t;
    c.target = 0.04 * P + t;
    c.step_limit = 0.2 * P;
    c.list_radius = c.N + kRelaxListSkin * P;
    const double half_skin = (kRelaxListSkin * std::fabs(P) - 1e-6 * std::fabs(c.list_radius)) / 2.0;
    c.moved_limit2 = half_skin * half_skin;
    // A non-candidate stood at least the lists' radius away at the build (the computed square at
    // least its square puts the true distance within a few roundings of it), and two seeds come
    // nearer by at most the difference of their displacements: one below the skin less the margin
    // leaves them farther than N, beyond what the computed distance could round below N to. The
    // bound keeps each displacement's own rounding (relative to its size) a small part of the margin.
    const double whole_skin = kRelaxListSkin * std::fabs(P) - 1e-6 * std::fabs(c.list_radius);
    c.shift_limit2 = whole_skin > 0.0 ? whole_skin * whole_skin : 0.0;
    c.shift_bound = 1000.0 * std::fabs(c.list_radius);
    return c;
}

namespace {

// Two doubles worked on at once: a point's x and y, or one coordinate of two points. Each lane is
// rounded on its own exactly as the scalar operation would be.
using DoublePair = double __attribute__((vector_size(16), may_alias));

inline DoublePair load_point(const SeedPoint* point) {
    DoublePair v;
    std::memcpy(&v, point, sizeof v);
    return v;
}

}  // namespace

ShiftRegions shift_regions(const PointGrid& grid) {
    ShiftRegions regions;
    for (;;) {
        regions.columns = (grid.columns + regions.side - 1) / regions.side;
        regions.rows = (grid.rows + regions.side - 1) / regions.side;
        if (regions.columns * regions.rows <= 4096) break;
        regions.side *= 2;
    }
    regions.inverse_side = grid.inverse_cell / static_cast<double>(regions.side);
    return regions;
}

namespace {

// (-x, -y, x, y) of displacements, the form a ShiftBox keeps.
using ShiftLanes = double __attribute__((vector_size(32), may_alias));

// The lanes of a comparison of two DoublePairs that hold, as bits 0 and 1: one instruction where
// the processor has it, instead of a branch on each lane.
using PairMask = std::int64_t __attribute__((vector_size(16)));
inline unsigned held_lanes(PairMask m) {
#if defined(__x86_64__)
    return static_cast<unsigned>(_mm_movemask_pd(reinterpret_cast<__m128d>(m)));
#else
    return (m[0] != 0 ? 1U : 0U) | (m[1] != 0 ? 2U : 0U);
#endif
}

}  // namespace

void bound_seed_shifts(std::span<const SeedPoint> positions, const ShiftRegions& regions,
                       const RelaxConstants& constants, RelaxNeighbours& neighbours) {
    bound_run_shifts(positions, neighbours.built_at.data(), regions, constants, neighbours, false);
}

void bound_run_shifts(std::span<const SeedPoint> positions, const SeedPoint* built_at, const ShiftRegions& regions,
                      const RelaxConstants& constants, RelaxNeighbours& neighbours, bool adding) {
    const std::size_t count = regions.columns * regions.rows;
    std::vector<ShiftBox>& shifts = neighbours.shifts;
    std::size_t first = count;
    std::size_t end = 0;
    if (adding && shifts.size() == count) {
        if (neighbours.shifts_unbounded) return;
        if (neighbours.shifts_first < neighbours.shifts_end) {
            first = neighbours.shifts_first;
            end = neighbours.shifts_end;
        }
    } else {
        if (shifts.size() != count) {
            shifts.assign(count, ShiftBox{});
        } else {
            std::fill(shifts.begin() + static_cast<std::ptrdiff_t>(neighbours.shifts_first),
                      shifts.begin() + static_cast<std::ptrdiff_t>(neighbours.shifts_end), ShiftBox{});
        }
        neighbours.shifts_unbounded = false;
    }
    // A region as a cell: the floor of the coordinate over the side, clamped to the regions (which
    // the truncation of the clamped value is, for a finite coordinate). Both axes side by side.
    const DoublePair inverse_side{regions.inverse_side, regions.inverse_side};
    const DoublePair last{static_cast<double>(regions.columns - 1), static_cast<double>(regions.rows - 1)};
    const DoublePair zero{0.0, 0.0};
    const double bound = constants.shift_bound;
    const std::size_t columns = regions.columns;
    ShiftBox* const boxes = shifts.data();
    const DoublePair upper{bound, bound};
    const DoublePair lower{-bound, -bound};
    // The box of the region of the last seed, in registers: the seeds of a slice come a row after
    // another, so runs of them fall in one region. Each box takes its seeds' displacements in the
    // seeds' order all the same.
    std::size_t current = count;
    DoublePair below{};
    DoublePair above{};
    const auto store_box = [&](std::size_t r) {
        std::memcpy(boxes[r].reach, &below, sizeof below);
        std::memcpy(boxes[r].reach + 2, &above, sizeof above);
    };
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const DoublePair p = load_point(&positions[i]);
        // Both coordinates finite: x - x is 0 for a finite x and NaN for an infinite or NaN one.
        if (held_lanes((p - p) == zero) != 3) continue;
        const DoublePair moved = p - load_point(&built_at[i]);
        // (A seed that stood off the finite plane at the build has a NaN or infinite displacement;
        // |d| <= bound is -bound <= d <= bound, which NaN fails as well.)
        if ((held_lanes(moved <= upper) & held_lanes(moved >= lower)) != 3) {
            neighbours.shifts_unbounded = true;
            break;
        }
        DoublePair at = p * inverse_side;
        at = at > zero ? at : zero;
        at = at < last ? at : last;
        const std::size_t r = static_cast<std::size_t>(static_cast<std::int64_t>(at[0])) +
                              static_cast<std::size_t>(static_cast<std::int64_t>(at[1])) * columns;
        if (r != current) {
            if (current != count) store_box(current);
            current = r;
            std::memcpy(&below, boxes[r].reach, sizeof below);
            std::memcpy(&above, boxes[r].reach + 2, sizeof above);
            first = std::min(first, r);
            end = std::max(end, r + 1);
        }
        below = below > -moved ? below : -moved;
        above = above > moved ? above : moved;
    }
    if (current != count) store_box(current);
    neighbours.shifts_first = std::min(first, end);
    neighbours.shifts_end = end;
}

namespace {

// Whether every displacement of box a differs from every one of box b (a not empty) by less than the
// limit: the farthest apart along each axis, then the two together.
inline bool shift_boxes_within(const ShiftBox& a, const ShiftBox& b, double limit2) {
    if (b.reach[0] == -std::numeric_limits<double>::infinity()) return true;
    const double x = std::max(a.reach[2] + b.reach[0], b.reach[2] + a.reach[0]);
    const double y = std::max(a.reach[3] + b.reach[1], b.reach[3] + a.reach[1]);
    return x * x + y * y < limit2;
}

}  // namespace

bool seed_shifts_within_skin(std::span<const RelaxNeighbours> slices, const ShiftRegions& regions,
                             const RelaxConstants& constants, std::vector<ShiftBox>& merged) {
    const std::size_t count = regions.columns * regions.rows;
    if (merged.size() != count) merged.assign(count, ShiftBox{});
    for (const RelaxNeighbours& slice : slices) {
        if (slice.shifts_unbounded) return false;
    }
    std::size_t first = count;
    std::size_t end = 0;
    for (const RelaxNeighbours& slice : slices) {
        if (slice.shifts_first >= slice.shifts_end) continue;
        first = std::min(first, slice.shifts_first);
        end = std::max(end, slice.shifts_end);
        for (std::size_t r = slice.shifts_first; r < slice.shifts_end; ++r) {
            ShiftLanes box;
            ShiftLanes into;
            std::memcpy(&box, slice.shifts[r].reach, sizeof box);
            std::memcpy(&into, merged[r].reach, sizeof into);
            into = into < box ? box : into;
            std::memcpy(merged[r].reach, &into, sizeof into);
        }
    }
    // Each region against itself and the four of its neighbours that follow it (the other four see
    // it as one that follows them); regions from `end` on are empty.
    const double limit2 = constants.shift_limit2;
    const std::size_t columns = regions.columns;
    bool within = true;
    for (std::size_t r = first; r < end && within; ++r) {
        const ShiftBox& box = merged[r];
        if (box.reach[0] == -std::numeric_limits<double>::infinity()) continue;
        const std::size_t column = r % columns;
        within = shift_boxes_within(box, box, limit2) &&
                 (column + 1 == columns || r + 1 >= end || shift_boxes_within(box, merged[r + 1], limit2)) &&
                 (column == 0 || r + columns - 1 >= end || shift_boxes_within(box, merged[r + columns - 1], limit2)) &&
                 (r + columns >= end || shift_boxes_within(box, merged[r + columns], limit2)) &&
                 (column + 1 == columns || r + columns + 1 >= end ||
                  shift_boxes_within(box, merged[r + columns + 1], limit2));
    }
    std::fill(merged.begin() + static_cast<std::ptrdiff_t>(std::min(first, end)),
              merged.begin() + static_cast<std::ptrdiff_t>(end), ShiftBox{});
    return within;
}

std::size_t relax_seed_workers(std::size_t n, std::size_t processors) {
    if (n < kRelaxSeedsThreadedMinimum) return 1;
    return nextgen_worker_limit(processors);
}

namespace {

// Cells first .. last of one axis of the 5 x 5 block, narrowed to those that can hold a point closer
// than the neighbour radius (reach_cells, in cells) to v. A cell whose every point lies the radius or
// more away along the axis gives no neighbour: the difference rounds to at least the radius, its
// square to at least the radius squared, and so does the sum. Narrowed only where v's own cell is
// not a clamped one and the cell numbers are small enough that the 1e-6 cell of slack is far above
// the rounding of the products; otherwise the block is kept whole.
struct CellSpan {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};
inline CellSpan cells_within_reach(double v, double inverse_cell, double reach_cells, std::uint64_t count,
                            std::uint64_t first, std::uint64_t last) {
    constexpr std::uint64_t kNarrowedCellLimit = std::uint64_t{1} << 24;
    const double s = v * inverse_cell;
    if (count > kNarrowedCellLimit || !(s >= 0.0) || !(s < static_cast<double>(static_cast<std::int64_t>(count)))) {
        return {first, last};
    }
    const double lo = s - reach_cells - 1e-6;
    const double hi = s + reach_cells + 1e-6;
    if (lo > static_cast<double>(static_cast<std::int64_t>(first))) first = static_cast<std::uint64_t>(static_cast<std::int64_t>(lo));
    if (hi < static_cast<double>(static_cast<std::int64_t>(last))) last = static_cast<std::uint64_t>(static_cast<std::int64_t>(hi));
    return {first, last};
}


// Gathers the filed points at..to closer than the radius to p, two points at a time, into the
// squared distances d2 and the places `place` from `count` on. Each point is written whatever its
// distance and kept by advancing the count only when it is a neighbour: the test keeps about one
// candidate in four, too irregular a branch to predict.
inline std::size_t gather_neighbours(const SeedPoint* position, std::uint32_t at, std::uint32_t to, DoublePair p,
                                     double N2, double* d2, std::uint32_t* place, std::size_t count) {
    using Lanes = std::int64_t __attribute__((vector_size(16)));
    for (; at + 1 < to; at += 2) {
        const DoublePair a = p - load_point(position + at);
        const DoublePair b = p - load_point(position + at + 1);
        const DoublePair aa = a * a;
        const DoublePair bb = b * b;
        // (dx_a^2 + dy_a^2, dx_b^2 + dy_b^2)
        const DoublePair sums = __builtin_shufflevector(aa, bb, 0, 2) + __builtin_shufflevector(aa, bb, 1, 3);
        const Lanes kept = sums < DoublePair{N2, N2};  // -1 where kept
        d2[count] = sums[0];
        place[count] = at;
        count -= static_cast<std::size_t>(kept[0]);
        d2[count] = sums[1];
        place[count] = at + 1;
        count -= static_cast<std::size_t>(kept[1]);
    }
    if (at < to) {
        const DoublePair a = p - load_point(position + at);
        const DoublePair aa = a * a;
        const double sum = aa[0] + aa[1];
        d2[count] = sum;
        place[count] = at;
        count += sum < N2 ? 1 : 0;
    }
    return count;
}

// Sorts the n neighbours at d2[0..n), place[0..n) (seed indices) by squared distance, then by
// index. Every squared distance here is a finite sum of squares, never -0.0 or NaN, so the plain
// comparison is the total order, and the sorted list does not depend on the order the neighbours
// came in. Short lists by insertion, which stops at the -infinity kept at d2[-1] (and takes a list
// nearly in order, as the kept lists come, in about one comparison an entry); longer ones through
// records and the general sort.
__attribute__((noinline)) void sort_long_neighbour_list(double* d2, std::uint32_t* place, std::size_t n,
                                                       std::vector<NeighbourRecord>& records) {
    records.resize(n);
    for (std::size_t k = 0; k < n; ++k) records[k] = {d2[k], 0.0, 0.0, place[k]};
    std::sort(records.begin(), records.end(), [](const NeighbourRecord& a, const NeighbourRecord& b) {
        if (a.d2 != b.d2) return a.d2 < b.d2;
        return a.index < b.index;
    });
    for (std::size_t k = 0; k < n; ++k) {
        d2[k] = records[k].d2;
        place[k] = static_cast<std::uint32_t>(records[k].index);
    }
}

// Inline, with the long lists out of line: the short ones are nearly all, and a call's saving and
// restoring of the walk's registers cost a good part of a sort of six.
// The entries before `sorted` (at least 1) are known to be in order already; an insertion sort
// leaves them as they are until the first entry it moves, so it may start there.
inline void sort_neighbours(double* d2, std::uint32_t* place, std::size_t n,
                            std::vector<NeighbourRecord>& records, std::size_t sorted = 1) {
    if (n <= kV5InsertionSortLimit) {
        for (std::size_t i = sorted; i < n; ++i) {
            const double moving_d2 = d2[i];
            const std::uint32_t moving_place = place[i];
            std::size_t at = i;
            while (moving_d2 < d2[at - 1] || (moving_d2 == d2[at - 1] && moving_place < place[at - 1])) {
                d2[at] = d2[at - 1];
                place[at] = place[at - 1];
                --at;
            }
            d2[at] = moving_d2;
            place[at] = moving_place;
        }
        return;
    }
    sort_long_neighbour_list(d2, place, n, records);
}

// The neighbours among a seed's kept candidates list[0..listed): those closer than the radius to p,
// by the same differences, squares and sum as gather_neighbours, into d2 and place from 0 in the
// candidates' order; the others, in their order, moved to the front of the list. Returns the
// neighbours' count.
inline std::size_t filter_candidates(const SeedPoint* position, std::uint32_t* list, std::size_t listed,
                                     DoublePair p, double N2, double* d2, std::uint32_t* place) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < listed; ++at) {
        const std::uint32_t j = list[at];
        const DoublePair a = p - load_point(position + j);
        const DoublePair aa = a * a;
        const double sum = aa[0] + aa[1];
        d2[count] = sum;
        place[count] = j;
        list[at - count] = j;
        count += sum < N2 ? 1 : 0;
    }
    return count;
}

#if defined(__x86_64__)
// The lanes of a group of four candidates as the pairwise sums of the wide walk leave them: lane L
// holds candidate {0, 2, 1, 3}[L] (the wide filter loads its pairs so that lane L holds candidate
// L, and keeps the candidates' order). Per mask of kept lanes: the 32-bit halves of the kept lanes
// packed to the front, the candidates they hold and how many there are (one 64-byte entry); per
// count of candidates left at the end of a run (1 to 3), the lanes that hold them.
struct WideGatherEntry {
    std::int32_t halves[8] = {};
    std::uint32_t candidate[4] = {};
    std::uint64_t kept = 0;
    std::uint64_t unused = 0;
};
struct WideGatherTables {
    WideGatherEntry entry[16];
    std::uint32_t lanes_left[4] = {};
    std::uint32_t lanes_but[5] = {};  // per candidate 0 to 3, every lane but its own; 4: every lane
};
constexpr WideGatherTables make_wide_gather_tables(bool in_order) {
    const std::uint32_t candidate_of_lane[4] = {0, in_order ? 1U : 2U, in_order ? 2U : 1U, 3};
    WideGatherTables t;
    for (std::uint32_t mask = 0; mask < 16; ++mask) {
        std::uint32_t k = 0;
        for (std::uint32_t lane = 0; lane < 4; ++lane) {
            if ((mask >> lane & 1U) == 0) continue;
            t.entry[mask].halves[2 * k] = static_cast<std::int32_t>(2 * lane);
            t.entry[mask].halves[2 * k + 1] = static_cast<std::int32_t>(2 * lane + 1);
            t.entry[mask].candidate[k] = candidate_of_lane[lane];
            ++k;
        }
        t.entry[mask].kept = k;
    }
    for (std::uint32_t left = 0; left < 4; ++left) {
        for (std::uint32_t lane = 0; lane < 4; ++lane) {
            if (candidate_of_lane[lane] < left) t.lanes_left[left] |= 1U << lane;
        }
    }
    for (std::uint32_t skipped = 0; skipped <= 4; ++skipped) {
        for (std::uint32_t lane = 0; lane < 4; ++lane) {
            if (candidate_of_lane[lane] != skipped) t.lanes_but[skipped] |= 1U << lane;
        }
    }
    return t;
}
alignas(64) constexpr WideGatherTables kWideGather = make_wide_gather_tables(false);
alignas(64) constexpr WideGatherTables kFilterGather = make_wide_gather_tables(true);

// One group of four filed points from `point` on: the same differences, squares and sums as the
// portable walk, each lane rounded as the scalar operation (the pairwise sum adds dx^2 and dy^2 of
// one point); the kept ones among `lanes` are packed to the front of four entries written at
// d2 + count and place + count (`first` holds the place of the group's first point in each lane).
__attribute__((target("avx2"))) inline std::size_t keep_wide_group(const double* point, __m256d centre, __m256d limit,
                                                                  std::uint32_t lanes, __m128i first, double* d2,
                                                                  std::uint32_t* place, std::size_t count) {
    const __m256d a = _mm256_sub_pd(centre, _mm256_loadu_pd(point));
    const __m256d b = _mm256_sub_pd(centre, _mm256_loadu_pd(point + 4));
    const __m256d sums = _mm256_hadd_pd(_mm256_mul_pd(a, a), _mm256_mul_pd(b, b));
    const auto below = static_cast<std::uint32_t>(_mm256_movemask_pd(_mm256_cmp_pd(sums, limit, _CMP_LT_OQ)));
    const WideGatherEntry& entry = kWideGather.entry[below & lanes];
    const __m256i halves = _mm256_load_si256(reinterpret_cast<const __m256i*>(entry.halves));
    _mm256_storeu_pd(d2 + count, _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(sums), halves)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(place + count),
                     _mm_add_epi32(first, _mm_load_si128(reinterpret_cast<const __m128i*>(entry.candidate))));
    return count + entry.kept;
}

// One group of four candidates list[at..at + 4) of filter_candidates_wide, the kept ones among
// `lanes`: neighbours to d2 + count and place + count, others to list + rest.
__attribute__((target("avx2"))) inline void filter_wide_group(const SeedPoint* position, std::uint32_t* list,
                                                             std::size_t at, std::uint32_t lanes, __m256d centre,
                                                             __m256d limit, double* d2, std::uint32_t* place,
                                                             std::size_t& count, std::size_t& rest) {
    const __m128 seeds = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(list + at)));
    const __m256d a = _mm256_sub_pd(centre, _mm256_loadu2_m128d(&position[list[at + 2]].x, &position[list[at]].x));
    const __m256d b = _mm256_sub_pd(centre, _mm256_loadu2_m128d(&position[list[at + 3]].x, &position[list[at + 1]].x));
    const __m256d sums = _mm256_hadd_pd(_mm256_mul_pd(a, a), _mm256_mul_pd(b, b));
    const auto below = static_cast<std::uint32_t>(_mm256_movemask_pd(_mm256_cmp_pd(sums, limit, _CMP_LT_OQ)));
    const WideGatherEntry& kept = kFilterGather.entry[below & lanes];
    const WideGatherEntry& dropped = kFilterGather.entry[~below & lanes];
    const __m256i halves = _mm256_load_si256(reinterpret_cast<const __m256i*>(kept.halves));
    _mm256_storeu_pd(d2 + count, _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(sums), halves)));
    _mm_storeu_ps(reinterpret_cast<float*>(place + count),
                  _mm_permutevar_ps(seeds, _mm_load_si128(reinterpret_cast<const __m128i*>(kept.candidate))));
    // (rest <= at: the store reaches no candidate not yet read.)
    _mm_storeu_ps(reinterpret_cast<float*>(list + rest),
                  _mm_permutevar_ps(seeds, _mm_load_si128(reinterpret_cast<const __m128i*>(dropped.candidate))));
    count += kept.kept;
    rest += dropped.kept;
}

// filter_candidates four candidates at a time, with the sums of keep_wide_group (the pairs loaded
// so that lane L holds candidate L). Reads up to three candidates past the list and their positions
// (the list's slack, which holds seeds), never keeps them; writes up to three entries past the last
// neighbour and, into the list's slack at most, past the last other.
__attribute__((target("avx2"))) inline std::size_t filter_candidates_wide(const SeedPoint* position,
                                                                         std::uint32_t* list, std::size_t listed,
                                                                         double px, double py, double N2, double* d2,
                                                                         std::uint32_t* place) {
    const __m256d centre = _mm256_setr_pd(px, py, px, py);
    const __m256d limit = _mm256_set1_pd(N2);
    std::size_t count = 0;
    std::size_t rest = 0;
    std::size_t at = 0;
    for (; at + 4 <= listed; at += 4) filter_wide_group(position, list, at, 15U, centre, limit, d2, place, count, rest);
    if (at < listed) {
        filter_wide_group(position, list, at, kFilterGather.lanes_left[listed - at], centre, limit, d2, place, count,
                          rest);
    }
    return count;
}

// list[k] = filed_index[place[k]] for k < n, four at a time: writes up to three entries past n, and
// looks up the three entries of place past n too (which must be below the number of points).
__attribute__((target("avx2"))) inline void seeds_of_places_wide(const std::uint32_t* filed_index,
                                                                const std::uint32_t* place, std::size_t n,
                                                                std::uint32_t* list) {
    for (std::size_t at = 0; at < n; at += 4) {
        const __m128i places = _mm_loadu_si128(reinterpret_cast<const __m128i*>(place + at));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(list + at),
                         _mm_i32gather_epi32(reinterpret_cast<const int*>(filed_index), places, 4));
    }
}

// How many entries of the list d2[0..n), place[0..n) from the first on are in order (squared
// distances ascending, equal ones by index), for n up to 8 (reads nine entries of each; 1 for a
// longer list): n means the sort has nothing to do. The kept lists come in the last iteration's
// order, so this is the common case, often with exact ties (seeds of the lattice whose offsets
// mirror each other).
__attribute__((target("avx2"))) inline std::size_t sorted_prefix_wide(const double* d2, const std::uint32_t* place,
                                                                     std::size_t n) {
    if (n > 8) return 1;
    const __m256d low = _mm256_loadu_pd(d2);
    const __m256d low_next = _mm256_loadu_pd(d2 + 1);
    const __m256d high = _mm256_loadu_pd(d2 + 4);
    const __m256d high_next = _mm256_loadu_pd(d2 + 5);
    const auto below = static_cast<std::uint32_t>(_mm256_movemask_pd(_mm256_cmp_pd(low, low_next, _CMP_LT_OQ)) |
                                                  _mm256_movemask_pd(_mm256_cmp_pd(high, high_next, _CMP_LT_OQ)) << 4);
    const auto equal = static_cast<std::uint32_t>(_mm256_movemask_pd(_mm256_cmp_pd(low, low_next, _CMP_EQ_OQ)) |
                                                  _mm256_movemask_pd(_mm256_cmp_pd(high, high_next, _CMP_EQ_OQ)) << 4);
    // Indices compared as unsigned numbers (the sign bit flipped for the signed comparison).
    const __m256i flip = _mm256_set1_epi32(static_cast<int>(0x8000'0000U));
    const __m256i index = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(place)), flip);
    const __m256i index_next = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(place + 1)), flip);
    const auto index_below = static_cast<std::uint32_t>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(index_next, index))));
    const std::uint32_t pairs = n == 0 ? 0U : (1U << (n - 1)) - 1U;  // entry k against k + 1, k < n - 1
    const std::uint32_t out_of_order = ~(below | (equal & index_below)) & pairs;
    // Entry k + 1 of the first pair out of order is the first not in order.
    return out_of_order == 0 ? n : static_cast<std::size_t>(__builtin_ctz(out_of_order)) + 1;
}

// gather_neighbours four candidates at a time, whole groups and then the rest of the run; reads up
// to three points past the run (the filing's padding at the end), never keeps them. With
// `kAroundOwn` the run holds the seed's own place `own`, which is never kept: the group that holds
// it leaves its lane out (one run, instead of the two around it).
template <bool kAroundOwn>
__attribute__((target("avx2"))) inline std::size_t gather_neighbours_wide(const SeedPoint* position, std::uint32_t at,
                                                                         std::uint32_t to, std::uint32_t own,
                                                                         double px, double py, double N2, double* d2,
                                                                         std::uint32_t* place, std::size_t count) {
    const __m256d centre = _mm256_setr_pd(px, py, px, py);
    const __m256d limit = _mm256_set1_pd(N2);
    const double* point = &position[at].x;
    const double* const whole_end = point + 2 * ((to - at) & ~3U);
    __m128i first = _mm_set1_epi32(static_cast<int>(at));
    const __m128i step = _mm_set1_epi32(4);
    // Every lane but the own place's, in the group from place `group` on.
    const auto not_own = [own](std::uint32_t group) {
        return kWideGather.lanes_but[std::min<std::uint32_t>(own - group, 4)];
    };
    std::uint32_t group = at;
    for (; point < whole_end; point += 8, group += 4) {
        std::uint32_t lanes = 15;
        if constexpr (kAroundOwn) lanes = not_own(group);
        count = keep_wide_group(point, centre, limit, lanes, first, d2, place, count);
        first = _mm_add_epi32(first, step);
    }
    const std::uint32_t left = (to - at) & 3U;
    if (left != 0) {
        std::uint32_t lanes = kWideGather.lanes_left[left];
        if constexpr (kAroundOwn) lanes &= not_own(group);
        count = keep_wide_group(point, centre, limit, lanes, first, d2, place, count);
    }
    return count;
}

// sample_raster_bilinear of a raster of at least 2 x 2 and under 2^30 pixels a side, x and y side
// by side: the same products, clamps (NaN kept) and truncations lane by lane, and the same sum.
// On such a raster the clamped coordinate is below W - 1 (H - 1), so the second pixel of each
// axis is always the next one.
__attribute__((target("avx2"))) inline double sample_bilinear_wide(const float* F, const RasterSampler& s, double x,
                                                                  double y) {
    __m128d uv = _mm_sub_pd(_mm_mul_pd(_mm_setr_pd(x, y), _mm_setr_pd(s.inv_sx, s.inv_sy)), _mm_set1_pd(0.5));
    uv = _mm_max_pd(_mm_setzero_pd(), uv);                      // v < 0 ? 0 : v
    uv = _mm_min_pd(_mm_setr_pd(s.u_limit, s.v_limit), uv);     // limit < v ? limit : v
    const __m128d known = _mm_and_pd(uv, _mm_cmpord_pd(uv, uv));  // NaN truncates to 0
    const __m128i first = _mm_cvttpd_epi32(known);
    const __m128d f = _mm_sub_pd(uv, _mm_cvtepi32_pd(first));
    const auto x0 = static_cast<std::int64_t>(_mm_cvtsi128_si32(first));
    const auto y0 = static_cast<std::int64_t>(_mm_extract_epi32(first, 1));
    const float* const at = F + y0 * s.W + x0;
    const __m128d top = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at))));
    const __m128d bottom = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at + s.W))));
    const __m128d rest = _mm_sub_pd(_mm_set1_pd(1.0), f);          // (1 - fx, 1 - fy)
    const __m128d across = _mm_unpacklo_pd(rest, f);               // (1 - fx, fx)
    const __m128d t01 = _mm_mul_pd(_mm_mul_pd(across, _mm_unpackhi_pd(rest, rest)), top);
    const __m128d t23 = _mm_mul_pd(_mm_mul_pd(across, _mm_unpackhi_pd(f, f)), bottom);
    const double sum = _mm_cvtsd_f64(_mm_hadd_pd(t01, t01)) + _mm_cvtsd_f64(t23);
    return sum + _mm_cvtsd_f64(_mm_unpackhi_pd(t23, t23));
}

// fill_field_gradient of a raster of at least 3 x 3 and under 2^30 pixels a side, x and y side by
// side: the same quotients and differences lane by lane, and the rounding half away from zero
// without the library's call: the truncation, one further from zero where the part it dropped is a
// half or more (that part is exact). The rounded value is clamped to 1 .. W - 2 (H - 2) before it is
// converted, which is what the clamp of the saturated integer gives, NaN taking the second pixel.
__attribute__((target("avx2"))) inline FillFieldGradient fill_field_gradient_wide(const float* F,
                                                                                 const PlacementParams& params,
                                                                                 double x, double y) {
    const __m128d spacing = _mm_setr_pd(params.sx, params.sy);
    const __m128d v = _mm_sub_pd(_mm_div_pd(_mm_setr_pd(x, y), spacing), _mm_set1_pd(0.5));
    const __m128d truncated = _mm_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    // Below zero every rounding is clamped to the second pixel, so only upwards is one further away.
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d away = _mm_and_pd(_mm_cmpge_pd(_mm_sub_pd(v, truncated), _mm_set1_pd(0.5)), one);
    const __m128d last = _mm_setr_pd(static_cast<double>(params.W - 2), static_cast<double>(params.H - 2));
    // (max gives its second operand for a NaN first one.)
    const __m128d at = _mm_min_pd(_mm_max_pd(_mm_add_pd(truncated, away), one), last);
    const __m128i index = _mm_cvttpd_epi32(at);
    const auto ix = static_cast<std::int64_t>(_mm_cvtsi128_si32(index));
    const auto iy = static_cast<std::int64_t>(_mm_extract_epi32(index, 1));
    const auto W = static_cast<std::int64_t>(params.W);
    const float* const centre = F + iy * W + ix;
    const __m128d after = _mm_setr_pd(static_cast<double>(centre[1]), static_cast<double>(centre[W]));
    const __m128d before = _mm_setr_pd(static_cast<double>(centre[-1]), static_cast<double>(centre[-W]));
    const __m128d g = _mm_div_pd(_mm_sub_pd(after, before), _mm_mul_pd(_mm_set1_pd(2.0), spacing));
    return {_mm_cvtsd_f64(g), _mm_cvtsd_f64(_mm_unpackhi_pd(g, g))};
}

// point_grid_cell of a grid under 2^30 cells a side, x and y side by side (NaN and below the
// first cell giving the first, at or beyond the last giving the last).
__attribute__((target("avx2"))) inline PointGridCell point_grid_cell_wide(double x, double y, double inverse_cell,
                                                                        double last_column, double last_row) {
    __m128d s = _mm_mul_pd(_mm_setr_pd(x, y), _mm_set1_pd(inverse_cell));
    s = _mm_min_pd(_mm_max_pd(s, _mm_setzero_pd()), _mm_setr_pd(last_column, last_row));
    const __m128i cell = _mm_cvttpd_epi32(s);
    return {static_cast<std::uint64_t>(_mm_cvtsi128_si32(cell)), static_cast<std::uint64_t>(_mm_extract_epi32(cell, 1))};
}

// point_grid_cell and the cells_within_reach of both axes for a grid of at most 2^24 cells a side,
// x and y side by side: the cell as point_grid_cell_wide; the 5 x 5 block clipped to the grid; and
// where the coordinate lies on the grid, its ends moved in to the truncations of s - reach - 1e-6
// and s + reach + 1e-6 when those lie inside them (the larger of the first cell and the lower
// truncation, the smaller of the last cell and the upper one, which is the same).
__attribute__((target("avx2"))) inline void seed_block_wide(double x, double y, double inverse_cell,
                                                           double reach_cells, double last_column,
                                                           double last_row, PointGridCell& cell,
                                                           CellSpan& columns, CellSpan& rows) {
    const __m128d zero = _mm_setzero_pd();
    const __m128d last = _mm_setr_pd(last_column, last_row);
    const __m128d s = _mm_mul_pd(_mm_setr_pd(x, y), _mm_set1_pd(inverse_cell));
    const __m128i at = _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(s, zero), last));
    const __m128i last_cell = _mm_cvttpd_epi32(last);
    const __m128i two = _mm_set1_epi32(2);
    const __m128i first_in_block = _mm_max_epi32(_mm_sub_epi32(at, two), _mm_setzero_si128());
    const __m128i last_in_block = _mm_min_epi32(_mm_add_epi32(at, two), last_cell);
    const __m128d reach = _mm_set1_pd(reach_cells);
    const __m128d slack = _mm_set1_pd(1e-6);
    const __m128i lower = _mm_cvttpd_epi32(_mm_sub_pd(_mm_sub_pd(s, reach), slack));
    const __m128i upper = _mm_cvttpd_epi32(_mm_add_pd(_mm_add_pd(s, reach), slack));
    // On the grid: 0 <= s < cells along the axis (last + 1).
    const __m128d on_grid =
        _mm_and_pd(_mm_cmpge_pd(s, zero), _mm_cmplt_pd(s, _mm_add_pd(last, _mm_set1_pd(1.0))));
    const __m128i narrowed = _mm_shuffle_epi32(_mm_castpd_si128(on_grid), 0x08);  // 64-bit lanes to 32
    const __m128i first = _mm_blendv_epi8(first_in_block, _mm_max_epi32(first_in_block, lower), narrowed);
    const __m128i end = _mm_blendv_epi8(last_in_block, _mm_min_epi32(last_in_block, upper), narrowed);
    cell = {static_cast<std::uint64_t>(_mm_cvtsi128_si32(at)), static_cast<std::uint64_t>(_mm_extract_epi32(at, 1))};
    columns = {static_cast<std::uint64_t>(_mm_cvtsi128_si32(first)), static_cast<std::uint64_t>(_mm_cvtsi128_si32(end))};
    rows = {static_cast<std::uint64_t>(_mm_extract_epi32(first, 1)), static_cast<std::uint64_t>(_mm_extract_epi32(end, 1))};
}

// The terms of four neighbours of ranks rank .. rank + 3 from their offsets ux, uy and squared
// distances, added to h in rank order: each term worked out lane by lane as the portable sum does
// (the square root, the two divisions, the push or the pull). Both rates come from M - d: a pull's
// (M - d) 0.035 is exactly -((d - M) 0.035), so adding it is subtracting the portable pull. A push
// needs d < M and a pull M <= d, so no neighbour does both. A neighbour that neither pushes nor
// pulls, and a lane not holding one, gives +0, which leaves the sum as it is: the sum starts at +0
// and so is never -0.
struct WideForceConstants {
    __m256d target;
    __m256d radius;
    __m256d apart;
    __m256d push_rate;
    __m256d pull_rate;
};
__attribute__((target("avx2"))) inline WideForceConstants wide_force_constants(double M, double N) {
    return {_mm256_set1_pd(M), _mm256_set1_pd(N), _mm256_set1_pd(1e-8), _mm256_set1_pd(0.56), _mm256_set1_pd(0.035)};
}
__attribute__((target("avx2"))) inline __m128d add_wide_terms(__m128d h, __m256d ux, __m256d uy, __m256d d2,
                                                             __m256d holding, __m256d may_pull,
                                                             const WideForceConstants& c) {
    const __m256d d = _mm256_sqrt_pd(d2);
    const __m256d ex = _mm256_div_pd(ux, d);
    const __m256d ey = _mm256_div_pd(uy, d);
    const __m256d push = _mm256_and_pd(
        holding, _mm256_and_pd(_mm256_cmp_pd(d, c.apart, _CMP_GT_OQ), _mm256_cmp_pd(d, c.target, _CMP_LT_OQ)));
    const __m256d pull = _mm256_and_pd(may_pull, _mm256_and_pd(_mm256_cmp_pd(c.target, d, _CMP_LE_OQ),
                                                               _mm256_cmp_pd(d, c.radius, _CMP_LT_OQ)));
    const __m256d rates = _mm256_or_pd(_mm256_and_pd(push, c.push_rate), _mm256_and_pd(pull, c.pull_rate));
    const __m256d rate = _mm256_mul_pd(_mm256_sub_pd(c.target, d), rates);
    const __m256d acting = _mm256_or_pd(push, pull);
    const __m256d tx = _mm256_and_pd(acting, _mm256_mul_pd(rate, ex));
    const __m256d ty = _mm256_and_pd(acting, _mm256_mul_pd(rate, ey));
    // (x, y) of the terms 0 and 2, and of 1 and 3.
    const __m256d t02 = _mm256_unpacklo_pd(tx, ty);
    const __m256d t13 = _mm256_unpackhi_pd(tx, ty);
    h = _mm_add_pd(h, _mm256_castpd256_pd128(t02));
    h = _mm_add_pd(h, _mm256_castpd256_pd128(t13));
    h = _mm_add_pd(h, _mm256_extractf128_pd(t02, 1));
    return _mm_add_pd(h, _mm256_extractf128_pd(t13, 1));
}

// The terms of the fifth and sixth neighbours of a list of five or six, added to h after the first
// four's: their offsets u as two points, (ux, uy) of the fifth and then of the sixth, and their
// squared distances (d2[4], d2[5]). Each lane's square root, division, rate and term are add_wide_terms' for its
// neighbour; the sixth holds a neighbour only in a list of six. The seventh and eighth lanes of the
// whole group would add +0, which leaves the sum as it is, so they are not added.
__attribute__((target("avx2"))) inline __m128d add_pair_terms(__m128d h, __m256d u, __m128d d2, std::size_t known,
                                                             const WideForceConstants& c) {
    const __m128d root = _mm_sqrt_pd(d2);
    const __m256d d = _mm256_setr_m128d(_mm_unpacklo_pd(root, root), _mm_unpackhi_pd(root, root));
    const __m256d e = _mm256_div_pd(u, d);
    // Both ranks are below six, so a neighbour held may push or pull.
    const __m256d holding = _mm256_castsi256_pd(
        _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<std::int64_t>(known)), _mm256_setr_epi64x(4, 4, 5, 5)));
    const __m256d push = _mm256_and_pd(_mm256_cmp_pd(d, c.apart, _CMP_GT_OQ), _mm256_cmp_pd(d, c.target, _CMP_LT_OQ));
    const __m256d pull = _mm256_and_pd(_mm256_cmp_pd(c.target, d, _CMP_LE_OQ), _mm256_cmp_pd(d, c.radius, _CMP_LT_OQ));
    const __m256d rates = _mm256_or_pd(_mm256_and_pd(push, c.push_rate), _mm256_and_pd(pull, c.pull_rate));
    const __m256d rate = _mm256_mul_pd(_mm256_sub_pd(c.target, d), rates);
    const __m256d acting = _mm256_and_pd(holding, _mm256_or_pd(push, pull));
    const __m256d t = _mm256_and_pd(acting, _mm256_mul_pd(rate, e));
    h = _mm_add_pd(h, _mm256_castpd256_pd128(t));
    return _mm_add_pd(h, _mm256_extractf128_pd(t, 1));
}

// The offsets from the centre to the seeds list[0..4), each coordinate in lane order, and their
// squared distances: the same differences, squares and sums as the walk's and the filter's.
struct WideOffsets {
    __m256d ux;
    __m256d uy;
    __m256d d2;
};
__attribute__((target("avx2"))) inline WideOffsets wide_offsets(const SeedPoint* position, const std::uint32_t* list,
                                                               __m256d centre_x, __m256d centre_y) {
    // (x0, y0, x2, y2) and (x1, y1, x3, y3), then each coordinate in lane order.
    const __m256d even = _mm256_loadu2_m128d(&position[list[2]].x, &position[list[0]].x);
    const __m256d odd = _mm256_loadu2_m128d(&position[list[3]].x, &position[list[1]].x);
    const __m256d ux = _mm256_sub_pd(centre_x, _mm256_unpacklo_pd(even, odd));
    const __m256d uy = _mm256_sub_pd(centre_y, _mm256_unpackhi_pd(even, odd));
    return {ux, uy, _mm256_add_pd(_mm256_mul_pd(ux, ux), _mm256_mul_pd(uy, uy))};
}

// The move of a seed from its sorted neighbour list, four neighbours at a time (add_wide_terms).
// The four neighbours' x and y lie in lanes of their own, so the distances, rates and terms need
// no shuffles. Reads three entries past the list (the walk's room). The move comes back in a
// register: a store of the vector type may stand for any memory, and the step would then read its
// constants and arrays' places again after it.
__attribute__((target("avx2"))) inline __m128d wide_neighbour_forces(const std::uint32_t* place,
                                                                    std::size_t count, const SeedPoint* position,
                                                                    double px, double py, double M, double N) {
    const __m256d centre_x = _mm256_set1_pd(px);
    const __m256d centre_y = _mm256_set1_pd(py);
    const WideForceConstants constants = wide_force_constants(M, N);
    // Each lane's rank, against the list's length (the lanes that hold a neighbour) and against the
    // six nearest or the length if shorter (the lanes that may pull).
    const auto listed = static_cast<std::int64_t>(count);
    const __m256i holding_below = _mm256_set1_epi64x(listed);
    const __m256i pulling_below = _mm256_set1_epi64x(std::min<std::int64_t>(listed, 6));
    const __m256i four = _mm256_set1_epi64x(4);
    __m256i rank = _mm256_setr_epi64x(0, 1, 2, 3);
    __m128d h = _mm_setzero_pd();
    for (std::size_t at = 0; at < count; at += 4, rank = _mm256_add_epi64(rank, four)) {
        const __m256d holding = _mm256_castsi256_pd(_mm256_cmpgt_epi64(holding_below, rank));
        const __m256d may_pull = _mm256_castsi256_pd(_mm256_cmpgt_epi64(pulling_below, rank));
        // The squared distances again from the offsets, the walk's very sums: a load of four that
        // the walk and the sort stored in pieces would wait for the stores.
        const WideOffsets u = wide_offsets(position, place + at, centre_x, centre_y);
        h = add_wide_terms(h, u.ux, u.uy, u.d2, holding, may_pull, constants);
    }
    return h;
}

// The neighbour list's split kept from the last step, checked in place: the first `others` of the
// seed's listed candidates no nearer than the radius (as the filter tests them), and the `known`
// (0 to 8) after them in order by squared distance and then index. Then those of them nearer than
// the radius are the very list the filter and the sort would give, and the move is
// wide_neighbour_forces' over them: one that has gone to the radius or beyond stands after them in
// the order and adds +0, as a lane past the list does, without taking a rank from any of them.
// Returns false, with `moved` untouched, when the split no longer holds (the move in a register,
// as wide_neighbour_forces'). Reads up to three candidates past the list (its slack, which holds
// seeds).
__attribute__((target("avx2"))) inline bool settled_neighbour_forces(const SeedPoint* position,
                                                                    const std::uint32_t* list, std::size_t others,
                                                                    std::size_t known, double px, double py,
                                                                    double N2, double M, double N, __m128d& moved) {
    const __m256d centre = _mm256_setr_pd(px, py, px, py);
    const __m256d limit = _mm256_set1_pd(N2);
    for (std::size_t at = 0; at < others; at += 4) {
        const std::uint32_t lanes = at + 4 <= others ? 15U : kFilterGather.lanes_left[others - at];
        const __m256d a = _mm256_sub_pd(centre, _mm256_loadu2_m128d(&position[list[at + 2]].x, &position[list[at]].x));
        const __m256d b =
            _mm256_sub_pd(centre, _mm256_loadu2_m128d(&position[list[at + 3]].x, &position[list[at + 1]].x));
        const __m256d sums = _mm256_hadd_pd(_mm256_mul_pd(a, a), _mm256_mul_pd(b, b));
        if ((static_cast<std::uint32_t>(_mm256_movemask_pd(_mm256_cmp_pd(sums, limit, _CMP_LT_OQ))) & lanes) != 0) {
            return false;
        }
    }
    if (known == 0) {
        moved = _mm_setzero_pd();
        return true;
    }
    const std::uint32_t* const near = list + others;
    const __m256d centre_x = _mm256_set1_pd(px);
    const __m256d centre_y = _mm256_set1_pd(py);
    // The second group repeats the first for a list of four or fewer (its lanes hold none), so that
    // nothing is read past the list's slack. A fifth and sixth neighbour (the lattice's six) stand
    // as a pair of points, (ux, uy) side by side, whose two terms take one square root of two lanes
    // and one division of four instead of the whole group's root and two divisions.
    const bool second = known > 4;
    const bool pair = second && known <= 6;
    const std::uint32_t* const upper = near + (second ? 4 : 0);
    const WideOffsets low = wide_offsets(position, near, centre_x, centre_y);
    WideOffsets high{};
    __m256d pair_u = _mm256_setzero_pd();
    if (pair) {
        const __m128d centre = _mm_setr_pd(px, py);
        const __m128d fifth = _mm_sub_pd(centre, _mm_loadu_pd(&position[upper[0]].x));
        const __m128d sixth = _mm_sub_pd(centre, _mm_loadu_pd(&position[upper[1]].x));
        pair_u = _mm256_setr_m128d(fifth, sixth);
        // (d2[4], d2[5], -, -): the same squares and sums as wide_offsets'; the order check reads no
        // lane past the list.
        high.d2 = _mm256_zextpd128_pd256(_mm_hadd_pd(_mm_mul_pd(fifth, fifth), _mm_mul_pd(sixth, sixth)));
    } else {
        high = wide_offsets(position, upper, centre_x, centre_y);
    }
    // Entry k against entry k + 1, for k + 1 < known: (d2[1], d2[2], d2[3], d2[4]) and (d2[5], d2[6],
    // d2[7], -), the indices likewise.
    const __m256d low_next = _mm256_shuffle_pd(low.d2, _mm256_permute2f128_pd(low.d2, high.d2, 0x21), 0x5);
    const __m256d high_next = _mm256_shuffle_pd(high.d2, _mm256_permute2f128_pd(high.d2, high.d2, 0x01), 0x5);
    const auto below =
        static_cast<std::uint32_t>(_mm256_movemask_pd(_mm256_cmp_pd(low.d2, low_next, _CMP_LT_OQ)) |
                                   _mm256_movemask_pd(_mm256_cmp_pd(high.d2, high_next, _CMP_LT_OQ)) << 4);
    const auto equal =
        static_cast<std::uint32_t>(_mm256_movemask_pd(_mm256_cmp_pd(low.d2, low_next, _CMP_EQ_OQ)) |
                                   _mm256_movemask_pd(_mm256_cmp_pd(high.d2, high_next, _CMP_EQ_OQ)) << 4);
    // Indices compared as unsigned numbers (the sign bit flipped for the signed comparison).
    const __m256i flip = _mm256_set1_epi32(static_cast<int>(0x8000'0000U));
    const __m256i index = _mm256_xor_si256(
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(upper), reinterpret_cast<const __m128i*>(near)), flip);
    const __m256i index_next = _mm256_permutevar8x32_epi32(index, _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7));
    const auto index_below = static_cast<std::uint32_t>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(index_next, index))));
    const std::uint32_t pairs = (1U << (known - 1)) - 1U;
    if ((~(below | (equal & index_below)) & pairs) != 0) return false;
    const WideForceConstants constants = wide_force_constants(M, N);
    const auto listed = static_cast<std::int64_t>(known);
    const __m256i holding_below = _mm256_set1_epi64x(listed);
    const __m256i pulling_below = _mm256_set1_epi64x(std::min<std::int64_t>(listed, 6));
    const __m256i rank = _mm256_setr_epi64x(0, 1, 2, 3);
    __m128d h = add_wide_terms(_mm_setzero_pd(), low.ux, low.uy, low.d2,
                               _mm256_castsi256_pd(_mm256_cmpgt_epi64(holding_below, rank)),
                               _mm256_castsi256_pd(_mm256_cmpgt_epi64(pulling_below, rank)), constants);
    if (pair) {
        h = add_pair_terms(h, pair_u, _mm256_castpd256_pd128(high.d2), known, constants);
    } else if (second) {
        const __m256i upper_rank = _mm256_add_epi64(rank, _mm256_set1_epi64x(4));
        h = add_wide_terms(h, high.ux, high.uy, high.d2,
                           _mm256_castsi256_pd(_mm256_cmpgt_epi64(holding_below, upper_rank)),
                           _mm256_castsi256_pd(_mm256_cmpgt_epi64(pulling_below, upper_rank)), constants);
    }
    moved = h;
    return true;
}
#endif

// Entries after each kept list, which hold seeds and which a step's work four at a time may read and
// write.
constexpr std::size_t kListSlack = 3;

// The candidate lists of a slice's seeds from the filing: per seed, the filed points closer than
// the lists' radius in the 5 x 5 cells around it, as seed indices in the walk's order. Cells that
// lie the radius or more away along a row or a column are not walked; cells columns.first ..
// columns.last of one row are one run of the filed points; the seed's own place is stepped over.
// Wide walks the candidates four at a time (instantiated only inside a function built for the wider
// instructions).
template <bool Wide>
inline __attribute__((always_inline)) void build_candidate_lists(std::size_t start, std::size_t length,
                                                                 std::span<const SeedPoint> old_positions,
                                                                 const PointGrid& grid, const FiledPoints& filed,
                                                                 const RelaxConstants& k,
                                                                 RelaxNeighbours& neighbours) {
    const double L = k.list_radius;
    const double L2 = L * L;
    const double reach_cells = L * grid.inverse_cell;
    // (cells_within_reach narrows only grids of at most 2^24 cells a side.)
    const bool wide_blocks = grid.columns <= (std::uint64_t{1} << 24) && grid.rows <= (std::uint64_t{1} << 24);
    const auto last_column = static_cast<double>(grid.columns - 1);
    const auto last_row = static_cast<double>(grid.rows - 1);
    const std::uint32_t* const cell_start = filed.start.data();
    const std::uint32_t* const filed_index = filed.index.data();
    const std::uint32_t* const filed_slot = filed.slot.data();
    const SeedPoint* const filed_position = filed.position.data();
    // The lists are written into the other of the slice's two buffers: steps cut by work have
    // written the tails of many of the last ones from other members' cores, and a write over those
    // lines would first fetch each from there.
    neighbours.candidates.swap(neighbours.spare_candidates);
    UnwrittenVector<std::uint32_t>& candidates = neighbours.candidates;
    if (candidates.empty()) candidates.resize(16 * length + kListSlack);  // about what a lattice needs
    std::size_t end = 0;
    neighbours.candidate_start.resize(length + 1);
    neighbours.built_at.assign(old_positions.begin() + static_cast<std::ptrdiff_t>(start),
                               old_positions.begin() + static_cast<std::ptrdiff_t>(start + length));
    neighbours.settled.assign(length, kRelaxNeighboursUnknown);
    std::size_t longest = 0;
    for (std::size_t i = start; i < start + length; ++i) {
        const SeedPoint p = old_positions[i];
        PointGridCell c;
        CellSpan columns;
        CellSpan rows;
        if (Wide && wide_blocks) {
            seed_block_wide(p.x, p.y, grid.inverse_cell, reach_cells, last_column, last_row, c, columns, rows);
        } else {
            c = point_grid_cell(grid, p.x, p.y);
            columns = cells_within_reach(p.x, grid.inverse_cell, reach_cells, grid.columns, c.cx >= 2 ? c.cx - 2 : 0,
                                         std::min(c.cx + 2, grid.columns - 1));
            rows = cells_within_reach(p.y, grid.inverse_cell, reach_cells, grid.rows, c.cy >= 2 ? c.cy - 2 : 0,
                                      std::min(c.cy + 2, grid.rows - 1));
        }
        const std::uint32_t self = filed_slot[i];
        const DoublePair centre = load_point(&old_positions[i]);
        // Every run lies between the first cell of the first row and the last cell of the last, so
        // the lists have room for them all once they have room for that stretch (and the
        // -infinity in front of them; a wide walk writes up to three entries past its last one).
        const std::uint32_t stretch = cell_start[rows.last * grid.columns + columns.last + 1] -
                                      cell_start[rows.first * grid.columns + columns.first];
        const std::size_t room = std::size_t{stretch} + 4;
        if (neighbours.d2.size() < room) {
            neighbours.d2.resize(2 * room);
            neighbours.place.resize(2 * room);
        }
        double* const d2 = neighbours.d2.data() + 1;
        std::uint32_t* const place = neighbours.place.data() + 1;
        std::size_t count = 0;
        for (std::uint64_t cy = rows.first; cy <= rows.last; ++cy) {
            const std::uint64_t row = cy * grid.columns;
            const std::uint32_t from = cell_start[row + columns.first];
            const std::uint32_t to = cell_start[row + columns.last + 1];
            if constexpr (Wide) {
                if (from <= self && self < to) {
                    count = gather_neighbours_wide<true>(filed_position, from, to, self, p.x, p.y, L2, d2, place,
                                                         count);
                } else {
                    count = gather_neighbours_wide<false>(filed_position, from, to, self, p.x, p.y, L2, d2, place,
                                                          count);
                }
            } else {
                if (from <= self && self < to) {
                    count = gather_neighbours(filed_position, from, self, centre, L2, d2, place, count);
                    count = gather_neighbours(filed_position, self + 1, to, centre, L2, d2, place, count);
                } else {
                    count = gather_neighbours(filed_position, from, to, centre, L2, d2, place, count);
                }
            }
        }
        // The lists' starts are 32-bit: a slice whose lists would pass that (only a crowd of
        // coincident seeds far beyond any layout could) is refused rather than wrapped.
        if (end + count + kListSlack > std::numeric_limits<std::uint32_t>::max()) {
            throw std::length_error("relaxation neighbour lists exceed 32-bit offsets");
        }
        if (candidates.size() < end + count + kListSlack) candidates.resize(2 * (end + count + kListSlack));
        neighbours.candidate_start[i - start] = static_cast<std::uint32_t>(end);
        std::uint32_t* const list = candidates.data() + end;
        if constexpr (Wide) {
            seeds_of_places_wide(filed_index, place, count, list);
        } else {
            for (std::size_t at = 0; at < count; ++at) list[at] = filed_index[place[at]];
        }
        for (std::size_t at = 0; at < kListSlack; ++at) list[count + at] = 0;
        end += count + kListSlack;
        longest = std::max(longest, count);
    }
    neighbours.candidate_start[length] = static_cast<std::uint32_t>(end);
    // Room for the longest list in the step's buffers (and the -infinity in front of d2 and place;
    // a wide filter writes up to three entries past its last one, and the order's check reads nine).
    const std::size_t room = std::max<std::size_t>(longest + 5, 10);
    if (neighbours.d2.size() < room) {
        neighbours.d2.resize(room);
        neighbours.place.resize(room);
    }
}

// A square below which a move's length is surely within the step limit L: below the square of L by
// far more than the roundings of L x L and of the length's own square root, so that the rounded
// root is at most L. -infinity (no move is let through unrooted) for a limit that is not a
// positive number of ordinary size, whose square could round to zero, to a denormal or be lost.
inline double step_limit_square_below(double limit) {
    if (!(limit >= 1e-100 && limit <= 1e100)) return -std::numeric_limits<double>::infinity();
    return limit * limit * (1.0 - 0x1p-40);
}

// Whether a seed at `now` stands half the skin or more (`limit2`, squared) from `built`, where its
// list was built. A seed off the finite plane has no neighbour and is nobody's, whatever the lists
// hold; one that came back onto it from there has moved without bound.
inline bool moved_past_skin(SeedPoint now, SeedPoint built, double limit2) {
    const double ex = now.x - built.x;
    const double ey = now.y - built.y;
    return !(ex * ex + ey * ey < limit2) && std::isfinite(now.x) && std::isfinite(now.y);
}

// Whether neither the seed nor any candidate of its list was moved by the last step. A seed that
// moved itself (most of those by the edge, which move step after step) needs no walk of its list,
// and a walk stops at the first group of four that holds a moved seed.
inline bool neighbourhood_unmoved(const std::uint8_t* moved, std::size_t self, const std::uint32_t* list,
                                  std::size_t listed) {
    if (moved[self] != 0) return false;
    std::size_t at = 0;
    for (; at + 4 <= listed; at += 4) {
        if ((moved[list[at]] | moved[list[at + 1]] | moved[list[at + 2]] | moved[list[at + 3]]) != 0) return false;
    }
    unsigned any = 0;
    for (; at < listed; ++at) any |= moved[list[at]];
    return any == 0;
}

// The seeds a step counts its stepping seeds in, per block of a slice from its first seed.
constexpr std::size_t kStepBlock = 64;

// The move of every seed of [start, start + length), a run of the seeds whose lists `neighbours`
// holds from seed `lists_from` on (the whole run when the lists are built); the step's buffers are
// `scratch`'s, which may be another run's lists. Whether a seed ended half the skin or more from
// where its list was built. The seeds that step (the others stand, their neighbourhoods unmoved)
// are counted in stepped_by_block, when given, by blocks from `lists_from`, on whose bounds the run
// starts and ends (or at the lists' end). Wide filters the candidates four at a time (instantiated
// only inside a function built for the wider instructions).
template <bool Wide>
inline __attribute__((always_inline)) bool relax_slice(
    std::size_t start, std::size_t length, std::size_t lists_from, std::span<const SeedPoint> old_positions,
    std::span<SeedPoint> new_positions, std::span<std::uint32_t> new_cells, const SeedFillValues& values,
    const PointGrid& grid, const FiledPoints& filed, std::span<const float> fill, const PlacementParams& params,
    const RelaxConstants& k, RelaxNeighbours& neighbours, RelaxNeighbours& scratch, std::uint32_t* stepped_by_block,
    bool build_lists) {
    if (build_lists) build_candidate_lists<Wide>(start, length, old_positions, grid, filed, k, neighbours);
    const std::size_t list_offset = start - lists_from;
    // The constants in locals: the records written below are doubles too, so the compiler would
    // otherwise read them again after every store.
    const double M = k.M;
    const double N = k.N;
    const double N2 = N * N;
    const double edge_zone = k.edge_zone;
    const double backing_distance = 1.3 * k.P;
    const double backing_depth = 0.3 * k.P;
    const double moved_limit2 = k.moved_limit2;
    const double within_step_limit2 = step_limit_square_below(k.step_limit);
    const RasterSampler sampler = raster_sampler(params);
    constexpr std::int64_t kWideSide = std::int64_t{1} << 30;
    const bool wide_samples = sampler.W >= 2 && sampler.H >= 2 && sampler.W < kWideSide && sampler.H < kWideSide;
    const bool wide_cells = grid.columns < std::uint64_t{kWideSide} && grid.rows < std::uint64_t{kWideSide};
    [[maybe_unused]] const bool wide_gradient = params.W >= 3 && params.H >= 3 && params.W < std::uint64_t{kWideSide} &&
                               params.H < std::uint64_t{kWideSide};
    const auto last_column = static_cast<double>(grid.columns - 1);
    const auto last_row = static_cast<double>(grid.rows - 1);

    // And the arrays' places: every store of a double below could be one of theirs for all the
    // compiler knows.
    const double push_zone = k.push_zone;
    const double target = k.target;
    const double steer_low = -0.16 * k.P;
    const double steer_high = 0.14 * k.P;
    const double step_limit = k.step_limit;
    const double band_low = k.r;
    const double band_right = params.width - k.r;
    const double band_top = params.height - k.r;
    const double fill_threshold = k.t;
    const double inverse_cell = grid.inverse_cell;
    const std::uint64_t columns = grid.columns;
    const bool carried = !values.old_values.empty();
    const double* const old_values = values.old_values.data();
    double* const new_values = values.new_values.data();
    SeedPoint* const new_position = new_positions.data();
    std::uint32_t* const new_cell = new_cells.data();
    std::uint8_t* const settled_of = neighbours.settled.data() + list_offset;
    const SeedPoint* const built_at = neighbours.built_at.data() + list_offset;
    const std::uint32_t* const old_cells = filed.cell.data();
    const SeedPoint* const position = old_positions.data();
    const std::uint32_t* const candidate_start = neighbours.candidate_start.data() + list_offset;
    std::uint32_t* const candidates = neighbours.candidates.data();
    double* const d2 = scratch.d2.data() + 1;
    std::uint32_t* const place = scratch.place.data() + 1;
    // The last step's moves stand for this one's only over the lists that step read.
    std::uint8_t* const moved_now = values.moved_now.empty() ? nullptr : values.moved_now.data();
    const std::uint8_t* const moved_before = carried && !build_lists && moved_now != nullptr &&
                                                     !values.moved_before.empty()
                                                 ? values.moved_before.data()
                                                 : nullptr;
    bool moved_far = false;
    // The block's count in a register: a store through the pointer could be to any list for all the
    // compiler knows.
    std::uint32_t stepping = 0;
    for (std::size_t i = start; i < start + length; ++i) {
        if (stepped_by_block != nullptr && i != start && (i - lists_from) % kStepBlock == 0) {
            stepped_by_block[(i - lists_from) / kStepBlock - 1] = stepping;
            stepping = 0;
        }
        const SeedPoint p = old_positions[i];
        std::uint32_t* const list = candidates + candidate_start[i - start];
        const std::size_t listed = candidate_start[i - start + 1] - candidate_start[i - start] - kListSlack;
        if (moved_before != nullptr && neighbourhood_unmoved(moved_before, i, list, listed)) {
            // Where the last step left it, with the cell and the fill value that step gave it.
            new_position[i - start] = p;
            new_cell[i - start] = old_cells[i];
            new_values[i - start] = old_values[i];
            moved_now[i - start] = 0;
            moved_far = moved_far || moved_past_skin(p, built_at[i - start], moved_limit2);
            continue;
        }
        ++stepping;
        const DoublePair centre = load_point(&old_positions[i]);
        // 2. Fill value, and with it whether the seed is by the edge.
        const double E = carried            ? old_values[i]
                         : Wide && wide_samples ? sample_bilinear_wide(fill.data(), sampler, p.x, p.y)
                                                : sample_raster_bilinear(fill, sampler, p.x, p.y);
        const bool near_edge = E < edge_zone;

        // 1. Neighbours closer than N, nearest first: the seed's candidates closer than N, by the
        // same differences, squares and sums as a walk of the filing would take. A seed closer than
        // N lies in the 5 x 5 cells about p (N is 1.55 cells), so these are the walk's neighbours
        // while the lists hold every seed closer than N. The wide form first checks the last
        // step's neighbours in place: most lists keep their neighbours and their order from one
        // step to the next, and then the filter, the sort and the list's new order would give them
        // as they stand, so their forces are taken at once.
        DoublePair h{0.0, 0.0};
        bool settled = false;
        const std::uint8_t known = settled_of[i - start];
        if constexpr (Wide) {
            if (known <= 8 && known <= listed) {
                __m128d moved;
                settled = settled_neighbour_forces(position, list, listed - known, known, p.x, p.y, N2, M, N, moved);
                if (settled) h = DoublePair(moved);
            }
        }
        std::size_t count = 0;
        if (!settled) {
            if constexpr (Wide) {
                count = filter_candidates_wide(position, list, listed, p.x, p.y, N2, d2, place);
            } else {
                count = filter_candidates(position, list, listed, centre, N2, d2, place);
            }
            if constexpr (Wide) {
                const std::size_t sorted = sorted_prefix_wide(d2, place, count);
                if (sorted < count) sort_neighbours(d2, place, count, scratch.records, sorted);
                settled_of[i - start] = count <= 8 ? static_cast<std::uint8_t>(count) : kRelaxNeighboursUnknown;
            } else {
                sort_neighbours(d2, place, count, scratch.records);
            }
            // The list ends with the neighbours in their order, for the next sort; four at a time,
            // into the list's slack at most.
            for (std::size_t at = 0; at < count; at += 4) {
                std::uint32_t* const to = list + (listed - count) + at;
                if constexpr (Wide) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(place + at)));
                } else {
                    to[0] = place[at];
                    to[1] = place[at + 1];
                    to[2] = place[at + 2];
                    to[3] = place[at + 3];
                }
            }
        }

        // 3. The edge normal, near the edge only.
        FillFieldGradient n{0.0, 0.0};
        if (near_edge) {
            FillFieldGradient g{0.0, 0.0};
            if constexpr (Wide) {
                g = wide_gradient ? fill_field_gradient_wide(fill.data(), params, p.x, p.y)
                                  : fill_field_gradient(fill, params, p.x, p.y);
            } else {
                g = fill_field_gradient(fill, params, p.x, p.y);
            }
            n = unit_fill_normal(g);
        }

        // 4. Neighbour forces, x and y side by side (four neighbours at a time in the wide form),
        // summed nearest first; the offset to each neighbour is worked out again as in the walk.
        bool backed = false;
        if constexpr (Wide) {
            if (!settled) {
                h = DoublePair(wide_neighbour_forces(place, count, position, p.x, p.y, M, N));
            }
            if (near_edge && settled) {
                // Whether any neighbour backs the seed: the known ones nearer than the radius, by
                // the filter's sums (which one backs it is of no account).
                const std::uint32_t* const near = list + (listed - known);
                for (std::size_t rank = 0; rank < known && !backed; ++rank) {
                    const DoublePair u = centre - load_point(position + near[rank]);
                    const DoublePair uu = u * u;
                    const double sum = uu[0] + uu[1];
                    if (!(sum < N2)) continue;
                    const double d = std::sqrt(sum);
                    backed = d < backing_distance && n.gx * u[0] + n.gy * u[1] > backing_depth;
                }
            } else if (near_edge) {
                // Whether any neighbour backs the seed.
                for (std::size_t rank = 0; rank < count && !backed; ++rank) {
                    const DoublePair u = centre - load_point(position + place[rank]);
                    const double d = std::sqrt(d2[rank]);
                    backed = d < backing_distance && n.gx * u[0] + n.gy * u[1] > backing_depth;
                }
            }
        } else {
            for (std::size_t rank = 0; rank < count; ++rank) {
                const DoublePair u = centre - load_point(position + place[rank]);
                const double d = std::sqrt(d2[rank]);
                const DoublePair e = u / DoublePair{d, d};
                if (d > 1e-8 && d < M) {
                    const double push = (M - d) * 0.56;
                    h += push * e;
                } else if (rank < 6 && M <= d && d < N) {
                    const double pull = (d - M) * 0.035;
                    h -= pull * e;
                }
                if (near_edge && d < backing_distance && n.gx * u[0] + n.gy * u[1] > backing_depth) backed = true;
            }
        }
        double hx = h[0];
        double hy = h[1];

        // 5. Edge term.
        if (near_edge && (E < push_zone || !backed)) {
            const double steer = clamp_min_max(target - E, steer_low, steer_high) * 0.22;
            hx += steer * n.gx;
            hy += steer * n.gy;
        }

        // 6. Step limit. Most moves are well within it, and those need no square root: the root
        // lies within the limit whenever its square does.
        const double length2 = hx * hx + hy * hy;
        if (!(length2 <= within_step_limit2)) {
            const double length_h = std::sqrt(length2);
            if (length_h > step_limit) {
                const double scale = step_limit / length_h;
                hx *= scale;
                hy *= scale;
            }
        }

        // 7, 8. Candidate in the frame band, taken only on the fill region.
        const SeedPoint q{clamp_min_max(p.x + hx, band_low, band_right), clamp_min_max(p.y + hy, band_low, band_top)};
        const double Eq = Wide && wide_samples ? sample_bilinear_wide(fill.data(), sampler, q.x, q.y)
                                               : sample_raster_bilinear(fill, sampler, q.x, q.y);
        SeedPoint now = p;
        if (Eq >= fill_threshold) {
            const PointGridCell moved = Wide && wide_cells
                                            ? point_grid_cell_wide(q.x, q.y, inverse_cell, last_column, last_row)
                                            : point_grid_cell(grid, q.x, q.y);
            now = q;
            new_position[i - start] = q;
            new_cell[i - start] = static_cast<std::uint32_t>(moved.cx + moved.cy * columns);
            new_values[i - start] = Eq;
        } else {
            new_position[i - start] = p;
            new_cell[i - start] = old_cells[i];
            new_values[i - start] = E;
        }
        moved_far = moved_far || moved_past_skin(now, built_at[i - start], moved_limit2);
        if (moved_now != nullptr) {
            moved_now[i - start] = float_bits::same_bits(now.x, p.x) && float_bits::same_bits(now.y, p.y) ? 0 : 1;
        }
    }
    if (stepped_by_block != nullptr && length > 0) {
        stepped_by_block[(start + length - 1 - lists_from) / kStepBlock] = stepping;
    }
    return moved_far;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) bool relax_slice_wide(
    std::size_t start, std::size_t length, std::size_t lists_from, std::span<const SeedPoint> old_positions,
    std::span<SeedPoint> new_positions, std::span<std::uint32_t> new_cells, const SeedFillValues& values,
    const PointGrid& grid, const FiledPoints& filed, std::span<const float> fill, const PlacementParams& params,
    const RelaxConstants& k, RelaxNeighbours& neighbours, RelaxNeighbours& scratch, std::uint32_t* stepped_by_block,
    bool build_lists) {
    return relax_slice<true>(start, length, lists_from, old_positions, new_positions, new_cells, values, grid, filed,
                             fill, params, k, neighbours, scratch, stepped_by_block, build_lists);
}
#endif

bool relax_run(std::size_t start, std::size_t length, std::size_t lists_from, std::span<const SeedPoint> old_positions,
               std::span<SeedPoint> new_positions, std::span<std::uint32_t> new_cells, const SeedFillValues& values,
               const PointGrid& grid, const FiledPoints& filed, std::span<const float> fill,
               const PlacementParams& params, const RelaxConstants& constants, RelaxNeighbours& neighbours,
               RelaxNeighbours& scratch, std::uint32_t* stepped_by_block, bool build_lists, RelaxKernel kernel) {
#if defined(__x86_64__)
    if (kernel == RelaxKernel::wide) {
        return relax_slice_wide(start, length, lists_from, old_positions, new_positions, new_cells, values, grid,
                                filed, fill, params, constants, neighbours, scratch, stepped_by_block, build_lists);
    }
#endif
    (void)kernel;
    return relax_slice<false>(start, length, lists_from, old_positions, new_positions, new_cells, values, grid, filed,
                              fill, params, constants, neighbours, scratch, stepped_by_block, build_lists);
}

}  // namespace

bool relax_kernel_available(RelaxKernel kernel) {
    if (kernel == RelaxKernel::portable) return true;
#if defined(__x86_64__)
    return cpu_has_avx2();
#else
    return false;
#endif
}

RelaxKernel best_relax_kernel() {
    return relax_kernel_available(RelaxKernel::wide) ? RelaxKernel::wide : RelaxKernel::portable;
}

void relax_step(std::size_t start, std::size_t length, std::span<const SeedPoint> old_positions,
                std::span<SeedPoint> new_positions, std::span<std::uint32_t> new_cells, const SeedFillValues& values,
                const PointGrid& grid, const FiledPoints& filed, std::span<const float> fill,
                const PlacementParams& params, const RelaxConstants& constants, RelaxNeighbours& neighbours,
                bool build_lists, RelaxKernel kernel) {
    // A slice's first step builds its lists whatever it is told.
    build_lists = build_lists || neighbours.candidate_start.size() != length + 1;
    neighbours.moved_far = relax_run(start, length, start, old_positions, new_positions, new_cells, values, grid,
                                     filed, fill, params, constants, neighbours, neighbours, nullptr, build_lists,
                                     kernel);
}

namespace {

// Whether a seed of a slice (at `positions`, one per seed of the slice) stands half the skin or more
// from where its list was built, as a step tells it of the seeds it has moved.
bool slice_moved_far(std::span<const SeedPoint> positions, const RelaxConstants& k,
                     const RelaxNeighbours& neighbours) {
    bool moved_far = false;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        moved_far = moved_far || moved_past_skin(positions[i], neighbours.built_at[i], k.moved_limit2);
    }
    return moved_far;
}

// A step's run of seeds [begin, end) of one slice, stepped by the member that takes it.
struct StepRun {
    std::size_t slice = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
};

// The blocks a step counts its stepping seeds in (slice k's from block_first[k] on, kStepBlock seeds
// each from the slice's first, the last one shorter), each block's count as the last step left it,
// and the runs each member takes in the next step cut by work.
struct StepCut {
    std::vector<std::size_t> block_first;
    std::vector<std::uint32_t> stepping;
    std::vector<std::vector<StepRun>> runs;
};

StepCut step_cut_blocks(std::span<const ItemRange> slices) {
    StepCut cut;
    cut.block_first.resize(slices.size() + 1);
    std::size_t blocks = 0;
    for (std::size_t k = 0; k < slices.size(); ++k) {
        cut.block_first[k] = blocks;
        blocks += (slices[k].end - slices[k].begin + kStepBlock - 1) / kStepBlock;
    }
    cut.block_first[slices.size()] = blocks;
    cut.stepping.assign(blocks, 0);
    cut.runs.resize(slices.size());
    return cut;
}

// A block's weight for the next step: a seed that steps costs about four times one that stands (its
// list walked for a moved neighbour), and the seeds that stepped (or moved) in this step are where
// the next one's steps mostly fall.
inline std::uint32_t block_weight(std::size_t seeds, std::uint32_t stepping) {
    return static_cast<std::uint32_t>(seeds) + 3 * stepping;
}

// The counts of the blocks of seeds [begin, end) of `slice` (both on its blocks' bounds or the
// slice's end) after a step that built the lists, which steps every seed: its moves stand for the
// stepping seeds, about whose neighbourhoods the next step's fall.
void count_block_moves(std::span<const std::uint8_t> moved, ItemRange slice, std::size_t begin, std::size_t end,
                       std::size_t block_first, std::span<std::uint32_t> stepping) {
    for (std::size_t from = begin; from < end; from += kStepBlock) {
        const std::size_t to = std::min(end, from + kStepBlock);
        std::uint32_t sum = 0;
        for (std::size_t i = from; i < to; ++i) sum += moved[i];
        stepping[block_first + (from - slice.begin) / kStepBlock] = sum;
    }
}

// Whether every slice's lists are built for its seeds, so that a step may read them in any cut.
bool lists_built_for(std::span<const RelaxNeighbours> neighbours, std::span<const ItemRange> slices) {
    for (std::size_t k = 0; k < slices.size(); ++k) {
        if (neighbours[k].candidate_start.size() != slices[k].end - slices[k].begin + 1) return false;
    }
    return true;
}

// Member m's runs: the blocks, in the seeds' order, whose weight's middle falls in the m-th of
// equal shares of the whole; the members' step buffers made as long as the longest slice's, since a
// member may step another slice's lists in its own.
void cut_step_by_work(StepCut& cut, std::span<const ItemRange> slices, std::span<RelaxNeighbours> neighbours) {
    const std::size_t team = slices.size();
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < team; ++k) total += slices[k].end - slices[k].begin;
    for (const std::uint32_t stepping : cut.stepping) total += block_weight(0, stepping);
    total = std::max<std::uint64_t>(total, 1);
    for (std::vector<StepRun>& runs : cut.runs) runs.clear();
    std::uint64_t before = 0;
    for (std::size_t k = 0; k < team; ++k) {
        for (std::size_t block = cut.block_first[k]; block < cut.block_first[k + 1]; ++block) {
            const std::size_t begin = slices[k].begin + (block - cut.block_first[k]) * kStepBlock;
            const std::size_t end = std::min(slices[k].end, begin + kStepBlock);
            const std::uint64_t weight = block_weight(end - begin, cut.stepping[block]);
            const std::size_t share = static_cast<std::size_t>((2 * before + weight) * team / (2 * total));
            const std::size_t member = std::min(team - 1, share);
            before += weight;
            std::vector<StepRun>& runs = cut.runs[member];
            if (!runs.empty() && runs.back().slice == k && runs.back().end == begin) {
                runs.back().end = end;
            } else {
                runs.push_back(StepRun{k, begin, end});
            }
        }
    }
    std::size_t room = 0;
    for (const RelaxNeighbours& lists : neighbours) room = std::max(room, lists.d2.size());
    for (RelaxNeighbours& lists : neighbours) {
        if (lists.d2.size() < room) {
            lists.d2.resize(room);
            lists.place.resize(room);
        }
    }
}

bool same_slices(std::span<const ItemRange> a, std::span<const ItemRange> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const ItemRange& x, const ItemRange& y) { return x.begin == y.begin && x.end == y.end; });
}

}  // namespace

std::expected<void, std::string> relax_seeds(SeedList& seeds, std::span<const float> fill,
                                             const PlacementParams& params, std::uint64_t iterations,
                                             const NextGenCancel& cancel, std::size_t processors, RelaxKernel kernel,
                                             const std::function<void(const ParallelRun&)>& after,
                                             RelaxLists* lists, const ParallelRun& team_given) {
    const std::size_t n = seeds.size();
    RelaxLists own;
    RelaxLists& kept = lists != nullptr ? *lists : own;
    // The last relaxation's lists are of other seeds unless this one takes them over below.
    const std::size_t kept_seeds = kept.seeds;
    kept.seeds = 0;
    // And where its last iteration left them, with their fill values and moves there: taken out
    // whatever this one makes of them, they stand for these seeds only where they are found again.
    UnwrittenVector<SeedPoint> left_positions;
    UnwrittenVector<double> left_values;
    UnwrittenVector<std::uint8_t> left_moved;
    left_positions.swap(kept.positions);
    left_values.swap(kept.fill_values);
    left_moved.swap(kept.moved);
    const bool same_field = kept.fill_unchanged && kept.field == fill.data() && kept.field_size == fill.size() &&
                            kept.W == params.W && kept.H == params.H;
    kept.fill_unchanged = false;
    if (n <= 1) {
        if (!after) return {};
        try {
            after(team_given);
        } catch (...) {
            return std::unexpected(nextgen_worker_failure(std::current_exception()));
        }
        return {};
    }
    try {
        const RelaxConstants constants = relax_constants(params.P, params.r, params.t);
        const PointGrid grid = point_grid_cells_only(1.1 * params.P, params.width, params.height);
        const std::size_t workers = relax_seed_workers(n, processors);
        const std::vector<ItemRange> slices = cut_into_ranges(n, workers);
        using float_bits::same_bits;
        // Lists of the same seeds, slices and constants over the same grid: they still hold every
        // neighbour unless a seed has moved too far since they were built, which the first
        // iteration finds out before it steps.
        const bool taken_over = kept_seeds == n && same_slices(kept.slices, slices) && same_bits(kept.P, params.P) &&
                                same_bits(kept.r, params.r) && same_bits(kept.t, params.t) &&
                                same_bits(kept.width, params.width) && same_bits(kept.height, params.height) &&
                                kept.neighbours.size() == slices.size() && kept.filed.cell.size() == n;
        // The last iteration's values go on only over lists taken over, and only once every slice has
        // found its seeds where that iteration left them.
        const bool values_left = taken_over && same_field && left_positions.size() == n &&
                                 left_values.size() == n && left_moved.size() == n;
        if (!taken_over) {
            kept.slices = slices;
            kept.P = params.P;
            kept.r = params.r;
            kept.t = params.t;
            kept.width = params.width;
            kept.height = params.height;
            kept.filed = FiledPoints{};
            kept.bands = FilingBands{};
            kept.neighbours.clear();
        }
        FiledPoints& filed = kept.filed;
        SeedList next(n);
        // The workers leave the cell of each new position beside it, for the next filing, and its fill
        // value, for the next iteration (from the second one on).
        // (Every element of them is written before it is read.)
        UnwrittenVector<std::uint32_t> next_cells(n);
        UnwrittenVector<double> fill_now(n);
        UnwrittenVector<double> fill_next(n);
        UnwrittenVector<std::uint8_t> moved_now(n);
        UnwrittenVector<std::uint8_t> moved_next(n);
        bool carried = false;
        // Set for the last iteration when a next relaxation may take the lists over: the slices then
        // leave where their seeds end in the lists as well (the work after this one may move them).
        bool keeping_positions = false;
        // Whether the next iteration builds every slice's candidate lists anew from its filing.
        bool build_lists = true;
        // Each slice keeps its neighbour lists from one iteration to the next (the -infinity in front
        // of them is never written over).
        std::vector<RelaxNeighbours>& neighbours = kept.neighbours;
        if (!taken_over) {
            neighbours.resize(slices.size());
            for (RelaxNeighbours& slice_lists : neighbours) {
                slice_lists.d2.reserve(28);
                slice_lists.d2.push_back(-std::numeric_limits<double>::infinity());
                slice_lists.place.reserve(28);
                slice_lists.place.push_back(0);
            }
        }
        const ShiftRegions regions = shift_regions(grid);
        // Set for a step whose slices bound their displacements as soon as they have stepped, in
        // the step's own round: once a step has needed the bounds and the lists held, the steps
        // after it need them too until the next build (a seed that has moved half the skin from
        // where its list was built goes on standing that far), and a round of their own would wait
        // for the slowest slice again. The bounds are the same either way.
        bool bounding_in_step = false;
        // A step on kept lists is cut by its work rather than by the slices: a seed whose
        // neighbourhood stood through the last step is skipped, and the moving ones gather by the
        // frame's edges, in the first and last slices, which would otherwise hold every round up.
        // Each step counts its moves in blocks of a slice's seeds; the next step's members take
        // runs of blocks of about equal weight, a member's run reading the lists of the slices it
        // crosses and stepping in its own slice's buffers. Every seed steps from the old positions
        // alone, so any cut moves them alike.
        StepCut cut = step_cut_blocks(slices);
        bool weights_counted = false;
        bool cut_by_work = false;
        const auto step_run = [&](std::size_t k, std::size_t member, std::size_t begin, std::size_t end) {
            const std::size_t length = end - begin;
            const SeedFillValues values{carried ? std::span<const double>(fill_now) : std::span<const double>(),
                                        std::span<double>(fill_next).subspan(begin, length),
                                        carried ? std::span<const std::uint8_t>(moved_now)
                                                : std::span<const std::uint8_t>(),
                                        std::span<std::uint8_t>(moved_next).subspan(begin, length)};
            // A slice's first step builds its lists whatever it is told (a step cut by work reads
            // lists built).
            const bool build =
                build_lists || neighbours[k].candidate_start.size() != slices[k].end - slices[k].begin + 1;
            std::uint32_t* const stepping = cut.stepping.data() + cut.block_first[k];
            const bool far = relax_run(begin, length, slices[k].begin, std::span<const SeedPoint>(seeds),
                                       std::span<SeedPoint>(next).subspan(begin, length),
                                       std::span<std::uint32_t>(next_cells).subspan(begin, length), values, grid,
                                       filed, fill, params, constants, neighbours[k], neighbours[member],
                                       build ? nullptr : stepping, build, kernel);
            // A build steps every seed, and its moves stand for the next step's stepping seeds.
            if (build) {
                count_block_moves(std::span<const std::uint8_t>(moved_next), slices[k], begin, end,
                                  cut.block_first[k], cut.stepping);
            }
            if (keeping_positions) {
                std::copy_n(next.begin() + static_cast<std::ptrdiff_t>(begin), length,
                            kept.positions.begin() + static_cast<std::ptrdiff_t>(begin));
            }
            return far;
        };
        const auto relax_slice_of = [&](std::size_t k) {
            if (cut_by_work) {
                bool far = false;
                for (const StepRun& run : cut.runs[k]) far = step_run(run.slice, k, run.begin, run.end) || far;
                neighbours[k].moved_far = far;
                if (bounding_in_step) {
                    // The member's bounds are of the runs it stepped, its box over its runs' seeds.
                    bool adding = false;
                    for (const StepRun& run : cut.runs[k]) {
                        bound_run_shifts(std::span<const SeedPoint>(next).subspan(run.begin, run.end - run.begin),
                                         neighbours[run.slice].built_at.data() + (run.begin - slices[run.slice].begin),
                                         regions, constants, neighbours[k], adding);
                        adding = true;
                    }
                    if (!adding) bound_run_shifts({}, nullptr, regions, constants, neighbours[k], false);
                }
                return;
            }
            const ItemRange slice = slices[k];
            neighbours[k].moved_far = step_run(k, k, slice.begin, slice.end);
            if (bounding_in_step) {
                bound_seed_shifts(std::span<const SeedPoint>(next).subspan(slice.begin, slice.end - slice.begin),
                                  regions, constants, neighbours[k]);
            }
        };
        // Every filing is shared out over the team in bands of cells that held about as many points
        // each in the filing before (the cut is of no account to the filing); each slice first lists
        // its seeds by band.
        const std::size_t cells = grid.columns * grid.rows;
        const std::size_t team = slices.size();
        // The first filing's bands are cut by a sample of the seeds' cells, which the slices work out.
        FilingBands& bands = kept.bands;
        std::vector<ShiftBox> merged_shifts;
        enum class Round { cells, listing, filing, relaxation, shifts, taken_cells, taken_shifts, after };
        Round round = Round::relaxation;
        std::size_t after_count = 0;
        const std::function<void(std::size_t)>* after_body = nullptr;
        const auto round_of = [&](std::size_t k) {
            const ItemRange slice = slices[k];
            switch (round) {
            case Round::cells:
                point_grid_cells(grid, seeds, slice.begin, slice.end, filed.cell);
                list_part_by_band(filed.cell, slice.begin, slice.end, k, bands);
                return;
            case Round::listing:
                list_part_by_band(filed.cell, slice.begin, slice.end, k, bands);
                return;
            case Round::filing:
                file_band(seeds, filed, bands, k);
                return;
            case Round::relaxation:
                relax_slice_of(k);
                return;
            case Round::shifts:
                bound_seed_shifts(std::span<const SeedPoint>(next).subspan(slice.begin, slice.end - slice.begin),
                                  regions, constants, neighbours[k]);
                return;
            case Round::taken_cells:
                // The lists taken over: the seeds' cells as they stand, for the steps that leave a
                // seed where it is, and whether any has moved far from where its list was built.
                point_grid_cells(grid, seeds, slice.begin, slice.end, filed.cell);
                neighbours[k].moved_far = slice_moved_far(
                    std::span<const SeedPoint>(seeds).subspan(slice.begin, slice.end - slice.begin), constants,
                    neighbours[k]);
                if (values_left) {
                    const auto from = static_cast<std::ptrdiff_t>(slice.begin);
                    const auto to = static_cast<std::ptrdiff_t>(slice.end);
                    neighbours[k].seeds_as_left =
                        std::equal(seeds.begin() + from, seeds.begin() + to, left_positions.begin() + from,
                                   [](const SeedPoint& a, const SeedPoint& b) {
                                       return same_bits(a.x, b.x) && same_bits(a.y, b.y);
                                   });
                }
                return;
            case Round::taken_shifts:
                bound_seed_shifts(std::span<const SeedPoint>(seeds).subspan(slice.begin, slice.end - slice.begin),
                                  regions, constants, neighbours[k]);
                return;
            case Round::after:
                for (std::size_t body = k; body < after_count; body += team) (*after_body)(body);
                return;
            }
        };
        const auto run_as = [&round](Round kind, const std::function<void()>& run_round) {
            round = kind;
            run_round();
            round = Round::relaxation;
        };
        bool cancelled = false;
        // Whether the last test of the displacements found the lists holding since their build.
        bool bounds_needed = false;
        const auto iterate = [&](const std::function<void()>& run_round) {
            if (taken_over && iterations > 0) {
                run_as(Round::taken_cells, run_round);
                // The seeds as the last relaxation left them: its last iteration's fill values and
                // moves are this one's first, as they would be for one more iteration of it.
                if (values_left && std::all_of(neighbours.begin(), neighbours.end(),
                                               [](const RelaxNeighbours& lists) { return lists.seeds_as_left; })) {
                    fill_now.swap(left_values);
                    moved_now.swap(left_moved);
                    carried = true;
                }
                build_lists = std::any_of(neighbours.begin(), neighbours.end(),
                                          [](const RelaxNeighbours& lists) { return lists.moved_far; });
                if (build_lists) {
                    run_as(Round::taken_shifts, run_round);
                    build_lists = !seed_shifts_within_skin(neighbours, regions, constants, merged_shifts);
                    bounds_needed = !build_lists;
                }
            }
            for (std::uint64_t iteration = 0; iteration < iterations; ++iteration) {
                if (nextgen_cancel_requested(cancel)) {
                    cancelled = true;
                    return;
                }
                // Only a build of the lists reads the filing (a step on kept lists reads the seeds'
                // cells, which the slices leave), so the seeds are filed only for a build.
                if (build_lists && team == 1) {
                    if (iteration == 0) {
                        file_points(grid, seeds, filed);
                    } else {
                        file_points_by_cell(grid, seeds, filed);
                    }
                } else if (build_lists) {
                    if (iteration == 0) {
                        sample_filing_bands(grid, seeds, team, team, bands);
                        filed.cell.resize(n);
                        run_as(Round::cells, run_round);
                    } else {
                        // In the bands of the last filing: any cut files the same.
                        run_as(Round::listing, run_round);
                    }
                    size_filing(grid, n, filed);
                    run_as(Round::filing, run_round);
                    share_filing_bands(filed, cells, team, team, bands);
                }
                keeping_positions = lists != nullptr && iteration + 1 == iterations;
                if (keeping_positions) kept.positions.resize(n);
                // (The last step's bounds would be read by no one.)
                bounding_in_step = bounds_needed && !build_lists && iteration + 1 < iterations;
                cut_by_work = weights_counted && carried && !build_lists && lists_built_for(neighbours, slices);
                if (cut_by_work) cut_step_by_work(cut, slices, neighbours);
                run_round();
                weights_counted = true;
                keeping_positions = false;
                // Any seed may be a candidate of any slice's seeds, so one that has moved half the
                // skin has every list built anew, unless the seeds about it have moved nearly as it
                // has (a row along the edge steered as one, most often).
                const bool built = build_lists;
                build_lists = std::any_of(neighbours.begin(), neighbours.end(),
                                          [](const RelaxNeighbours& lists) { return lists.moved_far; });
                if (built) bounds_needed = false;
                if (build_lists && iteration + 1 < iterations) {
                    if (!bounding_in_step) run_as(Round::shifts, run_round);
                    build_lists = !seed_shifts_within_skin(neighbours, regions, constants, merged_shifts);
                    bounds_needed = !build_lists;
                }
                bounding_in_step = false;
                seeds.swap(next);
                filed.cell.swap(next_cells);
                fill_now.swap(fill_next);
                moved_now.swap(moved_next);
                carried = true;
            }
            if (!after) return;
            if (team_given) {
                after(team_given);
                return;
            }
            const ParallelRun on_team = [&](std::size_t count, const std::function<void(std::size_t)>& body) {
                if (count == 0) return;
                after_count = count;
                after_body = &body;
                run_as(Round::after, run_round);
            };
            after(on_team);
        };
        // One team for every iteration and filing, waiting awake between rounds: waking the
        // sleeping threads for each iteration cost about as much as their work. Slice k runs on
        // member k in every round either way.
        if (team_given) {
            iterate([&] { team_given(slices.size(), round_of); });
        } else {
            run_scoped_rounds(slices.size(), round_of, iterate);
        }
        if (cancelled) return std::unexpected(kNextGenCancelled);
        kept.seeds = n;
        if (lists != nullptr && carried && kept.positions.size() == n) {
            kept.fill_values.swap(fill_now);
            kept.moved.swap(moved_now);
            kept.field = fill.data();
            kept.field_size = fill.size();
            kept.W = params.W;
            kept.H = params.H;
        } else {
            kept.positions.clear();
        }
    } catch (...) {
        return std::unexpected(nextgen_worker_failure(std::current_exception()));
    }
    return {};
}

std::expected<void, std::string> relax_seeds(SeedList& seeds, std::span<const float> fill,
                                             const PlacementParams& params, std::uint64_t iterations,
                                             const NextGenCancel& cancel, std::size_t processors) {
    return relax_seeds(seeds, fill, params, iterations, cancel, processors, best_relax_kernel());
}

std::expected<void, std::string> relax_seeds(SeedList& seeds, std::span<const float> fill,
                                             const PlacementParams& params, std::uint64_t iterations,
                                             const NextGenCancel& cancel) {
    return relax_seeds(seeds, fill, params, iterations, cancel, reported_processor_count());
}

std::vector<SeedPoint> copy_points(std::span<const SeedPoint> points) {
    return std::vector<SeedPoint>(points.begin(), points.end());
}

}  // namespace corv
