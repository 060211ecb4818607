#include "contour/repair_frame.hpp"

#include <algorithm>
#include <cmath>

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
    RepairSession s{stones, in, new_stone_grid(in.pitch, static_cast<std::uint64_t>(std::max<std::int64_t>(in.frame_w, 0)),
                                               static_cast<std::uint64_t>(std::max<std::int64_t>(in.frame_h, 0)),
                                               stones.size() + extra_capacity),
                    static_cast<i128>(in.pitch) * in.pitch, static_cast<double>(in.pitch)};
    for (const ResearchStone& stone : stones) stone_grid_insert(s.grid, stone.x, stone.y);
    return s;
}

bool resolve_chain(const RepairInputs& in, const ChainKey& key, RepairChain& chain) {
    const auto it = std::find_if(in.regions.begin(), in.regions.end(),
                                 [&](const RegionView& v) { return v.region == key.region; });
    if (it == in.regions.end()) return false;
    chain.key = key;
    chain.region = &*it;
    chain.raster = RegionRaster{it->mask, it->distance, in.w, in.h, in.frame_w, in.frame_h};
    chain.path = nullptr;
    const auto row = static_cast<std::uint64_t>(key.row);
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
    std::map<ChainKey, std::vector<std::size_t>> changed;
    std::uint64_t repairs = 0;
    for (const auto& [key, members] : chains) {
        if (in.cancel != nullptr && in.cancel->load(std::memory_order_relaxed)) break;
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
                bool& done = placed[key];
                if (!done) {
                    done = true;
                    for (const std::size_t i : it->second) out.push_back(stones[i]);
                }
                continue;
            }
        }
        out.push_back(s);
    }
    stones = std::move(out);
}

bool repair_fits(const RepairSession& s, const RepairChain& chain, UnitPoint p) {
    const RegionRaster& r = chain.raster;
    return disc_fits_distance_field(r.mask, r.field, r.w, r.h, r.frame_w, r.frame_h, p.x, p.y, s.in.disc_radius);
}

bool repair_link_leaves(const RepairChain& chain, UnitPoint a, UnitPoint b) {
    const RegionRaster& r = chain.raster;
    // The distance field settles most links at once; the verdict is the exact segment test's.
    return !segment_in_mask_fast(r.mask, r.field, r.w, r.h, r.frame_w, r.frame_h, a.x, a.y, b.x, b.y);
}

std::size_t LinkVerdicts::Hash::operator()(const Key& k) const noexcept {
    std::uint64_t h = 1469598103934665603ull;
    for (const std::int64_t v : {k.a.x, k.a.y, k.b.x, k.b.y}) {
        h ^= static_cast<std::uint64_t>(v);
        h *= 1099511628211ull;
        h ^= h >> 29;
    }
    return static_cast<std::size_t>(h);
}

bool repair_chain_link_leaves(RepairChain& chain, UnitPoint a, UnitPoint b) {
    const LinkVerdicts::Key key{a, b};
    const auto it = chain.verdicts.leaving.find(key);
    if (it != chain.verdicts.leaving.end()) return it->second;
    const bool leaves = repair_link_leaves(chain, a, b);
    chain.verdicts.leaving.emplace(key, leaves);
    return leaves;
}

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
    bridge.label = source.label;
    bridge.region_kind = source.region_kind;
    bridge.chain_kind = ChainKind::bridge;
    const std::size_t index = s.stones.size();
    s.stones.push_back(bridge);
    stone_grid_insert(s.grid, p.x, p.y);
    chain.gained_bridges = true;
    return index;
}

namespace {

template <class Visit>
void visit_cells(const StoneGrid& g, UnitPoint p, std::uint64_t reach, Visit visit) {
    const GridCell c = stone_grid_cell_of(g, p.x, p.y);
    const std::uint64_t r0 = c.row >= reach ? c.row - reach : 0;
    const std::uint64_t r1 = std::min(c.row + reach, g.rows - 1);
    const std::uint64_t c0 = c.column >= reach ? c.column - reach : 0;
    const std::uint64_t c1 = std::min(c.column + reach, g.columns - 1);
    for (std::uint64_t r = r0; r <= r1; ++r) {
        for (std::uint64_t col = c0; col <= c1; ++col) {
            for (std::int32_t e = g.heads[r * g.columns + col]; e >= 0; e = g.next[static_cast<std::size_t>(e)]) {
                if (visit(static_cast<std::size_t>(e))) return;
            }
        }
    }
}

bool listed(std::span<const std::size_t> list, std::size_t i) {
    return std::find(list.begin(), list.end(), i) != list.end();
}

}  // namespace

bool repair_clear_except(const StoneGrid& grid, UnitPoint p, std::span<const std::size_t> ignored) {
    bool clear = true;
    visit_cells(grid, p, 1, [&](std::size_t e) {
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
    visit_cells(grid, m, 4, [&](std::size_t e) {
        if (listed(window, e)) return false;
        const double dx = static_cast<double>(grid.xs[e]) - mx, dy = static_cast<double>(grid.ys[e]) - my;
        if (dx * dx + dy * dy <= reach_sq) out.push_back({static_cast<double>(grid.xs[e]), static_cast<double>(grid.ys[e])});
        return false;
    });
    return out;
}

double repair_reduce_arc(double value, double perimeter) { return reduce_arc(value, perimeter); }

}  // namespace corv
