#include "filled/overlap_separation.hpp"

#include <algorithm>
#include <cmath>

#include "common/exact_rounding.hpp"
#include "common/exact_trig_fixed.hpp"

namespace corv {
namespace {

// atan(1 / n) in 256-bit fixed point, every quotient truncated.
Fixed256 fixed_arctan_inverse(unsigned long n) {
    Fixed256 power;
    mpz_setbit(power.get_mpz_t(), kFixedFractionBits);
    mpz_tdiv_q_ui(power.get_mpz_t(), power.get_mpz_t(), n);
    const unsigned long n2 = n * n;
    Fixed256 sum = power;
    Fixed256 term;
    for (unsigned long k = 3;; k += 2) {
        mpz_tdiv_q_ui(power.get_mpz_t(), power.get_mpz_t(), n2);
        if (mpz_sgn(power.get_mpz_t()) == 0) break;
        mpz_tdiv_q_ui(term.get_mpz_t(), power.get_mpz_t(), k);
        if (((k - 1) / 2) % 2 == 1) {
            sum -= term;
        } else {
            sum += term;
        }
    }
    return sum;
}

// 2 pi with 256 fraction bits (Machin: pi = 16 atan(1/5) - 4 atan(1/239)), within a few units of the
// last bit: far inside the rounding interval the exact sine and cosine demand.
const Fixed256& fixed_two_pi() {
    static const Fixed256 two_pi = 2 * (16 * fixed_arctan_inverse(5) - 4 * fixed_arctan_inverse(239));
    return two_pi;
}

}  // namespace

std::expected<PlanePoint, std::string> golden_direction(std::uint64_t index_sum) {
    const double theta = static_cast<double>(index_sum) * kSeparationGoldenAngle;
    if (theta == 0.0) return PlanePoint{1.0, 0.0};
    // Reduce the exact value of theta by whole turns to (-pi, pi], then round the series.
    const Fixed256 exact = exact_rational_from_f64(theta);
    const Fixed256& turn = fixed_two_pi();
    Fixed256 half_turn = turn / 2;
    Fixed256 turns = (exact + half_turn) / turn;  // both non-negative: floor
    const Fixed256 reduced = exact - turns * turn;
    const auto c = round_exact_interval(exact_trig_series(reduced, true));
    if (!c) return std::unexpected(c.error());
    const auto s = round_exact_interval(exact_trig_series(reduced, false));
    if (!s) return std::unexpected(s.error());
    return PlanePoint{*c, *s};
}

std::expected<std::uint64_t, std::string> separate_overlaps_v3(FillContext& context, std::vector<Stone>& stones) {
    const double p = context.pitch;
    const double b = 1.001 * p;
    const double gate = (b + 1e-10) * (b + 1e-10);
    const double reach = 1.5 * p;
    const std::size_t n = stones.size();
    CellGrid grid = new_cell_grid(reach, context.width, context.height, n);
    std::vector<PlanePoint> snapshot;
    std::vector<std::uint64_t> near;
    for (std::uint64_t pass = 0;; ++pass) {
        if (auto unit = count_filled_work(context); !unit) return std::unexpected(unit.error());
        snapshot = stone_positions(stones);
        rebuild_cell_grid(grid, snapshot);
        double worst = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            query_cell_grid(grid, stones[k].x, stones[k].y, reach, near);
            for (const std::uint64_t J : near) {
                if (J <= k) continue;
                // The pass limit bounds the pairs, so they are not charged to the generation's budget:
                // charged, a large fill that never settles (its edge rows stay pressed against the
                // outline) spent the whole budget here long before the stone limit.
                if (filled_cancel_requested(context)) return std::unexpected(std::string(kFilledCancelled));
                Stone& a_stone = stones[k];
                Stone& b_stone = stones[J];
                const double ax = a_stone.x - b_stone.x;
                const double ay = a_stone.y - b_stone.y;
                if (!(ax * ax + ay * ay < gate)) continue;
                const double M = std::max(std::fabs(ax), std::fabs(ay));
                double K;
                double ux;
                double uy;
                if (M > 0.0) {
                    K = M * std::sqrt((ax / M) * (ax / M) + (ay / M) * (ay / M));
                    if (K >= b) continue;
                    worst = std::max(worst, b - K);
                    if (K < 1e-8) {
                        const auto direction = golden_direction(static_cast<std::uint64_t>(J) + k);
                        if (!direction) return std::unexpected(direction.error());
                        ux = direction->x;
                        uy = direction->y;
                        K = 1.0;
                    } else {
                        ux = ax;
                        uy = ay;
                    }
                } else {
                    worst = std::max(worst, b);
                    const auto direction = golden_direction(static_cast<std::uint64_t>(J) + k);
                    if (!direction) return std::unexpected(direction.error());
                    ux = direction->x;
                    uy = direction->y;
                    K = 1.0;
                }
                const double push = (b - std::min(K, b)) * 0.505;
                const double dx = ux / K * push;
                const double dy = uy / K * push;
                const PlanePoint moved_k =
                    snap_into_region_v3(context, a_stone.x + dx, a_stone.y + dy, a_stone.x, a_stone.y);
                a_stone.x = moved_k.x;
                a_stone.y = moved_k.y;
                const PlanePoint moved_j =
                    snap_into_region_v3(context, b_stone.x - dx, b_stone.y - dy, b_stone.x, b_stone.y);
                b_stone.x = moved_j.x;
                b_stone.y = moved_j.y;
            }
        }
        if (worst < 1.5e-4 * p) return pass + 1;
        if (pass + 1 == kSeparationPassLimit) return kSeparationPassLimit;
    }
}

CellGrid accept_candidates_v3(const FillContext& context, std::vector<Stone>& stones) {
    const double p = context.pitch;
    const double m = context.hole_radius;
    const double W = context.width;
    const double H = context.height;
    const double limit = (p - 0.0002) * (p - 0.0002);
    CellGrid grid = new_cell_grid(p, W, H, stones.size());
    std::vector<Stone> accepted;
    accepted.reserve(stones.size());
    std::vector<std::uint64_t> near;
    for (const Stone& stone : stones) {
        const double rx = round_to_4_decimals(stone.x);
        const double ry = round_to_4_decimals(stone.y);
        if (!(m <= rx && rx <= W - m && m <= ry && ry <= H - m)) continue;
        query_cell_grid(grid, rx, ry, p, near);
        const bool crowded = std::any_of(near.begin(), near.end(), [&](std::uint64_t i) {
            const double dx = accepted[i].x - rx;
            const double dy = accepted[i].y - ry;
            return dx * dx + dy * dy < limit;
        });
        if (crowded) continue;
        if (!region_contains(context.region, rx, ry)) continue;
        cell_grid_insert(grid, accepted.size(), rx, ry);
        accepted.push_back({rx, ry, stone.home_x, stone.home_y});
    }
    stones = std::move(accepted);
    return grid;
}

}  // namespace corv
