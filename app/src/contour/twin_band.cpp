/*
 * Places two facing rows of n stones each along the two lines of a closed band, row B staggered
 * opposite the gaps of row A. place_v5_band_using prepares the lines, finds where on line B the
 * start of line A faces and which way B runs, then lists attempts as pairs of stone count and
 * phase. band_attempt builds, evens out and scores one pair using only the shared read-only setup
 * and its own scratch rows. Worker threads take attempts in any order, but judging follows list
 * order under one mutex, so the thread count does not change the answer.
 */
#include "contour/twin_band.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>
#include <tuple>
#include <utility>

#include "common/exact_rounding.hpp"
#include "common/scoped_workers.hpp"

#include "contour/band_sampling.hpp"
#include "contour/contour_numbers.hpp"
#include "contour/disc_tests.hpp"
#include "contour/edt.hpp"
#include "contour/field_sampling.hpp"
#include "contour/orderings.hpp"

namespace corv {
namespace {

// Unit vector in which the distance field grows fastest, from central differences taken 0.375 of a
// raster cell to each side: with cells 8 units wide the samples lie 3 units left and right. Where
// the field is flat the answer is the zero vector, which callers must take as no direction.
PathPoint gradient_direction(const RegionRaster& r, double x, double y) {
    const double hx = 0.75 * static_cast<double>(r.frame_w) / (2.0 * static_cast<double>(r.w));
    const double hy = 0.75 * static_cast<double>(r.frame_h) / (2.0 * static_cast<double>(r.h));
    FieldReader field(r.field, r.w, r.h, r.frame_w, r.frame_h);
    auto D = [&](double px, double py) { return field.units(px, py); };
    const double gx = D(x + hx, y) - D(x - hx, y);
    const double gy = D(x, y + hy) - D(x, y - hy);
    const double L = std::hypot(gx, gy);
    if (L > 1e-6) return {gx / L, gy / L};
    return {0, 0};
}

// (short_breaks, breaks, long_gaps, gap class, spread bits); smaller is better.
using AttemptKey = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>;

// Gap measured in twentieths of a pitch, rounded down: 1.13 pitches gives 22.6, so class 22, the
// same as 1.10. Attempts whose widest gaps fall in one class are then told apart by spread. The
// bit pattern of a non-negative double orders like its value, which lets the spread sit in an
// integer key.
std::uint64_t gap_class(i128 max_gap_sq, double pitch) {
    return saturating_u64(std::floor(20.0 * std::sqrt(static_cast<double>(max_gap_sq)) / pitch));
}

// `s` is the arc position on the row's line before settling; `c` is the settled centre, which can
// lie up to 720 units off that line.
struct RowStone {
    double s = 0;
    UnitPoint c;
};

}  // namespace

// Rounds the point to whole units and returns it if a disc of the hole radius fits there;
// otherwise tries three longer and longer steps up the distance field. None when the field gives
// no direction or no step fits.
std::optional<UnitPoint> settle_band_point(const RegionRaster& raster, std::int64_t hole_radius, double x, double y) {
    auto fits = [&](UnitPoint c) {
        return disc_fits_distance_field(raster.mask, raster.field, raster.w, raster.h, raster.frame_w, raster.frame_h,
                                        c.x, c.y, hole_radius);
    };
    const UnitPoint c{round_to_units(x), round_to_units(y)};
    if (fits(c)) return c;
    const PathPoint u = gradient_direction(raster, x, y);
    if (u.x == 0 && u.y == 0) return std::nullopt;
    // Each step starts from the original point, not from the previous try, so the shortest shift
    // that fits wins and the total shift stays within 720 units plus rounding.
    for (const double d : {180.0, 400.0, 720.0}) {
        const UnitPoint moved{round_to_units(x + d * u.x), round_to_units(y + d * u.y)};
        if (fits(moved)) return moved;
    }
    return std::nullopt;
}

namespace {

// What every attempt of one call reads: the two band lines, the correspondence and the settings.
struct BandSetup {
    // The references are not owned: lines, raster and placed stones must outlive every attempt,
    // and no attempt writes to them.
    const ContourPath& line_a;
    const ContourPath& line_b;
    const RegionRaster& raster;
    const StoneGrid& placed;
    std::int64_t hole_radius = 0;
    std::int64_t pitch = 0;
    // Arc position on line B facing arc 0 of line A; with `reversed` set, B's arc falls while A's
    // rises.
    double sB0 = 0;
    bool reversed = false;
};

// One attempt's working grids and rows, reused from attempt to attempt.
struct AttemptRows {
    // Holds row A alone while that row is built; `grid_both` takes over from row B onwards.
    StoneGrid grid_a;
    StoneGrid grid_both;
    std::vector<RowStone> row_a, row_b, unordered_b;
};

struct BandAttempt {
    TwinBandResult result;  // the rows and their scores; the lines are copied only into the answer
    AttemptKey key{};
};

// The attempt (n, phase); none when a stone of row A cannot be settled or is not clear, or a stone of
// row B has no admissible candidate.
std::optional<BandAttempt> band_attempt(const BandSetup& band, std::uint64_t n, double phase, AttemptRows& rows) {
    const RegionRaster& raster = band.raster;
    const StoneGrid& placed = band.placed;
    const std::int64_t hole_radius = band.hole_radius, pitch = band.pitch;
    const ContourPath& line_a = band.line_a;
    const ContourPath& line_b = band.line_b;
    const double lenA = line_a.perimeter, lenB = line_b.perimeter, p = static_cast<double>(pitch);
    const double sB0 = band.sB0;
    const bool reversed = band.reversed;
    const i128 pitch_sq = static_cast<i128>(pitch) * pitch;
    StoneGrid& grid_a = rows.grid_a;
    StoneGrid& grid_both = rows.grid_both;
    std::vector<RowStone>& row_a = rows.row_a;
    std::vector<RowStone>& row_b = rows.row_b;
    std::vector<RowStone>& unordered_b = rows.unordered_b;
    static constexpr std::array<int, 13> kOffsets{0, -1, 1, -2, 2, -3, 3, -4, 4, -5, 5, -6, 6};
    const double nd = static_cast<double>(n);

    // Row A.
    stone_grid_clear(grid_a);
    row_a.clear();
    bool ok = true;
    std::size_t hint = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        // The phase shifts the whole row by a fraction of one spacing: with n = 10, lenA = 1000
        // and phase 0.25 the stones start at 25, 125, 225.
        const double s = wrap_along((static_cast<double>(i) + phase) * lenA / nd, lenA);
        const PathPoint q = path_point_at(line_a, s, hint);
        const std::optional<UnitPoint> c = settle_band_point(raster, hole_radius, q.x, q.y);
        if (!c || !stone_grid_is_clear(placed, c->x, c->y, std::nullopt, std::nullopt) ||
            !stone_grid_is_clear(grid_a, c->x, c->y, std::nullopt, std::nullopt)) {
            ok = false;
            break;
        }
        stone_grid_insert(grid_a, c->x, c->y);
        row_a.push_back({s, *c});
    }
    if (!ok) return std::nullopt;
    stone_grid_clear(grid_both);
    for (const RowStone& a : row_a) stone_grid_insert(grid_both, a.c.x, a.c.y);

    // Row B, each stone opposite the gap between two stones of row A.
    unordered_b.clear();
    for (std::uint64_t j = 0; j < n && ok; ++j) {
        // The extra half spacing puts stone j midway between stones j and j + 1 of row A. With n =
        // 10, lenB = 900, sB0 = 100 and phase 0, stone 0 aims at 145, or at 55 when reversed.
        const double signed_pos = (reversed ? -1.0 : 1.0) * (static_cast<double>(j) + 0.5 + phase);
        const double base = std::fmod(signed_pos * lenB / nd + sB0, lenB);
        // The modulo closes the ring: the last stone of row B lies between the last and the first
        // of row A.
        const UnitPoint f0 = row_a[j].c, f1 = row_a[(j + 1) % n].c;
        std::optional<RowStone> kept;
        i128 kept_q = 0;
        // Offsets go outwards in steps of 0.025 pitch, up to 0.15 pitch either way. As a later
        // candidate must be strictly farther from its two neighbours in row A to replace the kept
        // one, a tie stays with the smaller shift.
        for (const int k : kOffsets) {
            const double s = wrap_along(base + k * 0.025 * p, lenB);
            const PathPoint q = path_point_at_arc(line_b, s);
            const std::optional<UnitPoint> c = settle_band_point(raster, hole_radius, q.x, q.y);
            if (!c || !stone_grid_is_clear(placed, c->x, c->y, std::nullopt, std::nullopt) ||
                !stone_grid_is_clear(grid_both, c->x, c->y, std::nullopt, std::nullopt))
                continue;
            const i128 qd = std::min(squared_distance(*c, f0), squared_distance(*c, f1));
            // The unshifted spot is taken at once if it is at least about 1.02 pitches from both
            // neighbours (the square root of 1.04); integer squares keep the test exact.
            if (k == 0 && 100 * qd >= 104 * pitch_sq) {
                kept = RowStone{s, *c};
                break;
            }
            if (!kept || qd > kept_q) {
                kept = RowStone{s, *c};
                kept_q = qd;
            }
        }
        if (!kept) {
            ok = false;
            break;
        }
        stone_grid_insert(grid_both, kept->c.x, kept->c.y);
        unordered_b.push_back(*kept);
    }
    if (!ok) return std::nullopt;

    std::vector<std::uint64_t> order(n);
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    std::vector<double> keys(n);
    for (std::uint64_t j = 0; j < n; ++j) keys[j] = unordered_b[j].s;
    // Row B was built in the order of row A, which runs backwards along line B when reversed and
    // may wrap past its start. The evening below needs rising arc positions, since it shifts a
    // stone forward when the gap to its successor is the larger one.
    sort_by_key_index_f64(order, keys);
    row_b.clear();
    for (const std::uint64_t j : order) row_b.push_back(unordered_b[j]);
    // Refilled so that a stone's index in the grid is its place in the rows: 0 to n - 1 for row A,
    // n to 2n - 1 for row B. The sweeps exclude and move stones by that index, so this insertion
    // order must stay.
    stone_grid_clear(grid_both);
    for (const RowStone& a : row_a) stone_grid_insert(grid_both, a.c.x, a.c.y);
    for (const RowStone& b : row_b) stone_grid_insert(grid_both, b.c.x, b.c.y);

    // Even out the spacing within each row.
    for (int sweep = 0; sweep < 8; ++sweep) {
        bool moved = false;
        // Row B goes first, and each move takes effect at once, so the next stone is measured
        // against the new position.
        for (int which = 0; which < 2; ++which) {
            std::vector<RowStone>& row = which == 0 ? row_b : row_a;
            const ContourPath& line = which == 0 ? line_b : line_a;
            const double len = which == 0 ? lenB : lenA;
            const std::size_t base_index = which == 0 ? n : 0;
            for (std::size_t i = 0; i < n; ++i) {
                const UnitPoint P = row[i].c, Pp = row[(i + n - 1) % n].c, Pn = row[(i + 1) % n].c;
                const double e = unit_distance(Pn, P) - unit_distance(P, Pp);
                if (std::fabs(e) < 0.012 * p) continue;
                // Moves toward the wider side. On a straight run with 1.2 pitches ahead and 1.0
                // behind, e is 0.2 and the shift 0.07, leaving 1.13 and 1.07.
                const double s2 = wrap_along(row[i].s + 0.35 * e, len);
                const PathPoint q = path_point_at_arc(line, s2);
                const std::optional<UnitPoint> c = settle_band_point(raster, hole_radius, q.x, q.y);
                if (!c || *c == P || !stone_grid_is_clear(placed, c->x, c->y, std::nullopt, std::nullopt) ||
                    !stone_grid_is_clear(grid_both, c->x, c->y, base_index + i, std::nullopt))
                    continue;
                const double e2 = unit_distance(Pn, *c) - unit_distance(*c, Pp);
                // The imbalance must shrink by more than 10 units, so rounding and settling cannot
                // keep a stone shuttling back and forth.
                if (std::fabs(e) - 10 > std::fabs(e2)) {
                    stone_grid_move(grid_both, base_index + i, c->x, c->y);
                    row[i] = {s2, *c};
                    moved = true;
                }
            }
        }
        if (!moved) break;
    }

    std::vector<UnitPoint> stones_a, stones_b;
    stones_a.reserve(n);
    stones_b.reserve(n);
    for (const RowStone& a : row_a) stones_a.push_back(a.c);
    for (const RowStone& b : row_b) stones_b.push_back(b.c);
    const BandChainScore sa = score_band_chain(stones_a, raster.mask, raster.field, raster.w, raster.h,
                                               raster.frame_w, raster.frame_h, pitch);
    const BandChainScore sb = score_band_chain(stones_b, raster.mask, raster.field, raster.w, raster.h,
                                               raster.frame_w, raster.frame_h, pitch);
    TwinBandResult result;
    result.max_gap_sq = std::max(sa.max_gap_sq, sb.max_gap_sq);
    result.long_gaps = sa.long_gaps + sb.long_gaps;
    result.breaks = sa.breaks + sb.breaks;
    result.short_breaks = sa.short_breaks + sb.short_breaks;
    result.spread = sa.spread + sb.spread;
    const AttemptKey key{result.short_breaks, result.breaks, result.long_gaps, gap_class(result.max_gap_sq, p),
                         std::bit_cast<std::uint64_t>(result.spread)};
    result.stones_a = std::move(stones_a);
    result.stones_b = std::move(stones_b);
    return BandAttempt{std::move(result), key};
}

// An attempt that ends the search: no break, no long gap, no gap above about 1.13 pitches.
bool perfect_attempt(const TwinBandResult& r, std::int64_t pitch) {
    // Tested on the exact square, as gap class 22 runs from 1.10 to 1.15 pitches and would blur
    // the limit.
    return r.long_gaps == 0 && r.breaks == 0 && r.short_breaks == 0 &&
           100 * r.max_gap_sq <= 128 * (static_cast<i128>(pitch) * pitch);
}

}  // namespace

std::optional<TwinBandResult> place_v5_band_using(const ContourPath& this_path, const ContourPath* line_a_in,
                                                  const ContourPath& other_path, double median_half_width,
                                                  const RegionRaster& raster, std::int64_t hole_radius,
                                                  std::int64_t pitch, const StoneGrid& placed, unsigned workers) {
    const ContourPath line_a = line_a_in ? *line_a_in : push_path_toward_edge(this_path, raster, hole_radius, pitch);
    const ContourPath line_b = push_path_toward_edge(other_path, raster, hole_radius, pitch);
    const double lenA = line_a.perimeter, lenB = line_b.perimeter;
    const double p = static_cast<double>(pitch), hr = static_cast<double>(hole_radius);
    if (line_a.points.size() < 2 || line_b.points.size() < 2) return std::nullopt;

    const double max_ratio = std::floor(lenB / p);
    // Written as a negation so that a NaN length is turned away too. The caps at 1e9 and 1e10 keep
    // the conversions to integers in range.
    if (!(max_ratio >= 3)) return std::nullopt;
    const auto n_max = static_cast<std::uint64_t>(std::min(max_ratio, 1e9));
    const double min_ratio = std::ceil(lenA / (1.44 * p));
    // Fewer stones would space row A more than 1.44 pitches apart on average, while n_max keeps
    // row B at one pitch or more. With p = 1000, lenA = 14000 and lenB = 12000, n runs from 10 to
    // 12.
    const std::uint64_t n_min =
        std::max<std::uint64_t>(min_ratio > 0 ? static_cast<std::uint64_t>(std::min(min_ratio, 1e10)) : 0, 3);
    if (n_min > n_max) return std::nullopt;

    const auto fw = static_cast<std::uint64_t>(std::max<std::int64_t>(raster.frame_w, 0));
    const auto fh = static_cast<std::uint64_t>(std::max<std::int64_t>(raster.frame_h, 0));

    // Dense index of line B: arc positions by nearest point.
    const std::uint64_t M = std::clamp<std::uint64_t>(
        static_cast<std::uint64_t>(std::min(std::ceil(lenB / (p / 16)), 1e9)), 32, 8192);
    StoneGrid dense = new_stone_grid(pitch, fw, fh, M + 4);
    std::vector<double> dense_s(M);
    {
        std::size_t hint = 0;
        for (std::uint64_t i = 0; i < M; ++i) {
            const double s = static_cast<double>(i) * lenB / static_cast<double>(M);
            const PathPoint q = path_point_at(line_b, s, hint);
            stone_grid_insert(dense, round_to_units(q.x), round_to_units(q.y));
            dense_s[i] = s;
        }
    }

    // Distance across the band from line A to line B: the full width less a hole radius at each
    // edge. With p = 1000, half width 900 and radius 400 it is 1000, inside the limits of 650 and
    // 1300.
    const double reach = std::clamp(2 * (median_half_width - hr), 0.65 * p, 1.3 * p);
    auto opposite = [&](double s) -> std::optional<double> {
        const PathPoint q = path_point_at_arc(line_a, s);
        const PathPoint u = gradient_direction(raster, q.x, q.y);
        return stone_grid_nearest_in_cells(dense, dense_s, q.x + reach * u.x, q.y + reach * u.y);
    };
    const std::optional<double> sB0 = opposite(0), sB1 = opposite(0.05 * lenA);
    if (!sB0 || !sB1) return std::nullopt;
    // A small step along A should land a little ahead on B if both run the same way. With lenB =
    // 1000 and sB0 = 980, an sB1 of 30 is 50 ahead, so not reversed; 930 is 950 ahead, so
    // reversed.
    const bool reversed = !(wrap_along(*sB1 - *sB0, lenB) <= 0.5 * lenB);

    const std::uint64_t n_low =
        std::max<std::uint64_t>(n_min, static_cast<std::uint64_t>(std::floor(0.85 * static_cast<double>(n_max))));
    static constexpr std::array<double, 4> kPhases{0.0, 0.25, 0.5, 0.75};
    std::vector<std::pair<std::uint64_t, double>> attempts;
    // Larger counts come first, so on equal keys the fuller rows win, and a perfect attempt ends
    // the search at the largest count that reaches one.
    for (std::uint64_t n = n_max; n >= n_low && n >= 1; --n) {
        for (const double phase : kPhases) attempts.emplace_back(n, phase);
        if (n == n_low) break;
    }
    const BandSetup setup{line_a, line_b, raster, placed, hole_radius, pitch, *sB0, reversed};
    const std::size_t team = std::min<std::size_t>(std::max(workers, 1u), std::max<std::size_t>(attempts.size(), 1));
    // Each member's scratch rows are made by the member itself, at its first attempt: beside the
    // others rather than one after another before the team starts.
    std::vector<std::optional<AttemptRows>> rows(team);
    // Needs no lock: member k touches only slot k, and the vector is never resized once the team
    // runs.
    auto rows_of = [&](std::size_t k) -> AttemptRows& {
        if (!rows[k]) {
            rows[k].emplace(AttemptRows{new_stone_grid(pitch, fw, fh, n_max + 4),
                                        new_stone_grid(pitch, fw, fh, 2 * n_max + 8), {}, {}, {}});
        }
        return *rows[k];
    };

    // The attempts read only what is set up above, so the team's threads take the next one not yet
    // taken as each finishes, one wake-up for the whole search. Whichever thread finishes an attempt
    // judges every finished attempt not yet judged, in attempt order, exactly as one after the other
    // would: the smaller key wins, and the attempt that ends the search stops the taking; attempts
    // after it that were already under way are dropped unread. Nothing waits for the slowest attempt
    // of a group before the next ones start.
    std::vector<std::optional<BandAttempt>> slots(attempts.size());
    std::vector<char> finished(attempts.size(), 0);
    std::mutex judging;
    std::size_t judged = 0;
    std::optional<std::size_t> best;
    AttemptKey best_key{};
    std::atomic<std::size_t> next{0};
    std::atomic<bool> ended{false};
    auto judge_finished = [&] {  // under `judging`
        // Stops at the first unfinished attempt: with 0 and 2 done and 1 under way only 0 is
        // judged, and whoever finishes 1 judges both 1 and 2. Losing slots are emptied at once to
        // free their rows.
        for (; judged < attempts.size() && finished[judged] && !ended.load(std::memory_order_relaxed); ++judged) {
            std::optional<BandAttempt>& slot = slots[judged];
            if (!slot) continue;
            if (best && !(slot->key < best_key)) {
                slot.reset();
                continue;
            }
            if (best) slots[*best].reset();
            best = judged;
            best_key = slot->key;
            if (perfect_attempt(slot->result, pitch)) ended.store(true, std::memory_order_relaxed);
        }
    };
    auto take_attempts = [&](std::size_t k) {
        while (!ended.load(std::memory_order_relaxed)) {
            // The counter only hands out distinct indices, so relaxed order is enough; results
            // pass between threads under the mutex. The attempt itself runs outside the lock.
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= attempts.size()) return;
            std::optional<BandAttempt> attempt =
                band_attempt(setup, attempts[i].first, attempts[i].second, rows_of(k));
            std::lock_guard lock(judging);
            slots[i] = std::move(attempt);
            finished[i] = 1;
            judge_finished();
        }
    };
    if (team == 1) {
        take_attempts(0);
    } else {
        run_scoped_workers(team, take_attempts);
    }
    // Reached without a best only when every attempt failed to place all its stones.
    if (!best) return std::nullopt;
    TwinBandResult result = std::move(slots[*best]->result);
    result.line_a = line_a;
    result.line_b = line_b;
    return result;
}

std::optional<TwinBandResult> place_v5_band(const ContourPath& this_path, const ContourPath* line_a,
                                            const ContourPath& other_path, double median_half_width,
                                            const RegionRaster& raster, std::int64_t hole_radius, std::int64_t pitch,
                                            const StoneGrid& placed) {
    return place_v5_band_using(this_path, line_a, other_path, median_half_width, raster, hole_radius, pitch, placed,
                               contour_worker_count());
}

}  // namespace corv
