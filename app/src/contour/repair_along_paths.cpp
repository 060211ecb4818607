/*
 * Closes moderate gaps in a chain by inserting one bridge stone at a time and relaxing the stones
 * around it. Each round picks the shortest suitable gap, places a point in it, relaxes a window of
 * neighbours and commits only if the spacing improves. The shared repair frame supplies the
 * session and chains and rebuilds the stone list afterwards.
 */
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

// Returns the shortest link longer than 1.5 and at most 2.75 pitch, the first one on a tie. With
// pitch 100 and links of 240, 160 and 300, the 160 link is chosen and the 300 link is never
// eligible. The modulo includes the closing link from last to first.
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

bool bridge_round(RepairSession& s, RepairChain& chain, std::size_t k) {
    const std::size_t n = chain.order.size();
    const std::size_t ia = chain.order[k];
    const UnitPoint a = stone_at(s, ia), b = stone_at(s, chain.order[(k + 1) % n]);
    const double p = s.pitch;
    // The midpoint of the gap serves when the path offers no bridge point.
    const UnitPoint m = path_bridge_point(s, chain, a, b, 1.45).value_or(UnitPoint{(a.x + b.x) / 2, (a.y + b.y) / 2});
    const LinkWindow window = build_link_window(s, chain, k);
    const std::vector<PathPoint> obstacles = repair_window_obstacles(s.grid, m, window.stones, p);
    std::vector<PathPoint> pts = bridged_window_points(s, window, m);
    const std::vector<PathPoint> starts = pts;
    relax_window_points(s, chain, pts, starts, obstacles, WindowRelax::along, path_point_of(window.before),
                        path_point_of(window.after));
    const auto checked = check_window_points(s, chain, pts, window.stones);
    if (!checked) return false;
    const ChainSpacing now = window_run_spacing(s, chain, window.before, *checked, window.after);
    const ChainSpacing& base = window.base;
    // Neither count may grow. The tuple test alone would accept going from one outside link and no
    // long link to none outside and one long.
    if (now.outside_links > base.outside_links || now.long_links > base.long_links) return false;
    // Requires a strict gain, compared in order: outside links, long links, then the largest
    // spacing. An equal result is refused, so a stone is not added for nothing.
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
        // A refused round commits nothing, so the next search would choose the same gap again; the
        // chain ends here instead.
        if (!k || !bridge_round(s, chain, *k)) break;
        ++inserted;
    }
    return inserted;
}

}  // namespace

std::uint64_t repair_along_paths(std::vector<ResearchStone>& stones, const RepairInputs& in) {
    // Chains of fewer than 6 stones are left alone; 512 is the extra grid capacity for inserted
    // stones.
    return run_repair_frame(stones, in, 6, 512, repair_chain_along);
}

}  // namespace corv
