#include "filled/overlap_separation.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <span>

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

namespace {

// The separation's own view of the pass's cells, over the dense block of its grid (same cell, same
// block). It files the snapshot once more as one array per pass, cell after cell with ascending
// indices in each cell: a window row is then one run of items, in the grid's query order.
//
// It also tells which stones of a pass can be passed over: a stone whose turn in the previous pass met
// no overlap, while no stone has moved from or into the cells around it since that pass began, meets
// the same neighbours at the same places and again moves nothing. Only windows inside the dense block
// are judged (the others may reach the overflow cells); the cells a stone of an overlapping pair
// leaves and enters are stamped, whether it moved or not.
class SeparationCells {
public:
    SeparationCells(const CellGrid& grid, double reach, std::size_t n)
        : cell_(grid.cell), columns_(grid.columns), rows_(grid.rows),
          k_(static_cast<std::int64_t>(std::ceil(reach / grid.cell))), starts_(grid.columns * grid.rows + 1, 0),
          stamps_(grid.columns * grid.rows, 0), quiet_pass_(n, kNeverQuiet), cell_of_(n, kOffBlock) {
        items_.reserve(n);
    }

    void refile(const std::vector<PlanePoint>& snapshot) {
        std::fill(starts_.begin(), starts_.end(), 0);
        all_filed_ = true;
        for (std::size_t i = 0; i < snapshot.size(); ++i) {
            const std::int64_t c = dense_cell(snapshot[i].x, snapshot[i].y);
            cell_of_[i] = c < 0 ? kOffBlock : static_cast<std::uint32_t>(c);
            if (c >= 0) ++starts_[static_cast<std::size_t>(c) + 1];
            if (c < 0) all_filed_ = false;
        }
        for (std::size_t c = 1; c < starts_.size(); ++c) starts_[c] += starts_[c - 1];
        items_.resize(starts_.back());
        cursor_.assign(starts_.begin(), starts_.end() - 1);
        for (std::size_t i = 0; i < snapshot.size(); ++i) {
            if (cell_of_[i] != kOffBlock) items_[cursor_[cell_of_[i]]++] = static_cast<std::uint32_t>(i);
        }
    }

    // The dense number of the cell of (x, y) when its whole window lies in the dense block, else -1.
    std::int64_t window_centre(double x, double y) const {
        const double column = std::floor(x / cell_);
        const double row = std::floor(y / cell_);
        const auto c = static_cast<double>(columns_);
        const auto r = static_cast<double>(rows_);
        const auto k = static_cast<double>(k_);
        if (!(column >= k && row >= k && column < c - k && row < r - k)) return -1;
        return static_cast<std::int64_t>(row) * static_cast<std::int64_t>(columns_) + static_cast<std::int64_t>(column);
    }

    std::int64_t window_reach() const { return k_; }

    // Every snapshot position lies in the dense block: no overflow cell holds anything.
    bool all_filed() const { return all_filed_; }

    // The window around (x, y) clipped to the dense block, as the runs of its rows; false when the
    // point is too far out for the plain arithmetic (the caller asks the grid instead).
    template <class Run>
    bool clipped_window_rows(double x, double y, Run run) const {
        const double column = std::floor(x / cell_);
        const double row = std::floor(y / cell_);
        constexpr double kFar = 1099511627776.0;  // 2^40 cells
        if (!(std::fabs(column) < kFar && std::fabs(row) < kFar)) return false;
        const auto c = static_cast<std::int64_t>(column);
        const auto r = static_cast<std::int64_t>(row);
        const auto columns = static_cast<std::int64_t>(columns_);
        const std::int64_t first_column = std::max<std::int64_t>(c - k_, 0);
        const std::int64_t last_column = std::min<std::int64_t>(c + k_, columns - 1);
        const std::int64_t first_row = std::max<std::int64_t>(r - k_, 0);
        const std::int64_t last_row = std::min<std::int64_t>(r + k_, static_cast<std::int64_t>(rows_) - 1);
        if (first_column > last_column) return true;
        for (std::int64_t at = first_row; at <= last_row; ++at) {
            const std::uint32_t begin = starts_[static_cast<std::size_t>(at * columns + first_column)];
            const std::uint32_t end = starts_[static_cast<std::size_t>(at * columns + last_column + 1)];
            if (!run(std::span<const std::uint32_t>(items_.data() + begin, items_.data() + end))) return true;
        }
        return true;
    }

    // The filed items of row `dy` (-reach .. reach) of the window around dense cell `centre`, in
    // query order.
    std::span<const std::uint32_t> window_row(std::int64_t centre, std::int64_t dy) const {
        const std::int64_t first = centre + dy * static_cast<std::int64_t>(columns_) - k_;
        const std::uint32_t begin = starts_[static_cast<std::size_t>(first)];
        const std::uint32_t end = starts_[static_cast<std::size_t>(first + 2 * k_ + 1)];
        return {items_.data() + begin, items_.data() + end};
    }

    // Stone k at pass `pass` repeats its quiet turn of the pass before.
    bool can_pass_over(std::size_t k, std::uint32_t pass, std::int64_t centre) const {
        if (centre < 0 || quiet_pass_[k] != pass) return false;
        const auto columns = static_cast<std::int64_t>(columns_);
        for (std::int64_t dy = -k_; dy <= k_; ++dy) {
            const std::uint32_t* row = stamps_.data() + (centre + dy * columns);
            for (std::int64_t dx = -k_; dx <= k_; ++dx) {
                if (row[dx] >= pass) return false;
            }
        }
        return true;
    }

    void mark_quiet(std::size_t k, std::uint32_t pass) { quiet_pass_[k] = pass + 1; }

    void mark_move(double x, double y, std::uint32_t pass) {
        const std::int64_t c = dense_cell(x, y);
        if (c >= 0) stamps_[static_cast<std::size_t>(c)] = pass + 1;
    }

private:
    static constexpr std::uint32_t kNeverQuiet = 0xffffffffU;
    static constexpr std::uint32_t kOffBlock = 0xffffffffU;

    std::int64_t dense_cell(double x, double y) const {
        const double column = std::floor(x / cell_);
        const double row = std::floor(y / cell_);
        if (!(column >= 0 && row >= 0 && column < static_cast<double>(columns_) && row < static_cast<double>(rows_))) {
            return -1;
        }
        return static_cast<std::int64_t>(row) * static_cast<std::int64_t>(columns_) + static_cast<std::int64_t>(column);
    }

    double cell_;
    std::uint64_t columns_;
    std::uint64_t rows_;
    std::int64_t k_;
    std::vector<std::uint32_t> starts_;      // first item of each dense cell, and the end
    std::vector<std::uint32_t> items_;
    std::vector<std::uint32_t> cursor_;
    std::vector<std::uint32_t> stamps_;      // pass + 1 of the last move from or into the cell; 0: none
    std::vector<std::uint32_t> quiet_pass_;  // pass + 1 of the stone's last turn without an overlap
    std::vector<std::uint32_t> cell_of_;
    bool all_filed_ = true;
};

}  // namespace

std::expected<std::uint64_t, std::string> separate_overlaps_v3(FillContext& context, std::vector<Stone>& stones) {
    const double p = context.pitch;
    const double b = 1.001 * p;
    const double gate = (b + 1e-10) * (b + 1e-10);
    const double reach = 1.5 * p;
    const std::size_t n = stones.size();
    CellGrid grid = new_cell_grid(reach, context.width, context.height, n);
    SeparationCells cells(grid, reach, n);
    std::vector<PlanePoint> snapshot;
    std::vector<std::uint64_t> near;
    std::string failure;
    const std::atomic<bool>* cancel_flag = context.cancel.get();
    for (std::uint64_t pass = 0;; ++pass) {
        if (auto unit = count_filled_work(context); !unit) return std::unexpected(unit.error());
        const auto stamp = static_cast<std::uint32_t>(pass);
        snapshot = stone_positions(stones);
        cells.refile(snapshot);
        // The grid answers only the windows the separation's own filing cannot: those that reach
        // overflow cells.
        bool grid_filed = false;
        double worst = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            const std::int64_t centre = cells.window_centre(stones[k].x, stones[k].y);
            if (cells.can_pass_over(k, stamp, centre)) {
                if (cancel_flag != nullptr && cancel_flag->load(std::memory_order_relaxed)) return std::unexpected(std::string(kFilledCancelled));
                cells.mark_quiet(k, stamp);
                continue;
            }
            bool overlapped = false;
            // One pair (k, J) whose stones stand within the gate, in the result's order; false on a
            // failure, which it leaves in `failure`.
            const auto push_apart = [&](std::uint64_t J, double ax, double ay) {
                Stone& a_stone = stones[k];
                Stone& b_stone = stones[J];
                const double M = std::max(std::fabs(ax), std::fabs(ay));
                double K = 0.0;  // the distance; stones on one spot stand 0 apart
                if (M > 0.0) {
                    K = M * std::sqrt((ax / M) * (ax / M) + (ay / M) * (ay / M));
                    if (K >= b) return true;
                }
                worst = std::max(worst, b - K);
                double ux = ax;
                double uy = ay;
                if (K < 1e-8) {
                    // Too close for a direction of their own: the pair's golden-angle direction, at
                    // unit distance.
                    const auto direction = golden_direction(static_cast<std::uint64_t>(J) + k);
                    if (!direction) {
                        failure = direction.error();
                        return false;
                    }
                    ux = direction->x;
                    uy = direction->y;
                    K = 1.0;
                }
                overlapped = true;
                cells.mark_move(a_stone.x, a_stone.y, stamp);
                cells.mark_move(b_stone.x, b_stone.y, stamp);
                const double push = (b - std::min(K, b)) * 0.505;
                const double dx = ux / K * push;
                const double dy = uy / K * push;
                const PlanePoint moved_k =
                    snap_into_region_v3(context, a_stone.x + dx, a_stone.y + dy, a_stone.x, a_stone.y);
                cells.mark_move(moved_k.x, moved_k.y, stamp);
                a_stone.x = moved_k.x;
                a_stone.y = moved_k.y;
                const PlanePoint moved_j =
                    snap_into_region_v3(context, b_stone.x - dx, b_stone.y - dy, b_stone.x, b_stone.y);
                cells.mark_move(moved_j.x, moved_j.y, stamp);
                b_stone.x = moved_j.x;
                b_stone.y = moved_j.y;
                return true;
            };
            // The pass limit bounds the pairs, so they are not charged to the generation's budget:
            // charged, a large fill that never settles (its edge rows stay pressed against the
            // outline) spent the whole budget here long before the stone limit. The cancel flag is
            // still read at every pair.
            bool stopped = false;
            const auto examine = [&](std::uint64_t J) __attribute__((always_inline)) {
                if (J <= k) return true;
                if (cancel_flag != nullptr && cancel_flag->load(std::memory_order_relaxed)) {
                    failure = kFilledCancelled;
                    return false;
                }
                const double ax = stones[k].x - stones[J].x;
                const double ay = stones[k].y - stones[J].y;
                if (!(ax * ax + ay * ay < gate)) return true;
                return push_apart(J, ax, ay);
            };
            const auto examine_run = [&](std::span<const std::uint32_t> run) {
                for (const std::uint32_t J : run) {
                    if (!examine(J)) {
                        stopped = true;
                        return false;
                    }
                }
                return true;
            };
            if (centre >= 0) {
                for (std::int64_t dy = -cells.window_reach(); dy <= cells.window_reach() && !stopped; ++dy) {
                    examine_run(cells.window_row(centre, dy));
                }
            } else if (!cells.all_filed() || !cells.clipped_window_rows(stones[k].x, stones[k].y, examine_run)) {
                if (!grid_filed) {
                    rebuild_cell_grid(grid, snapshot);
                    grid_filed = true;
                }
                query_cell_grid(grid, stones[k].x, stones[k].y, reach, near);
                for (const std::uint64_t J : near) {
                    if (!examine(J)) {
                        stopped = true;
                        break;
                    }
                }
            }
            if (stopped) return std::unexpected(std::move(failure));
            if (!overlapped) cells.mark_quiet(k, stamp);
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
