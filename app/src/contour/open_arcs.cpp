/*
 * Cuts chains of stones into open arcs and writes the new order back into the caller's vector.
 * split_open_arcs first collects the cut links of each chain without touching the stones; is_cut
 * judges one link by sampling the path between its two stones, using visit_3x3 to find stones near
 * each sample. The second pass runs only after every chain has been judged, because chain members
 * and the repair session address stones by their index in the old order.
 */
#include "contour/open_arcs.hpp"

#include "contour/contour_numbers.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>

namespace corv {
namespace {

// Follows the linked list of the cell holding p and of its neighbours, clipped at the grid's edge,
// until visit returns true. Testing for 1 before subtracting keeps row or column 0 from wrapping
// to a huge unsigned index.
template <class Visit>
void visit_3x3(const StoneGrid& g, UnitPoint p, Visit visit) {
    const GridCell c = stone_grid_cell_of(g, p.x, p.y);
    const std::uint64_t r0 = c.row >= 1 ? c.row - 1 : 0, r1 = std::min(c.row + 1, g.rows - 1);
    const std::uint64_t c0 = c.column >= 1 ? c.column - 1 : 0, c1 = std::min(c.column + 1, g.columns - 1);
    for (std::uint64_t r = r0; r <= r1; ++r) {
        for (std::uint64_t col = c0; col <= c1; ++col) {
            for (std::int32_t e = g.heads[r * g.columns + col]; e >= 0; e = g.next[static_cast<std::size_t>(e)]) {
                if (visit(static_cast<std::size_t>(e))) return;
            }
        }
    }
}

// The negated test sends NaN to 5 along with zero and negatives. The test against 2^64 has to come
// before the cast, since converting a double that is out of range is undefined.
std::uint64_t interval_count(double v) {
    if (!(v > 0)) return 5;
    if (v >= 18446744073709551616.0) return 80;
    return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(v), 5, 80);
}

// Takes the stretch from ia forward to ib, so the order of the two arguments matters: swapped,
// they name the rest of the loop. A stone without a position on the path, or a stretch under half
// a pitch, gives no cut.
bool is_cut(const RepairSession& s, const RepairChain& chain, std::size_t ia, std::size_t ib) {
    const ContourPath& path = *chain.path;
    const UnitPoint a = stone_at(s, ia), b = stone_at(s, ib);
    const auto sa = path_nearest_position(path, a.x, a.y);
    const auto sb = path_nearest_position(path, b.x, b.y);
    if (!sa || !sb) return false;
    const double p = s.pitch;
    const double length = repair_reduce_arc(*sb - *sa, path.perimeter);
    if (length < 0.5 * p) return false;
    // Samples lie at most 0.15 pitch apart until the cap of 80 intervals is reached. A stretch of
    // 2 pitches gives ceil(13.33) = 14 intervals, so 13 inner samples, of which j = 3 to 11 fall
    // in the middle part searched for room.
    const std::uint64_t m = interval_count(std::ceil(length / (0.15 * p)));
    const bool positive = path.points.size() < 3 || path_signed_area(path) >= 0;
    const std::uint8_t region = chain.key.region;
    bool blocked = false, room = false;
    for (std::uint64_t j = 1; j < m; ++j) {
        const double t = static_cast<double>(j) / static_cast<double>(m);
        const double at = repair_reduce_arc(*sa + length * t, path.perimeter);
        const UnitPoint q = rounded_units(path_point_bisect(path, at));
        if (!blocked) {
            visit_3x3(s.grid, q, [&](std::size_t e) {
                if (s.stones[e].region == region) return false;
                if (squared_distance(UnitPoint{s.grid.xs[e], s.grid.ys[e]}, q) < s.pitch_sq) {
                    blocked = true;
                    return true;
                }
                return false;
            });
        }
        if (!room && t >= 0.2 && t <= 0.8) {
            const PathPoint tangent = path_tangent_at(path, at);
            // Offsets of both signs are tried below, so the orientation only decides which side of
            // the path comes first, not whether room is found.
            const PathPoint normal = positive ? PathPoint{-tangent.y, tangent.x} : PathPoint{tangent.y, -tangent.x};
            for (const double f : {0.0, 0.18, -0.18}) {
                const UnitPoint c = rounded_units({static_cast<double>(q.x) + normal.x * f * p,
                                             static_cast<double>(q.y) + normal.y * f * p});
                const std::array<std::size_t, 2> ignored{ia, ib};
                if (repair_clear_except(s.grid, c, ignored) && repair_fits(s, chain, c)) {
                    room = true;
                    break;
                }
            }
        }
    }
    return blocked || !room;
}

}  // namespace

OpenArcCounts split_open_arcs(std::vector<ResearchStone>& stones, const RepairInputs& in) {
    OpenArcCounts counts;
    if (stones.empty()) return counts;
    const auto chains = group_chains(stones, true);
    RepairSession session = open_repair_session(stones, in, 16);
    std::map<ChainKey, std::vector<std::vector<std::size_t>>> opened;
    for (const auto& [key, members] : chains) {
        if (members.size() < 3 || in.regions.empty()) continue;
        RepairChain chain;
        if (!resolve_chain(in, key, chain) || chain.path == nullptr) continue;
        const std::size_t n = members.size();
        std::vector<std::size_t> cuts;
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t ia = members[k], ib = members[(k + 1) % n];
            const UnitPoint a = stone_at(session, ia), b = stone_at(session, ib);
            // Only a link that leaves or is long reaches the costly sampling; other links never
            // cut, whatever lies near them.
            if (!repair_link_leaves(chain, a, b) && !repair_link_long(session.pitch_sq, a, b)) continue;
            if (is_cut(session, chain, ia, ib)) cuts.push_back(k);
        }
        if (cuts.empty()) continue;
        std::vector<std::vector<std::size_t>> arcs;
        // Cut k lies between members k and k + 1, so an arc runs from the stone after one cut up
        // to the stone before the next. With 5 members and cuts 1 and 3 the arcs are 2, 3 and 4,
        // 0, 1. A single cut 2 gives one arc 3, 4, 0, 1, 2 holding the whole chain.
        for (std::size_t i = 0; i < cuts.size(); ++i) {
            const std::size_t from = cuts[i], to = cuts[(i + 1) % cuts.size()];
            std::vector<std::size_t> arc;
            std::size_t at = (from + 1) % n;
            while (true) {
                arc.push_back(members[at]);
                if (at == to) break;
                at = (at + 1) % n;
            }
            arcs.push_back(std::move(arc));
        }
        counts.chains_opened += 1;
        counts.arcs_created += arcs.size();
        opened.emplace(key, std::move(arcs));
    }
    if (opened.empty()) return counts;
    std::vector<ResearchStone> out;
    out.reserve(stones.size());
    std::map<ChainKey, bool> placed;
    std::uint64_t number = kFirstOpenArcNumber;
    for (const ResearchStone& s : stones) {
        // Stones already open arcs were no chain members; they keep their places.
        if (s.row >= 0 && s.chain_kind != ChainKind::open_arc) {
            const ChainKey key = chain_key_of(s);
            const auto it = opened.find(key);
            if (it != opened.end()) {
                bool& done = placed[key];
                if (!done) {
                    done = true;
                    // The first stone met of an opened chain brings out all its arcs at once, and
                    // its later stones are skipped. Arc numbers therefore follow the order in
                    // which chains first appear in the input, not the order of their keys.
                    for (const auto& arc : it->second) {
                        for (const std::size_t i : arc) {
                            ResearchStone moved = stones[i];
                            moved.ring = number;
                            moved.chain_kind = ChainKind::open_arc;
                            out.push_back(moved);
                        }
                        ++number;
                    }
                }
                continue;
            }
        }
        out.push_back(s);
    }
    stones = std::move(out);
    return counts;
}

}  // namespace corv
