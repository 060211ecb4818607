#include "filled/overlap_separation.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <span>
#include <thread>

#include "common/exact_rounding.hpp"
#include "common/exact_trig_fixed.hpp"
#include "common/scoped_workers.hpp"
#include "filled/relaxation.hpp"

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
// indices in each cell: a window row is then one run of items, in the grid's query order. It keeps
// each stone's cell as the stone moves, so the filing and the turns need no division.
//
// It also tells which stones of a pass can be passed over: a stone whose turn in the previous pass met
// no overlap, while no stone has moved from or into the cells around it since that pass began, meets
// the same neighbours at the same places and again moves nothing. Only windows inside the dense block
// are judged (the others may reach the overflow cells); the cells a stone of an overlapping pair
// leaves and enters are stamped, whether it moved or not. A stamp is written into every cell whose
// window holds the stamped cell, so that a turn reads one cell of the table instead of its window.
class SeparationCells {
public:
    SeparationCells(const CellGrid& grid, double reach, const std::vector<Stone>& stones)
        : cell_(grid.cell), columns_(grid.columns), rows_(grid.rows),
          k_(static_cast<std::int64_t>(std::ceil(reach / grid.cell))),
          wide_(grid.columns + 2 * static_cast<std::size_t>(k_)),
          off_block_(wide_ * (grid.rows + 2 * static_cast<std::size_t>(k_))), starts_(off_block_ + 2, 0),
          seen_(off_block_ + 1, 0), interior_(off_block_ + 1, 0), loud_(stones.size(), 1),
          cell_of_(stones.size()) {
        const auto columns = static_cast<std::int64_t>(columns_);
        const auto rows = static_cast<std::int64_t>(rows_);
        for (std::int64_t row = k_; row < rows - k_; ++row) {
            for (std::int64_t column = k_; column < columns - k_; ++column) {
                interior_[padded(column, row)] = 1;
            }
        }
        items_.reserve(stones.size());
        for (std::size_t i = 0; i < stones.size(); ++i) {
            cell_of_[i] = static_cast<std::uint32_t>(locate(stones[i].x, stones[i].y));
            if (cell_of_[i] == off_block_) ++off_block_count_;
        }
    }

    // Files the stones at their places now, the pass's snapshot.
    void refile() {
        std::fill(starts_.begin(), starts_.end(), 0);
        all_filed_ = off_block_count_ == 0;
        for (const std::uint32_t c : cell_of_) ++starts_[c + 1];
        for (std::size_t c = 1; c < starts_.size(); ++c) starts_[c] += starts_[c - 1];
        items_.resize(cell_of_.size());
        cursor_.assign(starts_.begin(), starts_.end() - 1);
        for (std::size_t i = 0; i < cell_of_.size(); ++i) items_[cursor_[cell_of_[i]]++] = static_cast<std::uint32_t>(i);
    }

    // Every snapshot position lies in the dense block: no overflow cell holds anything.
    bool all_filed() const { return all_filed_; }

    // Every stone's place now lies in the dense block, whether or not it has been filed since.
    bool all_in_block() const { return off_block_count_ == 0; }

    // The cell of stone k's place now, by its number in the bordered table (see locate).
    std::size_t cell_of(std::size_t k) const { return cell_of_[k]; }

    // The pass's own filing answers stone k's window, from cell `c`: a window inside the block, or
    // any window of a cell in the block when no stone of the snapshot lies beyond it.
    bool window_filed(std::size_t c) const { return interior_[c] != 0 || (all_filed_ && c != off_block_); }

    std::int64_t window_reach() const { return k_; }

    // The bordered table's width and rows (the block's and the reach each side), and the number under
    // which stones beyond the block are kept.
    std::size_t table_width() const { return wide_; }
    std::size_t off_block() const { return off_block_; }
    std::size_t table_rows() const { return rows_ + 2 * static_cast<std::size_t>(k_); }
    std::size_t cell_at(double x, double y) const { return locate(x, y); }

    // The stamps of a pair whose stones move from cells (from_k, from_j) into (into_k, into_j), each
    // cell once; move_pair's, for a caller that keeps the cells itself.
    void stamp_pair_cells(std::uint32_t from_k, std::uint32_t from_j, std::uint32_t into_k, std::uint32_t into_j,
                          std::uint32_t pass) {
        mark(from_k, pass);
        if (from_j != from_k) mark(from_j, pass);
        if (into_k != from_k && into_k != from_j) mark(into_k, pass);
        if (into_j != from_k && into_j != from_j && into_j != into_k) mark(into_j, pass);
    }
    void set_cell(std::size_t k, std::uint32_t c) { cell_of_[k] = c; }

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
        stamp_pair_cells(from_k, from_j, into_k, into_j, pass);
        const auto off = static_cast<std::uint32_t>(off_block_);
        off_block_count_ += static_cast<std::size_t>(into_k == off) + static_cast<std::size_t>(into_j == off);
        off_block_count_ -= static_cast<std::size_t>(from_k == off) + static_cast<std::size_t>(from_j == off);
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
        if (!(column >= 0 && row >= 0 && column < static_cast<double>(columns_) && row < static_cast<double>(rows_))) {
            return off_block_;
        }
        return padded(static_cast<std::int64_t>(column), static_cast<std::int64_t>(row));
    }

    // Stamps only increase, so the last written is the largest of the window's.
    void mark(std::size_t c, std::uint32_t pass) {
        if (c == off_block_) return;
        const std::uint32_t value = pass + 1;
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
    std::int64_t k_;
    std::size_t wide_;       // the table's columns: the block's and a border each side
    std::size_t off_block_;  // the number under which stones beyond the block are kept
    std::vector<std::uint32_t> starts_;  // first item of each table cell, and the end
    std::vector<std::uint32_t> items_;
    std::vector<std::uint32_t> cursor_;
    // pass + 1 of the last move from or into a cell of the window around the cell; 0: none
    std::vector<std::uint32_t> seen_;
    std::vector<std::uint8_t> interior_;  // 1 where the window around the cell lies in the block
    std::vector<std::uint8_t> loud_;      // 1 when the stone's last turn met an overlap (or it had none)
    std::vector<std::uint32_t> cell_of_;  // the cells are at most (512 + 2 reach)^2
    std::size_t off_block_count_ = 0;
    bool all_filed_ = true;
};

// The push of the pair (k, J) whose stones stand (ax, ay) apart, within the gate: kNoPush when they
// stand b or more apart; otherwise stone k moves by (dx, dy), stone J by the opposite, and `shortfall`
// is b less their distance. kPushFailed leaves the failure in `failure`.
enum class PairPush { kNoPush, kPush, kPushFailed };

// Written out where it is called: the serial turn's loop keeps its registers across it.
__attribute__((always_inline)) inline PairPush pair_push(std::uint64_t k, std::uint64_t J, double ax, double ay,
                                                         double b, double& dx, double& dy, double& shortfall,
                                                         std::string& failure) {
    const double M = std::max(std::fabs(ax), std::fabs(ay));
    double K = 0.0;  // the distance; stones on one spot stand 0 apart
    if (M > 0.0) {
        K = M * std::sqrt((ax / M) * (ax / M) + (ay / M) * (ay / M));
        if (K >= b) return PairPush::kNoPush;
    }
    shortfall = b - K;
    double ux = ax;
    double uy = ay;
    if (K < 1e-8) {
        // Too close for a direction of their own: the pair's golden-angle direction, at unit distance.
        const auto direction = golden_direction(J + k);
        if (!direction) {
            failure = direction.error();
            return PairPush::kPushFailed;
        }
        ux = direction->x;
        uy = direction->y;
        K = 1.0;
    }
    const double push = (b - std::min(K, b)) * 0.505;
    dx = ux / K * push;
    dy = uy / K * push;
    return PairPush::kPush;
}

// The passes from `first_pass` on, one after another; the stones stand where the passes before left
// them. The first pass examines every stone: what it knew of the pass before starts afresh.
std::expected<std::uint64_t, std::string> separate_overlaps_serially(FillContext& context, std::vector<Stone>& stones,
                                                                     std::uint64_t first_pass) {
    const double p = context.pitch;
    const double b = 1.001 * p;
    const double gate = (b + 1e-10) * (b + 1e-10);
    const double reach = 1.5 * p;
    const std::size_t n = stones.size();
    CellGrid grid = new_cell_grid(reach, context.width, context.height, n);
    SeparationCells cells(grid, reach, stones);
    const RegionSnap snap(context);
    std::vector<PlanePoint> snapshot;
    std::vector<std::uint64_t> near;
    std::string failure;
    const std::atomic<bool>* cancel_flag = context.cancel.get();
    for (std::uint64_t pass = first_pass;; ++pass) {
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
                double dx = 0.0;
                double dy = 0.0;
                double shortfall = 0.0;
                const PairPush outcome = pair_push(k, J, ax, ay, b, dx, dy, shortfall, failure);
                if (outcome == PairPush::kNoPush) return true;
                worst = std::max(worst, shortfall);
                if (outcome == PairPush::kPushFailed) return false;
                overlapped = true;
                const PlanePoint moved_k = snap(a_stone.x + dx, a_stone.y + dy, a_stone.x, a_stone.y);
                const PlanePoint moved_j = snap(b_stone.x - dx, b_stone.y - dy, b_stone.x, b_stone.y);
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

// The separation's passes with the turns of stones far apart on several workers, ending with the
// same bits as the passes one after another. The stones are cut, in their order, into bands of
// consecutive stones that start in a few rows of the separation's cells; each band keeps to rows of
// its own (those its stones start in, and one more each side), which every move is checked against.
// A turn reads and moves only stones filed in its window, so the turns of a band at a pass touch
// stones of the bands whose rows meet its window's rows, and stamp cells within the window's reach of
// them. Two bands whose touched bands or stamped rows meet are near: their turns run in the order of
// the passes one after another (band i at pass P after each near band before it at P and each near
// band after it at P - 1). Bands that are not near touch nothing in common and may run in either
// order. A band files its own window rows for a pass, from each stone's cell at the pass's start.
//
// The stop test of a pass is known once every band has run it; a band may run a few passes ahead,
// and the moves of passes beyond the one that stops are undone from their logs. A move that would
// take a stone beyond its band's rows, or out of the cells' block, ends the schedule before it is
// made, and so does a failed pair: the caller then runs the passes one after another from the start.
enum class BandedOutcome { kDone, kCancelled, kLeftTheBands };

class BandedSeparation {
public:
    BandedSeparation(FillContext& context, std::vector<Stone>& stones, std::size_t workers, std::uint32_t first_pass)
        : context_(context), stones_(stones), workers_(workers), first_pass_(first_pass), p_(context.pitch), b_(1.001 * context.pitch),
          gate_((b_ + 1e-10) * (b_ + 1e-10)), reach_(1.5 * context.pitch),
          grid_(new_cell_grid(reach_, context.width, context.height, stones.size())),
          cells_(grid_, reach_, stones), snap_(context), k_(cells_.window_reach()),
          wide_(cells_.table_width()), n_(stones.size()) {}

    BandedOutcome run() {
        passes_ = first_pass_;
        if (!cells_.all_in_block() || !cut_bands() || bands_.size() < 3) return BandedOutcome::kLeftTheBands;
        find_near_bands();
        const std::size_t count = bands_.size();
        done_ = std::vector<std::atomic<std::uint32_t>>(count);
        busy_ = std::vector<std::atomic<std::uint8_t>>(count);
        for (std::size_t i = 0; i < count; ++i) {
            done_[i].store(first_pass_, std::memory_order_relaxed);
            busy_[i].store(0, std::memory_order_relaxed);
        }
        judged_.store(first_pass_, std::memory_order_relaxed);
        cut_.assign(count, 0);
        logs_.assign(count * kRing, {});
        filings_.resize(count);
        mod_pass_.assign(n_, 0);
        prev_cell_.assign(n_, 0);
        for (auto& w : worst_) w.store(0, std::memory_order_relaxed);
        try {
            run_scoped_workers(workers_, [&](std::size_t) { work(); });
        } catch (...) {
            end(kEndedLeft);
        }
        const int ended = ended_.load(std::memory_order_acquire);
        if (ended == kEndedCancelled) return BandedOutcome::kCancelled;
        if (ended == kEndedDone) {
            undo_from(passes_);
            return BandedOutcome::kDone;
        }
        // Every band has run the passes before the first not yet judged: back to their end.
        passes_ = judged_.load(std::memory_order_acquire);
        undo_from(passes_);
        return BandedOutcome::kLeftTheBands;
    }

    // The passes run: all of them when done, else those every band had run when the schedule ended.
    std::uint64_t passes() const { return passes_; }

private:
    static constexpr std::uint32_t kRing = 8;  // passes a band may run ahead of the last one judged, plus one
    static constexpr std::size_t kBandRows = 3;
    static constexpr int kRunning = 0;
    static constexpr int kEndedDone = 1;
    static constexpr int kEndedCancelled = 2;
    static constexpr int kEndedLeft = 3;

    struct Band {
        std::size_t begin = 0;
        std::size_t end = 0;
        std::int64_t low = 0;   // the table rows its stones may stand in
        std::int64_t high = 0;
        std::vector<std::uint32_t> touched;  // the bands whose rows meet its window's rows, in order
        std::vector<std::uint32_t> near;     // the near bands, itself left out, in order
    };
    struct Filing {
        std::vector<std::uint32_t> starts;
        std::vector<std::uint32_t> items;
        std::size_t base = 0;  // the table's number of the first cell filed
    };
    struct Undo {
        std::uint32_t stone;
        double x;
        double y;
    };

    std::int64_t row_of(std::size_t c) const { return static_cast<std::int64_t>(c / wide_); }

    // Bands of consecutive stones starting within kBandRows rows; a stone behind its band's rows
    // (the list starting again at the top) opens a band of its own.
    bool cut_bands() {
        band_of_.assign(n_, 0);
        for (std::size_t i = 0; i < n_; ++i) {
            const std::int64_t row = row_of(cells_.cell_of(i));
            if (bands_.empty() || row >= first_row_ + static_cast<std::int64_t>(kBandRows) ||
                row + 2 < bands_.back().low) {
                if (!bands_.empty()) bands_.back().end = i;
                bands_.push_back({i, n_, row, row, {}, {}});
                first_row_ = row;
            }
            Band& band = bands_.back();
            band.low = std::min(band.low, row);
            band.high = std::max(band.high, row);
            band_of_[i] = static_cast<std::uint32_t>(bands_.size() - 1);
        }
        if (bands_.size() > 0xffff) return false;
        for (Band& band : bands_) {
            band.low -= 1;
            band.high += 1;
        }
        return true;
    }

    void find_near_bands() {
        const std::size_t count = bands_.size();
        const auto meets = [](std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1) {
            return a0 <= b1 && b0 <= a1;
        };
        for (Band& band : bands_) {
            for (std::size_t j = 0; j < count; ++j) {
                if (meets(band.low - k_, band.high + k_, bands_[j].low, bands_[j].high)) {
                    band.touched.push_back(static_cast<std::uint32_t>(j));
                }
            }
        }
        std::vector<std::uint8_t> mark(count, 0);
        for (std::size_t i = 0; i < count; ++i) {
            Band& band = bands_[i];
            for (const std::uint32_t t : band.touched) mark[t] = 1;
            for (std::size_t j = 0; j < count; ++j) {
                if (j == i) continue;
                const Band& other = bands_[j];
                bool near = meets(band.low - 2 * k_, band.high + 2 * k_, other.low - 2 * k_, other.high + 2 * k_);
                for (std::size_t t = 0; !near && t < other.touched.size(); ++t) near = mark[other.touched[t]] != 0;
                if (near) band.near.push_back(static_cast<std::uint32_t>(j));
            }
            for (const std::uint32_t t : band.touched) mark[t] = 0;
        }
    }

    // Stone j's cell at the start of pass `pass`, while no band has moved it at a later pass.
    std::uint32_t start_cell(std::size_t j, std::uint32_t pass) const {
        return mod_pass_[j] == pass + 1 ? prev_cell_[j] : static_cast<std::uint32_t>(cells_.cell_of(j));
    }

    // A worker's scratch for the filings: the filed stones with their cells, and a cursor per cell.
    struct FilingScratch {
        std::vector<std::uint64_t> picked;  // local cell << 32 | stone
        std::vector<std::uint32_t> cursor;
    };

    void file(std::size_t i, std::uint32_t pass, FilingScratch& scratch) {
        const Band& band = bands_[i];
        Filing& filing = filings_[i];
        const std::int64_t first_row = std::max<std::int64_t>(band.low - k_, 0);
        const std::int64_t last_row =
            std::min<std::int64_t>(band.high + k_, static_cast<std::int64_t>(cells_.table_rows()) - 1);
        filing.base = static_cast<std::size_t>(first_row) * wide_;
        const std::size_t cells = static_cast<std::size_t>(last_row - first_row + 1) * wide_;
        filing.starts.assign(cells + 1, 0);
        // The touched bands' stones whose cell at the pass's start lies in the rows filed, in order.
        scratch.picked.clear();
        for (const std::uint32_t t : band.touched) {
            for (std::size_t j = bands_[t].begin; j < bands_[t].end; ++j) {
                const std::size_t at = static_cast<std::size_t>(start_cell(j, pass)) - filing.base;
                if (at < cells) {
                    ++filing.starts[at + 1];
                    scratch.picked.push_back(static_cast<std::uint64_t>(at) << 32 | j);
                }
            }
        }
        for (std::size_t c = 1; c < filing.starts.size(); ++c) filing.starts[c] += filing.starts[c - 1];
        filing.items.resize(scratch.picked.size());
        scratch.cursor.assign(filing.starts.begin(), filing.starts.end() - 1);
        for (const std::uint64_t entry : scratch.picked) {
            filing.items[scratch.cursor[entry >> 32]++] = static_cast<std::uint32_t>(entry);
        }
    }

    // Band i's turns at pass `pass`; false when the schedule has to end (its reason in ended_).
    bool turn_band(std::size_t i, std::uint32_t pass, FilingScratch& scratch) {
        // The slot still holds the moves of the pass a ring earlier: cleared before the filing may
        // throw, so that an ended schedule never undoes them again.
        std::vector<Undo>& log = logs_[i * kRing + pass % kRing];
        log.clear();
        file(i, pass, scratch);
        const Band& band = bands_[i];
        const Filing& filing = filings_[i];
        const std::atomic<bool>* cancel_flag = context_.cancel.get();
        Stone* data = stones_.data();
        double worst = 0.0;
        std::string failure;
        const std::int64_t window_low = band.low - k_;
        const std::int64_t window_high = band.high + k_;
        for (std::size_t k = band.begin; k < band.end; ++k) {
            if (cancel_flag != nullptr && cancel_flag->load(std::memory_order_relaxed)) return end(kEndedCancelled);
            if (cells_.can_pass_over(k, pass)) continue;
            const std::size_t centre = cells_.cell_of(k);
            bool overlapped = false;
            double kx = data[k].x;
            double ky = data[k].y;
            for (std::int64_t dy = -k_; dy <= k_; ++dy) {
                const std::size_t first = centre - filing.base + static_cast<std::size_t>(dy * static_cast<std::int64_t>(wide_) - k_);
                const std::uint32_t* it = filing.items.data() + filing.starts[first];
                const std::uint32_t* stop = filing.items.data() + filing.starts[first + static_cast<std::size_t>(2 * k_ + 1)];
                for (; it != stop; ++it) {
                    const std::uint32_t J = *it;
                    if (J <= k) continue;
                    const double ax = kx - data[J].x;
                    const double ay = ky - data[J].y;
                    if (!(ax * ax + ay * ay < gate_)) continue;
                    double dx = 0.0;
                    double ddy = 0.0;
                    double shortfall = 0.0;
                    const PairPush outcome = pair_push(k, J, ax, ay, b_, dx, ddy, shortfall, failure);
                    if (outcome == PairPush::kNoPush) continue;
                    if (outcome == PairPush::kPushFailed) return cut(i, pass);
                    worst = std::max(worst, shortfall);
                    overlapped = true;
                    const PlanePoint moved_k = snap_(data[k].x + dx, data[k].y + ddy, data[k].x, data[k].y);
                    const PlanePoint moved_j = snap_(data[J].x - dx, data[J].y - ddy, data[J].x, data[J].y);
                    const auto from_k = static_cast<std::uint32_t>(cells_.cell_of(k));
                    const auto from_j = static_cast<std::uint32_t>(cells_.cell_of(J));
                    const auto into_k = static_cast<std::uint32_t>(cells_.cell_at(moved_k.x, moved_k.y));
                    const auto into_j = static_cast<std::uint32_t>(cells_.cell_at(moved_j.x, moved_j.y));
                    const Band& j_band = bands_[band_of_[J]];
                    const std::int64_t rk = row_of(into_k);
                    const std::int64_t rj = row_of(into_j);
                    const std::int64_t fj = row_of(from_j);
                    if (into_k == cells_.off_block() || into_j == cells_.off_block() || rk < band.low || rk > band.high ||
                        rj < j_band.low || rj > j_band.high || rj < window_low || rj > window_high || fj < window_low ||
                        fj > window_high) {
                        return cut(i, pass);
                    }
                    log.push_back({static_cast<std::uint32_t>(k), data[k].x, data[k].y});
                    log.push_back({J, data[J].x, data[J].y});
                    if (mod_pass_[k] != pass + 1) {
                        mod_pass_[k] = pass + 1;
                        prev_cell_[k] = from_k;
                    }
                    if (mod_pass_[J] != pass + 1) {
                        mod_pass_[J] = pass + 1;
                        prev_cell_[J] = from_j;
                    }
                    cells_.stamp_pair_cells(from_k, from_j, into_k, into_j, pass);
                    cells_.set_cell(k, into_k);
                    cells_.set_cell(J, into_j);
                    data[k].x = moved_k.x;
                    data[k].y = moved_k.y;
                    data[J].x = moved_j.x;
                    data[J].y = moved_j.y;
                    kx = moved_k.x;
                    ky = moved_k.y;
                }
            }
            cells_.end_turn(k, overlapped);
        }
        // The pass's worst shortfall: doubles of one sign order as their bits do.
        std::atomic<std::uint64_t>& slot = worst_[pass % kRing];
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(worst);
        std::uint64_t seen = slot.load(std::memory_order_relaxed);
        while (seen < bits && !slot.compare_exchange_weak(seen, bits, std::memory_order_relaxed)) {
        }
        return true;
    }

    // Band i's pass ends before its turns are all taken; its moves so far are in its log.
    bool cut(std::size_t i, std::uint32_t pass) {
        cut_[i] = pass + 1;
        return end(kEndedLeft);
    }

    bool end(int why) {
        int running = kRunning;
        ended_.compare_exchange_strong(running, why, std::memory_order_acq_rel);
        return false;
    }

    // Band i may run its next pass: every near band before it has run that pass, every near band
    // after it the pass before.
    bool ready(std::size_t i, std::uint32_t pass) const {
        for (const std::uint32_t j : bands_[i].near) {
            const std::uint32_t d = done_[j].load(std::memory_order_acquire);
            if (j < i ? d < pass + 1 : d < pass) return false;
        }
        return true;
    }

    // Judges every pass all bands have run, one judge at a time.
    std::uint32_t all_done() const {
        std::uint32_t all = done_[0].load(std::memory_order_acquire);
        for (const auto& d : done_) all = std::min(all, d.load(std::memory_order_acquire));
        return all;
    }

    void judge() {
        if (all_done() <= judged_.load(std::memory_order_acquire)) return;
        if (judging_.exchange(true, std::memory_order_acquire)) return;
        const std::uint32_t all = all_done();
        std::uint32_t judged = judged_.load(std::memory_order_relaxed);
        while (judged < all && ended_.load(std::memory_order_acquire) == kRunning) {
            std::atomic<std::uint64_t>& slot = worst_[judged % kRing];
            const double worst = std::bit_cast<double>(slot.load(std::memory_order_acquire));
            if (worst < 1.5e-4 * p_ || judged + 1 == kSeparationPassLimit) {
                passes_ = judged + 1;
                end(kEndedDone);
                break;
            }
            slot.store(0, std::memory_order_relaxed);
            ++judged;
            judged_.store(judged, std::memory_order_release);
        }
        judging_.store(false, std::memory_order_release);
    }

    void work() {
        FilingScratch scratch;
        std::size_t idle = 0;
        const std::size_t count = bands_.size();
        while (ended_.load(std::memory_order_acquire) == kRunning) {
            const std::uint32_t judged = judged_.load(std::memory_order_acquire);
            const std::uint32_t cap = std::min<std::uint32_t>(static_cast<std::uint32_t>(kSeparationPassLimit), judged + kRing - 1);
            std::size_t best = count;
            std::uint32_t best_pass = cap;
            for (std::size_t i = 0; i < count; ++i) {
                if (busy_[i].load(std::memory_order_relaxed) != 0) continue;
                const std::uint32_t pass = done_[i].load(std::memory_order_acquire);
                if (pass >= best_pass) continue;
                if (!ready(i, pass)) continue;
                best = i;
                best_pass = pass;
            }
            if (best == count) {
                judge();
                // Looks at the bands awake for a while, then gives the processor up on every look.
                if (++idle > 64) std::this_thread::yield();
                continue;
            }
            idle = 0;
            std::uint8_t free = 0;
            if (!busy_[best].compare_exchange_strong(free, 1, std::memory_order_acq_rel)) continue;
            // Another worker may have run it meanwhile, or the schedule ended.
            if (done_[best].load(std::memory_order_acquire) != best_pass || !ready(best, best_pass) ||
                ended_.load(std::memory_order_acquire) != kRunning) {
                busy_[best].store(0, std::memory_order_release);
                continue;
            }
            // A band whose pass was cut stays taken: its log holds the moves made so far. A failure
            // to allocate cuts it before the move it was for.
            bool kept = false;
            try {
                kept = turn_band(best, best_pass, scratch);
            } catch (...) {
                kept = cut(best, best_pass);
            }
            if (!kept) continue;
            done_[best].store(best_pass + 1, std::memory_order_release);
            busy_[best].store(0, std::memory_order_release);
            judge();
        }
    }

    // Undoes every move of pass `first` and the passes after it, latest first.
    void undo_from(std::uint64_t first) {
        std::uint32_t top = 0;
        for (std::size_t i = 0; i < bands_.size(); ++i) {
            top = std::max({top, done_[i].load(std::memory_order_acquire), cut_[i]});
        }
        for (std::uint64_t pass = top; pass-- > first;) {
            for (std::size_t i = bands_.size(); i-- > 0;) {
                if (done_[i].load(std::memory_order_relaxed) <= pass && cut_[i] != pass + 1) continue;
                const std::vector<Undo>& log = logs_[i * kRing + pass % kRing];
                for (std::size_t e = log.size(); e-- > 0;) {
                    stones_[log[e].stone].x = log[e].x;
                    stones_[log[e].stone].y = log[e].y;
                }
            }
        }
    }

    FillContext& context_;
    std::vector<Stone>& stones_;
    std::size_t workers_;
    std::uint32_t first_pass_;
    double p_;
    double b_;
    double gate_;
    double reach_;
    CellGrid grid_;
    SeparationCells cells_;
    RegionSnap snap_;
    std::int64_t k_;
    std::size_t wide_;
    std::size_t n_;
    std::int64_t first_row_ = 0;
    std::vector<Band> bands_;
    std::vector<std::uint32_t> band_of_;
    std::vector<std::uint32_t> cut_;  // pass + 1 of a band's pass that ended before its last turn; 0: none
    std::vector<Filing> filings_;
    std::vector<std::vector<Undo>> logs_;   // band i's moves at pass P: logs_[i * kRing + P % kRing]
    std::vector<std::uint32_t> mod_pass_;   // pass + 1 of a stone's last move; 0: none
    std::vector<std::uint32_t> prev_cell_;  // its cell before the first move of that pass
    std::vector<std::atomic<std::uint32_t>> done_;  // passes each band has run
    std::vector<std::atomic<std::uint8_t>> busy_;
    std::array<std::atomic<std::uint64_t>, kRing> worst_{};
    std::atomic<std::uint32_t> judged_{0};  // passes judged not to stop
    std::atomic<bool> judging_{false};
    std::atomic<int> ended_{kRunning};
    std::uint64_t passes_ = 0;
};

}  // namespace

std::expected<std::uint64_t, std::string> separate_overlaps_v3(FillContext& context, std::vector<Stone>& stones,
                                                               std::size_t processors, SeparationSchedule* schedule) {
    SeparationSchedule ran;
    const std::size_t workers = relaxation_workers(stones.size(), processors);
    std::uint64_t first_pass = 0;
    // The passes' work units, counted as the passes one after another count them.
    const auto count_passes = [&](std::uint64_t from, std::uint64_t to) -> std::expected<void, std::string> {
        for (std::uint64_t pass = from; pass < to; ++pass) {
            if (auto unit = count_filled_work(context); !unit) return unit;
        }
        return {};
    };
    if (workers >= 2 && context.work < kFilledWorkBudget && kFilledWorkBudget - context.work >= kSeparationPassLimit) {
        // A schedule that ends early (a stone about to leave its band's rows, or a failed pair) has
        // run every pass before some pass P exactly; the bands are cut again from there, as long as
        // each schedule gets further than the one before.
        for (std::size_t attempt = 0; attempt < kSeparationBandCuts; ++attempt) {
            BandedSeparation banded(context, stones, workers, static_cast<std::uint32_t>(first_pass));
            const BandedOutcome outcome = banded.run();
            if (outcome == BandedOutcome::kCancelled) return std::unexpected(std::string(kFilledCancelled));
            if (auto counted = count_passes(first_pass, banded.passes()); !counted) return std::unexpected(counted.error());
            ran.banded_passes += banded.passes() - first_pass;
            if (outcome == BandedOutcome::kDone) {
                if (schedule != nullptr) *schedule = ran;
                return banded.passes();
            }
            ++ran.restarts;
            const bool further = banded.passes() > first_pass;
            first_pass = banded.passes();
            if (!further) break;
        }
    }
    if (schedule != nullptr) *schedule = ran;
    return separate_overlaps_serially(context, stones, first_pass);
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
