/*
 * Mends a closed chain of stones in at most 16 passes, working on two parallel arrays: arc
 * positions and the grid points at them. A pass picks the worst link, opens windows of stones
 * around it, cuts a window's arc into stretches, fills these with evenly spaced stones by several
 * link counts, and tests the results. The best surviving candidate replaces both arrays together,
 * so the next pass measures the changed ring afresh. Minimum distances are tested on integers,
 * while link lengths and ranking use doubles. When no candidate survives, the layout reached so
 * far is returned with its measurements.
 */
#include "outline/ring_redistribution.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

#include "common/exact_rounding.hpp"
#include "outline/cell_map.hpp"
#include "outline/exact_pair_tests.hpp"
#include "outline/fixed4.hpp"
#include "outline/ring_arc.hpp"
#include "outline/ring_turn.hpp"
#include "outline/exact_grid.hpp"
#include "outline/segment_containment.hpp"
#include "outline/trial_grid.hpp"

namespace corv {

namespace {

// The longest link ratio at which a rebuilt window still counts as good; the slack of about 1e-12
// over 1.35 absorbs rounding in the division.
constexpr double kGoodRatio = 1.3500000000010002;

// How many stones before and after the bad link are given up for re-spacing; {0, 0} gives up none
// and can just insert stones into the link itself.
struct Window {
    std::size_t back;
    std::size_t ahead;
};

// The windows reaching at most 2 stones to either side, smallest first. The second list adds the
// rest of the 5 x 5 combinations, those reaching 3 or 4 stones to a side.
constexpr std::array<Window, 9> kFirstWindows = {{{0, 0}, {0, 1}, {1, 0}, {0, 2}, {1, 1}, {2, 0}, {1, 2}, {2, 1}, {2, 2}}};
constexpr std::array<Window, 16> kSecondWindows = {{{0, 3}, {3, 0}, {0, 4}, {1, 3}, {3, 1}, {4, 0}, {1, 4}, {2, 3},
                                                    {3, 2}, {4, 1}, {2, 4}, {3, 3}, {4, 2}, {3, 4}, {4, 3}, {4, 4}}};

// Squares are compared in 128-bit integers, so no root or rounding enters; a distance of exactly
// the minimum passes.
bool pair_far(Fixed4Point a, Fixed4Point b, i128 min_sq) {
    const i128 dx = a.x - b.x;
    const i128 dy = a.y - b.y;
    return dx * dx + dy * dy >= min_sq;
}

// The vertices where the ring turns by 30 degrees or more, as ascending arc positions.
std::vector<double> ring_corner_positions(RingView ring, std::span<const double> cumulative) {
    std::vector<double> out;
    const std::size_t n = ring.size();
    for (std::size_t k = 0; k < n; ++k) {
        const ChordTurn t = chord_turn(ring[(k + n - 1) % n], ring[k], ring[(k + 1) % n]);
        // An edge this short has no usable direction; the negated tests also skip a NaN length.
        if (!(t.li > 1e-9) || !(t.lo > 1e-9)) continue;
        if (turn_cosine(t) <= 0.8660254037844387) out.push_back(cumulative[k]);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// One way to fill the stretches of a window, with one link count per stretch. The two keys hold
// the longest gap over the pitch and the variance of the gaps, as integers in steps of 1e-9.
struct Combination {
    std::vector<std::size_t> counts;
    bool over = false;
    std::int64_t ratio_key = 0;
    std::int64_t variance_key = 0;
    std::size_t total = 0;
};

// Rounding to an integer makes values that differ by floating-point noise compare equal, so that
// the next sort key decides instead of the noise.
std::int64_t round_key(double v) { return static_cast<std::int64_t>(std::llround(v)); }

std::vector<Combination> stretch_combinations(std::span<const double> stretches, double pitch) {
    std::vector<std::vector<std::size_t>> lists;
    for (const double g : stretches) lists.push_back(stretch_link_counts(g, pitch));
    std::vector<std::vector<std::size_t>> combos{{}};
    for (const auto& list : lists) {
        std::vector<std::vector<std::size_t>> next;
        for (const auto& c : combos) {
            for (const std::size_t k : list) {
                // The cap bounds the work. Four stretches of four counts give exactly 256; with a
                // fifth, only the first 64 partial combinations are extended, and these all hold
                // the first stretch's preferred count. Every combination kept still has a count
                // for each stretch.
                if (next.size() >= 256) break;
                auto d = c;
                d.push_back(k);
                next.push_back(std::move(d));
            }
            if (next.size() >= 256) break;
        }
        combos = std::move(next);
    }
    std::vector<Combination> out;
    const double unit = std::max(pitch, 1e-9);
    for (auto& counts : combos) {
        Combination c;
        double max_ratio = 0;
        double mean = 0;
        std::vector<double> gaps;
        for (std::size_t j = 0; j < counts.size(); ++j) {
            const double gap = stretches[j] / static_cast<double>(counts[j]);
            gaps.push_back(gap);
            max_ratio = std::max(max_ratio, gap / unit);
            mean += gap;
            c.total += counts[j];
        }
        mean /= static_cast<double>(gaps.size());
        double var = 0;
        for (const double g : gaps) var += (g - mean) * (g - mean);
        var /= static_cast<double>(gaps.size());
        c.over = max_ratio > 1.35 + 1e-12;
        c.ratio_key = round_key(max_ratio * 1e9);
        c.variance_key = round_key(var * 1e9);
        c.counts = std::move(counts);
        out.push_back(std::move(c));
    }
    std::stable_sort(out.begin(), out.end(), [](const Combination& a, const Combination& b) {
        return std::tie(a.over, a.ratio_key, a.variance_key, a.total) <
               std::tie(b.over, b.ratio_key, b.variance_key, b.total);
    });
    return out;
}

// A complete new ring, not just the window, so that accepting it is a plain replacement of both
// arrays.
struct RedistributionCandidate {
    std::vector<double> positions;
    std::vector<OutlinePoint> points;
    bool good = false;
    bool corner_split = false;
    std::int64_t max_key = 0;
    std::size_t window_size = 0;
};

// Strictly better by (good first, corner split first, smaller maximum, smaller window).
bool better(const RedistributionCandidate& a, const RedistributionCandidate& b) {
    // The longest ratio enters as an integer in steps of 1e-6, so nearly equal candidates fall
    // through to the window size.
    const auto key = [](const RedistributionCandidate& c) {
        return std::make_tuple(c.good ? 0 : 1, c.corner_split ? 0 : 1, c.max_key, c.window_size);
    };
    return key(a) < key(b);
}

}  // namespace

// The cell size is held at 1 or more, because a size of zero could not divide the plane into
// cells.
PlacedStoneIndex::PlacedStoneIndex(std::span<const OutlinePoint> placed, i128 min_distance)
    : cell_(std::max<i128>(min_distance, 1)) {
    points_.reserve(placed.size());
    for (const OutlinePoint& p : placed) {
        const Fixed4Point f{fixed4(p.x), fixed4(p.y)};
        // The size before the push is the index the stone is about to get, so the append must come
        // first.
        cells_.append(cell_key(f, cell_), points_.size());
        points_.push_back(f);
    }
}

bool PlacedStoneIndex::clear(Fixed4Point f, i128 min_sq) const {
    const Fixed4CellKey c = cell_key(f, cell_);
    for (int dx = -1; dx <= 1; ++dx) {
        for (int dy = -1; dy <= 1; ++dy) {
            for (const std::size_t k : cells_.find({c.x + dx, c.y + dy})) {
                const i128 ex = points_[k].x - f.x;
                const i128 ey = points_[k].y - f.y;
                if (ex * ex + ey * ey < min_sq) return false;
            }
        }
    }
    return true;
}

// The index wraps at the end to close the ring. With two points the same link is measured in both
// directions, so a refused link can count twice.
RingLayoutMetrics ring_layout_metrics(std::span<const OutlinePoint> points, const OutlineShape& shape, double pitch) {
    RingLayoutMetrics m;
    const std::size_t n = points.size();
    if (n <= 1) return m;
    const double unit = std::max(pitch, 1e-9);
    for (std::size_t i = 0; i < n; ++i) {
        const OutlinePoint a = points[i];
        const OutlinePoint b = points[(i + 1) % n];
        m.max_ratio = std::max(m.max_ratio, point_distance(a, b) / unit);
        if (!segment_inside_shape(shape, a.x, a.y, b.x, b.y, pitch)) ++m.outside_links;
    }
    return m;
}

// Takes the counts whose gaps are at least about a pitch, plus one count below the 1.35 limit's
// need, and sorts them by smallest gap with overlong gaps last. For g = 7 and pitch 2 the range is
// 2 to 3; gap 3.5 exceeds 2.7 and gap 2.33 does not, giving {3, 2}. The result is never empty and
// holds no zero, which the callers' divisions rely on.
std::vector<std::size_t> stretch_link_counts(double g, double pitch) {
    const auto hi_raw = static_cast<std::int64_t>(std::floor(g / pitch + 1e-9));
    const std::int64_t hi = std::max<std::int64_t>(hi_raw, 1);
    const std::int64_t lo = std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(g / (1.35 * pitch) - 1e-9)) - 1, 0);
    std::vector<std::int64_t> list;
    if (lo > hi) {
        list.push_back(hi);
    } else {
        const std::int64_t from = std::max<std::int64_t>(lo, 1);
        if (hi_raw < from) {
            list.push_back(from);
        } else {
            for (std::int64_t k = from; k <= hi_raw; ++k) list.push_back(k);
        }
        if (std::find(list.begin(), list.end(), hi) == list.end()) list.push_back(hi);
    }
    std::vector<std::size_t> unique;
    for (const std::int64_t k : list) {
        const auto u = static_cast<std::size_t>(k);
        if (std::find(unique.begin(), unique.end(), u) == unique.end()) unique.push_back(u);
    }
    const double limit = 1.35 * pitch + 1e-12;
    std::stable_sort(unique.begin(), unique.end(), [&](std::size_t a, std::size_t b) {
        const double ga = g / static_cast<double>(a);
        const double gb = g / static_cast<double>(b);
        const bool oa = !(ga <= limit);
        const bool ob = !(gb <= limit);
        if (oa != ob) return !oa;
        return ga < gb;
    });
    // For g = 20 and pitch 1 the counts 14 to 20 are cut to 20, 19, 18 and 17, the tightest
    // spacings.
    if (unique.size() > 4) unique.resize(4);
    return unique;
}

RedistributionResult redistribute_ring_stones(OutlineRunContext& ctx, RingView route_ring, RingView shape_ring,
                                              RingsView holes, std::span<const double> positions, double pitch,
                                              std::span<const double> locked, std::span<const OutlinePoint> placed,
                                              std::optional<RingRedistributionFrame> frame) {
    RedistributionResult result;
    const std::vector<double> cumulative = cumulative_ring_lengths(route_ring);
    const double L = cumulative.back();
    const OutlineShape shape = build_shape_index(ctx, shape_ring, holes);
    const std::size_t n0 = positions.size();
    // With fewer than three stones or no ring length there is nothing to re-space: the positions
    // go back as given, the points are put on the grid, and start and final ratio agree.
    if (n0 < 3 || !(L > 1e-6)) {
        const double modulus = L < 1 ? 1.0 : L;
        result.positions.assign(positions.begin(), positions.end());
        for (const double s : positions) {
            result.points.push_back(round_point_fixed4(point_at_ring_length(route_ring, cumulative, wrap_arc(s, modulus))));
        }
        const RingLayoutMetrics m = ring_layout_metrics(result.points, shape, pitch);
        result.start_max_ratio = result.final_max_ratio = m.max_ratio;
        result.final_outside_links = m.outside_links;
        return result;
    }

    const std::vector<double> corners = ring_corner_positions(route_ring, cumulative);
    std::vector<double> locks;
    for (const double s : locked) locks.push_back(wrap_arc(s, L));
    std::vector<double> pos;
    for (const double s : positions) pos.push_back(wrap_arc(s, L));
    // Sorting makes neighbours in the array neighbours on the ring, with the last linked to the
    // first; the window arithmetic below depends on it.
    std::sort(pos.begin(), pos.end());
    std::vector<OutlinePoint> pts;
    for (const double s : pos) pts.push_back(round_point_fixed4(point_at_ring_length(route_ring, cumulative, s)));
    result.start_max_ratio = ring_layout_metrics(pts, shape, pitch).max_ratio;

    const i128 min_distance = exact_pitch_fixed(pitch);
    const i128 min_sq = min_distance * min_distance;
    // The placed stones by cells of the pitch: with a frame, the run's shared grid of the placed
    // stones (built once per run); without one, an index of this call.
    std::optional<ExactStoneGrid> placed_grid;
    std::optional<PlacedStoneIndex> placed_index;
    if (frame) {
        placed_grid = shared_prefix_grid(ctx, frame->width, frame->height, frame->hole_diameter, pitch, placed);
    } else {
        placed_index.emplace(placed, min_distance);
    }
    // Gives the same answer from either index: no placed stone closer than the minimum distance to
    // f.
    const auto placed_clear = [&](Fixed4Point f) {
        if (placed_index) return placed_index->clear(f, min_sq);
        const ExactStoneGrid& g = *placed_grid;
        const Fixed4CellKey c = cell_key(f, g.cell_size);
        const std::size_t count = placed.size();
        for (int dx = -1; dx <= 1; ++dx) {
            for (int dy = -1; dy <= 1; ++dy) {
                const Fixed4CellKey k{c.x + dx, c.y + dy};
                const auto far_enough = [&](std::span<const std::size_t> list) {
                    for (const std::size_t j : list) {
                        // An index beyond the `placed` span belongs to no stone of this call and
                        // must not block a position.
                        if (j >= count) continue;
                        const Fixed4Point q = g.fixed_point(j);
                        const i128 ex = q.x - f.x;
                        const i128 ey = q.y - f.y;
                        if (ex * ex + ey * ey < min_sq) return false;
                    }
                    return true;
                };
                // Stones may be filed in the base grid or in this grid's own cells, so both are
                // searched.
                if (g.base && !far_enough(g.base->cell_stones(k))) return false;
                if (!far_enough(g.cells.find(k))) return false;
            }
        }
        return true;
    };
    const double unit = std::max(pitch, 1e-9);
    const auto near_lock = [&](double s) {
        for (const double l : locks) {
            // The distance is taken the shorter way round, so a lock just past arc 0 also matches
            // a stone just before L. With L = 100, 99.99996 and 0.00003 are 0.00007 apart and
            // match.
            const double d = std::fabs(s - l);
            if (std::min(d, L - d) <= 1e-4) return true;
        }
        return false;
    };
    // Both sides are doubled so that an odd diameter needs no halving: with d = 15 grid units, x =
    // 8 fits (16 >= 15) and x = 7 does not. Touching the frame edge is allowed.
    const auto fits_frame = [&](Fixed4Point f) {
        if (!frame) return true;
        const i128 d = fixed4(frame->hole_diameter);
        const i128 w = fixed4(frame->width);
        const i128 h = fixed4(frame->height);
        return d <= 2 * f.x && 2 * f.x <= 2 * w - d && d <= 2 * f.y && 2 * f.y <= 2 * h - d;
    };

    for (std::size_t pass = 0; pass < 16; ++pass) {
        const std::size_t n = pos.size();
        if (n < 3) break;
        // The worst bad link: outside before long, then larger ratio, then lower index.
        std::optional<std::size_t> worst;
        bool worst_outside = false;
        double worst_ratio = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const OutlinePoint a = pts[i];
            const OutlinePoint b = pts[(i + 1) % n];
            const double ratio = point_distance(a, b) / unit;
            const bool outside = !segment_inside_shape(shape, a.x, a.y, b.x, b.y, pitch);
            if (!outside && !(ratio > 1.35)) continue;
            const bool replaces = !worst || (outside && !worst_outside) ||
                                  (outside == worst_outside && ratio > worst_ratio);
            if (replaces) {
                worst = i;
                worst_outside = outside;
                worst_ratio = ratio;
            }
        }
        if (!worst) break;
        const std::size_t i = *worst;

        std::optional<RedistributionCandidate> best;
        // Tries the re-spacings of the stones strictly between e and f, which themselves stay put.
        // With n = 12, i = 5 and window {1, 2}, e is 4, f is 8, and stones 5, 6 and 7 are
        // replaced. At least one stone must remain outside the window and its ends.
        const auto try_window = [&](Window w) {
            if (w.back + w.ahead + 2 >= n) return;
            const std::size_t e = (i + n - w.back % n) % n;
            const std::size_t f = (i + 1 + w.ahead) % n;
            if (e == f) return;
            for (std::size_t k = (e + 1) % n; k != f; k = (k + 1) % n) {
                // A locked stone inside the window would be removed, so the window is dropped;
                // locked ends are fine because they do not move.
                if (near_lock(pos[k])) return;
            }
            double span = wrap_arc(pos[f] - pos[e], L);
            if (span <= 1e-9) span = L;
            std::vector<double> window_corners;
            for (const double c : corners) {
                const double t = wrap_arc(c - pos[e], L);
                // Corners are measured from e, which also handles a window crossing arc 0. One at
                // either end is left out, as a stone already stands there.
                if (t > 1e-6 && t < span - 1e-6) window_corners.push_back(t);
            }
            std::sort(window_corners.begin(), window_corners.end());
            std::vector<double> kept;
            for (const double t : window_corners) {
                const double last = kept.empty() ? 0.0 : kept.back();
                // Greedy choice that leaves at least a pitch of arc on both sides of a kept
                // corner. With pitch 2, span 9 and corners at 3, 4 and 8, only 3 stays: 4 is too
                // near 3, and 8 too near f.
                if (t >= last + pitch - 1e-6 && t <= span - (pitch - 1e-6)) kept.push_back(t);
            }
            // The state of the window's present links, as the baseline a candidate has to beat.
            double old_max = 0;
            std::size_t old_outside = 0;
            for (std::size_t k = e; k != f; k = (k + 1) % n) {
                const OutlinePoint a = pts[k];
                const OutlinePoint b = pts[(k + 1) % n];
                old_max = std::max(old_max, point_distance(a, b) / unit);
                if (!segment_inside_shape(shape, a.x, a.y, b.x, b.y, pitch)) ++old_outside;
            }
            std::vector<std::pair<bool, std::vector<double>>> partitions;
            if (!kept.empty()) {
                std::vector<double> b{0.0};
                b.insert(b.end(), kept.begin(), kept.end());
                b.push_back(span);
                partitions.emplace_back(true, std::move(b));
            }
            partitions.emplace_back(false, std::vector<double>{0.0, span});
            for (const auto& [corner_split, breaks] : partitions) {
                std::vector<double> stretches;
                bool short_stretch = false;
                for (std::size_t j = 0; j + 1 < breaks.size(); ++j) {
                    const double g = breaks[j + 1] - breaks[j];
                    if (g < pitch - 1e-6) short_stretch = true;
                    stretches.push_back(g);
                }
                if (short_stretch) continue;
                for (const Combination& combo : stretch_combinations(stretches, pitch)) {
                    std::vector<double> new_pos;
                    for (std::size_t j = 0; j < stretches.size(); ++j) {
                        const std::size_t c = combo.counts[j];
                        // A stretch of c links needs c - 1 stones inside it, and each inner break
                        // gets its own. Stretches 3 and 6 with counts 1 and 3 put stones at 3, 5
                        // and 7 from e; the last break is f and gets none.
                        for (std::size_t k = 1; k < c; ++k) {
                            new_pos.push_back(
                                wrap_arc(pos[e] + breaks[j] + static_cast<double>(k) * stretches[j] / static_cast<double>(c), L));
                        }
                        if (j + 1 < stretches.size()) new_pos.push_back(wrap_arc(pos[e] + breaks[j + 1], L));
                    }
                    std::vector<OutlinePoint> new_pts;
                    for (const double s : new_pos) {
                        new_pts.push_back(round_point_fixed4(point_at_ring_length(route_ring, cumulative, s)));
                    }
                    // The new chain: stone e, the new stones, stone f.
                    std::vector<OutlinePoint> chain{pts[e]};
                    chain.insert(chain.end(), new_pts.begin(), new_pts.end());
                    chain.push_back(pts[f]);
                    bool rejected = false;
                    double new_max = 0;
                    for (std::size_t k = 0; k + 1 < chain.size(); ++k) {
                        const OutlinePoint a = chain[k];
                        const OutlinePoint b = chain[k + 1];
                        if (!segment_inside_shape(shape, a.x, a.y, b.x, b.y, pitch)) {
                            rejected = true;
                            break;
                        }
                        new_max = std::max(new_max, point_distance(a, b) / unit);
                    }
                    if (rejected) continue;
                    // If all old links were inside, the longest must shrink by more than 1e-6, or
                    // passes could trade equal layouts. If one was outside, bringing all links
                    // inside is progress enough, even with a longer link.
                    if (old_outside == 0 && !(new_max < old_max - 1e-6)) continue;
                    std::vector<Fixed4Point> fixed;
                    for (const OutlinePoint& p : new_pts) fixed.push_back({fixed4(p.x), fixed4(p.y)});
                    for (std::size_t a = 0; a < fixed.size() && !rejected; ++a) {
                        if (!fits_frame(fixed[a]) || !placed_clear(fixed[a])) rejected = true;
                        for (std::size_t b = a + 1; b < fixed.size() && !rejected; ++b) {
                            if (!pair_far(fixed[a], fixed[b], min_sq)) rejected = true;
                        }
                        // Runs over the kept stones from f round to e; the exit test sits at the
                        // end of the body so that e is checked too. Distances among kept stones
                        // have not changed and are not tested.
                        for (std::size_t k = f;; k = (k + 1) % n) {
                            if (rejected) break;
                            if (!pair_far(fixed[a], {fixed4(pts[k].x), fixed4(pts[k].y)}, min_sq)) rejected = true;
                            if (k == e) break;
                        }
                    }
                    if (rejected) continue;
                    RedistributionCandidate cand;
                    std::vector<std::pair<double, OutlinePoint>> layout;
                    for (std::size_t k = f;; k = (k + 1) % n) {
                        layout.emplace_back(pos[k], pts[k]);
                        if (k == e) break;
                    }
                    for (std::size_t k = 0; k < new_pos.size(); ++k) layout.emplace_back(new_pos[k], new_pts[k]);
                    // The kept stones start at f and the new ones follow, so sorting by arc
                    // restores the ascending order the next pass needs, also when the window
                    // crosses arc 0.
                    std::stable_sort(layout.begin(), layout.end(),
                                     [](const auto& a, const auto& b) { return a.first < b.first; });
                    for (const auto& [s, p] : layout) {
                        cand.positions.push_back(s);
                        cand.points.push_back(p);
                    }
                    cand.good = new_max <= kGoodRatio;
                    cand.corner_split = corner_split;
                    cand.max_key = round_key(new_max * 1e6);
                    cand.window_size = w.back + w.ahead;
                    // The comparison is strict, so on equal keys the earlier candidate stays and
                    // the order of windows and combinations breaks the tie.
                    if (!best || better(cand, *best)) best = std::move(cand);
                }
            }
        };
        for (const Window w : kFirstWindows) try_window(w);
        // The wider windows disturb more stones and cost more tests, so they are tried just when
        // no near window gave a good result.
        if (!(best && best->good)) {
            for (const Window w : kSecondWindows) try_window(w);
        }
        // A worst link without any candidate ends the repair, even if lesser bad links remain.
        if (!best) break;
        pos = std::move(best->positions);
        pts = std::move(best->points);
        ++result.passes;
    }
    // Measured on the returned points, since the loop can end with links still too long or
    // outside; the caller has to read these two values.
    const RingLayoutMetrics final_metrics = ring_layout_metrics(pts, shape, pitch);
    result.final_max_ratio = final_metrics.max_ratio;
    result.final_outside_links = final_metrics.outside_links;
    result.positions = std::move(pos);
    result.points = std::move(pts);
    return result;
}

}  // namespace corv
