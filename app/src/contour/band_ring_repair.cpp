/*
 * Re-lays short stretches of a closed stone ring that contain an overly wide gap. Each pass picks
 * the shortest gap not yet tried, frees the stones around it, and samples candidate centres on the
 * path between two anchor stones that stay put. A layered shortest-path search then finds the
 * cheapest chain between the anchors for each allowed number of edges. The chains are measured
 * with the same statistics as the present stretch, and one is spliced in only if it passes the
 * acceptance rules. The ring grid is refilled for each window before candidates are tested against
 * it.
 */
#include "contour/band_ring_repair.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <tuple>

#include "common/exact_rounding.hpp"
#include "contour/contour_numbers.hpp"
#include "contour/disc_tests.hpp"
#include "contour/orderings.hpp"

namespace corv {

namespace {

// Counts over the gaps of one open chain. A gap that leaves the mask is in off, and also in
// short_off when it is not long, so short_off never exceeds off.
struct ChainStats {
    i128 max_gap_sq = 0;
    std::uint64_t long_gaps = 0;
    std::uint64_t off = 0;
    std::uint64_t short_off = 0;
};

// The cost cell of the layered search: (short_off, off, long, cost) lexicographically.
struct PathCell {
    // The defaults are the largest values, so a reached cell compares below an unreached one.
    // Member order is the priority order of the defaulted comparison, so reordering the members
    // changes which chain wins.
    std::uint16_t short_off = 0xFFFF;
    std::uint16_t off = 0xFFFF;
    std::uint16_t lng = 0xFFFF;
    std::uint64_t cost = std::numeric_limits<std::uint64_t>::max();
    bool reached() const { return short_off != 0xFFFF; }
    friend auto operator<=>(const PathCell&, const PathCell&) = default;
};

// A step to a candidate further along the path; its source is the index of the list that holds it.
struct Edge {
    std::size_t to = 0;
    PathCell weight;
};

// Saturates at 0xFFFF instead of wrapping, since a wrapped sum would look like a very cheap path.
std::uint16_t add16(std::uint16_t a, std::uint16_t b) {
    const std::uint32_t s = std::uint32_t{a} + b;
    return s > 0xFFFF ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>(s);
}

PathCell add(const PathCell& a, const PathCell& b) {
    PathCell s;
    s.short_off = add16(a.short_off, b.short_off);
    s.off = add16(a.off, b.off);
    s.lng = add16(a.lng, b.lng);
    s.cost = a.cost > std::numeric_limits<std::uint64_t>::max() - b.cost ? std::numeric_limits<std::uint64_t>::max()
                                                                         : a.cost + b.cost;
    return s;
}

ChainStats chain_stats(const std::vector<UnitPoint>& chain, const RegionRaster& r, i128 p_sq) {
    ChainStats st;
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
        const UnitPoint a = chain[i], b = chain[i + 1];
        const i128 d_sq = squared_distance(a, b);
        st.max_gap_sq = std::max(st.max_gap_sq, d_sq);
        // Integer form of distance > 1.5 pitch, free of rounding. With a pitch of 100, a gap of
        // 150 gives 90000 > 90000 and is not long, while 151 gives 91204 and is.
        const bool lng = 4 * d_sq > 9 * p_sq;
        const bool off = !segment_in_mask(r.mask, r.w, r.h, r.frame_w, r.frame_h, a.x, a.y, b.x, b.y);
        if (lng) ++st.long_gaps;
        if (off) {
            ++st.off;
            if (!lng) ++st.short_off;
        }
    }
    return st;
}

// Decides whether new chain n may replace current chain c. Fewer short off-mask gaps win only if
// the total off-mask count does not rise; after that, each count decides only when the ones before
// it are equal. With all counts equal, the widest gap must shrink by more than the margin, and the
// chain may not have fewer stones.
bool chain_acceptable(const ChainStats& n, const ChainStats& c, bool not_fewer, i128 margin) {
    if (n.short_off < c.short_off && n.off <= c.off) return true;
    if (n.short_off == c.short_off && n.off < c.off) return true;
    if (n.short_off == c.short_off && n.off == c.off && n.long_gaps < c.long_gaps) return true;
    return not_fewer && n.short_off == c.short_off && n.off == c.off && n.long_gaps == c.long_gaps &&
           n.max_gap_sq + margin < c.max_gap_sq;
}

// A possible centre: t is the arc distance from the window's first anchor, and c is the path point
// there rounded to whole units.
struct Candidate {
    double t = 0;
    UnitPoint c;
};

// An accepted chain; interior leaves out both anchors, which are already in the ring.
struct Replacement {
    ChainStats stats;
    std::uint64_t cost = 0;
    std::vector<Candidate> interior;
};

// Ranks chains that already passed chain_acceptable. Widest gap comes before search cost, so an
// evenly spaced chain wins only among those with the same widest gap.
bool better_replacement(const Replacement& a, const Replacement& b) {
    const auto key = [](const Replacement& r) {
        return std::make_tuple(r.stats.short_off, r.stats.off, r.stats.long_gaps, r.stats.max_gap_sq, r.cost);
    };
    return key(a) < key(b);
}

}  // namespace

std::uint64_t place_v5_band_ring(const ContourPath& path, std::vector<double>& positions,
                                 std::vector<UnitPoint>& points, const RegionRaster& raster,
                                 std::int64_t hole_radius, const StoneGrid& placed, StoneGrid& ring_grid) {
    const double L = path.perimeter;
    const std::int64_t pitch = placed.cell;
    const double p = static_cast<double>(pitch);
    // The negated comparison also turns away a NaN perimeter.
    if (positions.size() != points.size() || points.size() < 6 || !(L >= 4 * p)) return 0;
    const i128 p_sq = static_cast<i128>(pitch) * pitch;
    // Squared bounds in whole units. For a pitch of 100, most_sq is 70500, a gap of about 265, and
    // margin is 400: a widest gap of 200 (40000) must drop below 39600, so 199 (39601) is refused
    // and 198 is accepted.
    const i128 most_sq = 705 * p_sq / 100;
    const i128 margin = p_sq / 25;

    std::vector<std::array<std::int64_t, 4>> tried;
    std::uint64_t repairs = 0;
    // A pass that repairs nothing still uses up one of the two turns, and the next one moves on to
    // another gap because this one stays in tried.
    for (int pass = 0; pass < 2; ++pass) {
        const std::size_t n = points.size();
        if (n < 6) break;
        // The shortest qualifying gap not tried yet; the first in ring order on ties.
        std::optional<std::size_t> gap;
        i128 gap_sq = 0;
        for (std::size_t l = 0; l < n; ++l) {
            const UnitPoint a = points[l], b = points[(l + 1) % n];
            const std::array<std::int64_t, 4> id{a.x, a.y, b.x, b.y};
            if (std::ranges::find(tried, id) != tried.end()) continue;
            const i128 d_sq = squared_distance(a, b);
            if (!(4 * d_sq > 9 * p_sq) || d_sq > most_sq) continue;
            // The straight distance alone is not enough: the arc between the two stones must also
            // have a plausible length, which excludes places where the path folds back or takes a
            // long detour.
            const double g = wrap_along(positions[(l + 1) % n] - positions[l], L);
            if (!(g >= 1.45 * p && g <= 3.8 * p)) continue;
            if (!gap || d_sq < gap_sq) {
                gap = l;
                gap_sq = d_sq;
            }
        }
        if (!gap) break;
        const std::size_t l = *gap;
        tried.push_back({points[l].x, points[l].y, points[(l + 1) % n].x, points[(l + 1) % n].y});

        // The window needs 2k free stones plus two distinct anchors, so 2k + 2 may not exceed n.
        // With n = 6 the limit is 2, and both wanted sizes become k = 2.
        const std::size_t limit = (n - 2) / 2;
        for (const std::size_t wanted : {std::size_t{2}, std::size_t{3}}) {
            const std::size_t k = std::min(wanted, limit);
            if (k == 0) continue;
            // Anchors a and b enclose k stones on each side of the gap. The wider window is tried
            // only when the narrower one gives no replacement.
            const std::size_t a = (l + n - k) % n;
            const std::size_t b = (l + 1 + k) % n;
            const double span = wrap_along(positions[b] - positions[a], L);
            if (!(span >= 2 * p && span <= 11.5 * p)) continue;
            std::vector<UnitPoint> current{points[a]};
            for (std::size_t i = 1; i <= 2 * k; ++i) current.push_back(points[(a + i) % n]);
            current.push_back(points[b]);
            const ChainStats current_stats = chain_stats(current, raster, p_sq);

            stone_grid_clear(ring_grid);
            for (std::size_t i = 0; i < n; ++i) {
                // Offsets are counted from a so that a window may cross the end of the list. With
                // n = 10, a = 8 and k = 2, stones 9, 0, 1 and 2 get offsets 1 to 4 and are left
                // out, since candidates may take their places.
                const std::size_t offset = (i + n - a) % n;
                if (offset >= 1 && offset <= 2 * k) continue;
                stone_grid_insert(ring_grid, points[i].x, points[i].y);
            }

            std::vector<Candidate> cands{{0, points[a]}};
            const auto steps = static_cast<std::int64_t>(std::ceil(span / (0.12 * p)));
            // Samples lie about 0.12 pitch apart: a span of 5 pitches gives 42 steps. The cap of
            // 72 widens the spacing on long spans, to about 0.16 pitch at 11.5 pitches.
            const std::int64_t s_count = std::clamp<std::int64_t>(steps, 16, 72);
            std::size_t cursor = 0;
            for (std::int64_t j = 1; j < s_count; ++j) {
                const double t = static_cast<double>(j) * span / static_cast<double>(s_count);
                // Closer to an anchor than 0.72 pitch, no edge to that anchor would be allowed.
                if (t < 0.72 * p || span - t < 0.72 * p) continue;
                const double s = wrap_along(positions[a] + t, L);
                const PathPoint at = path_point_at(path, s, cursor);
                const UnitPoint c{round_to_units(at.x), round_to_units(at.y)};
                if (!stone_grid_is_clear(placed, c.x, c.y, std::nullopt, std::nullopt)) continue;
                if (!stone_grid_is_clear(ring_grid, c.x, c.y, std::nullopt, std::nullopt)) continue;
                if (!disc_fits_distance_field(raster.mask, raster.field, raster.w, raster.h, raster.frame_w,
                                              raster.frame_h, c.x, c.y, hole_radius))
                    continue;
                // Neighbouring samples can round to the same centre.
                if (c == cands.back().c) continue;
                cands.push_back({t, c});
            }
            cands.push_back({span, points[b]});
            const std::size_t count = cands.size();
            // The shortest chain considered has 2k edges and so needs 2k + 1 nodes.
            if (count < 2 * k + 1) continue;
            bool too_far = false;
            // Edges reach at most 2.7 pitch along the path, so no chain can cross a wider stretch
            // without candidates.
            for (std::size_t i = 0; i + 1 < count; ++i) too_far = too_far || cands[i + 1].t - cands[i].t > 2.7 * p;
            if (too_far) continue;

            std::vector<std::vector<Edge>> edges(count);
            for (std::size_t i = 0; i + 1 < count; ++i) {
                for (std::size_t j = i + 1; j < count; ++j) {
                    const double diff = cands[j].t - cands[i].t;
                    // Candidates are in order of t, so all later ones are out of reach too.
                    if (diff > 2.7 * p) break;
                    const i128 d_sq = squared_distance(cands[i].c, cands[j].c);
                    if (diff < 0.72 * p || d_sq < p_sq) continue;
                    const bool lng = 4 * d_sq > 9 * p_sq;
                    const bool off = !segment_in_mask_fast(raster.mask, raster.field, raster.w, raster.h,
                                                           raster.frame_w, raster.frame_h, cands[i].c.x, cands[i].c.y,
                                                           cands[j].c.x, cands[j].c.y);
                    // The cost grows with the square of the excess over one pitch: a distance of
                    // 1.2 pitch costs 40, one of 1.5 pitch costs 250. Several slightly wide gaps
                    // are thus cheaper than one very wide gap.
                    const double ratio = std::sqrt(static_cast<double>(d_sq)) / p - 1.0;
                    PathCell w{static_cast<std::uint16_t>(off && !lng), static_cast<std::uint16_t>(off),
                               static_cast<std::uint16_t>(lng), saturating_u64(std::round(1000.0 * ratio * ratio))};
                    edges[i].push_back(Edge{j, w});
                }
            }

            const std::size_t rows_e = std::min<std::size_t>(2 * k + 1, 8);
            // Row r holds the best cost of reaching each candidate by exactly r edges, and pred
            // holds the candidate before it. The fixed edge count lets chains with different
            // numbers of stones be compared afterwards.
            std::vector<std::vector<PathCell>> table(rows_e + 2, std::vector<PathCell>(count));
            std::vector<std::vector<std::optional<std::size_t>>> pred(rows_e + 2,
                                                                      std::vector<std::optional<std::size_t>>(count));
            table[0][0] = PathCell{0, 0, 0, 0};
            for (std::size_t r = 0; r <= rows_e; ++r)
                for (std::size_t i = 0; i < count; ++i) {
                    if (!table[r][i].reached()) continue;
                    for (const Edge& e : edges[i]) {
                        const PathCell sum = add(table[r][i], e.weight);
                        // Strict comparison keeps the earlier predecessor on equal sums, so the
                        // result is deterministic.
                        if (sum < table[r + 1][e.to]) {
                            table[r + 1][e.to] = sum;
                            pred[r + 1][e.to] = i;
                        }
                    }
                }

            std::optional<Replacement> best;
            // The present stretch has 2k + 1 edges, so this tries one stone fewer, the same number
            // and one more.
            for (std::size_t e = 2 * k; e <= rows_e + 1; ++e) {
                if (!table[e][count - 1].reached()) continue;
                std::vector<std::size_t> chain{count - 1};
                bool broken = false;
                for (std::size_t r = e; r > 0; --r) {
                    const auto& from = pred[r][chain.back()];
                    if (!from) {
                        broken = true;
                        break;
                    }
                    chain.push_back(*from);
                }
                if (broken || chain.back() != 0) continue;
                std::ranges::reverse(chain);
                bool last_early = false;
                for (std::size_t i = 0; i + 1 < chain.size(); ++i) last_early = last_early || chain[i] == count - 1;
                if (last_early) continue;
                std::vector<UnitPoint> centres;
                for (const std::size_t c : chain) centres.push_back(cands[c].c);
                // Edges check only consecutive stones. Where the path bends back, stones further
                // apart in the chain can still come closer than a pitch, so all pairs are
                // compared.
                bool crowded = false;
                for (std::size_t i = 0; i < centres.size() && !crowded; ++i)
                    for (std::size_t j = i + 1; j < centres.size(); ++j)
                        if (squared_distance(centres[i], centres[j]) < p_sq) {
                            crowded = true;
                            break;
                        }
                if (crowded) continue;
                // The statistics are recounted by chain_stats, so old and new stretch are judged
                // by one and the same measure.
                Replacement candidate{chain_stats(centres, raster, p_sq), table[e][count - 1].cost, {}};
                if (!chain_acceptable(candidate.stats, current_stats, e - 1 >= 2 * k, margin)) continue;
                for (std::size_t i = 1; i + 1 < chain.size(); ++i) candidate.interior.push_back(cands[chain[i]]);
                if (!best || better_replacement(candidate, *best)) best = std::move(candidate);
            }
            if (!best) continue;

            std::vector<double> new_positions{positions[a]};
            std::vector<UnitPoint> new_points{points[a]};
            for (const Candidate& c : best->interior) {
                new_positions.push_back(wrap_along(positions[a] + c.t, L));
                new_points.push_back(c.c);
            }
            // Walks on from b round the ring and stops before a, which is already in the list; the
            // old interior stones are thereby dropped.
            for (std::size_t i = b;; i = (i + 1) % n) {
                if (i == a) break;
                new_positions.push_back(positions[i]);
                new_points.push_back(points[i]);
            }
            // A window across the path's start leaves the positions out of order. Both lists are
            // rebuilt through one order, which keeps them parallel.
            std::vector<std::uint64_t> order(new_positions.size());
            std::iota(order.begin(), order.end(), std::uint64_t{0});
            sort_by_key_index_f64(order, new_positions);
            positions.clear();
            points.clear();
            for (const std::uint64_t i : order) {
                positions.push_back(new_positions[i]);
                points.push_back(new_points[i]);
            }
            // The ring has changed, so a gap that failed before may now have different neighbours
            // and deserves another try.
            tried.clear();
            ++repairs;
            break;
        }
    }
    return repairs;
}

}  // namespace corv
