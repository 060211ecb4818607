/*
 * Supplies small geometric and graph steps for laying stones along an outline. Stone moves go
 * through an ExactStoneGrid: the ring sweep commits a move only when the grid accepts it, while
 * the nudge search only asks the grid and leaves it unchanged. The lattice functions share
 * MaskComponentLabels and build on one another, from reading one cell, through testing a point and
 * walking a digital line, to judging a whole link. That link test runs its cheap checks first and
 * starts the detour search only when they leave the answer open. Coordinates of new stone
 * positions and pixel centres are rounded to four decimals.
 */
#include "outline/placement_helpers.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <deque>
#include <limits>
#include <queue>

#include "common/exact_rounding.hpp"
#include "common/direction_table.hpp"
#include "outline/exact_pair_tests.hpp"
#include "outline/point_location.hpp"
#include "outline/ring_arc.hpp"
#include "outline/segment_containment.hpp"

namespace corv {

namespace {

// Marks both an unset distance and an unset parent, so comparing a distance with it doubles as the
// visited test in bfs_farthest_node.
constexpr std::uint64_t kUnreached = std::numeric_limits<std::uint64_t>::max();

double length_between(OutlinePoint a, OutlinePoint b) { return safe_hypot(b.x - a.x, b.y - a.y); }

// Cells outside the lattice read as empty, so callers may probe the neighbours of a border cell
// without checks of their own. The sign tests must come before the unsigned casts, which would
// turn -1 into a huge index. The mask is row-major: with width 10, cell (3, 2) is entry 23.
bool cell_set(const MaskComponentLabels& l, std::int64_t i, std::int64_t j) {
    if (i < 0 || j < 0 || static_cast<std::uint64_t>(i) >= l.width || static_cast<std::uint64_t>(j) >= l.height) {
        return false;
    }
    const std::uint64_t at = static_cast<std::uint64_t>(j) * l.width + static_cast<std::uint64_t>(i);
    return at < l.mask.size() && l.mask[at] != 0;
}

// floor of a cell coordinate; NaN as 0, saturated.
std::int64_t cell_index(double f) {
    if (std::isnan(f)) return 0;
    const double c = std::floor(f);
    // Converting a double outside the int64 range is undefined, hence the clamp. Stopping at 2^62
    // also leaves room for the + 1 that verify_lattice_link adds to a result.
    if (c >= 0x1p62) return std::int64_t{1} << 62;
    if (c <= -0x1p62) return -(std::int64_t{1} << 62);
    return static_cast<std::int64_t>(c);
}

// Label 0 stands for no component, and a cell outside the lattice gets it too, so callers need
// only one test for both.
std::uint32_t label_at(const MaskComponentLabels& l, std::int64_t i, std::int64_t j) {
    if (i < 0 || j < 0 || static_cast<std::uint64_t>(i) >= l.width || static_cast<std::uint64_t>(j) >= l.height) {
        return 0;
    }
    const std::uint64_t at = static_cast<std::uint64_t>(j) * l.width + static_cast<std::uint64_t>(i);
    return at < l.labels.size() ? l.labels[at] : 0;
}

}  // namespace

// Works in place: a stone moved in a sweep is already at its new centre when the next stone
// measures its gaps. Entry i of positions, guides and corner_values belongs to grid stone
// grid_indices[i], and neighbours wrap round the closed ring.
void place_guided_stones(const GuidedRing& ring, std::span<double> positions, std::span<const std::size_t> grid_indices,
                         std::span<const double> guides, std::span<const double> corner_values, ExactStoneGrid& grid,
                         std::size_t max_sweeps, bool move_guided, TrialGridProfile* profile) {
    const std::size_t n = positions.size();
    if (n < 4 || grid_indices.size() < n || guides.size() < n || corner_values.size() < n) return;
    const double pitch = ring.pitch;
    const double L = ring.length;
    for (std::size_t sweep = 0; sweep < max_sweeps; ++sweep) {
        bool changed = false;
        for (std::size_t i = 0; i < n; ++i) {
            const double corner = corner_values[i];
            if (corner >= 105) continue;
            const bool guided = corner > 0;
            if (guided && !move_guided) continue;
            const OutlinePoint prev = grid.point(grid_indices[(i + n - 1) % n]);
            const OutlinePoint cur = grid.point(grid_indices[i]);
            const OutlinePoint next = grid.point(grid_indices[(i + 1) % n]);
            const double t = length_between(prev, cur);
            const double o = length_between(cur, next);
            if (t > 2.1 * pitch || o > 2.1 * pitch) continue;
            if (guided && 1.38 * pitch >= std::max(t, o)) continue;
            // The gaps are straight distances, but the shift is applied along the ring, and a
            // positive shift moves the stone towards next. A factor of 0.5 would even out the gaps
            // in one step on a straight stretch; the smaller ones approach that gradually. With t
            // = 2.0 and o = 2.5 an unguided stone shifts by 0.18, leaving about 2.18 and 2.32.
            const double shift = (o - t) * (guided ? 0.22 : 0.36);
            // Ignoring tiny shifts lets a sweep end without changes, which is what stops the outer
            // loop early.
            if (std::fabs(shift) < 0.008) continue;
            double l = std::fmod(positions[i] + shift, L);
            // fmod keeps the sign of its argument, so a step back over the ring's start must be
            // wrapped: with L = 100, position 0.1 and shift -0.18 give -0.08, which becomes 99.92.
            if (l < 0) l += L;
            if (guided) {
                // Distance to the guide is taken the shorter way round. With L = 100, l = 99.9 and
                // a guide at 0.1 differ by 99.8 directly but by only 0.2 across the start.
                const double d = std::fabs(l - guides[i]);
                if (std::min(d, L - d) > 0.18 * pitch) continue;
            }
            const OutlinePoint c = point_at_ring_length(ring.points, ring.cumulative, l);
            const OutlinePoint r = round_pair_fixed4(c.x, c.y);
            // The ring position is updated only after the grid has taken the move, so a refused
            // stone keeps both its old centre and its old position. The stored position is the
            // unrounded l, while the grid gets the rounded centre.
            if (move_stone_fixed4(grid, grid_indices[i], r.x, r.y, profile)) {
                positions[i] = l;
                changed = true;
            }
        }
        if (!changed) break;
    }
}

std::vector<NudgeCandidate> nudge_stone_candidates(std::span<const OutlinePoint> stones,
                                                   std::span<const std::uint8_t> restricted, double pitch,
                                                   const OutlineShape& shape, const ExactStoneGrid& grid,
                                                   std::size_t grid_offset,
                                                   std::span<const std::vector<std::size_t>> neighbours,
                                                   double max_link, std::size_t s, OutlinePoint target) {
    // Carries the distance to the target for sorting only; callers receive just the candidate.
    struct Scored {
        NudgeCandidate c;
        double to_target;
    };
    if (s >= stones.size()) return {};
    const OutlinePoint c = stones[s];
    std::vector<Scored> all;
    // The current centre enters without the shape, grid or link tests, so a valid s always yields
    // at least one candidate. It is sorted like the others and can drop out when 14 candidates lie
    // nearer the target.
    all.push_back({{c, 0.0}, length_between(c, target)});
    const bool is_restricted = s < restricted.size() && restricted[s] != 0;
    // The limits sit a hair above 0.34 and 0.4 so that these radii pass the comparison. A
    // restricted stone thus tries at most 36 shifted positions, any other 48.
    const double limit = is_restricted ? 0.340000001 : 0.400000001;
    const DirectionTable<12>& angles = direction_table<12>();
    for (const double f : {0.14, 0.26, 0.34, 0.4}) {
        if (f > limit) continue;
        for (std::size_t k = 0; k < 12; ++k) {
            const OutlinePoint p = round_pair_fixed4(c.x + angles.cos[k] * f * pitch, c.y + angles.sin[k] * f * pitch);
            if (!point_in_shape(shape, p.x, p.y).in_region()) continue;
            if (!can_place_fixed4(grid, p.x, p.y, grid_offset + s)) continue;
            bool links_ok = true;
            // A stone without an entry in neighbours has no links to satisfy. Neighbour indices
            // beyond stones are skipped and do not reject the position.
            for (const std::size_t nb : s < neighbours.size() ? neighbours[s] : std::vector<std::size_t>{}) {
                if (nb >= stones.size()) continue;
                const OutlinePoint q = stones[nb];
                // Written as a negated <= so that a NaN length rejects the position.
                if (!(length_between(p, q) <= max_link) || !segment_inside_shape(shape, p.x, p.y, q.x, q.y, pitch)) {
                    links_ok = false;
                    break;
                }
            }
            if (!links_ok) continue;
            all.push_back({{p, length_between(c, p)}, length_between(p, target)});
        }
    }
    // Comparing integer keys keeps the ordering valid even if a distance is NaN. When both keys
    // tie, the stable sort keeps the order of generation, so equal inputs give the same list each
    // time.
    std::stable_sort(all.begin(), all.end(), [](const Scored& a, const Scored& b) {
        const std::int64_t ta = signed_order_key(a.to_target);
        const std::int64_t tb = signed_order_key(b.to_target);
        if (ta != tb) return ta < tb;
        return signed_order_key(a.c.moved) < signed_order_key(b.c.moved);
    });
    std::vector<NudgeCandidate> out;
    for (std::size_t i = 0; i < all.size() && i < 14; ++i) out.push_back(all[i].c);
    return out;
}

OutlinePoint pixel_center_mm(const PixelWindow& w, std::uint64_t k) {
    // The check keeps the modulo and division below from dividing by zero.
    if (w.width == 0) return {NAN, NAN};
    // k counts row by row inside the window, and the origin moves the result to the full lattice.
    // With width 10, origin column 5 and pixel width 0.1, k = 23 gives column 8, whose centre is
    // at 0.85.
    const std::uint64_t column = w.origin_column + k % w.width;
    const std::uint64_t row = w.origin_row + k / w.width;
    return round_pair_fixed4(static_cast<double>(column) * w.pixel_width + 0.5 * w.pixel_width,
                             static_cast<double>(row) * w.pixel_height + 0.5 * w.pixel_height);
}

FarthestNode bfs_farthest_node(std::span<const std::pair<std::uint64_t, std::uint64_t>> coordinates,
                               std::span<const std::vector<std::size_t>> adjacency, std::size_t start) {
    FarthestNode out;
    const std::size_t n = coordinates.size();
    out.distance.assign(n, kUnreached);
    out.parent.assign(n, kUnreached);
    out.node = start;
    // A start outside the graph comes back as the node itself, with every distance unreached, so
    // callers must not use it as an index unchecked.
    if (start >= n) return out;
    out.distance[start] = 0;
    std::deque<std::size_t> queue{start};
    while (!queue.empty()) {
        const std::size_t v = queue.front();
        queue.pop_front();
        const std::uint64_t dv = out.distance[v];
        const std::uint64_t db = out.distance[out.node];
        // out.node begins as the start, whose distance is already 0, so this lookup is always
        // valid. Nodes leave the queue in order of rising distance, and the pair comparison makes
        // ties independent of the adjacency order.
        if (dv > db || (dv == db && coordinates[v] < coordinates[out.node])) out.node = v;
        if (v >= adjacency.size()) continue;
        for (const std::size_t w : adjacency[v]) {
            // The first visit is along a shortest path, so a node's distance and parent are never
            // overwritten. Edges to indices beyond coordinates are ignored.
            if (w >= n || out.distance[w] != kUnreached) continue;
            out.distance[w] = dv + 1;
            out.parent[w] = v;
            queue.push_back(w);
        }
    }
    return out;
}

// Smooths the staircase of the mask: where an empty cell sits in an inner corner between two set
// cells, the triangle next to them counts as filled. A point outside the lattice never counts,
// even beside a set cell.
bool lattice_point_in_mask(const MaskComponentLabels& l, OutlinePoint p) {
    const double fx = p.x / l.pixelWidthMm;
    const double fy = p.y / l.pixelHeightMm;
    const std::int64_t i = cell_index(fx);
    const std::int64_t j = cell_index(fy);
    if (i < 0 || j < 0 || static_cast<std::uint64_t>(i) >= l.width || static_cast<std::uint64_t>(j) >= l.height) {
        return false;
    }
    if (cell_set(l, i, j)) return true;
    const bool left = cell_set(l, i - 1, j);
    const bool right = cell_set(l, i + 1, j);
    const bool up = cell_set(l, i, j - 1);
    const bool down = cell_set(l, i, j + 1);
    // u and v are the position within the cell, from 0 to 1, with v growing towards larger rows,
    // so up is v = 0.
    const double u = fx - static_cast<double>(i);
    const double v = fy - static_cast<double>(j);
    constexpr double kEdge = 0.999999999;
    // Equal flags mean that both or neither of an opposite pair is set, which leaves no single
    // corner to fill. Past this line exactly one of each pair is set, so the four cases below are
    // complete.
    if (left == right || up == down) return false;
    // The filled triangle surrounds the corner u = 1, v = 0. A point at u = 0.8, v = 0.3 sums to
    // 1.5 and is in; u = 0.3, v = 0.8 sums to 0.5 and is out. kEdge lies just under 1 so that
    // rounding does not lose points on the diagonal.
    if (right && up) return u + (1 - v) >= kEdge;
    if (left && up) return (1 - u) + (1 - v) >= kEdge;
    if (right && down) return u + v >= kEdge;
    return (1 - u) + v >= kEdge;  // left and down
}

namespace {

// True when every cell of the Bresenham line from (ax, ay) to (bx, by) is set.
bool digital_line_set(const MaskComponentLabels& l, std::int64_t ax, std::int64_t ay, std::int64_t bx, std::int64_t by) {
    const std::int64_t dx = bx > ax ? bx - ax : ax - bx;
    const std::int64_t dy = by > ay ? by - ay : ay - by;
    const std::int64_t sx = bx > ax ? 1 : -1;
    const std::int64_t sy = by > ay ? 1 : -1;
    std::int64_t err = dx - dy;
    std::int64_t x = ax;
    std::int64_t y = ay;
    for (;;) {
        if (!cell_set(l, x, y)) return false;
        if (x == bx && y == by) return true;
        // Both tests use the same e2, so one pass can step in x and y together, giving a diagonal
        // move. From (0, 0) to (3, 1) the cells visited are (0, 0), (1, 0), (2, 1) and (3, 1).
        const std::int64_t e2 = 2 * err;
        if (e2 > -dy) {
            err -= dy;
            x += sx;
        }
        if (e2 < dx) {
            err += dx;
            y += sy;
        }
    }
}

}  // namespace

// Runs Dijkstra's algorithm over a window of the lattice. Both cells must lie inside the lattice
// and differ, because their slots are computed without a bounds check and the cost is divided by
// d. verify_lattice_link ensures both before calling.
double lattice_detour_ratio(const MaskComponentLabels& l, std::int64_t ax, std::int64_t ay, std::int64_t bx,
                            std::int64_t by) {
    const double d = safe_hypot(static_cast<double>(bx - ax), static_cast<double>(by - ay));
    // A path that leaves the box around a and b by e cells must also come back, costing at least
    // 2e. With costs limited to about 2.5 d it strays some 1.25 d at most, so this margin cuts off
    // no path that the search could accept.
    const std::int64_t margin = static_cast<std::int64_t>(std::ceil(2 * d)) + 6;
    const std::int64_t c0 = std::max<std::int64_t>(std::min(ax, bx) - margin, 0);
    const std::int64_t c1 = std::min<std::int64_t>(std::max(ax, bx) + margin, static_cast<std::int64_t>(l.width) - 1);
    const std::int64_t r0 = std::max<std::int64_t>(std::min(ay, by) - margin, 0);
    const std::int64_t r1 = std::min<std::int64_t>(std::max(ay, by) + margin, static_cast<std::int64_t>(l.height) - 1);
    if (c1 < c0 || r1 < r0) return 999;
    const std::int64_t ww = c1 - c0 + 1;
    const std::int64_t wh = r1 - r0 + 1;
    std::vector<double> best(static_cast<std::size_t>(ww * wh), INFINITY);
    auto slot = [&](std::int64_t c, std::int64_t r) { return static_cast<std::size_t>((r - r0) * ww + (c - c0)); };
    using Entry = std::pair<double, std::size_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> open;
    best[slot(ax, ay)] = 0;
    open.push({0.0, slot(ax, ay)});
    const std::size_t goal = slot(bx, by);
    const double cap = 2.5 * d;
    while (!open.empty()) {
        const auto [cost, at] = open.top();
        open.pop();
        // The first time the goal leaves the queue its cost is minimal. This test precedes the
        // cap, so a goal reached by one last step beyond 2.5 d is still reported.
        if (at == goal) return cost / d;
        // Improved cells are pushed again instead of being updated in the queue, so outdated
        // entries turn up later and are dropped here.
        if (cost > cap || cost > best[at] + 1e-9) continue;
        const std::int64_t c = c0 + static_cast<std::int64_t>(at) % ww;
        const std::int64_t r = r0 + static_cast<std::int64_t>(at) / ww;
        for (std::int64_t dr = -1; dr <= 1; ++dr) {
            for (std::int64_t dc = -1; dc <= 1; ++dc) {
                if (dr == 0 && dc == 0) continue;
                const std::int64_t nc = c + dc;
                const std::int64_t nr = r + dr;
                if (nc < c0 || nc > c1 || nr < r0 || nr > r1 || !cell_set(l, nc, nr)) continue;
                // A diagonal step needs only its target cell set, so cells that touch at a corner
                // count as connected.
                const double next = cost + ((dr != 0 && dc != 0) ? 1.4142135623730951 : 1.0);
                const std::size_t ns = slot(nc, nr);
                if (next < best[ns]) {
                    best[ns] = next;
                    open.push({next, ns});
                }
            }
        }
    }
    return 999;
}

bool verify_lattice_link(const MaskComponentLabels& l, OutlinePoint a, OutlinePoint b) {
    const double cw = l.pixelWidthMm;
    const double ch = l.pixelHeightMm;
    const std::int64_t ax = cell_index(a.x / cw);
    const std::int64_t ay = cell_index(a.y / ch);
    const std::int64_t bx = cell_index(b.x / cw);
    const std::int64_t by = cell_index(b.y / ch);
    const std::uint32_t label = label_at(l, ax, ay);
    if (label == 0 || label != label_at(l, bx, by)) return false;

    // The link is cut at each cell border it crosses, given as fractions of its length. Between
    // two neighbouring cuts it stays within one cell, so a few samples can judge that piece.
    std::vector<double> ts{0.0, 1.0};
    auto add_splits = [&ts](double a0, double b0, double cell) {
        if (!(std::fabs(b0 - a0) > 0.000000000001)) return;
        // Finds the borders strictly above the lower end. From 0.25 to 1.1 with cell 0.5, k runs
        // from 1 to 2, the borders 0.5 and 1.0, giving t of about 0.29 and 0.88. Values at the
        // very ends are dropped because 0 and 1 are already in the list.
        const std::int64_t k0 = cell_index(std::min(a0, b0) / cell) + 1;
        const std::int64_t k1 = cell_index(std::max(a0, b0) / cell);
        for (std::int64_t k = k0; k <= k1; ++k) {
            const double t = (static_cast<double>(k) * cell - a0) / (b0 - a0);
            if (t > 0.0000000001 && t < 0.9999999999) ts.push_back(t);
        }
    };
    add_splits(a.x, b.x, cw);
    add_splits(a.y, b.y, ch);
    std::sort(ts.begin(), ts.end());
    for (std::size_t i = 0; i + 1 < ts.size(); ++i) {
        const double t0 = ts[i];
        const double t1 = ts[i + 1];
        if (!(t1 - t0 > 0.0000000001)) continue;
        // The midpoint alone could miss a piece that leaves the filled half of an empty cell, so
        // the quarter points are tested as well.
        for (const double t : {t0 + (t1 - t0) / 2, t0 + (t1 - t0) / 4, t0 + 3 * (t1 - t0) / 4}) {
            const OutlinePoint p{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
            if (!lattice_point_in_mask(l, p)) return false;
        }
    }
    if (!cell_set(l, ax, ay) || !cell_set(l, bx, by)) return false;
    // Must come before the search, which would divide by a distance of zero.
    if (ax == bx && ay == by) return true;
    const double d = safe_hypot(static_cast<double>(bx - ax), static_cast<double>(by - ay));
    if (d <= 0.000001) return true;
    // A digital straight line of set cells from a to b is an 8-neighbour path of octile cost (at
    // most 1.0824 d), inside the search window: the cheapest path can only be shorter, so the
    // detour limit holds without the search.
    if (digital_line_set(l, ax, ay, bx, by)) return true;
    // The slack above 1.35 absorbs rounding in the summed costs. For cells 10 apart a path of cost
    // 13.5 still passes, while the 999 of a failed search never does.
    return lattice_detour_ratio(l, ax, ay, bx, by) <= 1.3500000010000002;
}

std::vector<OutlinePoint> append_flattened_points(const ExactStoneGrid& grid, std::size_t start) {
    std::vector<OutlinePoint> out;
    const std::size_t n = grid.stone_count();
    // Also keeps the unsigned n - start below from wrapping round.
    if (start >= n) return out;
    out.reserve(n - start);
    for (std::size_t j = start; j < n; ++j) out.push_back(grid.point(j));
    return out;
}

// For lengths 10 and 6 with counts 5 and 2 and unit 2.5, the spacings are 2 and 3, the largest
// ratio is 1.2 and the variance 0.25. The score then holds 1200000000, 250000000 and a total of 7.
AllocationScore score_count_allocation(std::span<const double> lengths, double unit, double limit,
                                       std::span<const std::uint64_t> counts) {
    const std::size_t n = std::min(lengths.size(), counts.size());
    std::vector<double> spacing(n);
    double r = 0;
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        spacing[i] = lengths[i] / static_cast<double>(counts[i]);
        const double ratio = spacing[i] / unit;
        // Once a ratio is NaN it stays in r, whatever follows, and the negated comparison with the
        // limit then reports the allocation as over the limit.
        if (i == 0 || ratio > r || std::isnan(ratio)) r = std::isnan(r) ? r : ratio;
        sum += spacing[i];
    }
    // With no entries the divisor is 1, so the mean and variance come out as 0 instead of NaN.
    const double denom = static_cast<double>(std::max<std::size_t>(n, 1));
    const double mean = sum / denom;
    double var = 0;
    for (const double s : spacing) var += (s - mean) * (s - mean);
    var /= denom;
    // Scores compare field by field in declaration order: allocations within the limit sort first,
    // then by smaller worst ratio, smaller variance and fewer stones.
    AllocationScore score;
    score.over_limit = !(r <= limit + 0.000000000001);
    score.max_ratio = round_to_i64(r * 1e9);
    score.variance = round_to_i64(var * 1e9);
    for (const std::uint64_t c : counts) score.total += c;
    return score;
}

}  // namespace corv
