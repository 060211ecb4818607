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
// block) with a border of empty cells as wide as the window's reach around it: a window around any
// cell of the block then lies in the table, and its rows read the block's part of the window, in the
// same order. It files the snapshot once more as one array per pass, cell after cell with ascending
// indices in each cell: a window row is then one run of items, in the grid's query order. With the
// largest item of every window row kept, a turn passes over the rows that hold only stones before
// its own (the stones come in rows, so the row above nearly always does). It keeps each stone's
// cell as the stone moves, so the filing and the turns need no division.
//
// It also tells which stones of a pass can be passed over: a stone whose turn in the previous pass met
// no overlap, while no stone has moved from or into the cells around it since that pass began, meets
// the same neighbours at the same places and again moves nothing. Only windows inside the dense block
// are judged (the others may reach the overflow cells); the cells a stone of an overlapping pair
// leaves and enters are stamped, whether it moved or not. A stamp is written into every cell whose
// window holds the stamped cell, so that a turn reads one cell of the table instead of its window.
class SeparationCells {
public:
    SeparationCells(const CellGrid& grid, double reach, const std::vector<Stone>& stones, const RegionSnap& snap,
                    double largest_push)
        : cell_(grid.cell), columns_(grid.columns), rows_(grid.rows),
          column_limit_(static_cast<double>(grid.columns)), row_limit_(static_cast<double>(grid.rows)),
          k_(static_cast<std::int64_t>(std::ceil(reach / grid.cell))),
          wide_(grid.columns + 2 * static_cast<std::size_t>(k_)),
          off_block_(wide_ * (grid.rows + 2 * static_cast<std::size_t>(k_))), starts_(off_block_ + 2, 0),
          top_(off_block_ + 1, 0), row_top_(off_block_ + 1, 0), seen_(off_block_ + 1, 0),
          marked_(off_block_ + 1, 0), interior_(off_block_ + 1, 0), snap_keeps_(off_block_ + 1, 0),
          loud_(stones.size(), 1),
          cell_of_(stones.size()) {
        const auto columns = static_cast<std::int64_t>(columns_);
        const auto rows = static_cast<std::int64_t>(rows_);
        for (std::int64_t row = k_; row < rows - k_; ++row) {
            for (std::int64_t column = k_; column < columns - k_; ++column) {
                interior_[padded(column, row)] = 1;
            }
        }
        // A stone filed in a cell lies within a rounding error of the cell's square, and a push moves it
        // by less than largest_push each way: a margin of twice that push leaves room for any rounding.
        for (std::int64_t row = 0; row < rows; ++row) {
            for (std::int64_t column = 0; column < columns; ++column) {
                const double x0 = static_cast<double>(column) * cell_ - 2.0 * largest_push;
                const double y0 = static_cast<double>(row) * cell_ - 2.0 * largest_push;
                const double x1 = static_cast<double>(column + 1) * cell_ + 2.0 * largest_push;
                const double y1 = static_cast<double>(row + 1) * cell_ + 2.0 * largest_push;
                snap_keeps_[padded(column, row)] = snap.keeps_box(x0, y0, x1, y1) ? 1 : 0;
            }
        }
        items_.reserve(stones.size());
        for (std::size_t i = 0; i < stones.size(); ++i) {
            cell_of_[i] = static_cast<std::uint32_t>(locate(stones[i].x, stones[i].y));
        }
    }

    // Files the stones at their places now, the pass's snapshot.
    void refile() {
        std::fill(starts_.begin(), starts_.end(), 0);
        for (const std::uint32_t c : cell_of_) ++starts_[c + 1];
        all_filed_ = starts_[off_block_ + 1] == 0;  // nothing kept under the number beyond the block
        for (std::size_t c = 1; c < starts_.size(); ++c) starts_[c] += starts_[c - 1];
        items_.resize(cell_of_.size());
        cursor_.assign(starts_.begin(), starts_.end() - 1);
        std::fill(top_.begin(), top_.end(), 0);
        for (std::size_t i = 0; i < cell_of_.size(); ++i) {
            items_[cursor_[cell_of_[i]]++] = static_cast<std::uint32_t>(i);
            top_[cell_of_[i]] = static_cast<std::uint32_t>(i) + 1;  // filed in ascending order: the largest
        }
        // Each window row's largest item, kept at the row's middle cell; the table's border is as wide
        // as the reach, so every row of a filed window lies in it.
        const std::size_t reach = static_cast<std::size_t>(k_);
        if (k_ == 1) {
            for (std::size_t c = 1; c + 1 < off_block_; ++c) {
                row_top_[c] = std::max(std::max(top_[c - 1], top_[c]), top_[c + 1]);
            }
        } else {
            for (std::size_t c = reach; c + reach < off_block_; ++c) {
                std::uint32_t top = 0;
                for (std::size_t e = c - reach; e <= c + reach; ++e) top = std::max(top, top_[e]);
                row_top_[c] = top;
            }
        }
    }

    // Row `dy` of the window around cell `c` holds no item above k: the turn of stone k meets none
    // of its pairs there.
    bool row_below(std::size_t c, std::int64_t dy, std::size_t k) const {
        return row_top_[c + static_cast<std::size_t>(dy * static_cast<std::int64_t>(wide_))] <= k + 1;
    }

    // Every snapshot position lies in the dense block: no overflow cell holds anything.
    bool all_filed() const { return all_filed_; }

    // The cell of stone k's place now, by its number in the bordered table (see locate).
    std::size_t cell_of(std::size_t k) const { return cell_of_[k]; }

    // The pass's own filing answers stone k's window, from cell `c`: a window inside the block, or
    // any window of a cell in the block when no stone of the snapshot lies beyond it.
    bool window_filed(std::size_t c) const { return interior_[c] != 0 || (all_filed_ && c != off_block_); }

    std::int64_t window_reach() const { return k_; }

    // The filed items of row `dy` (-reach .. reach) of the window around cell `c`, in query order.
    std::span<const std::uint32_t> window_row(std::size_t c, std::int64_t dy) const {
        const std::size_t first = c + static_cast<std::size_t>(dy * static_cast<std::int64_t>(wide_) - k_);
        const std::uint32_t begin = starts_[first];
        const std::uint32_t end = starts_[first + static_cast<std::size_t>(2 * k_ + 1)];
        return {items_.data() + begin, items_.data() + end};
    }

    // The window around (x, y), a point beyond the block, clipped to the block, as the runs of its
    // rows; only while every snapshot position lies in the block. A point too far out for the plain
    // arithmetic has no cell of its window in the block, where everything is filed: no runs.
    template <class Run>
    void clipped_window_rows(double x, double y, Run run) const {
        const double column = std::floor(x / cell_);
        const double row = std::floor(y / cell_);
        constexpr double kFar = 1099511627776.0;  // 2^40 cells
        if (!(std::fabs(column) < kFar && std::fabs(row) < kFar)) return;
        const auto c = static_cast<std::int64_t>(column);
        const auto r = static_cast<std::int64_t>(row);
        const auto columns = static_cast<std::int64_t>(columns_);
        const std::int64_t first_column = std::max<std::int64_t>(c - k_, 0);
        const std::int64_t last_column = std::min<std::int64_t>(c + k_, columns - 1);
        const std::int64_t first_row = std::max<std::int64_t>(r - k_, 0);
        const std::int64_t last_row = std::min<std::int64_t>(r + k_, static_cast<std::int64_t>(rows_) - 1);
        if (first_column > last_column) return;
        for (std::int64_t at = first_row; at <= last_row; ++at) {
            const std::uint32_t begin = starts_[padded(first_column, at)];
            const std::uint32_t end = starts_[padded(last_column, at) + 1];
            if (!run(std::span<const std::uint32_t>(items_.data() + begin, items_.data() + end))) return;
        }
    }

    // Every push of stone k from where it stands now lands where the region's snap keeps it.
    bool snap_keeps(std::size_t k) const { return snap_keeps_[cell_of_[k]] != 0; }

    // Stone k at pass `pass` repeats its quiet turn of the pass before.
    bool can_pass_over(std::size_t k, std::uint32_t pass) const {
        const std::uint32_t c = cell_of_[k];
        return loud_[k] == 0 && interior_[c] != 0 && seen_[c] < pass;
    }

    void end_turn(std::size_t k, bool overlapped) { loud_[k] = overlapped ? 1 : 0; }

    // Stones k and j of a pair move to `to_k` and `to_j`: the cells they leave and enter are stamped,
    // each once.
    void move_pair(std::size_t k, std::size_t j, const PlanePoint& to_k, const PlanePoint& to_j, std::uint32_t pass) {
        const std::uint32_t from_k = cell_of_[k];
        const std::uint32_t from_j = cell_of_[j];
        const auto into_k = static_cast<std::uint32_t>(locate(to_k.x, to_k.y));
        const auto into_j = static_cast<std::uint32_t>(locate(to_j.x, to_j.y));
        mark(from_k, pass);
        if (from_j != from_k) mark(from_j, pass);
        if (into_k != from_k && into_k != from_j) mark(into_k, pass);
        if (into_j != from_k && into_j != from_j && into_j != into_k) mark(into_j, pass);
        cell_of_[k] = into_k;
        cell_of_[j] = into_j;
    }

private:
    std::size_t padded(std::int64_t column, std::int64_t row) const {
        return static_cast<std::size_t>(row + k_) * wide_ + static_cast<std::size_t>(column + k_);
    }

    // The table's number of the dense cell of (x, y), or off_block_ beyond the block.
    // The floor of a quotient lies in [0, count) exactly when the quotient does, and there the
    // truncation is the floor: no rounding call.
    std::size_t locate(double x, double y) const {
        const double column = x / cell_;
        const double row = y / cell_;
        if (!(column >= 0 && row >= 0 && column < column_limit_ && row < row_limit_)) {
            return off_block_;
        }
        return padded(static_cast<std::int64_t>(column), static_cast<std::int64_t>(row));
    }

    // Stamps only increase, so the last written is the largest of the window's. A cell stamped
    // already in this pass has its window holding this pass's stamp: writing it again changes nothing.
    void mark(std::size_t c, std::uint32_t pass) {
        if (c == off_block_) return;
        const std::uint32_t value = pass + 1;
        if (marked_[c] == value) return;
        marked_[c] = value;
        std::uint32_t* centre = seen_.data() + c;
        if (k_ == 1) {
            for (std::uint32_t* row : {centre - wide_, centre, centre + wide_}) {
                row[-1] = value;
                row[0] = value;
                row[1] = value;
            }
            return;
        }
        const auto wide = static_cast<std::int64_t>(wide_);
        for (std::int64_t dy = -k_; dy <= k_; ++dy) {
            std::uint32_t* row = centre + dy * wide;
            for (std::int64_t dx = -k_; dx <= k_; ++dx) row[dx] = value;
        }
    }

    double cell_;
    std::uint64_t columns_;
    std::uint64_t rows_;
    double column_limit_;  // the counts as doubles, converted once: the unsigned conversion is long
    double row_limit_;
    std::int64_t k_;
    std::size_t wide_;       // the table's columns: the block's and a border each side
    std::size_t off_block_;  // the number under which stones beyond the block are kept
    std::vector<std::uint32_t> starts_;  // first item of each table cell, and the end
    std::vector<std::uint32_t> items_;
    std::vector<std::uint32_t> cursor_;
    std::vector<std::uint32_t> top_;      // one more than the largest item filed in the cell; 0: none
    std::vector<std::uint32_t> row_top_;  // the largest top_ of the window row around the cell
    // pass + 1 of the last move from or into a cell of the window around the cell; 0: none
    std::vector<std::uint32_t> seen_;
    std::vector<std::uint32_t> marked_;  // pass + 1 of the last stamp centred on the cell; 0: none
    std::vector<std::uint8_t> interior_;  // 1 where the window around the cell lies in the block
    std::vector<std::uint8_t> snap_keeps_;  // 1 where the snap answers every push from the cell with itself
    std::vector<std::uint8_t> loud_;      // 1 when the stone's last turn met an overlap (or it had none)
    std::vector<std::uint32_t> cell_of_;  // the cells are at most (512 + 2 reach)^2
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
    const RegionSnap snap(context);
    // A push is (b - K) 0.505 along a unit direction: below b in each coordinate, rounding included.
    SeparationCells cells(grid, reach, stones, snap, b);
    std::vector<PlanePoint> snapshot;
    std::vector<std::uint64_t> near;
    std::string failure;
    const std::atomic<bool>* cancel_flag = context.cancel.get();
    for (std::uint64_t pass = 0;; ++pass) {
        if (auto unit = count_filled_work(context); !unit) return std::unexpected(unit.error());
        const auto stamp = static_cast<std::uint32_t>(pass);
        cells.refile();
        // The grid answers only the windows the separation's own filing cannot: those that reach
        // overflow cells. Its snapshot is the pass's start.
        if (!cells.all_filed()) snapshot = stone_positions(stones);
        bool grid_filed = false;
        double worst = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            if (cells.can_pass_over(k, stamp)) {
                if (cancel_flag != nullptr && cancel_flag->load(std::memory_order_relaxed)) return std::unexpected(std::string(kFilledCancelled));
                continue;
            }
            const std::size_t centre = cells.cell_of(k);
            bool overlapped = false;
            // One pair (k, J) whose stones stand within the gate, in the result's order; false on a
            // failure, which it leaves in `failure`.
            const auto push_apart = [&](std::uint64_t J, double ax, double ay) {
                Stone& a_stone = stones[k];
                Stone& b_stone = stones[J];
                const double abs_x = std::fabs(ax);
                const double abs_y = std::fabs(ay);
                double K = 0.0;  // the distance; stones on one spot stand 0 apart
                if (abs_x > 0.0 || abs_y > 0.0) {
                    // M sqrt((ax / M)^2 + (ay / M)^2) with M the larger magnitude: the larger one's
                    // quotient is exactly +-1 and its square exactly 1, so one division gives the
                    // same bits (for finite offsets, the only ones the gate lets through).
                    if (abs_x >= abs_y) {
                        const double r = ay / abs_x;
                        K = abs_x * std::sqrt(1.0 + r * r);
                    } else {
                        const double r = ax / abs_y;
                        K = abs_y * std::sqrt(r * r + 1.0);
                    }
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
                const double push = (b - std::min(K, b)) * 0.505;
                const double dx = ux / K * push;
                const double dy = uy / K * push;
                const PlanePoint moved_k = cells.snap_keeps(k) ? PlanePoint{a_stone.x + dx, a_stone.y + dy}
                                                               : snap(a_stone.x + dx, a_stone.y + dy, a_stone.x, a_stone.y);
                const PlanePoint moved_j = cells.snap_keeps(J) ? PlanePoint{b_stone.x - dx, b_stone.y - dy}
                                                               : snap(b_stone.x - dx, b_stone.y - dy, b_stone.x, b_stone.y);
                cells.move_pair(k, J, moved_k, moved_j, stamp);
                a_stone.x = moved_k.x;
                a_stone.y = moved_k.y;
                b_stone.x = moved_j.x;
                b_stone.y = moved_j.y;
                return true;
            };
            // The pass limit bounds the pairs, so they are not charged to the generation's budget:
            // charged, a large fill that never settles (its edge rows stay pressed against the
            // outline) spent the whole budget here long before the stone limit. The cancel flag is
            // still read at every turn, a few dozen pairs at most.
            if (cancel_flag != nullptr && cancel_flag->load(std::memory_order_relaxed)) return std::unexpected(std::string(kFilledCancelled));
            bool stopped = false;
            const auto examine = [&](std::uint64_t J) __attribute__((always_inline)) {
                if (J <= k) return true;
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
            if (cells.window_filed(centre)) {
                // examine() written out over the pass's own runs: stone k's place is read again only
                // after a push has moved it.
                const Stone* data = stones.data();
                double kx = data[k].x;
                double ky = data[k].y;
                for (std::int64_t dy = -cells.window_reach(); dy <= cells.window_reach() && !stopped; ++dy) {
                    if (cells.row_below(centre, dy, k)) continue;
                    for (const std::uint32_t J : cells.window_row(centre, dy)) {
                        if (J <= k) continue;
                        const double ax = kx - data[J].x;
                        const double ay = ky - data[J].y;
                        if (!(ax * ax + ay * ay < gate)) continue;
                        if (!push_apart(J, ax, ay)) {
                            stopped = true;
                            break;
                        }
                        kx = data[k].x;
                        ky = data[k].y;
                    }
                }
            } else if (cells.all_filed()) {
                cells.clipped_window_rows(stones[k].x, stones[k].y, examine_run);
            } else {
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
            cells.end_turn(k, overlapped);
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
