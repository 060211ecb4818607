#pragma once
// What the repair passes over rows of stones share: the per-region views they read, their inputs,
// chains (stones of one row, region and ring in list order, taken as closed), link classes, bridge
// stones, the private stone grid, and the re-sequencing that puts every chain that gained bridge
// stones back together as one block at the place of its first stone.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/int128.hpp"
#include "contour/contour_path.hpp"
#include "contour/contour_units.hpp"
#include "contour/edt.hpp"
#include "contour/grid.hpp"
#include "contour/relocation_search.hpp"
#include "contour/segment_walk.hpp"
#include "contour/solver_records.hpp"

namespace corv {

// A view into one region's analysis; nothing is copied.
struct RegionView {
    std::span<const std::uint8_t> mask;                // w*h, nonzero = foreground of the region
    std::span<const std::uint32_t> distance;           // lattice distance field of mask
    std::span<const std::vector<ContourPath>> rows;    // rows[r]: the traced paths of offset row r
    std::uint8_t region = 0;
};

// The frame's hole radius is the disc that must stay clear of background around a stone, its pitch
// the minimum centre distance (> 0).
struct RepairInputs : ContourFrame {
    std::span<const RegionView> regions;
    CancelSignal cancel = nullptr;
};

struct ChainKey {
    std::int32_t row = 0;
    std::uint8_t region = 0;
    std::uint64_t ring = 0;
    friend auto operator<=>(const ChainKey&, const ChainKey&) = default;
};
inline ChainKey chain_key_of(const ResearchStone& s) { return {s.row, s.region, s.ring}; }

// Stone indices of every chain, in list order inside a chain, chains in key order. Stones of negative
// row belong to none; with `leave_open_arcs`, neither do stones already of kind open_arc.
std::map<ChainKey, std::vector<std::size_t>> group_chains(std::span<const ResearchStone> stones,
                                                          bool leave_open_arcs);

// One call of a pass: the stone list, its private grid (entry index = stone index) and the inputs.
struct RepairSession {
    std::vector<ResearchStone>& stones;
    RepairInputs in;  // a copy: the views it holds are spans
    StoneGrid grid;
    i128 pitch_sq = 0;
    double pitch = 0;
};

// The chain under repair: its key, region, traced path (none when the row or ring index is out of
// range) and working order (cyclic: link i joins order[i] and order[(i+1) mod n]).
// Verdicts of the segment test per link (its two end points), so that rounds choosing the next link
// walk only the links whose stones moved.
struct LinkVerdicts {
    struct Key {
        UnitPoint a;
        UnitPoint b;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct Hash {
        std::size_t operator()(const Key& k) const noexcept;
    };
    std::unordered_map<Key, bool, Hash> leaving;
};

struct RepairChain {
    ChainKey key;
    const RegionView* region = nullptr;
    const ContourPath* path = nullptr;
    RegionRaster raster;
    std::vector<std::size_t> order;
    bool gained_bridges = false;
    LinkVerdicts verdicts;
};

RepairSession open_repair_session(std::vector<ResearchStone>& stones, const RepairInputs& in,
                                  std::uint64_t extra_capacity);
// The region and path of a chain; false when no region view carries the chain's region.
bool resolve_chain(const RepairInputs& in, const ChainKey& key, RepairChain& chain);

// The shared frame: groups the chains, visits them in key order (stopping before a chain when the
// cancel flag is set), hands each chain of at least `min_chain` stones with a region to `repair`
// (which returns its repairs), re-sequences the chains that gained bridge stones and returns the sum.
std::uint64_t run_repair_frame(std::vector<ResearchStone>& stones, const RepairInputs& in, std::size_t min_chain,
                               std::uint64_t extra_capacity,
                               const std::function<std::uint64_t(RepairSession&, RepairChain&)>& repair);

// Rebuilds the list so that each changed chain stands, in its new order, at the place of its first
// stone; its other stones (bridges appended at the end included) leave their old places.
void resequence_chains(std::vector<ResearchStone>& stones,
                       const std::map<ChainKey, std::vector<std::size_t>>& changed);

inline UnitPoint stone_at(const RepairSession& s, std::size_t i) { return {s.stones[i].x, s.stones[i].y}; }
bool repair_fits(const RepairSession& s, const RepairChain& chain, UnitPoint p);
bool repair_link_leaves(const RepairChain& chain, UnitPoint a, UnitPoint b);
// The same verdict, remembered in the chain for the links of its own order.
bool repair_chain_link_leaves(RepairChain& chain, UnitPoint a, UnitPoint b);
inline bool repair_link_long(i128 pitch_sq, UnitPoint a, UnitPoint b) { return 4 * squared_distance(a, b) > 9 * pitch_sq; }
// Moves a stone in the list and the grid.
void repair_move_stone(RepairSession& s, std::size_t i, UnitPoint p);
// Appends a bridge stone of the chain after `before` (label and region kind copied from it) to the
// list and the grid and returns its index; the caller puts it into the chain order.
std::size_t repair_append_bridge(RepairSession& s, RepairChain& chain, std::size_t before, UnitPoint p);

// No stone of the grid other than the listed ones at squared distance < cell^2 in the 3 x 3 cells.
bool repair_clear_except(const StoneGrid& grid, UnitPoint p, std::span<const std::size_t> ignored);
// Stones not in `window` within 3.6 pitch (f64) of m, scanning 9 x 9 cells row by row, each cell from
// its most recently linked stone.
std::vector<PathPoint> repair_window_obstacles(const StoneGrid& grid, UnitPoint m, std::span<const std::size_t> window,
                                               double pitch);

// Arc of a point reduced modulo the perimeter into [0, perimeter).
double repair_reduce_arc(double value, double perimeter);

// Leaving and long links of a run of four stones P-A, A-B, B-N.
struct RepairRunCount {
    std::uint64_t out = 0;
    std::uint64_t long_links = 0;
};
// The segment tests are skipped when the long links alone exceed `long_cap` (the run cannot be
// acceptable then).
RepairRunCount count_repair_run(const RepairSession& s, const RepairChain& chain, const std::array<UnitPoint, 4>& run,
                                std::uint64_t long_cap = std::numeric_limits<std::uint64_t>::max());
// Fewer leaving links, then fewer long links, then the smaller displacement.
bool better_repair_run(RepairRunCount c, i128 disp, RepairRunCount best, i128 best_disp);
// The link under repair in its run P-A-B-N: A and B are stones ia and ib; `base` counts the run as it
// stands.
struct RepairLinkRun {
    std::size_t ia = 0;
    std::size_t ib = 0;
    UnitPoint p, a, b, n;
    RepairRunCount base;
};
// The two-stone move: of every pair of candidates for A and B that moves at least one, keeps them a
// pitch apart and whose run P-A'-B'-N `acceptable` admits against the base, the best by
// better_repair_run is applied. True when a pair was found.
bool apply_best_pair_move(RepairSession& s, const RepairChain& chain, const RepairLinkRun& link,
                          std::span<const RelocationCandidate> list_a, std::span<const RelocationCandidate> list_b,
                          bool (*acceptable)(RepairRunCount count, RepairRunCount base));
// The best single-stone move weighed so far: stone A or B of a link run moved to a point where its
// disc fits and no other stone is closer than a pitch, the run admitted by `acceptable` against the
// base, ranked by better_repair_run (the first weighed wins ties).
struct SingleStoneMove {
    bool found = false;
    RepairRunCount best;
    i128 best_disp = 0;
    std::size_t stone = 0;
    UnitPoint point;

    // Weighs moving A (mover 0) or B (mover 1) to c.
    void weigh(const RepairSession& s, const RepairChain& chain, const RepairLinkRun& link, int mover, UnitPoint c,
               bool (*acceptable)(RepairRunCount count, RepairRunCount base));
    // Moves the stone when a move was found; true then.
    bool apply(RepairSession& s) const;
};
// The searches' view of the session for the link of stones ia and ib (normal left zero).
RelocationContext repair_relocation_context(const RepairSession& s, const RepairChain& chain, std::size_t ia,
                                            std::size_t ib);

}  // namespace corv
