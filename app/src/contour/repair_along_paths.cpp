#include <algorithm>
#include <cmath>
#include <optional>
#include <tuple>

#include "contour/field_sampling.hpp"
#include "contour/contour_numbers.hpp"
#include "contour/repair_passes.hpp"
#include "contour/repair_window.hpp"

namespace corv {
namespace {

constexpr std::uint64_t kInsertionsPerChain = 8;

std::optional<std::size_t> choose_gap(const RepairSession& s, const RepairChain& chain) {
    const std::size_t n = chain.order.size();
    const double limit = 2.75 * s.pitch;
    std::optional<std::size_t> best;
    double best_len = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const UnitPoint a = stone_at(s, chain.order[i]), b = stone_at(s, chain.order[(i + 1) % n]);
        const i128 d_sq = squared_distance(a, b);
        if (!(4 * d_sq > 9 * s.pitch_sq)) continue;
        const double len = std::sqrt(static_cast<double>(d_sq));
        if (!(len <= limit)) continue;
        if (!best || len < best_len) {
            best = i;
            best_len = len;
        }
    }
    return best;
}

struct AlongRelaxer {
    const RepairSession& s;
    const RepairChain& chain;
    std::span<const PathPoint> starts;
    double leash_sq;

    bool allowed(std::size_t i, PathPoint t) const {
        const double dx = t.x - starts[i].x, dy = t.y - starts[i].y;
        if (!(dx * dx + dy * dy <= leash_sq)) return false;
        return repair_fits(s, chain, rounded_units(t));
    }
    // X + s(e.t)t + 0.14 s g.
    void slide(std::size_t i, PathPoint& x, PathPoint e, double amount) const {
        const RegionRaster& r = chain.raster;
        const UnitPoint q = rounded_units(x);
        const FieldGradient g = distance_gradient_at(r.field, r.w, r.h, r.frame_w, r.frame_h, static_cast<double>(q.x),
                                                     static_cast<double>(q.y));
        const double tx = -g.gy, ty = g.gx;
        const double along = e.x * tx + e.y * ty;
        const PathPoint trial{x.x + amount * along * tx + 0.14 * amount * g.gx,
                              x.y + amount * along * ty + 0.14 * amount * g.gy};
        if (allowed(i, trial)) x = trial;
    }
};

void relax_along(const RepairSession& s, const RepairChain& chain, std::vector<PathPoint>& pts,
                 std::span<const PathPoint> starts, std::span<const PathPoint> obstacles, PathPoint left,
                 PathPoint right) {
    const double p = s.pitch;
    const double reach = 1.008 * p;
    const double reach_sq = reach * reach;
    const double leash = 0.44 * p;
    const AlongRelaxer relax{s, chain, starts, leash * leash};
    const std::size_t m = pts.size();
    for (int sweep = 0; sweep < 36; ++sweep) {
        for (std::size_t i = 0; i < m; ++i) {
            const PathPoint prev = i == 0 ? left : pts[i - 1];
            const PathPoint next = i + 1 == m ? right : pts[i + 1];
            const PathPoint t{pts[i].x + 0.14 * ((prev.x + next.x) / 2 - pts[i].x),
                              pts[i].y + 0.14 * ((prev.y + next.y) / 2 - pts[i].y)};
            if (relax.allowed(i, t)) pts[i] = t;
        }
        double worst = 0;
        for (std::size_t i = 0; i < m; ++i) {
            for (std::size_t j = i + 1; j < m; ++j) {
                PathPoint& pi = pts[i];
                PathPoint& pj = pts[j];
                const double ddx = pi.x - pj.x, ddy = pi.y - pj.y;
                const double d_sq = ddx * ddx + ddy * ddy;
                if (!(d_sq < reach_sq)) continue;
                const double d = std::sqrt(d_sq);
                const double o = reach - d;
                const PathPoint u = d < 1e-6 ? PathPoint{1, 0} : PathPoint{ddx / d, ddy / d};
                const double share = 0.52 * o;
                const PathPoint ti{pi.x + share * u.x, pi.y + share * u.y};
                const PathPoint tj{pj.x - share * u.x, pj.y - share * u.y};
                const bool ok_i = relax.allowed(i, ti), ok_j = relax.allowed(j, tj);
                if (ok_i && ok_j) {
                    pi = ti;
                    pj = tj;
                } else if (ok_i) {
                    const PathPoint alone{pi.x + 1.02 * o * u.x, pi.y + 1.02 * o * u.y};
                    if (relax.allowed(i, alone)) {
                        pi = alone;
                    } else {
                        pi = ti;
                        relax.slide(j, pj, {-u.x, -u.y}, share);
                    }
                } else if (ok_j) {
                    const PathPoint alone{pj.x - 1.02 * o * u.x, pj.y - 1.02 * o * u.y};
                    if (relax.allowed(j, alone)) {
                        pj = alone;
                    } else {
                        pj = tj;
                        relax.slide(i, pi, u, share);
                    }
                } else {
                    relax.slide(i, pi, u, share);
                    relax.slide(j, pj, {-u.x, -u.y}, share);
                }
                worst = std::max(worst, o);
            }
            for (const PathPoint& q : obstacles) {
                PathPoint& pi = pts[i];
                const double ddx = pi.x - q.x, ddy = pi.y - q.y;
                const double d_sq = ddx * ddx + ddy * ddy;
                if (!(d_sq < reach_sq)) continue;
                const double d = std::max(std::sqrt(d_sq), 1e-6);
                const double o = reach - d;
                const PathPoint u{ddx / d, ddy / d};
                const PathPoint trial{pi.x + 1.02 * o * u.x, pi.y + 1.02 * o * u.y};
                if (relax.allowed(i, trial)) {
                    pi = trial;
                } else {
                    relax.slide(i, pi, u, o);
                }
                worst = std::max(worst, o);
            }
        }
        if (worst < 0.0004 * p) break;
    }
}

bool bridge_round(RepairSession& s, RepairChain& chain, std::size_t k) {
    const std::size_t n = chain.order.size();
    const std::size_t ia = chain.order[k];
    const UnitPoint a = stone_at(s, ia), b = stone_at(s, chain.order[(k + 1) % n]);
    const double p = s.pitch;
    const UnitPoint m = path_bridge_point(s, chain, a, b, 1.45).value_or(UnitPoint{(a.x + b.x) / 2, (a.y + b.y) / 2});
    const LinkWindow window = build_link_window(s, chain, k);
    const std::size_t w = window.w;
    const std::vector<PathPoint> obstacles = repair_window_obstacles(s.grid, m, window.stones, p);
    std::vector<PathPoint> pts;
    pts.reserve(window.stones.size() + 1);
    for (std::size_t j = 0; j <= w; ++j) pts.push_back(path_point_of(stone_at(s, window.stones[j])));
    pts.push_back(path_point_of(m));
    for (std::size_t j = w + 1; j < window.stones.size(); ++j) pts.push_back(path_point_of(stone_at(s, window.stones[j])));
    const std::vector<PathPoint> starts = pts;
    relax_along(s, chain, pts, starts, obstacles, path_point_of(window.before), path_point_of(window.after));
    const auto checked = check_window_points(s, chain, pts, window.stones);
    if (!checked) return false;
    const ChainSpacing now = window_run_spacing(s, chain, window.before, *checked, window.after);
    const ChainSpacing& base = window.base;
    if (now.outside_links > base.outside_links || now.long_links > base.long_links) return false;
    if (!(std::tuple(now.outside_links, now.long_links, now.largest_sq) <
          std::tuple(base.outside_links, base.long_links, base.largest_sq))) {
        return false;
    }
    commit_bridged_window(s, chain, k, window, *checked);
    return true;
}

std::uint64_t repair_chain_along(RepairSession& s, RepairChain& chain) {
    std::uint64_t inserted = 0;
    while (inserted < kInsertionsPerChain) {
        const auto k = choose_gap(s, chain);
        if (!k || !bridge_round(s, chain, *k)) break;
        ++inserted;
    }
    return inserted;
}

}  // namespace

std::uint64_t repair_along_paths(std::vector<ResearchStone>& stones, const RepairInputs& in) {
    return run_repair_frame(stones, in, 6, 512, repair_chain_along);
}

}  // namespace corv
