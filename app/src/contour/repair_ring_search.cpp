/*
 * Repairs chains by taking the worst link again and again and trying, as its length permits, a
 * move of one stone, a move of both, or new stones between them. repair_chain_ring builds a fresh
 * Round for each repair, and the move and bridge functions read the link, its neighbours and the
 * counts to beat from it. Bridge points are collected first and enter the chain only when the
 * whole row of them holds, so a failed bridge leaves the chain as it was. The first link that
 * resists every step ends the work on its chain.
 */
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "common/direction_table.hpp"
#include "common/exact_rounding.hpp"
#include "contour/relocation_search.hpp"
#include "contour/repair_passes.hpp"

namespace corv {
namespace {

constexpr std::size_t kMaxRepairsPerChain = 16;

using LinkCount = RepairRunCount;

// Leaving and long links of the run P-A, A-B, B-N.
LinkCount count_three(const RepairSession& s, const RepairChain& chain, UnitPoint p, UnitPoint a, UnitPoint b,
                      UnitPoint n, std::uint64_t long_cap = std::numeric_limits<std::uint64_t>::max()) {
    return count_repair_run(s, chain, {p, a, b, n}, long_cap);
}

// Neither count may rise and at least one must fall. From a base of 1 leaving and 1 long, 1 and 0
// passes, but 0 and 2 is refused because it trades one fault for another, and 1 and 1 is refused
// because it would use up a repair without gain.
bool links_acceptable(LinkCount c, LinkCount base) {
    if (c.out > base.out || c.long_links > base.long_links) return false;
    return c.out < base.out || c.long_links < base.long_links;
}

i128 truncated_square(double v) {
    const double sq = v * v;
    // The negated test also sends a NaN to zero.
    if (!(sq > 0)) return 0;
    // The cap lies just below 2^127, about 1.7014e38, so the cast below never meets a value that
    // i128 cannot hold.
    if (sq >= 1.7e38) return std::numeric_limits<i128>::max();
    return static_cast<i128>(sq);
}

struct ChosenLink {
    std::size_t k = 0;
    double dist = 0;
};

std::optional<ChosenLink> choose_link(const RepairSession& s, RepairChain& chain) {
    const std::size_t n = chain.order.size();
    std::optional<ChosenLink> best;
    int best_class = 0;
    i128 best_sq = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const UnitPoint a = stone_at(s, chain.order[i]), b = stone_at(s, chain.order[(i + 1) % n]);
        const i128 d_sq = squared_distance(a, b);
        // The test for more than 1.5 pitch stays in whole numbers, so the border is exact: at
        // pitch 100 a link of 150 gives 90000 on both sides and is not long.
        const bool is_long = 4 * d_sq > 9 * s.pitch_sq;
        const bool leaving = repair_chain_link_leaves(chain, a, b);
        if (!is_long && !leaving) continue;
        // Leaving links of normal length come first, then those both leaving and long, then those
        // only long. Length decides within a class alone, so a leaving link of 140 goes before a
        // long one of 160, and the earlier link wins a tie.
        const int cls = !is_long ? 0 : (leaving ? 1 : 2);
        if (!best || cls < best_class || (cls == best_class && d_sq < best_sq)) {
            best = ChosenLink{i, std::sqrt(static_cast<double>(d_sq))};
            best_class = cls;
            best_sq = d_sq;
        }
    }
    return best;
}

// The state of one repair. The stone indices and positions are copies taken before any change, and
// k is a place in chain.order, so a Round is out of date once a repair has succeeded. In a chain
// of three stones P and N are the same stone.
struct Round {
    RepairSession& s;
    RepairChain& chain;
    std::size_t k;
    std::size_t ip, ia, ib, in;
    UnitPoint p, a, b, n;
    LinkCount base;
    double dist;
    i128 bridge_limit;
};

// Single-stone moves on rings of 16 directions, stone A first; each stone stops at the first ring
// that holds a move.
bool ring_single_moves(Round& r) {
    static constexpr std::array<double, 5> kRadii{0.1, 0.18, 0.26, 0.34, 0.4};
    const DirectionTable<16>& dirs = direction_table<16>();
    const RepairLinkRun link{r.ia, r.ib, r.p, r.a, r.b, r.n, r.base};
    SingleStoneMove move;
    for (int mover = 0; mover < 2; ++mover) {
        const UnitPoint own = mover == 0 ? r.a : r.b;
        const double x0 = static_cast<double>(own.x), y0 = static_cast<double>(own.y);
        for (std::size_t ri = 0; ri < kRadii.size(); ++ri) {
            const double radius = kRadii[ri] * r.s.pitch;
            for (std::size_t j = 0; j < 16; ++j) {
                move.weigh(r.s, r.chain, link, mover,
                           {round_to_units(x0 + radius * dirs.cos[j]), round_to_units(y0 + radius * dirs.sin[j])},
                           links_acceptable);
            }
            // Rings grow outward, so a stone is not shifted further than the smallest ring that
            // offers an acceptable move.
            if (move.found) break;
        }
    }
    return move.apply(r.s);
}

// Moves A and B together, for links that no move of one stone alone repairs. Each stone gets its
// own list of places, found with its outer neighbour and the other stone's present position, and
// the pair is then judged against the base counts of the whole run.
bool ring_pair_moves(Round& r) {
    const RelocationContext ctx = repair_relocation_context(r.s, r.chain, r.ia, r.ib);
    const auto list_a = relocate_by_ring_search(ctx, r.ia, r.p, r.b, repair_link_long(r.s.pitch_sq, r.p, r.a),
                                                repair_link_leaves(r.chain, r.p, r.a));
    const auto list_b = relocate_by_ring_search(ctx, r.ib, r.n, r.a, repair_link_long(r.s.pitch_sq, r.b, r.n),
                                                repair_link_leaves(r.chain, r.b, r.n));
    return apply_best_pair_move(r.s, r.chain, {r.ia, r.ib, r.p, r.a, r.b, r.n, r.base}, list_a, list_b,
                                links_acceptable);
}

// One bridge attempt over the base points; on success the points are inserted after A.
template <class BasePoint>
bool bridge_attempt(Round& r, std::size_t count, BasePoint base_point, const std::array<double, 3>& radii) {
    const DirectionTable<8>& dirs = direction_table<8>();
    std::vector<UnitPoint> points;
    points.reserve(count);
    UnitPoint prev = r.a;
    for (std::size_t i = 1; i <= count; ++i) {
        const PathPoint base = base_point(i);
        bool placed = false;
        // The base point itself is the single candidate at radius zero; the wider radii add eight
        // around it. At pitch 100 a radius of 0.14 tries places 14 units away before 0.28 tries
        // those at 28.
        for (const double rho : radii) {
            const std::size_t directions = rho == 0 ? 1 : 8;
            const double step = rho * r.s.pitch;
            for (std::size_t j = 0; j < directions && !placed; ++j) {
                const double cx = directions == 1 ? 1.0 : dirs.cos[j];
                const double cy = directions == 1 ? 0.0 : dirs.sin[j];
                const UnitPoint c{round_to_units(base.x + step * cx), round_to_units(base.y + step * cy)};
                if (!repair_fits(r.s, r.chain, c)) continue;
                if (!stone_grid_is_clear(r.s.grid, c.x, c.y, std::nullopt, std::nullopt)) continue;
                bool spaced = true;
                // Points accepted earlier in this attempt are not in the grid yet, so their
                // spacing has to be tested here.
                for (const UnitPoint& q : points) {
                    if (squared_distance(q, c) < r.s.pitch_sq) {
                        spaced = false;
                        break;
                    }
                }
                if (!spaced) continue;
                if (squared_distance(prev, c) > r.bridge_limit) continue;
                if (repair_link_leaves(r.chain, prev, c)) continue;
                points.push_back(c);
                prev = c;
                placed = true;
            }
            if (placed) break;
        }
        // The search does not go back to shift an earlier point. A point without a place gives up
        // this attempt, and nothing has been added to the chain so far.
        if (!placed) return false;
    }
    // Each point was tested only against the one before it, so the closing link to B still needs
    // the same two tests.
    if (squared_distance(prev, r.b) > r.bridge_limit || repair_link_leaves(r.chain, prev, r.b)) return false;
    // Counting up from the place after A keeps the points in their order from A to B. When A is
    // last in the chain they go at the end, which still lies between A and B because the chain is
    // closed.
    std::size_t at = r.k + 1;
    for (const UnitPoint& c : points) {
        const std::size_t index = repair_append_bridge(r.s, r.chain, r.ia, c);
        r.chain.order.insert(r.chain.order.begin() + static_cast<std::ptrdiff_t>(at), index);
        ++at;
    }
    return true;
}

bool path_bridge(Round& r) {
    const ContourPath* path = r.chain.path;
    if (path == nullptr) return false;
    const auto sa = path_nearest_position(*path, r.a.x, r.a.y);
    const auto sb = path_nearest_position(*path, r.b.x, r.b.y);
    if (!sa || !sb) return false;
    const double arc = repair_reduce_arc(*sb - *sa, path->perimeter);
    const double p = r.s.pitch;
    // Outside this range, or when the arc is NaN, the path offers no bridge and the caller goes on
    // to the straight one.
    if (!(arc >= 1.7 * p && arc <= 7.5 * p)) return false;
    const std::uint64_t c_hi = saturating_u64(std::ceil(arc / (1.48 * p)));
    const std::uint64_t c_lo = saturating_u64(std::floor(arc / (1.01 * p)));
    // n stones cut the arc into n + 1 links, so the least n keeps links to about 1.48 pitch. At
    // pitch 100 an arc of 400 gives c_hi = 3 and c_lo = 3, so 2 stones are tried first, then 3.
    // The test for c_hi below 2 keeps the unsigned subtraction from reaching zero stones or
    // wrapping.
    const std::uint64_t n_min = c_hi < 2 ? 1 : std::min<std::uint64_t>(c_hi - 1, 5);
    const std::uint64_t n_max = std::max(n_min, std::min<std::uint64_t>(c_lo, 5));
    static constexpr std::array<double, 3> kRadii{0, 0.14, 0.28};
    for (std::uint64_t n = n_min; n <= n_max; ++n) {
        const auto base = [&](std::size_t i) {
            const double s = repair_reduce_arc(*sa + arc * static_cast<double>(i) / static_cast<double>(n + 1),
                                               path->perimeter);
            const PathPoint q = path_point_bisect(*path, s);
            return PathPoint{static_cast<double>(round_to_units(q.x)), static_cast<double>(round_to_units(q.y))};
        };
        if (bridge_attempt(r, n, base, kRadii)) return true;
    }
    return false;
}

bool straight_bridge(Round& r) {
    const double p = r.s.pitch;
    const std::uint64_t c_hi = saturating_u64(std::ceil(r.dist / (1.48 * p)));
    const std::uint64_t c_lo = saturating_u64(std::floor(r.dist / (1.01 * p)));
    // A short link is enough for one stone here: at pitch 100 a length of 145 gives c_hi = 1,
    // which would otherwise mean no stone at all.
    const std::uint64_t n_min = c_hi < 2 ? 1 : std::min<std::uint64_t>(c_hi - 1, 4);
    const std::uint64_t n_max = std::max(n_min, std::min<std::uint64_t>(c_lo, 4));
    const double ax = static_cast<double>(r.a.x), ay = static_cast<double>(r.a.y);
    const double dx = static_cast<double>(r.b.x) - ax, dy = static_cast<double>(r.b.y) - ay;
    const double len = std::max(r.dist, 1e-9);
    const double mx = -dy / len, my = dx / len;
    static constexpr std::array<double, 7> kBows{0, 0.3, -0.3, 0.65, -0.65, 1, -1};
    static constexpr std::array<double, 3> kRadii{0, 0.16, 0.3};
    // Fewer stones are tried before more, and for each number the straight line comes before bows
    // that alternate between the two sides and grow.
    for (std::uint64_t n = n_min; n <= n_max; ++n) {
        for (const double f : kBows) {
            const auto base = [&](std::size_t i) {
                const double t = static_cast<double>(i) / static_cast<double>(n + 1);
                // A parabola that is zero at A and B and reaches f pitches halfway. With pitch
                // 100, two stones and f = 0.3, the first stone has t = 1/3 and moves about 26.7
                // units sideways.
                const double bow = 4 * t * (1 - t) * f * p;
                return PathPoint{ax + t * dx + bow * mx, ay + t * dy + bow * my};
            };
            if (bridge_attempt(r, n, base, kRadii)) return true;
        }
    }
    return false;
}

std::uint64_t repair_chain_ring(RepairSession& s, RepairChain& chain, i128 bridge_limit) {
    std::uint64_t repairs = 0;
    const double p = s.pitch;
    while (repairs < kMaxRepairsPerChain) {
        const auto chosen = choose_link(s, chain);
        // The chosen link speaks for the whole chain: when it is too long, no other link is tried.
        if (!chosen || chosen->dist > 7 * p) break;
        const std::size_t n = chain.order.size();
        const std::size_t k = chosen->k;
        Round r{s, chain, k, chain.order[(k + n - 1) % n], chain.order[k], chain.order[(k + 1) % n],
                chain.order[(k + 2) % n], {}, {}, {}, {}, {}, chosen->dist, bridge_limit};
        r.p = stone_at(s, r.ip);
        r.a = stone_at(s, r.ia);
        r.b = stone_at(s, r.ib);
        r.n = stone_at(s, r.in);
        r.base = count_three(s, chain, r.p, r.a, r.b, r.n);
        // The length limits overlap, so one link may pass through several steps. At pitch 100 a
        // link of 220 skips the single moves, tries the pair moves and then the bridges, while one
        // of 130 gets both kinds of move but no bridge.
        if (r.dist <= 2.05 * p && ring_single_moves(r)) {
            ++repairs;
            continue;
        }
        if (r.dist <= 2.35 * p && ring_pair_moves(r)) {
            ++repairs;
            continue;
        }
        if (r.dist < 1.4 * p || r.dist > 6.5 * p) break;
        if (path_bridge(r) || straight_bridge(r)) {
            ++repairs;
            continue;
        }
        // No record of failed links is kept, so another round would choose this same link again.
        break;
    }
    return repairs;
}

}  // namespace

std::uint64_t repair_by_ring_search(std::vector<ResearchStone>& stones, const RepairInputs& in) {
    // The limit lies just under the 1.5 pitch at which a link counts as long, so a bridge does not
    // create new long links. At pitch 100 it is 149.5 squared, cut to 22350.
    const i128 bridge_limit = truncated_square(1.495 * static_cast<double>(in.pitch));
    return run_repair_frame(stones, in, 3, 512, [&](RepairSession& s, RepairChain& chain) {
        return repair_chain_ring(s, chain, bridge_limit);
    });
}

}  // namespace corv
