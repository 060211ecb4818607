#include "filled/field_fill_repulsion.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/exact_trig_fixed.hpp"
#include "common/scoped_workers.hpp"
#include "filled/field_fill_point_grid.hpp"

namespace corv {

namespace {

// arctan(1 / n) x 2^bits by its alternating series, truncated per term.
mpz_class v5_arctan_inverse(unsigned long n, unsigned bits) {
    mpz_class power;
    mpz_setbit(power.get_mpz_t(), bits);
    power /= n;  // 1 / n
    const mpz_class n2 = static_cast<unsigned long>(n * n);
    mpz_class sum = power;
    for (unsigned long k = 1;; ++k) {
        power /= n2;
        const mpz_class term = power / (2 * k + 1);
        if (term == 0) break;
        if (k % 2 == 1) {
            sum -= term;
        } else {
            sum += term;
        }
    }
    return sum;
}

// 2 pi in the fixed-point scale of the exact series (2^256), from Machin's formula with 64 guard bits.
const Fixed256& v5_two_pi_fixed() {
    static const Fixed256 value = [] {
        constexpr unsigned kGuard = 64;
        const unsigned bits = kFixedFractionBits + kGuard;
        mpz_class pi = 16 * v5_arctan_inverse(5, bits) - 4 * v5_arctan_inverse(239, bits);
        mpz_class two_pi = 2 * pi;
        mpz_tdiv_q_2exp(two_pi.get_mpz_t(), two_pi.get_mpz_t(), kGuard);
        return Fixed256(two_pi);
    }();
    return value;
}

double v5_round_fixed(const Fixed256& s) {
    // The rounding interval is far wider than the reduction error; when it straddles two doubles (a
    // value within 2^-184 of a midpoint) the nearest one of the series value is taken.
    auto rounded = round_exact_interval(s);
    return rounded ? *rounded : fixed_to_nearest_f64(s);
}

}  // namespace

SeedPoint golden_angle_direction(double k) {
    const double theta = k * kGoldenAngleRadians;
    if (!std::isfinite(theta)) return {1.0, 0.0};
    // Reduce the exact value of theta to [0, 2 pi) in fixed point, then the exact series.
    Fixed256 x = exact_rational_from_f64(theta);
    const Fixed256& two_pi = v5_two_pi_fixed();
    Fixed256 turns;
    mpz_fdiv_q(turns.get_mpz_t(), x.get_mpz_t(), two_pi.get_mpz_t());
    x -= turns * two_pi;
    return {v5_round_fixed(exact_trig_series(x, true)), v5_round_fixed(exact_trig_series(x, false))};
}

std::optional<SeedPoint> slide_seed_along_edge(std::span<const float> fill, const PlacementParams& params, double x,
                                               double y, double ux, double uy, double h) {
    const FillFieldGradient n = unit_fill_normal(fill_field_gradient(fill, params, x, y));
    const double tau = uy * n.gx - ux * n.gy;
    const double cx = x + 0.12 * h * n.gx - tau * h * n.gy;
    const double cy = y + 0.12 * h * n.gy + tau * h * n.gx;
    const SeedPoint c{clamp_min_max(cx, params.r, params.width - params.r),
                      clamp_min_max(cy, params.r, params.height - params.r)};
    if (sample_raster_bilinear(fill, params, c.x, c.y) >= params.t) return c;
    return std::nullopt;
}

std::expected<RepulsionReport, std::string> repel_seed_pairs(SeedList& seeds, std::span<const float> fill,
                                                             const PlacementParams& params,
                                                             const NextGenCancel& cancel,
                                                             const RepulsionWorkers& workers,
                                                             const ParallelRun& run) {
    RepulsionReport report;
    const double s = 1.003 * params.P;
    const double s2 = s * s;
    const double convergence = 0.0002 * params.P;
    const auto band = [&](double x, double y) {
        return SeedPoint{std::min(params.width - params.r, std::max(params.r, x)),
                         std::min(params.height - params.r, std::max(params.r, y))};
    };
    const auto valid = [&](const SeedPoint& p) { return sample_raster_bilinear(fill, params, p.x, p.y) >= params.t; };
    // Every pass sets the heads and the links as it files the seeds.
    PointGrid grid = point_grid_cells_only(1.2 * params.P, params.width, params.height);
    std::vector<std::uint32_t> neighbours;
    const std::size_t n = seeds.size();
    // Whether seed i has a neighbour above it too close, as the seeds stand, among the seeds the
    // grid files in the 3 x 3 cells around the cell of its position.
    const auto any_close_to = [&](std::size_t i, const PointGridCell& cell) {
        const std::uint64_t cx0 = cell.cx >= 1 ? cell.cx - 1 : 0;
        const std::uint64_t cy0 = cell.cy >= 1 ? cell.cy - 1 : 0;
        const std::uint64_t cx1 = std::min(cell.cx + 1, grid.columns - 1);
        const std::uint64_t cy1 = std::min(cell.cy + 1, grid.rows - 1);
        // A cell walks newest first, so its indices fall: the walk stops at the first one not above i.
        const SeedPoint at = seeds[i];
        bool any_close = false;
        for (std::uint64_t cy = cy0; cy <= cy1; ++cy) {
            for (std::uint64_t cx = cx0; cx <= cx1; ++cx) {
                for (std::uint32_t j = grid.head[cx + cy * grid.columns]; j != kPointGridNone && j > i;
                     j = grid.next[j]) {
                    const double dx = at.x - seeds[j].x;
                    const double dy = at.y - seeds[j].y;
                    any_close |= dx * dx + dy * dy < s2;
                }
            }
        }
        return any_close;
    };
    // Per seed, the cell it is filed in and whether it had a partner too close as the pass began,
    // asked on the workers before the pass; per cell, whether a seed filed in one of the 3 x 3 cells
    // around it has been moved (marked around the moved seed's cell when it moves: moves are few,
    // and every seed of the pass asks). While none of the 3 x 3 cells around a seed's cell holds a
    // moved seed, neither the seed nor any neighbour it would be asked against has moved, so the
    // answer of the start is the answer now.
    // (Both written for every seed by each pass's workers before it reads them.)
    UnwrittenVector<PointGridCell> filed_cell(n);
    UnwrittenVector<std::uint8_t> close_at_start(n);
    UnwrittenVector<std::uint8_t> moved_near(grid.columns * grid.rows);  // cleared by every pass
    const std::vector<ItemRange> ranges = nextgen_item_ranges(n, workers.least_seeds, workers.count);
    const auto file_range = [&](ItemRange range) {
        for (std::size_t i = range.begin; i < range.end; ++i) filed_cell[i] = point_grid_cell(grid, seeds[i].x, seeds[i].y);
    };
    const auto ask_range = [&](ItemRange range) {
        for (std::size_t i = range.begin; i < range.end; ++i) close_at_start[i] = any_close_to(i, filed_cell[i]) ? 1 : 0;
    };
    const auto in_ranges = [&](const auto& body) {
        if (ranges.size() <= 1) {
            body(ItemRange{0, n});
        } else {
            run_in_parallel(run, ranges.size(), [&](std::size_t k) { body(ranges[k]); });
        }
    };
    for (std::uint64_t pass = 0; pass < kRepulsionMaxPasses; ++pass) {
        if (pass % 10 == 0 && nextgen_cancel_requested(cancel)) return std::unexpected(kNextGenCancelled);
        report.passes = pass + 1;
        // The grid as fill_point_grid links it (every seed at the head of its cell, in index order),
        // each seed's cell worked out on the workers first.
        in_ranges(file_range);
        grid.head.assign(grid.columns * grid.rows, kPointGridNone);
        grid.next.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t cell = filed_cell[i].cx + filed_cell[i].cy * grid.columns;
            grid.next[i] = grid.head[cell];
            grid.head[cell] = static_cast<std::uint32_t>(i);
        }
        in_ranges(ask_range);
        std::fill(moved_near.begin(), moved_near.end(), std::uint8_t{0});
        bool any_moved = false;
        const auto untouched = [&](std::size_t i) {
            return !any_moved || moved_near[filed_cell[i].cx + filed_cell[i].cy * grid.columns] == 0;
        };
        // The 3 x 3 cells around a moved seed's cell (both cells on the grid, so each lies in the
        // other's 3 x 3).
        const auto mark_moved = [&](const PointGridCell& at) {
            const std::uint64_t cx0 = at.cx >= 1 ? at.cx - 1 : 0;
            const std::uint64_t cy0 = at.cy >= 1 ? at.cy - 1 : 0;
            const std::uint64_t cx1 = std::min(at.cx + 1, grid.columns - 1);
            const std::uint64_t cy1 = std::min(at.cy + 1, grid.rows - 1);
            for (std::uint64_t y = cy0; y <= cy1; ++y) {
                for (std::uint64_t x = cx0; x <= cx1; ++x) moved_near[x + y * grid.columns] = 1;
            }
        };
        double m = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            // Nothing moves until a pair is found too close, so when no neighbour is too close to i
            // as the seeds stand now, the pairs of i change nothing whatever their order: they are
            // neither sorted nor visited again.
            if (close_at_start[i] == 0 && untouched(i)) continue;
            neighbours.clear();
            const PointGridCell cell = point_grid_cell(grid, seeds[i].x, seeds[i].y);
            const std::uint64_t cx0 = cell.cx >= 1 ? cell.cx - 1 : 0;
            const std::uint64_t cy0 = cell.cy >= 1 ? cell.cy - 1 : 0;
            const std::uint64_t cx1 = std::min(cell.cx + 1, grid.columns - 1);
            const std::uint64_t cy1 = std::min(cell.cy + 1, grid.rows - 1);
            if (!any_close_to(i, cell)) continue;
            for (std::uint64_t cy = cy0; cy <= cy1; ++cy) {
                for (std::uint64_t cx = cx0; cx <= cx1; ++cx) {
                    for (std::uint32_t j = grid.head[cx + cy * grid.columns]; j != kPointGridNone && j > i;
                         j = grid.next[j]) {
                        neighbours.push_back(j);
                    }
                }
            }
            std::sort(neighbours.begin(), neighbours.end());
            for (const std::uint32_t j : neighbours) {
                SeedPoint& pi = seeds[i];
                SeedPoint& pj = seeds[j];
                const double dx = pi.x - pj.x;
                const double dy = pi.y - pj.y;
                const double d2 = dx * dx + dy * dy;
                if (!(d2 < s2)) continue;
                // Either seed of the pair may move from here on.
                mark_moved(filed_cell[i]);
                mark_moved(filed_cell[j]);
                any_moved = true;
                const double dist = std::sqrt(d2);
                SeedPoint u;
                if (dist < 1e-8) {
                    u = golden_angle_direction(static_cast<double>(i + j));
                } else {
                    u = {dx / dist, dy / dist};
                }
                const double o = s - dist;
                const double h = 0.51 * o;
                const SeedPoint ci = band(pi.x + h * u.x, pi.y + h * u.y);
                const SeedPoint cj = band(pj.x - h * u.x, pj.y - h * u.y);
                const bool vi = valid(ci);
                const bool vj = valid(cj);
                if (vi && vj) {
                    pi = ci;
                    pj = cj;
                } else if (vi) {
                    const SeedPoint fi = band(pi.x + 1.02 * o * u.x, pi.y + 1.02 * o * u.y);
                    if (valid(fi)) {
                        pi = fi;
                    } else {
                        pi = ci;
                        if (auto slid = slide_seed_along_edge(fill, params, pj.x, pj.y, -u.x, -u.y, h)) pj = *slid;
                    }
                } else if (vj) {
                    const SeedPoint fj = band(pj.x - 1.02 * o * u.x, pj.y - 1.02 * o * u.y);
                    if (valid(fj)) {
                        pj = fj;
                    } else {
                        pj = cj;
                        if (auto slid = slide_seed_along_edge(fill, params, pi.x, pi.y, u.x, u.y, h)) pi = *slid;
                    }
                } else {
                    if (auto slid = slide_seed_along_edge(fill, params, pi.x, pi.y, u.x, u.y, h)) pi = *slid;
                    if (auto slid = slide_seed_along_edge(fill, params, pj.x, pj.y, -u.x, -u.y, h)) pj = *slid;
                }
                m = std::max(m, o);
            }
        }
        if (m < convergence) break;
    }
    return report;
}

}  // namespace corv
