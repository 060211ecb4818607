#pragma once
// The shape index of one region (an outer ring with zero or more hole rings): the boundary flattened
// into segments with a box tree over them, optional row buckets per ring with a box tree over the
// holes, and the memo of segment verdicts. `OutlineShape` is the cheap handle on the caller's rings
// and a shared index; inside a layout run, a region whose rings are bit-identical to a recently built
// one gets that region's index from the run's cache. An index is a function of the rings' bits, so
// every answer is the same whichever cache served it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "outline/ring.hpp"
#include "outline/run_context.hpp"

namespace corv {

struct HoleSegments;

// One edge of the flattened boundary. Ring 0 is the outer ring, ring k is hole k-1; id is the
// position in flattening order (ring by ring, edges (p0,p1) .. (p[n-2],p[n-1]), closing edge last).
struct BoundarySegment {
    RingBox box;
    OutlinePoint a;
    OutlinePoint b;
    std::uint64_t ring = 0;
    std::uint64_t id = 0;
};

// A node of a box tree (over segments or over holes). Nodes are stored in creation order: a node
// before its children, its whole left subtree before its right one; the root is node 0.
struct BoxTreeNode {
    bool inner = false;
    std::uint64_t left = 0;
    std::uint64_t right = 0;
    RingBox box;
    std::uint64_t start = 0;  // half-open range of the items covered
    std::uint64_t end = 0;
};

// One ring cut into horizontal bands; bucket b lists, in edge order, the edges (edge i runs from
// point i-1, wrapping, to point i) whose y extent meets band b.
struct RingRowIndex {
    std::vector<std::uint32_t> offsets{0, 0};  // bucket b is edges[offsets[b], offsets[b+1])
    std::vector<std::uint64_t> edges;
    RingBox box;
    double scale = 0;  // buckets per unit of y; 0 for a single all-covering or empty bucket

    // What the point test reads: each bucket cut again into kBandsPerBucket bands, each band holding
    // both ends (start point i-1, end point i) of the edges that meet it, so that a query streams
    // through a few edges instead of gathering a whole bucket's from the ring.
    static constexpr std::size_t kBandsPerBucket = 8;
    struct EdgeEnds {
        OutlinePoint s;
        OutlinePoint e;
    };
    std::vector<std::uint32_t> band_offsets{0, 0};
    std::vector<EdgeEnds> band_ends;
    double band_scale = 0;

    std::size_t bucket_count() const { return offsets.size() - 1; }
    std::span<const std::uint64_t> bucket(std::size_t b) const {
        return {edges.data() + offsets[b], edges.data() + offsets[b + 1]};
    }
};

struct LocalMembershipIndex;

// The segments of a region's holes (ring numbers from 1, ids from 0) with their box tree, built on
// first use, and the holes' row buckets and hole tree once a region asks for them.
struct HoleSegments {
    std::vector<BoundarySegment> segments;
    std::vector<BoxTreeNode> tree;
    bool pending = false;
    std::shared_ptr<const LocalMembershipIndex> membership;
};

// One box tree a query walks: its nodes, the segments they cover, and what turns a segment's id into
// its id in the whole region.
struct SegmentTreeView {
    std::span<const BoxTreeNode> nodes;
    std::span<const BoundarySegment> segments;
    std::uint64_t id_offset = 0;
};

// The trees of a region (none, the region's own, and the shared holes' tree).
struct SegmentTrees {
    std::array<SegmentTreeView, 2> views{};
    std::size_t count = 0;
    const SegmentTreeView* begin() const { return views.data(); }
    const SegmentTreeView* end() const { return views.data() + count; }
    bool empty() const { return count == 0; }
};

struct LocalMembershipIndex {
    std::vector<RingRowIndex> ring_rows;     // one per ring, ring-number order
    std::vector<std::uint64_t> indexed_holes;  // ring numbers of the holes of 3 points or more
    std::vector<BoxTreeNode> holes_tree;      // over indexed_holes; empty when there are none
    // Inside a layout run, the index of the holes alone (no outer ring), shared by the regions with
    // these holes: it then holds the holes' rows, indexed_holes and holes_tree, and ring_rows here
    // the outer ring's alone.
    std::shared_ptr<const LocalMembershipIndex> shared_holes;

    // The index that holds the hole rows and the hole tree.
    const LocalMembershipIndex& holes() const { return shared_holes ? *shared_holes : *this; }
};

using SegmentMemoKey = std::array<std::uint64_t, 5>;
struct SegmentMemoHash {
    std::size_t operator()(const SegmentMemoKey& k) const noexcept;
};
inline constexpr std::size_t kSegmentMemoLimit = 65536;

struct RegionIndex {
    std::vector<RingBox> ring_boxes;  // one per ring, ring-number order
    std::vector<BoundarySegment> segments;
    std::vector<BoxTreeNode> segment_tree;  // empty without segments or with a non-finite coordinate
    // True while the segment tree is still to be built: a region index built inside a layout run puts
    // it off until a query walks the segments (segment_trees). Many regions of a run (a counter's ring
    // with every hole of its letter) are only asked for membership, which the row buckets answer.
    bool segment_tree_pending = false;
    // Inside a layout run the holes' segments and their tree are shared by every region with
    // bit-identical holes (each counter of a letter pairs its own ring with all of the letter's
    // holes); `segments` then holds the outer ring's alone and a hole segment's id is its id here
    // plus the outer ring's segment count, as in the one tree of an eager build.
    std::shared_ptr<HoleSegments> hole_segments;
    std::optional<LocalMembershipIndex> membership;
    double tolerance = 0;  // widens the pruning boxes: M * 1e-8 + 1e-5
    bool all_finite = true;
    // Verdicts of segment_inside_shape by the bits of (x0, y0, x1, y1, t); grows, never shrinks.
    mutable std::unordered_map<SegmentMemoKey, bool, SegmentMemoHash> segment_memo;
};

// A handle on the caller's rings (not copied: they must outlive the handle unchanged) and a shared
// index.
struct OutlineShape {
    RingView outer;
    RingsView holes;
    std::shared_ptr<RegionIndex> index;

    // Ring k of the region: 0 the outer ring, k the hole k-1.
    RingView ring(std::uint64_t k) const { return k == 0 ? outer : RingView(holes[k - 1]); }
};

// The handle on a region, its index taken from the run's cache when a bit-identical region was built
// recently (large regions for the whole run, small ones inside a contour scope), else built.
OutlineShape build_shape_index(OutlineRunContext& ctx, RingView outer, RingsView holes);
// The same outside a layout run: always a new index, without row buckets.
OutlineShape build_shape_index(RingView outer, RingsView holes);
// The handle views the caller's rings: a temporary outer ring would leave it dangling.
OutlineShape build_shape_index(OutlineRunContext& ctx, const Ring&& outer, RingsView holes) = delete;
OutlineShape build_shape_index(const Ring&& outer, RingsView holes) = delete;

// A new index; the row buckets and the hole tree only when `local_membership` allows them. With
// `defer_segment_tree` the segment tree is left for the first query that needs it.
std::shared_ptr<RegionIndex> build_region_index(RingView outer, RingsView holes, bool local_membership,
                                                bool defer_segment_tree = false);

// The region's segment trees, a deferred one built now: what every query walks. A query's answer is the
// same whichever way the segments are split between trees: the nearest segment is the least
// (distance, id), crossings are sorted before use and parities are sums.
SegmentTrees segment_trees(RegionIndex& index);
// The tree of the region's own segments alone (all of them, outside a layout run).
SegmentTreeView own_segment_tree(RegionIndex& index);

RegionKey join_ring_points(RingView outer, RingsView holes);

// Builds the subtree over segments[start, end) (sorted in place) and returns its node number.
std::uint64_t build_segment_tree(std::vector<BoundarySegment>& segments, std::vector<BoxTreeNode>& nodes,
                                 std::uint64_t start, std::uint64_t end);

RingRowIndex build_ring_row_index(RingView ring);

// Builds the subtree over indexed_holes[start, end) (sorted in place) from the holes' row boxes and
// returns its node number.
std::uint64_t build_hole_tree(std::span<const RingRowIndex> ring_rows, std::vector<std::uint64_t>& indexed_holes,
                              std::vector<BoxTreeNode>& nodes, std::uint64_t start, std::uint64_t end);

// Even-odd test through a ring's row buckets; false outside the box (x widened by `tolerance`).
bool point_in_ring_indexed(const RingRowIndex& rows, double x, double y, RingView ring, double tolerance);

// True when the point is inside one of the holes below `node` of the membership index's hole tree.
bool point_in_holes_indexed(const LocalMembershipIndex& membership, std::uint64_t node, double x, double y,
                            RingsView holes, double tolerance);

// --- Cache searches -------------------------------------------------------------------------------

struct CacheSearch {
    bool found = false;
    std::uint64_t position = 0;
};

// A region to look for: a built key, or the rings it would be built from (compared in place).
struct ShapeKeyCandidate {
    const RegionKey* built = nullptr;
    RingView outer;
    RingsView holes;
};

// Walks the entries in order, adding 1 to `position` for each one that does not match; the first
// match gives (true, position). Positions count on across calls, so a wrapped queue can be searched
// as two runs.
CacheSearch find_cached_shape(std::span<const RegionCacheEntry> entries, const ShapeKeyCandidate& candidate,
                              std::uint64_t& position);
CacheSearch find_cached_shape(std::span<const RegionKey> keys, const ShapeKeyCandidate& candidate,
                              std::uint64_t& position);

// A candidate cycle key: [G, 0, per group its length and its points' bit patterns, tag].
using CycleKey = std::vector<std::uint64_t>;
CycleKey build_cycle_key(RingsView groups, std::uint64_t tag);

struct CycleKeyCandidate {
    const CycleKey* built = nullptr;
    RingsView groups;
    std::uint64_t tag = 0;
};

CacheSearch find_cached_cycle(std::span<const CycleKey> keys, const CycleKeyCandidate& candidate,
                              std::uint64_t& position);

}  // namespace corv
