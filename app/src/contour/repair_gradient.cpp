/*
 * Repairs chains of stones link by link, taking the shortest link that leaves the region and
 * trying ever wider changes: one stone, both stones, a relaxed window around the link, then an
 * extra stone. run_repair_frame is given repair_chain_gradient, which copies the link and its two
 * neighbours into a Link and hands that to the move functions. A set of failed links steers the
 * choice towards other links until a success empties it.
 */
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <tuple>

#include "common/direction_table.hpp"
#include "contour/relocation_search.hpp"
#include "contour/repair_passes.hpp"
#include "contour/repair_window.hpp"

namespace corv {
namespace {

constexpr int kAttemptsPerChain = 24;

using LinkId = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>;

using RunCount = RepairRunCount;

// At least one leaving link must go and no long link may be gained: from a base of 2 leaving and 1
// long, a run of 1 and 1 passes while 2 and 0 does not.
bool runs_acceptable(RunCount c, RunCount base) { return c.out < base.out && c.long_links <= base.long_links; }

std::optional<std::size_t> select_link(const RepairSession& s, RepairChain& chain, const std::set<LinkId>& tried) {
    const std::size_t n = chain.order.size();
    const double limit = 2.35 * s.pitch;
    std::optional<std::size_t> best;
    i128 best_sq = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const UnitPoint a = stone_at(s, chain.order[k]), b = stone_at(s, chain.order[(k + 1) % n]);
        // Failed links are known by their end coordinates, not by their place in the chain, so a
        // link counts as new once either end has moved.
        if (tried.contains(LinkId{a.x, a.y, b.x, b.y})) continue;
        const i128 d_sq = squared_distance(a, b);
        if (!(std::sqrt(static_cast<double>(d_sq)) <= limit)) continue;
        if (!repair_chain_link_leaves(chain, a, b)) continue;
        if (!best || d_sq < best_sq) {
            best = k;
            best_sq = d_sq;
        }
    }
    return best;
}

struct Link {
    std::size_t ip, ia, ib, iq;
    UnitPoint p, a, b, q;
    RunCount base;
    PathPoint normal;
};

bool gradient_single_moves(RepairSession& s, const RepairChain& chain, const Link& l) {
    static constexpr std::array<double, 8> kFactors{0.03, 0.06, 0.1, 0.16, 0.24, 0.34, 0.45, 0.56};
    const DirectionTable<16>& dirs = direction_table<16>();
    const RepairLinkRun link{l.ia, l.ib, l.p, l.a, l.b, l.q, l.base};
    SingleStoneMove move;
    for (int mover = 0; mover < 2; ++mover) {
        const UnitPoint own = mover == 0 ? l.a : l.b;
        const double x = static_cast<double>(own.x), y = static_cast<double>(own.y);
        for (const double f : kFactors) {
            for (std::size_t j = 0; j < 16; ++j) {
                // The candidate is rounded before it is weighed, so the position judged is already
                // in whole units.
                move.weigh(s, chain, link, mover,
                           {round_to_units(x + dirs.cos[j] * f * s.pitch), round_to_units(y + dirs.sin[j] * f * s.pitch)},
                           runs_acceptable);
            }
        }
    }
    return move.apply(s);
}

bool gradient_pair_moves(RepairSession& s, const RepairChain& chain, const Link& l) {
    RelocationContext ctx = repair_relocation_context(s, chain, l.ia, l.ib);
    ctx.normal_x = l.normal.x;
    ctx.normal_y = l.normal.y;
    const auto list_a = relocate_by_gradient(ctx, l.ia, l.p, repair_link_long(s.pitch_sq, l.p, l.a),
                                             repair_link_leaves(chain, l.p, l.a));
    const auto list_b = relocate_by_gradient(ctx, l.ib, l.q, repair_link_long(s.pitch_sq, l.b, l.q),
                                             repair_link_leaves(chain, l.b, l.q));
    return apply_best_pair_move(s, chain, {l.ia, l.ib, l.p, l.a, l.b, l.q, l.base}, list_a, list_b, runs_acceptable);
}

std::uint64_t repair_chain_gradient(RepairSession& s, RepairChain& chain) {
    std::uint64_t repairs = 0;
    std::set<LinkId> tried;
    for (int attempt = 0; attempt < kAttemptsPerChain; ++attempt) {
        const std::size_t n = chain.order.size();
        // P, A, B and Q are four different stones only from this size on.
        if (n < 4) break;
        const auto selected = select_link(s, chain, tried);
        if (!selected) break;
        const std::size_t k = *selected;
        Link l{chain.order[(k + n - 1) % n], chain.order[k], chain.order[(k + 1) % n], chain.order[(k + 2) % n],
               {}, {}, {}, {}, {}, {}};
        l.p = stone_at(s, l.ip);
        l.a = stone_at(s, l.ia);
        l.b = stone_at(s, l.ib);
        l.q = stone_at(s, l.iq);
        l.base = count_repair_run(s, chain, {l.p, l.a, l.b, l.q});
        const double dx = static_cast<double>(l.b.x - l.a.x), dy = static_cast<double>(l.b.y - l.a.y);
        // The floor keeps the division finite when A and B coincide, which gives a zero normal.
        // For A at (0, 0) and B at (100, 0) the normal is (0, 1).
        const double len = std::max(std::hypot(dx, dy), 1e-9);
        l.normal = {-dy / len, dx / len};
        if (gradient_single_moves(s, chain, l) || gradient_pair_moves(s, chain, l)) {
            ++repairs;
            // A changed stone may open room beside links that failed earlier, so those get another
            // chance.
            tried.clear();
            continue;
        }
        // A chain of four or five stones ends at the first link the moves cannot repair, without
        // going on to the next one.
        if (n < 6) break;
        const LinkWindow window = build_link_window(s, chain, k);
        if (relax_link_window(s, chain, k, l.normal, window) || insert_bridge_stone(s, chain, k, window)) {
            ++repairs;
            tried.clear();
            continue;
        }
        // Without this entry the next attempt would select the same link again, since nothing has
        // changed.
        tried.insert(LinkId{l.a.x, l.a.y, l.b.x, l.b.y});
    }
    return repairs;
}

}  // namespace

std::uint64_t repair_by_gradient_moves(std::vector<ResearchStone>& stones, const RepairInputs& in) {
    return run_repair_frame(stones, in, 4, 256, repair_chain_gradient);
}

}  // namespace corv
