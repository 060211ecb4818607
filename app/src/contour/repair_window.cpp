/*
 * Reworks a short stretch of a chain around one link: copies its stones as real-valued points,
 * pushes them apart under limits, rounds and checks the result, and writes it back only when the
 * stretch has fewer links outside and no more long ones. build_link_window picks the stretch and
 * measures it first; both repairs here compare against that base. relax_window_points only
 * improves the spacing and promises nothing, so check_window_points has to pass before any stone
 * is moved. The bridge repair adds one point in the middle, which shifts the indices behind it by
 * one.
 */
#include "contour/repair_window.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "contour/contour_numbers.hpp"
#include "contour/field_sampling.hpp"

namespace corv {
namespace {

// The limits every relaxation step obeys. starts runs parallel to the points by index and must be
// a separate copy, since the points themselves are changed during the sweeps.
struct Relaxer {
    const RepairSession& s;
    const RepairChain& chain;
    std::span<const PathPoint> starts;
    double leash_sq;
    bool along_form;  // the along-paths pass's own rounding of the slide

    bool allowed(std::size_t i, PathPoint t) const {
        const double dx = t.x - starts[i].x, dy = t.y - starts[i].y;
        // The leash is measured from the starting place, not the last step, so many small steps
        // cannot carry a point away. The negated form also refuses NaN.
        if (!(dx * dx + dy * dy <= leash_sq)) return false;
        // The fit is tested at the rounded place, the one a stone would really take.
        return repair_fits(s, chain, rounded_units(t));
    }
    FieldGradient gradient(PathPoint x) const {
        const RegionRaster& r = chain.raster;
        const UnitPoint q = rounded_units(x);
        return distance_gradient_at(r.field, r.w, r.h, r.frame_w, r.frame_h, static_cast<double>(q.x),
                                    static_cast<double>(q.y));
    }
    // X + s((e.t)t + 0.14 g) along the contour and a little into the shape (the along-paths pass
    // sums s(e.t)t and 0.14 s g).
    void slide(std::size_t i, PathPoint& x, PathPoint e, double amount) const {
        const FieldGradient g = gradient(x);
        // The tangent is the gradient turned by a quarter. For g = (0, 1), e = (1, 0) and an
        // amount of 10, the tangent is (-1, 0), along is -1, and the point moves by (10, 1.4).
        const double tx = -g.gy, ty = g.gx;
        const double along = e.x * tx + e.y * ty;
        const PathPoint trial =
            along_form ? PathPoint{x.x + amount * along * tx + 0.14 * amount * g.gx,
                                   x.y + amount * along * ty + 0.14 * amount * g.gy}
                       : PathPoint{x.x + amount * (along * tx + 0.14 * g.gx), x.y + amount * (along * ty + 0.14 * g.gy)};
        if (allowed(i, trial)) x = trial;
    }
};

}  // namespace

// Takes w stones and A on one side, B and w stones on the other, so A sits at index w and B at w +
// 1. With n = 10 and k = 4, w is 3, the window holds places 1 to 8, and before and after are
// places 0 and 9. The chain must have at least two stones, or n - 2 wraps.
LinkWindow build_link_window(const RepairSession& s, const RepairChain& chain, std::size_t k) {
    const std::size_t n = chain.order.size();
    LinkWindow win;
    // This bound keeps 2w + 2 within n, so no stone appears twice in the window.
    win.w = std::min<std::size_t>(3, (n - 2) / 2);
    const std::size_t w = win.w;
    // Adding n before subtracting w keeps the unsigned index from wrapping when the link lies near
    // the start of the chain.
    for (std::size_t j = 0; j <= w; ++j) win.stones.push_back(chain.order[(k + n - w + j) % n]);
    for (std::size_t j = 0; j <= w; ++j) win.stones.push_back(chain.order[(k + 1 + j) % n]);
    win.before = stone_at(s, chain.order[(k + n - w - 1) % n]);
    win.after = stone_at(s, chain.order[(k + w + 2) % n]);
    std::vector<UnitPoint> run;
    run.reserve(win.stones.size());
    for (const std::size_t i : win.stones) run.push_back(stone_at(s, i));
    win.base = window_run_spacing(s, chain, win.before, run, win.after);
    return win;
}

// Measures the points together with the fixed stones at both ends, so links from the window to the
// rest of the chain count too. Base and candidate go through here alike, which makes their counts
// comparable.
ChainSpacing window_run_spacing(const RepairSession& s, const RepairChain& chain, UnitPoint before,
                                std::span<const UnitPoint> points, UnitPoint after) {
    std::vector<UnitPoint> run;
    run.reserve(points.size() + 2);
    run.push_back(before);
    run.insert(run.end(), points.begin(), points.end());
    run.push_back(after);
    return measure_chain_spacing(s.pitch_sq, chain.raster, run);
}

// Rounds the points and returns them in the same order, or nothing if one of them fails. Callers
// rely on that order to match points with stones.
std::optional<std::vector<UnitPoint>> check_window_points(const RepairSession& s, const RepairChain& chain,
                                                          std::span<const PathPoint> points,
                                                          std::span<const std::size_t> window) {
    std::vector<UnitPoint> out;
    out.reserve(points.size());
    for (const PathPoint& p : points) out.push_back(rounded_units(p));
    for (const UnitPoint& p : out) {
        if (!repair_fits(s, chain, p)) return std::nullopt;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        for (std::size_t j = i + 1; j < out.size(); ++j) {
            if (squared_distance(out[i], out[j]) < s.pitch_sq) return std::nullopt;
        }
    }
    // The window's stones are still in the grid at their old places, so they are left out here;
    // the loop above has already compared the new places with each other.
    for (const UnitPoint& p : out) {
        if (!repair_clear_except(s.grid, p, window)) return std::nullopt;
    }
    return out;
}

// Pushes points apart in place, sweep by sweep, and away from obstacles that stay fixed. It may
// stop at the sweep limit with overlaps left and does not report this. left and right matter only
// to the along variant.
void relax_window_points(const RepairSession& s, const RepairChain& chain, std::vector<PathPoint>& points,
                         std::span<const PathPoint> starts, std::span<const PathPoint> obstacles, WindowRelax variant,
                         PathPoint left, PathPoint right) {
    const double p = s.pitch;
    // The target is slightly more than the pitch, which leaves some room for the rounding that
    // check_window_points applies before it asks for a full pitch.
    const double reach = 1.008 * p;
    const double reach_sq = reach * reach;
    const bool along = variant == WindowRelax::along;
    const bool sliding = variant != WindowRelax::plain;
    const double leash = (along ? 0.44 : 0.48) * p;
    const Relaxer relax{s, chain, starts, leash * leash, along};
    const int sweeps = sliding ? 36 : 28;
    const double settled = (along ? 0.0004 : 0.0005) * p;
    const std::size_t m = points.size();
    for (int sweep = 0; sweep < sweeps; ++sweep) {
        if (along) {
            // Each point first steps toward the middle of its neighbours.
            for (std::size_t i = 0; i < m; ++i) {
                // Points are updated in place, so prev already holds its new position in this
                // sweep while next still holds its old one.
                const PathPoint prev = i == 0 ? left : points[i - 1];
                const PathPoint next = i + 1 == m ? right : points[i + 1];
                const PathPoint t{points[i].x + 0.14 * ((prev.x + next.x) / 2 - points[i].x),
                                  points[i].y + 0.14 * ((prev.y + next.y) / 2 - points[i].y)};
                if (relax.allowed(i, t)) points[i] = t;
            }
        }
        double worst = 0;
        for (std::size_t i = 0; i < m; ++i) {
            for (std::size_t j = i + 1; j < m; ++j) {
                PathPoint& pi = points[i];
                PathPoint& pj = points[j];
                const double ddx = pi.x - pj.x, ddy = pi.y - pj.y;
                const double d_sq = ddx * ddx + ddy * ddy;
                if (!(d_sq < reach_sq)) continue;
                double d = std::sqrt(d_sq);
                // Two points in the same place have no direction between them, so the sliding
                // variants push them apart along x.
                PathPoint u{1, 0};
                if (!sliding) {
                    d = std::max(d, 1e-6);
                    u = {ddx / d, ddy / d};
                } else if (d >= 1e-6) {
                    u = {ddx / d, ddy / d};
                }
                const double overlap = reach - d;
                // Both shares together exceed the overlap a little. At pitch 100 and a distance of
                // 90 the overlap is 10.8, each point moves 5.616, and the new distance is about
                // 101.2, just past the reach of 100.8.
                const double share = 0.52 * overlap;
                const PathPoint ti{pi.x + share * u.x, pi.y + share * u.y};
                const PathPoint tj{pj.x - share * u.x, pj.y - share * u.y};
                const bool ok_i = relax.allowed(i, ti), ok_j = relax.allowed(j, tj);
                if (ok_i && ok_j) {
                    pi = ti;
                    pj = tj;
                } else if (!sliding) {
                    // In the plain variant a blocked point stays where it is and the free one
                    // still moves only its own share, so the rest of the overlap is left to later
                    // sweeps.
                    if (ok_i) {
                        pi = ti;
                    } else if (ok_j) {
                        pj = tj;
                    }
                } else if (ok_i) {
                    // The along-paths pass first tries to move the free point the whole way.
                    const PathPoint alone{pi.x + 1.02 * overlap * u.x, pi.y + 1.02 * overlap * u.y};
                    if (along && relax.allowed(i, alone)) {
                        pi = alone;
                    } else {
                        // The free point takes its share, and the blocked one gives way along the
                        // contour instead of straight back.
                        pi = ti;
                        relax.slide(j, pj, {-u.x, -u.y}, share);
                    }
                } else if (ok_j) {
                    const PathPoint alone{pj.x - 1.02 * overlap * u.x, pj.y - 1.02 * overlap * u.y};
                    if (along && relax.allowed(j, alone)) {
                        pj = alone;
                    } else {
                        pj = tj;
                        relax.slide(i, pi, u, share);
                    }
                } else {
                    relax.slide(i, pi, u, share);
                    relax.slide(j, pj, {-u.x, -u.y}, share);
                }
                // The overlap is recorded as it was found, even if neither point could move, so a
                // stuck pair keeps the sweeps running up to their limit.
                worst = std::max(worst, overlap);
            }
            for (const PathPoint& o : obstacles) {
                PathPoint& pi = points[i];
                const double ddx = pi.x - o.x, ddy = pi.y - o.y;
                const double d_sq = ddx * ddx + ddy * ddy;
                if (!(d_sq < reach_sq)) continue;
                const double d = std::max(std::sqrt(d_sq), 1e-6);
                const double overlap = reach - d;
                const PathPoint u{ddx / d, ddy / d};
                worst = std::max(worst, overlap);
                // An obstacle does not give way, so the point takes the whole overlap and a little
                // more.
                const PathPoint trial{pi.x + 1.02 * overlap * u.x, pi.y + 1.02 * overlap * u.y};
                if (relax.allowed(i, trial)) {
                    pi = trial;
                } else if (sliding) {
                    relax.slide(i, pi, u, overlap);
                }
            }
        }
        // Settled means that this sweep found no overlap worth correcting: at pitch 100 the bound
        // is 0.05 units, or 0.04 for the along variant.
        if (worst < settled) break;
    }
}

// Tries to repair the link by moving the window's stones without adding one. window must have been
// built for the same k and the present positions, because its base is what the result has to beat.
// Stones stay untouched until a mode succeeds, so false means no change.
bool relax_link_window(RepairSession& s, RepairChain& chain, std::size_t k, PathPoint normal,
                       const LinkWindow& window) {
    const std::size_t n = chain.order.size();
    const UnitPoint a = stone_at(s, chain.order[k]), b = stone_at(s, chain.order[(k + 1) % n]);
    const UnitPoint mid{(a.x + b.x) / 2, (a.y + b.y) / 2};
    const std::vector<PathPoint> obstacles = repair_window_obstacles(s.grid, mid, window.stones, s.pitch);
    const RegionRaster& r = chain.raster;
    static constexpr std::array<double, 3> kKicks{0.38, 0.28, 0.18};
    // Each mode starts again from the stones' own places and differs in where A and B are pushed
    // first: along the distance gradient, along the normal, or against it.
    for (int mode = 0; mode < 3; ++mode) {
        std::vector<PathPoint> points;
        points.reserve(window.stones.size());
        for (const std::size_t i : window.stones) points.push_back(path_point_of(stone_at(s, i)));
        // Copied before the push, so the push uses up part of the leash: at pitch 100 a push of 38
        // counts against a leash of 48.
        const std::vector<PathPoint> starts = points;
        for (const std::size_t at : {window.w, window.w + 1}) {
            PathPoint& pt = points[at];
            PathPoint d = normal;
            if (mode == 0) {
                const UnitPoint q = rounded_units(pt);
                const FieldGradient g = distance_gradient_at(r.field, r.w, r.h, r.frame_w, r.frame_h,
                                                             static_cast<double>(q.x), static_cast<double>(q.y));
                d = {g.gx, g.gy};
            } else if (mode == 2) {
                d = {-normal.x, -normal.y};
            }
            // The largest push that fits is taken; if none does, the point stays in its place and
            // the relaxation still runs.
            for (const double f : kKicks) {
                const PathPoint trial{pt.x + d.x * f * s.pitch, pt.y + d.y * f * s.pitch};
                if (repair_fits(s, chain, rounded_units(trial))) {
                    pt = trial;
                    break;
                }
            }
        }
        relax_window_points(s, chain, points, starts, obstacles, WindowRelax::plain);
        const auto checked = check_window_points(s, chain, points, window.stones);
        if (!checked) continue;
        const ChainSpacing now = window_run_spacing(s, chain, window.before, *checked, window.after);
        if (!(now.outside_links < window.base.outside_links && now.long_links <= window.base.long_links)) continue;
        for (std::size_t j = 0; j < window.stones.size(); ++j) repair_move_stone(s, window.stones[j], (*checked)[j]);
        return true;
    }
    return false;
}

// Adds one stone between A and B and relaxes the window around it. Nothing is moved or appended
// before the checked result has beaten the window's base.
bool insert_bridge_stone(RepairSession& s, RepairChain& chain, std::size_t k, const LinkWindow& window) {
    const std::size_t n = chain.order.size();
    const std::size_t ia = chain.order[k];
    const UnitPoint a = stone_at(s, ia), b = stone_at(s, chain.order[(k + 1) % n]);
    const UnitPoint mid{(a.x + b.x) / 2, (a.y + b.y) / 2};
    const double p = s.pitch;
    UnitPoint start = path_bridge_point(s, chain, a, b, 1.15).value_or(mid);
    // path_bridge_point returns only places that fit, so this step concerns the plain midpoint. If
    // none of the trials fits either, the midpoint is kept and the check after the relaxation
    // decides.
    if (!repair_fits(s, chain, start)) {
        const RegionRaster& r = chain.raster;
        const FieldGradient g = distance_gradient_at(r.field, r.w, r.h, r.frame_w, r.frame_h,
                                                     static_cast<double>(start.x), static_cast<double>(start.y));
        for (const double f : {0.2, 0.35, 0.5}) {
            const UnitPoint trial = rounded_units({static_cast<double>(start.x) + g.gx * f * p,
                                             static_cast<double>(start.y) + g.gy * f * p});
            if (repair_fits(s, chain, trial)) {
                start = trial;
                break;
            }
        }
    }
    std::vector<PathPoint> points = bridged_window_points(s, window, start);
    // The new point has a start of its own too, so the leash holds it near the chosen place like
    // the others.
    const std::vector<PathPoint> starts = points;
    const std::vector<PathPoint> obstacles = repair_window_obstacles(s.grid, mid, window.stones, p);
    relax_window_points(s, chain, points, starts, obstacles, WindowRelax::sliding);
    const auto checked = check_window_points(s, chain, points, window.stones);
    if (!checked) return false;
    const ChainSpacing now = window_run_spacing(s, chain, window.before, *checked, window.after);
    if (!(now.outside_links < window.base.outside_links && now.long_links <= window.base.long_links)) return false;
    commit_bridged_window(s, chain, k, window, *checked);
    return true;
}

// Gives the point halfway along the path from A to B, or nothing when there is no path, the arc is
// out of range or the point does not fit. Halving the arc rather than the straight line keeps the
// point on a curved outline.
std::optional<UnitPoint> path_bridge_point(const RepairSession& s, const RepairChain& chain, UnitPoint a, UnitPoint b,
                                           double min_arc) {
    if (chain.path == nullptr) return std::nullopt;
    const ContourPath& path = *chain.path;
    const auto sa = path_nearest_position(path, a.x, a.y);
    const auto sb = path_nearest_position(path, b.x, b.y);
    if (!sa || !sb) return std::nullopt;
    const double p = s.pitch;
    const double arc = repair_reduce_arc(*sb - *sa, path.perimeter);
    if (!(arc >= min_arc * p && arc <= 3.5 * p)) return std::nullopt;
    // Reducing again handles a middle that passes the end of the path: with a perimeter of 1000, a
    // start at 950 and an arc of 200, the sum is 1050, which stands for 50.
    const UnitPoint q = rounded_units(path_point_bisect(path, repair_reduce_arc(*sa + 0.5 * arc, path.perimeter)));
    if (!repair_fits(s, chain, q)) return std::nullopt;
    return q;
}

// Puts the bridge at index w + 1, between A and B. commit_bridged_window reads the points back by
// the same layout, so the two must change together.
std::vector<PathPoint> bridged_window_points(const RepairSession& s, const LinkWindow& window, UnitPoint bridge) {
    const std::size_t w = window.w;
    std::vector<PathPoint> points;
    points.reserve(window.stones.size() + 1);
    for (std::size_t j = 0; j <= w; ++j) points.push_back(path_point_of(stone_at(s, window.stones[j])));
    points.push_back(path_point_of(bridge));
    for (std::size_t j = w + 1; j < window.stones.size(); ++j) points.push_back(path_point_of(stone_at(s, window.stones[j])));
    return points;
}

// Expects one point more than the window has stones. With w = 2 there are seven: 0 to 2 belong to
// the first three stones, 3 is the bridge, and 4 to 6 belong to stones 3 to 5.
void commit_bridged_window(RepairSession& s, RepairChain& chain, std::size_t k, const LinkWindow& window,
                           std::span<const UnitPoint> checked) {
    const std::size_t ia = chain.order[k];
    const std::size_t w = window.w;
    std::size_t bridge = 0;
    for (std::size_t t = 0; t < checked.size(); ++t) {
        if (t <= w) {
            repair_move_stone(s, window.stones[t], checked[t]);
        } else if (t == w + 1) {
            bridge = repair_append_bridge(s, chain, ia, checked[t]);
        } else {
            repair_move_stone(s, window.stones[t - 1], checked[t]);
        }
    }
    // The order is changed last, by place k + 1. From then on the window and k no longer describe
    // the chain and have to be found anew.
    chain.order.insert(chain.order.begin() + static_cast<std::ptrdiff_t>(k + 1), bridge);
}

}  // namespace corv
