#include "filled/field_fill_point_grid.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/scoped_workers.hpp"

namespace corv {

namespace {

std::uint64_t v5_cells_along(double side, double cell) {
    const double c = std::ceil(side / cell);
    if (!(c > 0.0)) return 2;  // a negative or NaN ceiling counts as 0
    if (c >= 4294967296.0) return 4294967296ULL + 2;
    return static_cast<std::uint64_t>(c) + 2;
}

}  // namespace

PointGrid create_point_grid(double cell, double width, double height, std::size_t capacity) {
    PointGrid grid;
    grid.inverse_cell = 1.0 / cell;
    grid.columns = v5_cells_along(width, cell);
    grid.rows = v5_cells_along(height, cell);
    grid.head.assign(grid.columns * grid.rows, kPointGridNone);
    grid.next.reserve(capacity);
    return grid;
}

void fill_point_grid(PointGrid& grid, std::span<const SeedPoint> points) {
    std::fill(grid.head.begin(), grid.head.end(), kPointGridNone);
    grid.next.assign(points.size(), kPointGridNone);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const PointGridCell c = point_grid_cell(grid, points[i].x, points[i].y);
        const std::uint64_t cell = c.cx + c.cy * grid.columns;
        grid.next[i] = grid.head[cell];
        grid.head[cell] = static_cast<std::uint32_t>(i);
    }
}

void file_points(const PointGrid& grid, std::span<const SeedPoint> points, FiledPoints& filed) {
    filed.cell.resize(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const PointGridCell c = point_grid_cell(grid, points[i].x, points[i].y);
        filed.cell[i] = static_cast<std::uint32_t>(c.cx + c.cy * grid.columns);
    }
    file_points_by_cell(grid, points, filed);
}

void file_points_by_cell(const PointGrid& grid, std::span<const SeedPoint> points, FiledPoints& filed) {
    const std::size_t cells = grid.columns * grid.rows;
    const std::size_t n = points.size();
    // start[c] counts the points of cells up to c, then the walk back over the points takes each
    // one's place from the end of its cell, which leaves start[c] at the first place of cell c.
    filed.start.assign(cells + 1, 0);
    filed.index.resize(n);
    filed.slot.resize(n);
    filed.position.resize(n);
    std::uint32_t* const start = filed.start.data();
    const std::uint32_t* const cell_of = filed.cell.data();
    for (std::size_t i = 0; i < n; ++i) ++start[cell_of[i]];
    // Four cells a step: most cells of the frame are empty, and this runs on the calling thread
    // before every iteration.
    std::uint32_t running = 0;
    std::size_t c = 0;
    for (; c + 4 <= cells; c += 4) {
        const std::uint32_t a = running + start[c];
        const std::uint32_t b = a + start[c + 1];
        const std::uint32_t d = b + start[c + 2];
        running = d + start[c + 3];
        start[c] = a;
        start[c + 1] = b;
        start[c + 2] = d;
        start[c + 3] = running;
    }
    for (; c < cells; ++c) {
        running += start[c];
        start[c] = running;
    }
    start[cells] = running;
    for (std::size_t i = n; i-- > 0;) {
        const std::uint32_t at = --start[cell_of[i]];
        filed.index[at] = static_cast<std::uint32_t>(i);
        filed.slot[i] = at;
        filed.position[at] = points[i];
    }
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
    return c;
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

// Two doubles worked on at once: a point's x and y, or one coordinate of two points. Each lane is
// rounded on its own exactly as the scalar operation would be.
using DoublePair = double __attribute__((vector_size(16), may_alias));

inline DoublePair load_point(const SeedPoint* point) {
    DoublePair v;
    std::memcpy(&v, point, sizeof v);
    return v;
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
        const DoublePair sums = __builtin_shuffle(aa, bb, Lanes{0, 2}) + __builtin_shuffle(aa, bb, Lanes{1, 3});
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

// Sorts the n neighbours at d2[0..n), place[0..n) by squared distance, then by index (the seed's
// index among the filed points' indices). Every squared distance here is a finite sum of squares,
// never -0.0 or NaN, so the plain comparison is the total order; equal distances, rare, look up the
// indices. Short lists by insertion, which stops at the -infinity kept at d2[-1]; longer ones
// through records and the general sort.
void sort_neighbours(double* d2, std::uint32_t* place, std::size_t n, const std::uint32_t* filed_index,
                     std::vector<NeighbourRecord>& records) {
    if (n <= kV5InsertionSortLimit) {
        for (std::size_t i = 1; i < n; ++i) {
            const double moving_d2 = d2[i];
            const std::uint32_t moving_place = place[i];
            std::size_t at = i;
            while (moving_d2 < d2[at - 1] ||
                   (moving_d2 == d2[at - 1] && filed_index[moving_place] < filed_index[place[at - 1]])) {
                d2[at] = d2[at - 1];
                place[at] = place[at - 1];
                --at;
            }
            d2[at] = moving_d2;
            place[at] = moving_place;
        }
        return;
    }
    records.resize(n);
    for (std::size_t k = 0; k < n; ++k) records[k] = {d2[k], 0.0, 0.0, place[k]};
    std::sort(records.begin(), records.end(), [filed_index](const NeighbourRecord& a, const NeighbourRecord& b) {
        if (a.d2 != b.d2) return a.d2 < b.d2;
        return filed_index[a.index] < filed_index[b.index];
    });
    for (std::size_t k = 0; k < n; ++k) {
        d2[k] = records[k].d2;
        place[k] = static_cast<std::uint32_t>(records[k].index);
    }
}

}  // namespace

void relax_step(std::size_t start, std::size_t length, std::span<const SeedPoint> old_positions,
                std::span<SeedPoint> new_positions, std::span<std::uint32_t> new_cells, const PointGrid& grid,
                const FiledPoints& filed,
                std::span<const float> fill, const PlacementParams& params, const RelaxConstants& k,
                RelaxNeighbours& neighbours) {
    // The constants in locals: the records written below are doubles too, so the compiler would
    // otherwise read them again after every store.
    const double M = k.M;
    const double N = k.N;
    const double N2 = N * N;
    const double edge_zone = k.edge_zone;
    const double backing_distance = 1.3 * k.P;
    const double backing_depth = 0.3 * k.P;
    const double reach_cells = N * grid.inverse_cell;
    const RasterSampler sampler = raster_sampler(params);
    const std::uint32_t* const cell_start = filed.start.data();
    const std::uint32_t* const filed_index = filed.index.data();
    const std::uint32_t* const filed_slot = filed.slot.data();
    const SeedPoint* const filed_position = filed.position.data();
    for (std::size_t i = start; i < start + length; ++i) {
        const SeedPoint p = old_positions[i];
        // 1. Neighbours closer than N in the 5 x 5 cells around p, nearest first; cells that lie N or
        // more away along a row or a column are not walked. Cells columns.first .. columns.last of
        // one row are one run of the filed points; the seed's own place is stepped over.
        const PointGridCell c = point_grid_cell(grid, p.x, p.y);
        const CellSpan columns = cells_within_reach(p.x, grid.inverse_cell, reach_cells, grid.columns,
                                                    c.cx >= 2 ? c.cx - 2 : 0, std::min(c.cx + 2, grid.columns - 1));
        const CellSpan rows = cells_within_reach(p.y, grid.inverse_cell, reach_cells, grid.rows,
                                                 c.cy >= 2 ? c.cy - 2 : 0, std::min(c.cy + 2, grid.rows - 1));
        const std::uint32_t self = filed_slot[i];
        const DoublePair centre = load_point(&old_positions[i]);
        // Every run lies between the first cell of the first row and the last cell of the last, so
        // the lists have room for them all once they have room for that stretch (and the
        // -infinity in front of them).
        const std::uint32_t stretch = cell_start[rows.last * grid.columns + columns.last + 1] -
                                      cell_start[rows.first * grid.columns + columns.first];
        if (neighbours.d2.size() < std::size_t{stretch} + 1) {
            neighbours.d2.resize(std::size_t{stretch} + 1);
            neighbours.place.resize(std::size_t{stretch} + 1);
        }
        double* const d2 = neighbours.d2.data() + 1;
        std::uint32_t* const place = neighbours.place.data() + 1;
        std::size_t count = 0;
        for (std::uint64_t cy = rows.first; cy <= rows.last; ++cy) {
            const std::uint64_t row = cy * grid.columns;
            const std::uint32_t from = cell_start[row + columns.first];
            const std::uint32_t to = cell_start[row + columns.last + 1];
            if (from <= self && self < to) {
                count = gather_neighbours(filed_position, from, self, centre, N2, d2, place, count);
                count = gather_neighbours(filed_position, self + 1, to, centre, N2, d2, place, count);
            } else {
                count = gather_neighbours(filed_position, from, to, centre, N2, d2, place, count);
            }
        }
        sort_neighbours(d2, place, count, filed_index, neighbours.records);
        const double* const list_d2 = d2;
        const std::uint32_t* const list_place = place;

        // 2, 3. Fill value, and the edge normal near the edge only.
        const double E = sample_raster_bilinear(fill, sampler, p.x, p.y);
        const bool near_edge = E < edge_zone;
        FillFieldGradient n{0.0, 0.0};
        if (near_edge) n = unit_fill_normal(fill_field_gradient(fill, params, p.x, p.y));

        // 4. Neighbour forces, x and y side by side; the offset to each neighbour is worked out
        // again as in the walk.
        DoublePair h{0.0, 0.0};
        bool backed = false;
        for (std::size_t rank = 0; rank < count; ++rank) {
            const DoublePair u = centre - load_point(filed_position + list_place[rank]);
            const double d = std::sqrt(list_d2[rank]);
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
        double hx = h[0];
        double hy = h[1];

        // 5. Edge term.
        if (near_edge && (E < k.push_zone || !backed)) {
            const double steer = clamp_min_max(k.target - E, -0.16 * k.P, 0.14 * k.P) * 0.22;
            hx += steer * n.gx;
            hy += steer * n.gy;
        }

        // 6. Step limit.
        const double length_h = std::sqrt(hx * hx + hy * hy);
        if (length_h > k.step_limit) {
            const double scale = k.step_limit / length_h;
            hx *= scale;
            hy *= scale;
        }

        // 7, 8. Candidate in the frame band, taken only on the fill region.
        const SeedPoint q{clamp_min_max(p.x + hx, k.r, params.width - k.r),
                          clamp_min_max(p.y + hy, k.r, params.height - k.r)};
        if (sample_raster_bilinear(fill, sampler, q.x, q.y) >= k.t) {
            const PointGridCell moved = point_grid_cell(grid, q.x, q.y);
            new_positions[i - start] = q;
            new_cells[i - start] = static_cast<std::uint32_t>(moved.cx + moved.cy * grid.columns);
        } else {
            new_positions[i - start] = p;
            new_cells[i - start] = static_cast<std::uint32_t>(c.cx + c.cy * grid.columns);
        }
    }
}

std::expected<void, std::string> relax_seeds(SeedList& seeds, std::span<const float> fill,
                                             const PlacementParams& params, std::uint64_t iterations,
                                             const NextGenCancel& cancel, std::size_t processors) {
    const std::size_t n = seeds.size();
    if (n <= 1) return {};
    try {
        const RelaxConstants constants = relax_constants(params.P, params.r, params.t);
        const PointGrid grid = create_point_grid(1.1 * params.P, params.width, params.height, n);
        FiledPoints filed;
        SeedList next(n);
        // The workers leave the cell of each new position beside it, for the next filing.
        std::vector<std::uint32_t> next_cells(n);
        const std::size_t workers = relax_seed_workers(n, processors);
        const std::vector<ItemRange> slices = cut_into_ranges(n, workers);
        for (std::uint64_t iteration = 0; iteration < iterations; ++iteration) {
            if (nextgen_cancel_requested(cancel)) return std::unexpected(kNextGenCancelled);
            if (iteration == 0) {
                file_points(grid, seeds, filed);
            } else {
                file_points_by_cell(grid, seeds, filed);
            }
            const std::span<const SeedPoint> old_positions(seeds);
            try {
                run_scoped_workers(slices.size(), [&](std::size_t k) {
                    const ItemRange slice = slices[k];
                    const std::size_t length = slice.end - slice.begin;
                    RelaxNeighbours neighbours;
                    neighbours.d2.reserve(25);
                    neighbours.d2.push_back(-std::numeric_limits<double>::infinity());
                    neighbours.place.reserve(25);
                    neighbours.place.push_back(0);
                    relax_step(slice.begin, length, old_positions, std::span<SeedPoint>(next).subspan(slice.begin, length),
                               std::span<std::uint32_t>(next_cells).subspan(slice.begin, length), grid, filed, fill,
                               params, constants, neighbours);
                });
            } catch (...) {
                return std::unexpected(nextgen_worker_failure(std::current_exception()));
            }
            seeds.swap(next);
            filed.cell.swap(next_cells);
        }
    } catch (...) {
        return std::unexpected(nextgen_worker_failure(std::current_exception()));
    }
    return {};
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
