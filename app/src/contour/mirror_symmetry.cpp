/*
 * Finds the axis from a label plane, then lays out stones and pairs paths against it in frame
 * units. Every function after the detector takes the axis as a plain coordinate and does not check
 * that one was found, so the caller settles that first. Both placing functions test candidates
 * against the caller's grid, which they only read, and against a scratch grid holding the
 * candidates already taken. They return either a full set of points or none, and adding the result
 * to the shared grid is left to the caller.
 */
#include "contour/mirror_symmetry.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "common/exact_rounding.hpp"
#include "contour/disc_tests.hpp"
#include "contour/ring_measures.hpp"

namespace corv {
namespace {

// Reflects x as 2 * axis - x, so axis 500 sends 420 to 580. The sum is formed in 128 bits and
// clamped to the 64-bit range, so extreme coordinates cannot overflow.
std::int64_t mirror_x(std::int64_t axis, std::int64_t x) {
    const i128 v = static_cast<i128>(axis) * 2 - x;
    if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

bool disc_fits(const RegionRaster& r, UnitPoint c, std::int64_t radius) {
    return disc_fits_distance_field(r.mask, r.field, r.w, r.h, r.frame_w, r.frame_h, c.x, c.y, radius);
}

// Plain mean of the vertices, not weighted by segment length. The last point is left out because a
// closed path repeats its first one there, which would count twice.
PathPoint centroid_of(const ContourPath& path) {
    const std::size_t n = path.points.size();
    // A single point is still counted, and an empty path reads nothing.
    const std::size_t m = std::min(std::max<std::size_t>(n == 0 ? 0 : n - 1, 1), n);
    double sx = 0, sy = 0;
    for (std::size_t i = 0; i < m; ++i) {
        sx += path.points[i].x;
        sy += path.points[i].y;
    }
    // The divisor is at least 1, so an empty path yields (0, 0) instead of dividing by zero.
    const double d = static_cast<double>(std::max<std::size_t>(n == 0 ? 0 : n - 1, 1));
    return {sx / d, sy / d};
}

}  // namespace

// Works in two passes: the first finds the box of non-zero labels, the second compares each
// sampled pixel with its reflection inside that box.
SymmetryAxis detect_mirror_axis(std::span<const std::uint8_t> labels, std::uint64_t w, std::uint64_t h,
                                std::int64_t frame_w) {
    std::uint64_t x0 = std::numeric_limits<std::uint64_t>::max(), x1 = 0;
    std::uint64_t y0 = std::numeric_limits<std::uint64_t>::max(), y1 = 0;
    bool any = false;
    for (std::uint64_t y = 0; y < h; ++y)
        for (std::uint64_t x = 0; x < w; ++x)
            if (labels[y * w + x] != 0) {
                any = true;
                x0 = std::min(x0, x);
                x1 = std::max(x1, x);
                y0 = std::min(y0, y);
                y1 = std::max(y1, y);
            }
    // The box must span at least 13 columns and 13 rows.
    if (!any || x1 <= x0 || y1 <= y0 || x1 - x0 < 12 || y1 - y0 < 12) return {};
    std::uint64_t counted = 0, matched = 0;
    for (std::uint64_t y = y0; y <= y1; ++y) {
        const std::uint8_t* row = labels.data() + y * w;
        // Every second column is sampled, but across the full width of the box, so both halves are
        // looked at.
        for (std::uint64_t x = x0; x <= x1; x += 2) {
            const std::uint8_t a = row[x], b = row[x0 + x1 - x];
            // Pairs that are background on both sides are not counted, as they would raise the
            // score of a sparse design. A label facing background counts as a miss from either
            // side.
            if (a != 0) {
                ++counted;
                if (b == a) ++matched;
            } else if (b != 0) {
                ++counted;
            }
        }
    }
    // The count test comes first and also keeps the division away from zero. With 200 counted, 181
    // matches (0.905) are refused and 183 (0.915) pass.
    if (counted < 101 || static_cast<double>(matched) / static_cast<double>(counted) < 0.91) return {};
    // The added half turns pixel indices into a position: columns 10 to 29 cover 10 to 30, and 39
    // * 0.5 + 0.5 = 20 is their middle. With w = 40 and a frame of 40000 the axis is 20000.
    const double centre = (static_cast<double>(x0 + x1) * 0.5 + 0.5) * static_cast<double>(frame_w) /
                          static_cast<double>(w);
    return {true, round_to_units(centre)};
}

bool path_straddles_axis(const ContourPath& path, std::int64_t axis, std::int64_t pitch) {
    const std::size_t n = path.points.size();
    if (n == 0) return false;
    const std::size_t m = std::max<std::size_t>(n - 1, 1);
    double sum = 0, lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < m; ++i) {
        const double x = path.points[i].x;
        sum += x;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    const double mean = sum / static_cast<double>(m);
    const double a = static_cast<double>(axis), p = static_cast<double>(pitch);
    // The last term is the left extent minus the right one. For axis 1000, pitch 100 and x from
    // 800 to 1150 it is 200 - 150 = 50, within the 82.5 allowed.
    return lo <= a && a <= hi && std::fabs(mean - a) <= 0.55 * p && std::fabs((a - hi) + (a - lo)) <= 1.5 * 0.55 * p;
}

// Tries counts from the largest down, each with two phases, and returns the first ring that passes
// all tests, so a denser ring wins over a sparser one.
std::optional<std::vector<UnitPoint>> place_symmetric_ring(const ContourPath& path, std::int64_t axis,
                                                           const RegionRaster& raster, std::int64_t hole_radius,
                                                           const StoneGrid& placed, std::uint64_t min_count) {
    const std::size_t n = path.points.size();
    if (n < 2) return std::nullopt;
    const double a = static_cast<double>(axis);

    // Anchor: the uppermost crossing of the axis, the first of equal ones.
    bool found = false;
    double best_y = 0, s0 = 0;
    for (std::size_t k = 1; k < n; ++k) {
        const PathPoint p0 = path.points[k - 1], p1 = path.points[k];
        if (!((p0.x <= a && a <= p1.x) || (p0.x >= a && a >= p1.x))) continue;
        // A segment running along the axis has no single crossing, so its midpoint is used and the
        // division by a near-zero width is avoided.
        double t = std::fabs(p1.x - p0.x) > 1e-9 ? (a - p0.x) / (p1.x - p0.x) : 0.5;
        t = std::clamp(t, 0.0, 1.0);
        const double yc = p0.y + (p1.y - p0.y) * t;
        // The strict comparison keeps the earlier of equal crossings, such as a vertex on the axis
        // that ends one segment and starts the next.
        if (!found || yc < best_y) {
            found = true;
            best_y = yc;
            s0 = path.cumulative[k - 1] + (path.cumulative[k] - path.cumulative[k - 1]) * t;
        }
    }
    if (!found) return std::nullopt;

    const std::int64_t p = placed.cell;
    const double P = path.perimeter;
    const double ratio = std::floor(P / static_cast<double>(p));
    const std::uint64_t count0 = saturating_u64(ratio);
    if (count0 < min_count) return std::nullopt;
    // The product is taken in 128 bits so a huge count cannot wrap. A perimeter of 2050 at pitch
    // 100 gives 20 stones, and the search stops at 17.
    const std::uint64_t lower =
        std::max<std::uint64_t>(static_cast<std::uint64_t>(static_cast<u128>(count0) * 85 / 100), min_count);
    const double s_opp = reduce_arc(s0 + 0.5 * P, P);

    auto ring_position = [&](double s) {
        const PathPoint q = path_point_at_arc(path, s);
        return UnitPoint{round_to_units(q.x), round_to_units(q.y)};
    };
    auto axis_stone = [&](double s) {
        const PathPoint q = path_point_at_arc(path, s);
        const std::int64_t y = round_to_units(q.y);
        const UnitPoint on_axis{axis, y};
        if (disc_fits(raster, on_axis, hole_radius)) return on_axis;
        return UnitPoint{round_to_units(q.x), y};
    };

    // Lets the link limit be tested in integers: d <= 1.5p is the same as 4d² <= 9p². At pitch
    // 100, d = 150 gives 90000 and passes, 151 gives 91204 and fails.
    const i128 p_sq9 = static_cast<i128>(p) * p * 9;
    StoneGrid local = new_stone_grid(p, static_cast<std::uint64_t>(std::max<std::int64_t>(raster.frame_w, 0)),
                                     static_cast<std::uint64_t>(std::max<std::int64_t>(raster.frame_h, 0)),
                                     count0 > (1u << 20) ? (1u << 20) : count0 + 4);
    std::vector<UnitPoint> q;
    static constexpr std::array<double, 2> kPhases{0.0, 0.5};
    for (std::uint64_t c = count0; c >= lower && c > 0; --c) {
        const double cd = static_cast<double>(c);
        for (const double phase : kPhases) {
            q.assign(c, UnitPoint{});
            auto step_at = [&](std::uint64_t l) {
                return reduce_arc((static_cast<double>(l) + phase) * P / cd + s0, P);
            };
            // A stone sits on the anchor, and l pairs with c - l. For c = 5 the pairs are 1/4 and
            // 2/3; for c = 6 they are 1/5 and 2/4, with 3 alone at the opposite side. Only the
            // first half is read from the path, so reflected stones may lie off it and need the
            // tests below.
            if (phase == 0.0) {
                q[0] = axis_stone(s0);
                for (std::uint64_t l = 1; l <= c / 2; ++l) {
                    if (l == c - l) {
                        q[l] = axis_stone(s_opp);
                    } else {
                        const UnitPoint r = ring_position(step_at(l));
                        q[l] = r;
                        q[c - l] = {mirror_x(axis, r.x), r.y};
                    }
                }
            } else {
                // Here the anchor falls midway between the first and last stones. For c = 6 the
                // pairs are 0/5, 1/4 and 2/3; for c = 5 they are 0/4 and 1/3, leaving 2 for the
                // opposite side.
                for (std::uint64_t l = 0; l < c / 2; ++l) {
                    const UnitPoint r = ring_position(step_at(l));
                    q[l] = r;
                    q[c - 1 - l] = {mirror_x(axis, r.x), r.y};
                }
                if (c % 2 == 1) q[c / 2] = axis_stone(s_opp);
            }
            stone_grid_clear(local);
            bool ok = true;
            for (const UnitPoint s : q) {
                if (!stone_grid_is_clear(placed, s.x, s.y, std::nullopt, std::nullopt) ||
                    !stone_grid_is_clear(local, s.x, s.y, std::nullopt, std::nullopt) ||
                    !disc_fits(raster, s, hole_radius)) {
                    ok = false;
                    break;
                }
                // Inserted only after its own test, so a stone is never compared with itself.
                stone_grid_insert(local, s.x, s.y);
            }
            if (!ok) continue;
            // The index wraps, so the closing link from the last stone to the first is checked
            // too.
            for (std::uint64_t i = 0; i < c && ok; ++i) {
                const UnitPoint u = q[i], v = q[(i + 1) % c];
                if (p_sq9 < 4 * squared_distance(u, v) ||
                    !segment_in_mask(raster.mask, raster.w, raster.h, raster.frame_w, raster.frame_h, u.x, u.y, v.x,
                                     v.y))
                    ok = false;
            }
            if (ok) return q;
        }
        if (c == lower) break;
    }
    return std::nullopt;
}

// Greedy in index order: each unpaired path takes the nearest later match, and a path once taken
// is not offered again.
std::vector<std::pair<std::size_t, std::size_t>> measure_path_extents(std::span<const ContourPath> paths,
                                                                      std::int64_t axis, std::int64_t pitch) {
    const std::size_t n = paths.size();
    const double a = static_cast<double>(axis), p = static_cast<double>(pitch);
    std::vector<PathPoint> centroids;
    centroids.reserve(n);
    for (const ContourPath& path : paths) centroids.push_back(centroid_of(path));
    std::vector<bool> paired(n, false);
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    // Written as i + 1 < n because n - 1 would wrap for an empty list.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (paired[i] || std::fabs(centroids[i].x - a) < 0.6 * p) continue;
        const double mx = 2 * a - centroids[i].x, my = centroids[i].y;
        const double Pi = paths[i].perimeter;
        // The pitch term keeps short paths from being held to a tiny tolerance. At pitch 100, a
        // perimeter of 3000 allows 240, while one of 500 allows 85 rather than 40.
        const double allowance = std::fmax(0.08 * Pi, 0.85 * p);
        std::optional<std::size_t> winner;
        double best = 0;
        for (std::size_t j = i + 1; j < n; ++j) {
            if (paired[j]) continue;
            const double e = std::hypot(centroids[j].x - mx, centroids[j].y - my);
            // The negated comparisons also reject a NaN distance or perimeter.
            if (!(e <= 0.85 * p) || !(std::fabs(Pi - paths[j].perimeter) <= allowance)) continue;
            if (!winner || e < best) {
                winner = j;
                best = e;
            }
        }
        if (winner) {
            paired[i] = true;
            paired[*winner] = true;
            pairs.emplace_back(i, *winner);
        }
    }
    return pairs;
}

std::optional<std::vector<UnitPoint>> mirror_points_across_axis(std::span<const UnitPoint> centres, std::int64_t axis,
                                                                const RegionRaster& raster, std::int64_t hole_radius,
                                                                const StoneGrid& placed) {
    if (centres.size() < 3) return std::nullopt;
    StoneGrid local = new_stone_grid(placed.cell, static_cast<std::uint64_t>(std::max<std::int64_t>(raster.frame_w, 0)),
                                     static_cast<std::uint64_t>(std::max<std::int64_t>(raster.frame_h, 0)),
                                     centres.size() + 2);
    std::vector<UnitPoint> out;
    out.reserve(centres.size());
    // Reflection reverses the direction of travel, so reading backwards gives the twin the same
    // turning sense as the source ring.
    for (std::size_t k = centres.size(); k-- > 0;) {
        const UnitPoint m{mirror_x(axis, centres[k].x), centres[k].y};
        // One failing point discards the whole image, so no partly mirrored ring is returned.
        if (!stone_grid_is_clear(placed, m.x, m.y, std::nullopt, std::nullopt) ||
            !stone_grid_is_clear(local, m.x, m.y, std::nullopt, std::nullopt) || !disc_fits(raster, m, hole_radius))
            return std::nullopt;
        stone_grid_insert(local, m.x, m.y);
        out.push_back(m);
    }
    return out;
}

}  // namespace corv
