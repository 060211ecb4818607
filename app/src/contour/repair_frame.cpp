/*
 * Runs a repair pass over the chains of a stone list and provides the tests and moves such passes
 * share. The frame groups stones into chains, opens a session with a grid, hands each eligible
 * chain to the callback and finally rebuilds the list. During a session the list and the grid must
 * agree, with one index naming the same stone in both, so stones are moved and appended through
 * the helpers here. Bridges go to the end of the list and reach their place in the chain only when
 * the list is resequenced.
 */
#include "contour/repair_frame.hpp"

#include <algorithm>
#include <cmath>

#include "contour/contour_numbers.hpp"
#include "contour/disc_tests.hpp"
#include "contour/ring_measures.hpp"

namespace corv {

std::map<ChainKey, std::vector<std::size_t>> group_chains(std::span<const ResearchStone> stones,
                                                          bool leave_open_arcs) {
    std::map<ChainKey, std::vector<std::size_t>> chains;
    for (std::size_t i = 0; i < stones.size(); ++i) {
        const ResearchStone& s = stones[i];
        if (s.row < 0) continue;
        if (leave_open_arcs && s.chain_kind == ChainKind::open_arc) continue;
        chains[chain_key_of(s)].push_back(i);
    }
    return chains;
}

RepairSession open_repair_session(std::vector<ResearchStone>& stones, const RepairInputs& in,
                                  std::uint64_t extra_capacity) {
    // The session refers to the caller's list, so repairs change it directly. Negative frame sizes
    // are clamped to 0 before the cast, which would otherwise turn them into huge unsigned values.
    RepairSession s{stones, in, new_stone_grid(in.pitch, static_cast<std::uint64_t>(std::max<std::int64_t>(in.frame_w, 0)),
                                               static_cast<std::uint64_t>(std::max<std::int64_t>(in.frame_h, 0)),
                                               stones.size() + extra_capacity),
                    static_cast<i128>(in.pitch) * in.pitch, static_cast<double>(in.pitch)};
    // Inserting in list order is what makes the grid entry index equal the stone index.
    for (const ResearchStone& stone : stones) stone_grid_insert(s.grid, stone.x, stone.y);
    return s;
}

bool resolve_chain(const RepairInputs& in, const ChainKey& key, RepairChain& chain) {
    const auto it = std::find_if(in.regions.begin(), in.regions.end(),
                                 [&](const RegionView& v) { return v.region == key.region; });
    if (it == in.regions.end()) return false;
    chain.key = key;
    // The region and path pointers lead into the views behind the inputs, which must outlive the
    // chain.
    chain.region = &*it;
    chain.raster = RegionRaster{it->mask, it->distance, in.w, in.h, in.frame_w, in.frame_h};
    chain.path = nullptr;
    const auto row = static_cast<std::uint64_t>(key.row);
    // A row or ring out of range leaves the path null but still succeeds, so users of the chain
    // must allow for a missing path.
    if (row < it->rows.size() && key.ring < it->rows[row].size()) chain.path = &it->rows[row][key.ring];
    return true;
}

std::uint64_t run_repair_frame(std::vector<ResearchStone>& stones, const RepairInputs& in, std::size_t min_chain,
                               std::uint64_t extra_capacity,
                               const std::function<std::uint64_t(RepairSession&, RepairChain&)>& repair) {
    if (stones.empty()) return 0;
    const auto chains = group_chains(stones, false);
    if (chains.empty()) return 0;
    RepairSession session = open_repair_session(stones, in, extra_capacity);
    // Holds the new orders until all chains are done. Rebuilding the list inside the loop would
    // shift the indices that the grid and the remaining chains still use.
    std::map<ChainKey, std::vector<std::size_t>> changed;
    std::uint64_t repairs = 0;
    for (const auto& [key, members] : chains) {
        // Leaves the loop rather than the function, so chains already given bridges are still
        // resequenced.
        if (cancel_requested(in.cancel)) break;
        if (in.regions.empty() || members.size() < min_chain) continue;
        RepairChain chain;
        if (!resolve_chain(in, key, chain)) continue;
        chain.order = members;
        repairs += repair(session, chain);
        if (chain.gained_bridges) changed.emplace(key, std::move(chain.order));
    }
    if (!changed.empty()) resequence_chains(stones, changed);
    return repairs;
}

// With chain A at 0 and 2, another stone B at 1, a bridge at 3 and the new order {0, 3, 2}, the
// result is A0, bridge, A2, B. Stones are read by old index from the untouched list, which is
// replaced only at the end; indices and grids made before are then out of date.
void resequence_chains(std::vector<ResearchStone>& stones,
                       const std::map<ChainKey, std::vector<std::size_t>>& changed) {
    std::vector<ResearchStone> out;
    out.reserve(stones.size());
    std::map<ChainKey, bool> placed;
    for (const ResearchStone& s : stones) {
        if (s.row >= 0) {
            const ChainKey key = chain_key_of(s);
            const auto it = changed.find(key);
            if (it != changed.end()) {
                // A new map entry starts as false, so the first stone met of a changed chain
                // triggers output of the whole block.
                bool& done = placed[key];
                if (!done) {
                    done = true;
                    for (const std::size_t i : it->second) out.push_back(stones[i]);
                }
                // The other stones of the chain are skipped, as the block already contains them.
                continue;
            }
        }
        out.push_back(s);
    }
    stones = std::move(out);
}

bool repair_fits(const RepairSession& s, const RepairChain& chain, UnitPoint p) {
    const RegionRaster& r = chain.raster;
    return disc_fits_distance_field(r.mask, r.field, r.w, r.h, r.frame_w, r.frame_h, p.x, p.y, s.in.hole_radius);
}

bool repair_link_leaves(const RepairChain& chain, UnitPoint a, UnitPoint b) {
    const RegionRaster& r = chain.raster;
    // The distance field settles most links at once; the verdict is the exact segment test's.
    return !segment_in_mask_fast(r.mask, r.field, r.w, r.h, r.frame_w, r.frame_h, a.x, a.y, b.x, b.y);
}

// Each coordinate is mixed into the running value in turn, so the order of the end points counts:
// a link and its reverse are separate keys, in line with the equality of Key. The multiplication
// wraps, which is defined for unsigned types.
std::size_t LinkVerdicts::Hash::operator()(const Key& k) const noexcept {
    std::uint64_t h = 1469598103934665603ull;
    for (const std::int64_t v : {k.a.x, k.a.y, k.b.x, k.b.y}) {
        h ^= static_cast<std::uint64_t>(v);
        h *= 1099511628211ull;
        h ^= h >> 29;
    }
    return static_cast<std::size_t>(h);
}

// The key is the pair of positions, not stone indices, so a moved stone simply produces a new key
// and old entries need no clearing. The entries hold only for the chain's own raster.
bool repair_chain_link_leaves(RepairChain& chain, UnitPoint a, UnitPoint b) {
    const LinkVerdicts::Key key{a, b};
    const auto it = chain.verdicts.leaving.find(key);
    if (it != chain.verdicts.leaving.end()) return it->second;
    const bool leaves = repair_link_leaves(chain, a, b);
    chain.verdicts.leaving.emplace(key, leaves);
    return leaves;
}

// The grid keeps its own coordinates. Clearance tests read those, while link tests read the list,
// so changing just one would make them disagree.
void repair_move_stone(RepairSession& s, std::size_t i, UnitPoint p) {
    stone_grid_move(s.grid, i, p.x, p.y);
    s.stones[i].x = p.x;
    s.stones[i].y = p.y;
}

std::size_t repair_append_bridge(RepairSession& s, RepairChain& chain, std::size_t before, UnitPoint p) {
    const ResearchStone& source = s.stones[before];
    ResearchStone bridge;
    bridge.x = p.x;
    bridge.y = p.y;
    bridge.ring = chain.key.ring;
    bridge.row = chain.key.row;
    bridge.region = chain.key.region;
    // The source reference must be read before the push_back below, which may reallocate the list
    // and leave it dangling.
    bridge.label = source.label;
    bridge.region_kind = source.region_kind;
    bridge.chain_kind = ChainKind::bridge;
    const std::size_t index = s.stones.size();
    s.stones.push_back(bridge);
    // The grid gains its entry together with the list, so the new entry takes the same index as
    // the new stone.
    stone_grid_insert(s.grid, p.x, p.y);
    // Without this flag the frame would leave the bridge at the end of the list.
    chain.gained_bridges = true;
    return index;
}

namespace {

bool listed(std::span<const std::size_t> list, std::size_t i) {
    return std::find(list.begin(), list.end(), i) != list.end();
}

}  // namespace

bool repair_clear_except(const StoneGrid& grid, UnitPoint p, std::span<const std::size_t> ignored) {
    bool clear = true;
    // Neighbouring cells suffice because a cell is one pitch wide, so a stone closer than that
    // cannot lie farther out. Returning true ends the scan at the first conflict; a stone at
    // exactly one pitch is no conflict.
    stone_grid_any_in_cells(grid, p.x, p.y, 1, [&](std::size_t e) {
        if (listed(ignored, e)) return false;
        if (squared_distance(UnitPoint{grid.xs[e], grid.ys[e]}, p) < grid.cell_sq) {
            clear = false;
            return true;
        }
        return false;
    });
    return clear;
}

std::vector<PathPoint> repair_window_obstacles(const StoneGrid& grid, UnitPoint m, std::span<const std::size_t> window,
                                               double pitch) {
    const double reach = 3.6 * pitch;
    const double reach_sq = reach * reach;
    const double mx = static_cast<double>(m.x), my = static_cast<double>(m.y);
    std::vector<PathPoint> out;
    // Four cells to each side cover at least 4 pitch, enough for the reach of 3.6. The callback
    // returns false throughout so that the scan visits every stone.
    stone_grid_any_in_cells(grid, m.x, m.y, 4, [&](std::size_t e) {
        if (listed(window, e)) return false;
        const double dx = static_cast<double>(grid.xs[e]) - mx, dy = static_cast<double>(grid.ys[e]) - my;
        if (dx * dx + dy * dy <= reach_sq) out.push_back({static_cast<double>(grid.xs[e]), static_cast<double>(grid.ys[e])});
        return false;
    });
    return out;
}

double repair_reduce_arc(double value, double perimeter) { return reduce_arc(value, perimeter); }

RepairRunCount count_repair_run(const RepairSession& s, const RepairChain& chain, const std::array<UnitPoint, 4>& run,
                                std::uint64_t long_cap) {
    RepairRunCount c;
    for (std::size_t i = 0; i + 1 < run.size(); ++i) {
        if (repair_link_long(s.pitch_sq, run[i], run[i + 1])) ++c.long_links;
    }
    // An early return leaves the count of leaving links at 0 although none was tested. With a cap
    // of 1 and two long links the result is {0, 2}, so a caller that sets a cap must reject any
    // run above it by its long links.
    if (c.long_links > long_cap) return c;
    for (std::size_t i = 0; i + 1 < run.size(); ++i) {
        if (repair_link_leaves(chain, run[i], run[i + 1])) ++c.out;
    }
    return c;
}

// The first difference decides: no leaving and two long links beat one leaving and no long link,
// whatever the displacements. Equal runs return false, so the earlier one is kept.
bool better_repair_run(RepairRunCount c, i128 disp, RepairRunCount best, i128 best_disp) {
    if (c.out != best.out) return c.out < best.out;
    if (c.long_links != best.long_links) return c.long_links < best.long_links;
    return disp < best_disp;
}

RelocationContext repair_relocation_context(const RepairSession& s, const RepairChain& chain, std::size_t ia,
                                            std::size_t ib) {
    RelocationContext ctx;
    // This is a view of the list, so a context must be built again after a bridge is appended,
    // since the list may have been reallocated.
    ctx.stones = s.stones;
    ctx.pitch = s.pitch;
    ctx.pitch_sq = s.pitch_sq;
    ctx.raster = chain.raster;
    ctx.disc_radius = s.in.hole_radius;
    ctx.grid = &s.grid;
    ctx.ignore_a = ia;
    ctx.ignore_b = ib;
    return ctx;
}

// Tries every pair against the unchanged session and moves stones only after the search, so all
// pairs are judged from the same state.
bool apply_best_pair_move(RepairSession& s, const RepairChain& chain, const RepairLinkRun& link,
                          std::span<const RelocationCandidate> list_a, std::span<const RelocationCandidate> list_b,
                          bool (*acceptable)(RepairRunCount count, RepairRunCount base)) {
    bool found = false;
    RepairRunCount best;
    i128 best_disp = 0;
    UnitPoint best_a, best_b;
    for (const RelocationCandidate& ca : list_a) {
        const UnitPoint pa{ca.x, ca.y};
        for (const RelocationCandidate& cb : list_b) {
            if (ca.displacement_sq == 0 && cb.displacement_sq == 0) continue;
            const UnitPoint pb{cb.x, cb.y};
            // The candidate lists ignored both stones of the link in their clearance test, so the
            // distance between the new positions is checked here. Exactly one pitch is allowed.
            if (squared_distance(pa, pb) < s.pitch_sq) continue;
            const RepairRunCount count = count_repair_run(s, chain, {link.p, pa, pb, link.n}, link.base.long_links);
            if (!acceptable(count, link.base)) continue;
            const i128 disp = ca.displacement_sq + cb.displacement_sq;
            // The found flag is needed because the initial best, with zero counts and zero
            // displacement, could not be beaten by any pair.
            if (!found || better_repair_run(count, disp, best, best_disp)) {
                found = true;
                best = count;
                best_disp = disp;
                best_a = pa;
                best_b = pb;
            }
        }
    }
    if (!found) return false;
    // A stone whose chosen candidate is its present centre needs no update.
    if (best_a != link.a) repair_move_stone(s, link.ia, best_a);
    if (best_b != link.b) repair_move_stone(s, link.ib, best_b);
    return true;
}

// Tests run before the run is counted, so a point that does not fit or is too close costs no
// segment walks. Nothing moves here; the clearance holds for the grid as it is now, so apply
// should follow before other stones move.
void SingleStoneMove::weigh(const RepairSession& s, const RepairChain& chain, const RepairLinkRun& link, int mover,
                            UnitPoint c, bool (*acceptable)(RepairRunCount count, RepairRunCount base)) {
    const std::size_t index = mover == 0 ? link.ia : link.ib;
    const UnitPoint own = mover == 0 ? link.a : link.b;
    if (c == own) return;
    if (!repair_fits(s, chain, c)) return;
    // Only the mover itself is ignored, as it would conflict with its own old position. The other
    // stone of the link stays in place and must be a pitch away.
    if (!stone_grid_is_clear(s.grid, c.x, c.y, index, std::nullopt)) return;
    // The moved stone takes its own place in the run P-A-B-N, and the other three points stay as
    // they are.
    const RepairRunCount count = mover == 0 ? count_repair_run(s, chain, {link.p, c, link.b, link.n}, link.base.long_links)
                                            : count_repair_run(s, chain, {link.p, link.a, c, link.n}, link.base.long_links);
    if (!acceptable(count, link.base)) return;
    const i128 disp = squared_distance(c, own);
    if (!found || better_repair_run(count, disp, best, best_disp)) {
        found = true;
        best = count;
        best_disp = disp;
        stone = index;
        point = c;
    }
}

// Applies the stored winner without testing it again and leaves the session unchanged when no
// weighed point was admitted.
bool SingleStoneMove::apply(RepairSession& s) const {
    if (!found) return false;
    repair_move_stone(s, stone, point);
    return true;
}

}  // namespace corv
