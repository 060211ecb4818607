#include "filled/field_fill_gap_fill.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "common/exact_rounding.hpp"

namespace corv {
namespace {

double gap_squared(double v) { return v * v; }

SeedPoint gap_clamp_into_band(const PlacementParams& p, double x, double y) {
    return {clamp_min_max(x, p.r, p.width - p.r), clamp_min_max(y, p.r, p.height - p.r)};
}

std::uint64_t gap_pixel_index(const PlacementParams& p, double x, double y) {
    const PixelCoord c = pixel_of(p, x, y);
    return c.row * p.W + c.col;
}

bool gap_exact_pair_clear(const ExactQuantities& q, const ExactStone& a, const ExactStone& b) {
    const i128 dx = a.x_u - b.x_u;
    const i128 dy = a.y_u - b.y_u;
    return (dx * dx + dy * dy) * q.density_u >= q.S;
}

// One insertion's local problem: the movable stones (near stones in ascending index, the new stone
// last), their start positions, and the fixed obstacles.
struct GapLocalGroup {
    std::vector<std::uint64_t> near;  // store indices, ascending
    std::vector<SeedPoint> positions;
    std::vector<SeedPoint> starts;
    std::vector<SeedPoint> fixed;
};

// The smallest squared distance from (x, y) to the points, infinity for none; or, as soon as a point
// lies closer than `stop_below`, that point's distance, and the point is left in `stopper`. The
// smallest value is the one a plain walk in any order finds.
double nearest_squared_distance(double x, double y, std::span<const SeedPoint> points, double stop_below,
                                SeedPoint& stopper) {
    double best = std::numeric_limits<double>::infinity();
    for (const SeedPoint& s : points) {
        const double d = gap_squared(x - s.x) + gap_squared(y - s.y);
        if (d < stop_below) {
            stopper = s;
            return d;
        }
        best = d < best ? d : best;
    }
    return best;
}

// The scan's positions still open once every stone has closed those closer to it than 0.72 P (the
// squared distance in doubles below `low`, as the walk computes it; a rounded difference, its square
// and their sum never fall away from the stone along an axis). Such a stone lies in the position's
// own 3 x 3 cells (0.72 P, with the rounding of both to units, is below a cell: `closes_in_block`),
// so a position is closed exactly when the walk over its 5 x 5 cells would find a stone that close.
// A stone closes in each row near enough one run around the column at or past it.
bool closes_in_block(const ExactQuantities& q, double P) {
    return static_cast<double>(q.cell_u) > 0.72 * P * 10000.0 + 4.0;
}

// Closes, in the rows of `band`, the positions (n per row) closer to stone s than the square root of
// `low`. Inline in the bands' walk of every stone, most of which lie beyond the band and return at once.
[[gnu::always_inline]] inline void close_gap_disc(std::uint8_t* open, std::size_t n, std::span<const double> xs, std::span<const double> ys,
                    const EvenlySpaced<double>& x_axis, const EvenlySpaced<double>& y_axis, const SeedPoint& s,
                    ItemRange band, double low) {
    const auto row_near = [&](std::size_t row) { return gap_squared(ys[row] - s.y) < low; };
    // The rows near a stone are one run around it: one above the band's first row or below its last
    // that is not near has none of them in the band.
    if ((s.y <= ys[band.begin] && !row_near(band.begin)) || (s.y >= ys[band.end - 1] && !row_near(band.end - 1))) return;
    // The rows near enough are one run of rows around the first at or past the stone.
    std::size_t row = y_axis.first_at_least(s.y);
    while (row > band.begin && row_near(row - 1)) --row;
    // Each row's run [lo, hi) around the column c0 at or past the stone, stepped to from the previous
    // row's (from c0 itself in the first row, which the stepping reaches as well).
    const std::size_t c0 = x_axis.first_at_least(s.x);
    std::size_t lo = c0;
    std::size_t hi = c0;
    for (row = std::max(row, band.begin); row < band.end && row_near(row); ++row) {
        const double dy2 = gap_squared(ys[row] - s.y);
        const auto inside = [&](std::size_t k) { return gap_squared(xs[k] - s.x) + dy2 < low; };
        step_disc_run(lo, hi, c0, n, inside);
        close_run(open + row * n, lo, hi);
    }
}

OpenScanPositions open_gap_positions(const StoneStore& store, const ExactAcceptance& a, const ScanAxis& columns,
                                     const ScanAxis& rows, std::span<const std::uint8_t> mask, std::uint64_t W,
                                     double low) {
    const std::size_t n = columns.centre.size();
    const std::size_t m = rows.centre.size();
    OpenScanPositions open{ScanPositions(n * m), std::vector<std::uint8_t>(m)};
    const std::span<const double> xs(columns.centre);
    const std::span<const double> ys(rows.centre);
    const EvenlySpaced<double> x_axis(xs);
    const EvenlySpaced<double> y_axis(ys);
    // The rows the stones lie on, shared out among the bands.
    double top = std::numeric_limits<double>::infinity();
    double bottom = -std::numeric_limits<double>::infinity();
    for (const SeedPoint& s : store.points) {
        top = std::min(top, s.y);
        bottom = std::max(bottom, s.y);
    }
    const ItemRange busy = top <= bottom ? ItemRange{y_axis.first_at_least(top), y_axis.first_at_least(bottom)}
                                         : ItemRange{0, m};
    close_in_row_bands(a, m, store.points.size(), busy, [&](ItemRange band) {
        std::uint8_t* const positions = open.positions.data();
        scan_mask_rows(columns, rows, mask, W, band, positions);
        for (const SeedPoint& s : store.points) close_gap_disc(positions, n, xs, ys, x_axis, y_axis, s, band, low);
        // Most rows end closed: the walks pass over them at once.
        note_open_rows(positions, n, band, open.rows.data());
    });
    return open;
}

double gap_low(const PlacementParams& p) { return gap_squared(0.72 * p.P); }

// The rows of the 5 x 5 cells around (column, row) clipped to a dense block of `columns` x `rows`
// cells starting at (first_column, first_row), the cell's own row first, then the rows beside it
// (which most often hold a stone close enough to stop a walk): visit(row, c0, c1) for each, with the
// row's first and last block column.
template <class Visit>
void for_each_clipped_row(i128 column, i128 row, i128 first_column, i128 first_row, std::size_t columns,
                          std::size_t rows, Visit&& visit) {
    const auto last_column = static_cast<i128>(columns) - 1;
    const auto last_row = static_cast<i128>(rows) - 1;
    const i128 c0 = std::max(column - 2 - first_column, i128{0});
    const i128 c1 = std::min(column + 2 - first_column, last_column);
    const i128 r0 = std::max(row - 2 - first_row, i128{0});
    const i128 r1 = std::min(row + 2 - first_row, last_row);
    const i128 centre = row - first_row;
    for (const int offset : {0, -1, 1, -2, 2}) {
        const i128 r = centre + offset;
        if (c0 > c1 || r < r0 || r > r1) continue;
        visit(static_cast<std::size_t>(r), static_cast<std::size_t>(c0), static_cast<std::size_t>(c1));
    }
}

}  // namespace

bool gap_fill_hole_clearance(const ExactAcceptance& a, double x, double y, std::uint64_t pixel) {
    const PlacementFields& f = *a.fields;
    if (f.hole == nullptr) return true;
    const double r = a.params->r;
    const FieldF32& hole = *f.hole;
    if (!(static_cast<double>(hole[pixel]) >= 0.968 * r)) return false;
    if (!(sample_raster_bilinear(hole, *a.params, x, y) >= 1.005 * r)) return false;
    if (f.wide == nullptr) return true;
    const FieldF32& wide = *f.wide;
    return static_cast<double>(wide[pixel]) >= 0.995 * r && sample_raster_bilinear(wide, *a.params, x, y) >= 1.03 * r;
}

bool centre_is_valid(const ExactAcceptance& a, double x, double y) {
    const PlacementParams& p = *a.params;
    if (!inside_frame_band(p, x, y)) return false;
    if (!(sample_raster_bilinear(a.fields->fill, p, x, y) >= p.t)) return false;
    return gap_fill_hole_clearance(a, x, y, gap_pixel_index(p, x, y));
}

std::optional<SeedPoint> slide_stone_along_edge(const ExactAcceptance& a, double x, double y, double dx, double dy,
                                                double k) {
    const PlacementParams& p = *a.params;
    const FillFieldGradient n = unit_fill_normal(fill_field_gradient(a.fields->fill, p, x, y));
    const double tau = dy * n.gx - dx * n.gy;
    const SeedPoint moved =
        gap_clamp_into_band(p, x + 0.14 * k * n.gx - n.gy * tau * k, y + 0.14 * k * n.gy + n.gx * tau * k);
    if (!centre_is_valid(a, moved.x, moved.y)) return std::nullopt;
    return moved;
}

std::uint64_t gap_scan_step(const PlacementParams& p) {
    const std::int64_t rounded = round_to_i64(0.14 * p.P * std::min(p.inv_sx, p.inv_sy));
    return rounded >= 1 ? static_cast<std::uint64_t>(rounded) : 1;
}

GapScan gap_scan(const StoneStore& store, const ExactAcceptance& a) {
    const PlacementParams& p = *a.params;
    const std::uint64_t step = gap_scan_step(p);
    const std::uint64_t start = step / 2;
    GapScan scan;
    scan.columns = scan_axis(start, step, p.W, p.sx, a.q.cell_u);
    scan.rows = scan_axis(start, step, p.H, p.sy, a.q.cell_u);
    // Where a stone closer than 0.72 P always lies in the 5 x 5 cells walked, the positions such stones
    // rule out are closed beforehand, and the scan visits only the open ones.
    scan.closed = closes_in_block(a.q, p.P);
    if (scan.closed) scan.open = open_gap_positions(store, a, scan.columns, scan.rows, a.fields->mask, p.W, gap_low(p));
    scan.stones = store.size();
    return scan;
}

void bring_gap_scan_up_to_date(GapScan& scan, const StoneStore& store, const ExactAcceptance& a) {
    const std::size_t added = store.size() - std::min(scan.stones, store.size());
    if (!scan.closed || added == 0) {
        scan.stones = store.size();
        return;
    }
    const PlacementParams& p = *a.params;
    // Many added stones are closed around afresh on the workers, as a new scan would; a few on this
    // thread, over every row.
    if (added * nextgen_worker_limit(a.workers) > scan.stones) {
        scan.open = open_gap_positions(store, a, scan.columns, scan.rows, a.fields->mask, p.W, gap_low(p));
        scan.stones = store.size();
        return;
    }
    const std::span<const double> xs(scan.columns.centre);
    const std::span<const double> ys(scan.rows.centre);
    const std::size_t n = xs.size();
    const std::size_t m = ys.size();
    if (n > 0 && m > 0) {
        const EvenlySpaced<double> x_axis(xs);
        const EvenlySpaced<double> y_axis(ys);
        for (std::size_t k = scan.stones; k < store.size(); ++k) {
            close_gap_disc(scan.open.positions.data(), n, xs, ys, x_axis, y_axis, store.points[k], ItemRange{0, m},
                           gap_low(p));
        }
    }
    scan.stones = store.size();
}

bool gap_scan_serves_fine_fill(const ExactAcceptance& a) {
    const PlacementParams& p = *a.params;
    const ExactQuantities& q = a.q;
    if (!closes_in_block(q, p.P) || !q.near_narrow) return false;
    // Both scans' axes start at half their stride and read the same pixel sizes and cells.
    if (gap_scan_step(p) != fine_fill_scan_stride(p)) return false;
    // A position closed here has a stone less than 0.72 P away in millimetres (by a ratio of 1e-15 at
    // the most, from the doubles); in units each axis's difference gains at most half a unit from the
    // position's rounding and a trace from the stone's: the distance stays below 0.72 P x 10000 + 1.
    // Its square below the fine fill's bound is a conflict, and a distance below a cell puts the
    // stone in the position's 3 x 3 cells.
    const double reach = 0.72 * p.P * 10000.0 * (1.0 + 1e-12) + 2.0;
    return reach * reach < static_cast<double>(q.near_bound) && reach < static_cast<double>(q.cell_u);
}

std::vector<V5CandidateRecord> gap_fill_candidates(const StoneStore& store, const ExactAcceptance& a) {
    return gap_fill_candidates(store, a, gap_scan(store, a));
}

std::vector<V5CandidateRecord> gap_fill_candidates(const StoneStore& store, const ExactAcceptance& a,
                                                   const GapScan& scan) {
    const PlacementParams& p = *a.params;
    const PlacementFields& f = *a.fields;
    const double low = gap_low(p);
    const double high = gap_squared(1.04 * p.P);

    const ScanAxis& columns = scan.columns;
    const ScanAxis& rows = scan.rows;
    // Pixels of one cell share the stones of their 5 x 5 cells: gathered once per cell.
    // The cells' snapshot, taken when the walk first needs it (never when every position is closed).
    std::optional<StoneCellSnapshot> taken;
    // When every stone lies in the map's dense cells the snapshot would be those cells' lists
    // copied: the walk reads the map instead, for the few cells the open positions ask for.
    const StoneCellMap& cells = store.cells;
    const bool direct = cells.covered() && !cells.has_sparse_cells();
    RowCellBlocks<SeedPoint> blocks(columns.slots);
    std::vector<V5CandidateRecord> candidates;
    // The stone that ruled the last pixel out: the scan moves a pixel at a time, so it most often rules
    // the next one out too. A stone closer than 0.72 P lies in the pixel's own 5 x 5 cells (of P), so
    // it rules the pixel out whether it is found here or in the walk.
    SeedPoint stopper;
    bool has_stopper = false;
    // The frame band is one condition per axis: asked once per column and once per row.
    const std::vector<std::uint8_t> column_inside = scan_axis_in_band(columns, p.r, p.width);
    const std::vector<std::uint8_t> row_inside = scan_axis_in_band(rows, p.r, p.height);
    const bool closed = scan.closed;
    const ScanPositions& open = scan.open.positions;
    const std::size_t n = columns.pixel.size();
    for (std::size_t row = 0; row < rows.pixel.size(); ++row) {
        if (row_inside[row] == 0 || (closed && scan.open.rows[row] == 0)) continue;
        const std::uint64_t y = rows.pixel[row];
        const double cy = rows.centre[row];
        const i128 cell_row = rows.cell[row];
        const std::uint8_t* mask_row = f.mask.data() + y * p.W;
        const std::uint8_t* open_row = closed ? open.data() + row * n : nullptr;
        for (std::size_t column = 0; column < n; ++column) {
            column = closed ? next_open_position(open_row, n, column) : next_set_pixel(columns, mask_row, column);
            if (column == n) break;
            const std::uint64_t i = y * p.W + columns.pixel[column];
            if (!(static_cast<double>(f.fill[i]) >= p.t)) continue;
            if (column_inside[column] == 0) continue;
            const double cx = columns.centre[column];
            if (has_stopper && gap_squared(cx - stopper.x) + gap_squared(cy - stopper.y) < low) continue;
            if (!gap_fill_hole_clearance(a, cx, cy, i)) continue;
            const i128 cell_column = columns.cell[column];
            const std::span<const SeedPoint> near =
                blocks.block(cell_row, columns.slot[column], [&](std::vector<SeedPoint>& out) {
                    if (direct) {
                        // The cells the snapshot would span are the map's dense ones, in the same
                        // order: their lists are read where they are.
                        const ExactCell first = cells.first_dense_cell();
                        for_each_clipped_row(cell_column, cell_row, first.column, first.row,
                                             static_cast<std::size_t>(cells.dense_columns()),
                                             static_cast<std::size_t>(cells.dense_rows()),
                                             [&](std::size_t r, std::size_t c0, std::size_t c1) {
                                                 const std::size_t row = r * cells.stride();
                                                 for (std::size_t slot = row + c0; slot <= row + c1; ++slot) {
                                                     for (const std::uint64_t index : cells.dense_list(slot)) {
                                                         out.push_back(store.points[index]);
                                                     }
                                                 }
                                             });
                        return;
                    }
                    if (!taken) taken = snapshot_stone_cells(store);
                    const StoneCellSnapshot& snapshot = *taken;
                    if (snapshot.dense) {
                        // The 5 x 5 cells clipped to the snapshot, a row at a time: a row's cells are
                        // one run of members. The order only decides which close stone stops a walk.
                        for_each_clipped_row(cell_column, cell_row, snapshot.first_column, snapshot.first_row,
                                             snapshot.columns, snapshot.rows,
                                             [&](std::size_t r, std::size_t c0, std::size_t c1) {
                                                 const std::size_t row = r * snapshot.columns;
                                                 const std::size_t to = snapshot.starts[row + c1 + 1];
                                                 for (std::size_t at = snapshot.starts[row + c0]; at < to; ++at) {
                                                     out.push_back(store.points[snapshot.members[at]]);
                                                 }
                                             });
                        return;
                    }
                    for (const CellOffset o : kCellsByRing) {
                        for (const std::uint64_t index :
                             snapshot_cell(snapshot, store, ExactCell{cell_column + o.dx, cell_row + o.dy})) {
                            out.push_back(store.points[index]);
                        }
                    }
                });
            // A stone closer than 0.72 P rules the pixel out whatever the nearest one is.
            const double nearest = nearest_squared_distance(cx, cy, near, low, stopper);
            has_stopper = has_stopper || nearest < low;
            if (low <= nearest && nearest <= high) candidates.push_back({std::sqrt(nearest), cx, cy});
        }
    }
    sort_v5_records(candidates);
    return thin_gap_candidates(candidates, p.P);
}

std::vector<V5CandidateRecord> thin_gap_candidates(std::span<const V5CandidateRecord> sorted, double P) {
    const double spacing = gap_squared(0.65 * P);
    std::vector<V5CandidateRecord> kept;
    for (const V5CandidateRecord& c : sorted) {
        if (kept.size() >= kGapFillCandidateCap) break;
        const bool apart = std::all_of(kept.begin(), kept.end(), [&](const V5CandidateRecord& k) {
            return gap_squared(c.x - k.x) + gap_squared(c.y - k.y) >= spacing;
        });
        if (apart) kept.push_back(c);
    }
    return kept;
}

bool relax_and_insert_stone(StoneStore& store, const ExactAcceptance& a, double x, double y) {
    const PlacementParams& p = *a.params;
    const ExactQuantities& q = a.q;
    const double near_sq = gap_squared(2.35 * p.P);
    const double far_sq = gap_squared(3.85 * p.P);
    const double s = 1.004 * p.P;
    const double s_sq = s * s;
    const double limit_sq = gap_squared(0.44 * p.P);

    // 1. The neighbourhood in the 9 x 9 cells around the spot.
    GapLocalGroup group;
    std::vector<std::uint64_t> far;
    double smallest = std::numeric_limits<double>::infinity();
    const ExactCell cell = exact_cell_of(units(x), units(y), q.cell_u);
    for (int dy = -4; dy <= 4; ++dy) {
        for (int dx = -4; dx <= 4; ++dx) {
            for (const std::uint64_t index : store.cells.find(ExactCell{cell.column + dx, cell.row + dy})) {
                const SeedPoint& s_pt = store.points[index];
                const double d2 = gap_squared(x - s_pt.x) + gap_squared(y - s_pt.y);
                smallest = std::min(smallest, d2);
                if (d2 <= near_sq) {
                    group.near.push_back(index);
                } else if (d2 <= far_sq) {
                    far.push_back(index);
                }
            }
        }
    }
    if (smallest < gap_squared(0.72 * p.P)) return false;

    // 2-3. The movable set and the obstacles.
    std::sort(group.near.begin(), group.near.end());
    std::sort(far.begin(), far.end());
    for (const std::uint64_t index : group.near) group.positions.push_back(store.points[index]);
    group.positions.push_back({x, y});
    group.starts = group.positions;
    for (const std::uint64_t index : far) group.fixed.push_back(store.points[index]);

    std::vector<SeedPoint>& pos = group.positions;
    const std::vector<SeedPoint>& start = group.starts;
    const auto within_limit = [&](std::size_t k, const SeedPoint& at) {
        return gap_squared(at.x - start[k].x) + gap_squared(at.y - start[k].y) <= limit_sq;
    };
    const auto acceptable = [&](std::size_t k, const SeedPoint& at) {
        return centre_is_valid(a, at.x, at.y) && within_limit(k, at);
    };
    const auto try_slide = [&](std::size_t k, double ux, double uy, double step) {
        const std::optional<SeedPoint> slid = slide_stone_along_edge(a, pos[k].x, pos[k].y, ux, uy, step);
        if (slid && within_limit(k, *slid)) pos[k] = *slid;
    };

    // 4. Relaxation.
    const std::size_t n = pos.size();
    for (int sweep = 0; sweep < kGapFillSweeps; ++sweep) {
        double m = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = i + 1; j < n; ++j) {
                const double ex = pos[i].x - pos[j].x;
                const double ey = pos[i].y - pos[j].y;
                const double d2 = ex * ex + ey * ey;
                if (!(d2 < s_sq)) continue;
                const double d = std::sqrt(d2);
                double ux = 1.0;
                double uy = 0.0;
                if (!(d < 1e-8)) {
                    ux = ex / d;
                    uy = ey / d;
                }
                const double o = s - d;
                const double half = 0.52 * o;
                const SeedPoint ni = gap_clamp_into_band(p, pos[i].x + ux * half, pos[i].y + uy * half);
                const SeedPoint nj = gap_clamp_into_band(p, pos[j].x - ux * half, pos[j].y - uy * half);
                const bool ok_i = acceptable(i, ni);
                const bool ok_j = acceptable(j, nj);
                if (ok_i && ok_j) {
                    pos[i] = ni;
                    pos[j] = nj;
                } else if (ok_i) {
                    const SeedPoint ci = gap_clamp_into_band(p, pos[i].x + 1.02 * o * ux, pos[i].y + 1.02 * o * uy);
                    if (acceptable(i, ci)) {
                        pos[i] = ci;
                    } else {
                        pos[i] = ni;
                        try_slide(j, -ux, -uy, half);
                    }
                } else if (ok_j) {
                    const SeedPoint cj = gap_clamp_into_band(p, pos[j].x - 1.02 * o * ux, pos[j].y - 1.02 * o * uy);
                    if (acceptable(j, cj)) {
                        pos[j] = cj;
                    } else {
                        pos[j] = nj;
                        try_slide(i, ux, uy, half);
                    }
                } else {
                    try_slide(i, ux, uy, half);
                    try_slide(j, -ux, -uy, half);
                }
                m = std::max(m, o);
            }
            for (const SeedPoint& f : group.fixed) {
                const double ex = pos[i].x - f.x;
                const double ey = pos[i].y - f.y;
                const double d2 = ex * ex + ey * ey;
                if (!(d2 < s_sq)) continue;
                const double d = std::max(std::sqrt(d2), 1e-8);
                const double ux = ex / d;
                const double uy = ey / d;
                const double o = s - d;
                m = std::max(m, o);
                const SeedPoint ci = gap_clamp_into_band(p, pos[i].x + 1.02 * o * ux, pos[i].y + 1.02 * o * uy);
                if (acceptable(i, ci)) {
                    pos[i] = ci;
                } else {
                    try_slide(i, ux, uy, o);
                }
            }
        }
        if (m < 0.0002 * p.P) break;
    }

    // 5. Exact verification, near stones first, the new stone last.
    std::vector<ExactStone> verified;
    verified.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        const ExactStone e{units(pos[k].x), units(pos[k].y)};
        if (!exact_frame_fits(q, e.x_u, e.y_u)) return false;
        const double ex = units_to_mm(e.x_u);
        const double ey = units_to_mm(e.y_u);
        const std::uint64_t pixel = gap_pixel_index(p, ex, ey);
        if (a.fields->mask[pixel] == 0) return false;
        if (!(sample_raster_bilinear(a.fields->fill, p, ex, ey) >= p.t - 1e-6)) return false;
        if (!gap_fill_hole_clearance(a, ex, ey, pixel)) return false;
        for (const ExactStone& before : verified) {
            if (!gap_exact_pair_clear(q, e, before)) return false;
        }
        const ExactCell at = exact_cell_of(e.x_u, e.y_u, q.cell_u);
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                for (const std::uint64_t index : store.cells.find(ExactCell{at.column + dx, at.row + dy})) {
                    if (std::binary_search(group.near.begin(), group.near.end(), index)) continue;
                    if (!gap_exact_pair_clear(q, e, store.exact[index])) return false;
                }
            }
        }
        verified.push_back(e);
    }

    // 6. Commit.
    for (std::size_t k = 0; k + 1 < n; ++k) {
        move_exact_stone(store, q, group.near[k], verified[k].x_u, verified[k].y_u);
    }
    insert_exact_stone(store, q, verified[n - 1].x_u, verified[n - 1].y_u);
    return true;
}

void shape_nextgen_v5(StoneStore& store, const ExactAcceptance& a, GapScan* scan) {
    if (store.size() < kGapFillMinStones || store.size() > kGapFillMaxStones) return;
    if (scan != nullptr) bring_gap_scan_up_to_date(*scan, store, a);
    const std::vector<V5CandidateRecord> kept =
        scan != nullptr ? gap_fill_candidates(store, a, *scan) : gap_fill_candidates(store, a);
    if (kept.empty() || store.size() >= kNextGenMaxStones) return;
    const PlacementParams& p = *a.params;
    for (const V5CandidateRecord& c : kept) {
        if (store.size() >= kNextGenMaxStones) return;
        if (!p.symmetric) {
            relax_and_insert_stone(store, a, c.x, c.y);
            continue;
        }
        if (c.x > p.axis_x + 0.15 * p.P) continue;
        const bool inserted = relax_and_insert_stone(store, a, c.x, c.y);
        if (inserted && std::fabs(p.axis_x - c.x) >= 0.55 * p.P && store.size() < kNextGenMaxStones) {
            relax_and_insert_stone(store, a, 2.0 * p.axis_x - c.x, c.y);
        }
    }
}

}  // namespace corv
