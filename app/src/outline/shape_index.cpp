/*
 * Builds the search structures of a region (ring boxes, segment trees, row indexes for point
 * tests) and keeps recent ones in the run's route state. build_shape_index looks for a key that
 * equals the rings bit for bit, and on a miss walks the rings to build a new index. Segment trees
 * may be left pending and are then built by the first call that asks for them. Holes are often the
 * same between regions, so their segments, tree and rows can live in a part shared by several
 * indexes. Trees start at node 0, and building one reorders the items it covers.
 */
#include "outline/shape_index.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "common/exact_rounding.hpp"
#include "common/float_bits.hpp"
#include "common/splitmix64.hpp"

namespace corv {
namespace {

using float_bits::bits;

// Puts items [start, end) in the order of twice the box centre on the axis (IEEE total order), ties
// by `tie`, as far as the tree can tell: the split at mid = (start + end) / 2 is exact, and a half that
// becomes a leaf (8 items or fewer) is sorted in full. A half that becomes an inner node sorts itself
// again along its own axis, so its order here does not matter. The result is the tree a full sort
// gives, in O(n) per node instead of O(n log n).
template <class T, class BoxOf, class TieOf>
void order_by_box_centre(std::vector<T>& items, std::uint64_t start, std::uint64_t end, bool along_x, BoxOf box_of,
                         TieOf tie_of) {
    auto key = [&](const T& item) {
        const RingBox& b = box_of(item);
        return along_x ? signed_order_key(b.min_x + b.max_x) : signed_order_key(b.min_y + b.max_y);
    };
    auto less = [&](const T& l, const T& r) {
        // Integer keys keep this a strict order even for NaN coordinates, which nth_element
        // requires; the tie value then makes the order unique, whatever order the items came in.
        const std::int64_t kl = key(l);
        const std::int64_t kr = key(r);
        if (kl != kr) return kl < kr;
        return tie_of(l) < tie_of(r);
    };
    const auto first = items.begin() + static_cast<std::ptrdiff_t>(start);
    const auto last = items.begin() + static_cast<std::ptrdiff_t>(end);
    const std::uint64_t mid = (start + end) / 2;
    const auto middle = items.begin() + static_cast<std::ptrdiff_t>(mid);
    std::nth_element(first, middle, last, less);
    // With 15 items the halves have 7 and 8 and both are sorted; with 20 they have 10 each and are
    // left to their own split.
    if (mid - start <= 8) std::sort(first, middle, less);
    if (end - mid <= 8) std::sort(middle, last, less);
}

// Builds the subtree of items [start, end) and returns its node number: a leaf of at most 8 items,
// otherwise split at the middle along the longer side of the box and built on both halves.
template <class T, class BoxOf, class TieOf>
std::uint64_t build_box_tree(std::vector<T>& items, std::vector<BoxTreeNode>& nodes, std::uint64_t start,
                             std::uint64_t end, BoxOf box_of, TieOf tie_of) {
    BoxTreeNode node;
    for (std::uint64_t i = start; i < end; ++i) node.box.add(box_of(items[i]));
    node.start = start;
    node.end = end;
    const std::uint64_t number = nodes.size();
    // The parent is stored before its children, so a build into an empty vector has its root at 0.
    // For 17 items, node 0 covers [0, 17), leaf 1 covers [0, 8), and node 2 covers [8, 17) and
    // splits again at 12.
    nodes.push_back(node);
    if (end - start <= 8) return number;
    const bool along_x = (node.box.max_x - node.box.min_x) >= (node.box.max_y - node.box.min_y);
    order_by_box_centre(items, start, end, along_x, box_of, tie_of);
    const std::uint64_t mid = (start + end) / 2;
    const std::uint64_t left = build_box_tree(items, nodes, start, mid, box_of, tie_of);
    const std::uint64_t right = build_box_tree(items, nodes, mid, end, box_of, tie_of);
    // The node is reached by number because the recursive calls append to the vector and may move
    // it.
    nodes[number].inner = true;
    nodes[number].left = left;
    nodes[number].right = right;
    return number;
}

bool key_matches_rings(const RegionKey& key, RingView outer, RingsView holes, std::size_t expected_length) {
    // The length test must come first: with it and the size checks on each ring, the reads below
    // cannot run past the key.
    if (key.size() != expected_length || key[0] != holes.size()) return false;
    std::size_t w = 1;
    auto ring_matches = [&](RingView ring) {
        if (key[w++] != ring.size()) return false;
        for (const OutlinePoint& p : ring) {
            if (key[w] != bits(p.x) || key[w + 1] != bits(p.y)) return false;
            w += 2;
        }
        return true;
    };
    if (!ring_matches(outer)) return false;
    for (const Ring& hole : holes) {
        if (!ring_matches(hole)) return false;
    }
    return true;
}

std::size_t region_key_length(RingView outer, RingsView holes) {
    std::size_t points = outer.size();
    for (const Ring& h : holes) points += h.size();
    // One word for the hole count, one size for the outer ring and one for each hole, and two
    // words per point. An outer ring of 4 points with one hole of 3 gives 1 + 14 + 2 = 17.
    return holes.size() + 2 * points + 2;
}

bool shape_candidate_matches(const RegionKey& key, const ShapeKeyCandidate& c) {
    // A ready key is compared directly; otherwise the rings are compared in place, which avoids
    // allocating a key just for the search.
    if (c.built != nullptr) return key == *c.built;
    return key_matches_rings(key, c.outer, c.holes, region_key_length(c.outer, c.holes));
}

// The cache searches' one walk: `position` counts on past every item that `matches` refuses.
template <class Item, class Matches>
CacheSearch search_in_order(std::span<const Item> items, std::uint64_t& position, Matches matches) {
    // `position` belongs to the caller and is not reset, so it can run on over several lists.
    // Starting from 0, a match on the third item gives 2, and five refusals give 5 with found
    // false.
    for (const Item& item : items) {
        if (matches(item)) return {true, position};
        ++position;
    }
    return {false, position};
}

bool all_finite_rings(RingView outer, RingsView holes) {
    auto finite = [](RingView ring) {
        return std::all_of(ring.begin(), ring.end(),
                           [](const OutlinePoint& p) { return std::isfinite(p.x) && std::isfinite(p.y); });
    };
    return finite(outer) && std::all_of(holes.begin(), holes.end(), [&](const Ring& h) { return finite(h); });
}

void append_segments(RingView ring, std::uint64_t ring_number, std::vector<BoundarySegment>& out) {
    const std::size_t n = ring.size();
    // A ring of two points still yields two segments, one there and one back.
    if (n < 2) return;
    auto push = [&](OutlinePoint a, OutlinePoint b) {
        BoundarySegment s;
        s.box.add(a.x, a.y);
        s.box.add(b.x, b.y);
        s.a = a;
        s.b = b;
        s.ring = ring_number;
        // The id records the place in ring order; it settles ties in the tree build, which then
        // moves the segments around.
        s.id = out.size();
        out.push_back(s);
    };
    for (std::size_t i = 0; i + 1 < n; ++i) push(ring[i], ring[i + 1]);
    push(ring[n - 1], ring[0]);
}

}  // namespace

std::size_t SegmentMemoHash::operator()(const SegmentMemoKey& k) const noexcept {
    std::uint64_t h = 0x9e3779b97f4a7c15ull;
    // Each word is mixed into the running value before the next one enters, so the order of the
    // words counts: swapping a link's ends feeds a different sequence.
    for (std::uint64_t w : k) h = splitmix64_finalize(h ^ w);
    return static_cast<std::size_t>(h);
}

namespace {

// The local membership index of a region; with `shared`, its holes' rows and tree are those of the
// shared hole segments (built there once).
LocalMembershipIndex build_membership(RingView outer, RingsView holes, HoleSegments* shared) {
    LocalMembershipIndex lm;
    lm.ring_rows.reserve(shared != nullptr ? 1 : holes.size() + 1);
    // Row 0 is the outer ring and row k + 1 is hole k, the same numbering the segments use.
    lm.ring_rows.push_back(build_ring_row_index(outer));
    if (shared != nullptr) {
        if (!shared->membership) {
            // The empty outer ring takes up row 0, so the shared holes keep the numbers k + 1 they
            // have in an unshared index.
            shared->membership =
                std::make_shared<const LocalMembershipIndex>(build_membership(RingView{}, holes, nullptr));
        }
        lm.shared_holes = shared->membership;
        return lm;
    }
    for (std::size_t k = 0; k < holes.size(); ++k) {
        lm.ring_rows.push_back(build_ring_row_index(holes[k]));
        // A hole of fewer than 3 points keeps its row so the numbering holds, but stays out of the
        // tree because it can contain no point.
        if (holes[k].size() >= 3) lm.indexed_holes.push_back(k + 1);
    }
    if (!lm.indexed_holes.empty()) {
        build_hole_tree(lm.ring_rows, lm.indexed_holes, lm.holes_tree, 0, lm.indexed_holes.size());
    }
    return lm;
}

// The index; with `shared` the holes' segments, rows and tree are left to it.
std::shared_ptr<RegionIndex> build_region_index(RingView outer, RingsView holes, bool local_membership,
                                                bool defer_segment_tree, std::shared_ptr<HoleSegments> shared) {
    const bool shared_holes = shared != nullptr;
    auto index = std::make_shared<RegionIndex>();
    RegionIndex& ix = *index;
    // m becomes the largest absolute coordinate, but at least 1, and sets the tolerance below:
    // coordinates up to 500 give 5e-6 + 1e-5 = 1.5e-5.
    double m = 1.0;
    ix.ring_boxes.reserve(holes.size() + 1);
    std::size_t total = outer.size();
    if (!shared_holes) {
        for (const Ring& h : holes) total += h.size();
    }
    ix.segments.reserve(total);
    auto walk = [&](RingView ring, std::uint64_t number) {
        RingBox box;
        for (const OutlinePoint& p : ring) {
            box.add(p.x, p.y);
            if (!std::isfinite(p.x) || !std::isfinite(p.y)) ix.all_finite = false;
            const double ax = std::fabs(p.x);
            const double ay = std::fabs(p.y);
            if (ax > m) m = ax;
            if (ay > m) m = ay;
        }
        // Boxes are stored for the holes even when their segments are shared, since the crossing
        // search looks them up by ring number.
        ix.ring_boxes.push_back(box);
        if (number == 0 || !shared_holes) append_segments(ring, number, ix.segments);
    };
    walk(outer, 0);
    for (std::size_t k = 0; k < holes.size(); ++k) walk(holes[k], k + 1);

    // With a non-finite point neither tree nor membership is made, and callers must check
    // all_finite before they rely on them.
    if (ix.all_finite) {
        ix.segment_tree_pending = !ix.segments.empty();
        if (!defer_segment_tree) own_segment_tree(ix);
        // Row indexes are made from 8 holes or 128 outer points on; smaller regions and
        // coordinates beyond a million go without.
        if (local_membership && m <= 1'000'000.0 && (holes.size() >= 8 || outer.size() >= 128)) {
            ix.membership = build_membership(outer, holes, shared.get());
        }
    }
    ix.tolerance = m * 1e-8 + 1e-5;
    // The pointer may be moved away only now, as build_membership above still needed it.
    ix.hole_segments = std::move(shared);
    return index;
}

// The holes' segments of the run's cache when it holds these holes, bit for bit; else new ones,
// stored in place of the least recently used.
std::shared_ptr<HoleSegments> shared_hole_segments(RouteState& route, RingsView holes) {
    std::vector<HoleSegmentsEntry>& cache = route.hole_segments;
    const std::size_t length = region_key_length(RingView{}, holes);
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (key_matches_rings(it->key, RingView{}, holes, length)) {
            // The rotation moves the hit to the back and keeps the others in order, so the front
            // stays the least recently used.
            std::rotate(it, it + 1, cache.end());
            return cache.back().segments;
        }
    }
    auto part = std::make_shared<HoleSegments>();
    for (std::size_t k = 0; k < holes.size(); ++k) append_segments(holes[k], k + 1, part->segments);
    part->pending = !part->segments.empty();
    // Erasing an entry drops only the cache's reference; indexes that hold the part keep it alive.
    if (cache.size() >= kHoleSegmentsLimit) cache.erase(cache.begin());
    cache.push_back({join_ring_points(RingView{}, holes), part});
    return part;
}

}  // namespace

std::shared_ptr<RegionIndex> build_region_index(RingView outer, RingsView holes, bool local_membership,
                                                bool defer_segment_tree) {
    // Without a shared part the index owns the segments of all its rings.
    return build_region_index(outer, holes, local_membership, defer_segment_tree, nullptr);
}

SegmentTreeView own_segment_tree(RegionIndex& index) {
    // The build sorts the segments in place, so positions in index.segments taken before the first
    // call no longer hold after it.
    if (index.segment_tree_pending) {
        build_segment_tree(index.segments, index.segment_tree, 0, index.segments.size());
        index.segment_tree_pending = false;
    }
    return {index.segment_tree, index.segments, 0};
}

SegmentTrees segment_trees(RegionIndex& index) {
    SegmentTrees out;
    const SegmentTreeView own = own_segment_tree(index);
    if (!own.nodes.empty()) out.views[out.count++] = own;
    if (index.hole_segments) {
        HoleSegments& h = *index.hole_segments;
        // The pending flag sits in the shared part, so the first region to ask builds the holes'
        // tree for all regions that use it.
        if (h.pending) {
            build_segment_tree(h.segments, h.tree, 0, h.segments.size());
            h.pending = false;
        }
        // The last value is the number of the region's own segments. With 4 outer edges, ids 0 to
        // 3, it is 4: the id the first hole segment would have in one joint list.
        if (!h.tree.empty()) out.views[out.count++] = {h.tree, h.segments, index.segments.size()};
    }
    return out;
}

OutlineShape build_shape_index(RingView outer, RingsView holes) {
    return {outer, holes, build_region_index(outer, holes, false)};
}

OutlineShape build_shape_index(OutlineRunContext& ctx, RingView outer, RingsView holes) {
    // Outside a layout run nothing is cached or counted, and the index gets no local membership.
    if (!ctx.route) return build_shape_index(outer, holes);
    RouteState& route = *ctx.route;
    std::size_t points = outer.size();
    for (const Ring& h : holes) points += h.size();
    // The points of all rings count: 400 outer points and 112 in holes make 512, which is large.
    const bool large = points >= 512;
    const bool counting = route.count_profile;
    if (counting) ++route.counters.region_requests;

    // Small regions are kept only while a contour scope has installed a queue; without one the
    // index is built and handed to the caller alone.
    RegionQueue* queue = large ? &route.large_queue : (route.small_queue ? &*route.small_queue : nullptr);
    auto build = [&] {
        std::shared_ptr<HoleSegments> shared;
        // Regions with non-finite points do not share holes, as no tree is ever built for them.
        if (!holes.empty() && all_finite_rings(outer, holes)) shared = shared_hole_segments(route, holes);
        auto index = build_region_index(outer, holes, route.local_membership, true, std::move(shared));
        if (counting) {
            ++route.counters.region_builds;
            if (index->membership) ++route.counters.local_membership_builds;
        }
        return index;
    };
    if (queue == nullptr) return {outer, holes, build()};

    std::uint64_t position = 0;
    const CacheSearch hit = find_cached_shape(*queue, ShapeKeyCandidate{nullptr, outer, holes}, position);
    if (hit.found) {
        const auto at = queue->begin() + static_cast<std::ptrdiff_t>(hit.position);
        std::rotate(at, at + 1, queue->end());  // most recently used at the back
        if (counting) {
            ++route.counters.region_cache_hits;
            if (!large) ++route.counters.small_cache_hits;
        }
        // The shape pairs the caller's rings with the cached index, which fits because the key
        // matched every coordinate bit.
        return {outer, holes, queue->back().index};
    }
    auto index = build();
    // Eviction follows the build, so a build that throws leaves the queue as it was. Shapes that
    // still hold the evicted index are not affected.
    if (queue->size() >= 8) {
        queue->erase(queue->begin());
        if (counting) ++route.counters.region_evictions;
    }
    queue->push_back({join_ring_points(outer, holes), index});
    if (counting && large) {
        route.counters.large_cache_peak_entries =
            std::max<std::uint64_t>(route.counters.large_cache_peak_entries, queue->size());
    }
    return {outer, holes, std::move(index)};
}

RegionKey join_ring_points(RingView outer, RingsView holes) {
    RegionKey key;
    key.reserve(region_key_length(outer, holes));
    key.push_back(holes.size());
    auto push_ring = [&](RingView ring) {
        // The size in front of each ring keeps keys apart that hold the same points divided
        // differently among the rings. A triangle without holes gives {0, 3, then six
        // coordinates}, 8 words.
        key.push_back(ring.size());
        for (const OutlinePoint& p : ring) {
            key.push_back(bits(p.x));
            key.push_back(bits(p.y));
        }
    };
    push_ring(outer);
    for (const Ring& h : holes) push_ring(h);
    return key;
}

std::uint64_t build_segment_tree(std::vector<BoundarySegment>& segments, std::vector<BoxTreeNode>& nodes,
                                 std::uint64_t start, std::uint64_t end) {
    return build_box_tree(
        segments, nodes, start, end, [](const BoundarySegment& s) -> const RingBox& { return s.box; },
        [](const BoundarySegment& s) { return s.id; });
}

namespace {

// The lists of all bands lie end to end: band b owns edges[offsets[b]] up to, but not including,
// edges[offsets[b + 1]].
struct Banding {
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint64_t> edges;
};

// Lists every edge whose y extent meets a band of height 1 / scale from min_y, in edge order; edges
// with equal end heights are left out (they never count), heights beyond the last band fall into it.
Banding band_edges(RingView ring, double min_y, std::size_t count, double scale) {
    const std::size_t n = ring.size();
    std::vector<std::uint64_t> lo(n, 1);
    std::vector<std::uint64_t> hi(n, 0);  // lo > hi: not listed
    std::vector<std::uint32_t> counts(count + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        // Edge i ends at point i, so edge 0 is the closing edge from the last point to the first.
        // This differs from the order in append_segments.
        const OutlinePoint s = ring[i == 0 ? n - 1 : i - 1];
        const OutlinePoint e = ring[i];
        if (s.y == e.y) continue;
        // With min_y = 0 and scale = 0.5, an edge from height 3 to 7 gives floor(1.5) = 1 and
        // floor(3.5) = 3 and is listed in bands 1, 2 and 3.
        std::uint64_t l = saturating_u64(std::floor((std::min(s.y, e.y) - min_y) * scale));
        std::uint64_t u = saturating_u64(std::floor((std::max(s.y, e.y) - min_y) * scale));
        // A height equal to the ring's maximum works out as band `count`, one too many, and is
        // pulled back into the last band.
        l = std::min<std::uint64_t>(l, count - 1);
        if (u < l) continue;
        u = std::min<std::uint64_t>(u, count - 1);
        lo[i] = l;
        hi[i] = u;
        for (std::uint64_t b = l; b <= u; ++b) ++counts[b + 1];
    }
    Banding out;
    out.offsets.assign(count + 1, 0);
    // Running sums turn counts into start positions: bands with 2, 0 and 3 edges get the offsets
    // 0, 2, 2, 5.
    for (std::size_t b = 0; b < count; ++b) out.offsets[b + 1] = out.offsets[b] + counts[b + 1];
    out.edges.resize(out.offsets[count]);
    // Each band gets a write cursor at its start. Going through the edges in rising order a second
    // time keeps every band's list sorted by edge number.
    std::vector<std::uint32_t> fill(out.offsets.begin(), out.offsets.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        if (lo[i] > hi[i]) continue;
        for (std::uint64_t b = lo[i]; b <= hi[i]; ++b) out.edges[fill[b]++] = i;
    }
    return out;
}

}  // namespace

RingRowIndex build_ring_row_index(RingView ring) {
    RingRowIndex rows;
    rows.box = ring_box(ring);
    const std::size_t n = ring.size();
    const double h = rows.box.max_y - rows.box.min_y;
    // Writing the test as !(h > 0) also catches a NaN height.
    if (n < 3 || !(h > 0) || !std::isfinite(h)) return rows;  // a single empty bucket

    auto copy_ends = [&](std::span<const std::uint64_t> edges) {
        rows.band_ends.resize(edges.size());
        for (std::size_t k = 0; k < edges.size(); ++k) {
            const std::uint64_t i = edges[k];
            // Copied ends let the point test read one contiguous run of memory instead of looking
            // up two ring points per edge.
            rows.band_ends[k] = {ring[i == 0 ? n - 1 : i - 1], ring[i]};
        }
    };
    // One bucket for 8 points, kept between 1 and 64: 5 points give 1, 100 give 12 and 600 give
    // 64.
    const std::size_t buckets = std::max<std::size_t>(1, std::min<std::size_t>(64, n / 8));
    const double scale = static_cast<double>(buckets) / h;
    if (std::isinf(scale)) {
        // A height too small to cut: one bucket (and one band) holding every edge.
        rows.offsets = {0, static_cast<std::uint32_t>(n)};
        rows.edges.resize(n);
        for (std::size_t i = 0; i < n; ++i) rows.edges[i] = i;
        // A scale of 0 sends every height to bucket 0, the one that holds all edges.
        rows.scale = 0;
        rows.band_offsets = rows.offsets;
        rows.band_scale = 0;
        copy_ends(rows.edges);
        return rows;
    }
    rows.scale = scale;
    Banding coarse = band_edges(ring, rows.box.min_y, buckets, scale);
    rows.offsets = std::move(coarse.offsets);
    rows.edges = std::move(coarse.edges);

    std::size_t bands = buckets * RingRowIndex::kBandsPerBucket;
    double band_scale = scale * static_cast<double>(RingRowIndex::kBandsPerBucket);
    // The finer scale can overflow where the coarse one did not; the bands then fall back to the
    // buckets.
    if (std::isinf(band_scale)) {
        bands = buckets;
        band_scale = scale;
    }
    const Banding fine = band_edges(ring, rows.box.min_y, bands, band_scale);
    rows.band_offsets = fine.offsets;
    rows.band_scale = band_scale;
    copy_ends(fine.edges);
    return rows;
}

std::uint64_t build_hole_tree(std::span<const RingRowIndex> ring_rows, std::vector<std::uint64_t>& indexed_holes,
                              std::vector<BoxTreeNode>& nodes, std::uint64_t start, std::uint64_t end) {
    // The tree sorts ring numbers, not rings, so ring_rows keeps its order and only indexed_holes
    // is rearranged.
    return build_box_tree(
        indexed_holes, nodes, start, end, [&](std::uint64_t k) -> const RingBox& { return ring_rows[k].box; },
        [](std::uint64_t k) { return k; });
}

bool point_in_ring_indexed(const RingRowIndex& rows, double x, double y, RingView ring, double tolerance) {
    const std::size_t n = ring.size();
    if (n < 3) return false;
    const RingBox& box = rows.box;
    // The tolerance widens the box in x alone; a y outside the ring's exact range is refused at
    // once.
    if (y < box.min_y || y > box.max_y || x < box.min_x - tolerance || x > box.max_x + tolerance) return false;
    // The band of y lists, like the bucket of y, every edge that can count for y (a superset of them:
    // the parity is the same), with fewer others. Its copied ends are the ring's own points: an index
    // is only ever used with the rings it was built from, bit for bit.
    const std::uint64_t last = rows.band_offsets.size() - 2;
    // The offsets have one entry more than there are bands, so the last band is size - 2. With 20
    // bands over a height of 10, y at the top gives 20 and is clamped to 19.
    const std::uint64_t b = std::min(saturating_u64(std::floor((y - box.min_y) * rows.band_scale)), last);
    bool inside = false;
    const RingRowIndex::EdgeEnds* it = rows.band_ends.data() + rows.band_offsets[b];
    const RingRowIndex::EdgeEnds* const stop = rows.band_ends.data() + rows.band_offsets[b + 1];
    // Every crossing to the right flips the result, so an odd number means inside; the loop must
    // therefore see the whole band.
    for (; it != stop; ++it) inside ^= edge_crosses_right(x, y, it->s, it->e);
    return inside;
}

bool point_in_holes_indexed(const LocalMembershipIndex& membership, std::uint64_t node, double x, double y,
                            RingsView holes, double tolerance) {
    for (;;) {
        // The tree must not be empty. For a region with shared holes it is the tree of
        // shared_holes that has to be passed, since the region's own membership then has only the
        // outer row.
        const BoxTreeNode& nd = membership.holes_tree[node];
        // The condition is negated as a whole, so a NaN coordinate fails it and counts as outside.
        if (!(nd.box.min_x - tolerance <= x && x <= nd.box.max_x + tolerance && nd.box.min_y - tolerance <= y &&
              y <= nd.box.max_y + tolerance)) {
            return false;
        }
        if (!nd.inner) {
            for (std::uint64_t i = nd.start; i < nd.end; ++i) {
                const std::uint64_t k = membership.indexed_holes[i];
                // Ring numbers count the outer ring as 0, hence holes[k - 1].
                if (point_in_ring_indexed(membership.ring_rows[k], x, y, holes[k - 1], tolerance)) return true;
            }
            return false;
        }
        if (point_in_holes_indexed(membership, nd.left, x, y, holes, tolerance)) return true;
        node = nd.right;
    }
}

CacheSearch find_cached_shape(std::span<const RegionCacheEntry> entries, const ShapeKeyCandidate& candidate,
                              std::uint64_t& position) {
    // The search leaves the entries in place; moving a hit to the back is up to the caller.
    return search_in_order(entries, position,
                           [&](const RegionCacheEntry& e) { return shape_candidate_matches(e.key, candidate); });
}

CacheSearch find_cached_shape(std::span<const RegionKey> keys, const ShapeKeyCandidate& candidate,
                              std::uint64_t& position) {
    return search_in_order(keys, position, [&](const RegionKey& k) { return shape_candidate_matches(k, candidate); });
}

CycleKey build_cycle_key(RingsView groups, std::uint64_t tag) {
    CycleKey key;
    std::size_t length = 3;
    for (const Ring& g : groups) length += 1 + 2 * g.size();
    key.reserve(length);
    key.push_back(groups.size());
    // This word is a fixed 0 that cycle_candidate_matches checks, so the two must change together.
    // One group of 2 points with tag 7 gives {1, 0, 2, x, y, x, y, 7}: 3 + 1 + 4 = 8 words.
    key.push_back(0);
    for (const Ring& g : groups) {
        key.push_back(g.size());
        for (const OutlinePoint& p : g) {
            key.push_back(bits(p.x));
            key.push_back(bits(p.y));
        }
    }
    key.push_back(tag);
    return key;
}

namespace {

bool cycle_candidate_matches(const CycleKey& key, const CycleKeyCandidate& c) {
    if (c.built != nullptr) return key == *c.built;
    std::size_t before_tag = 2;
    for (const Ring& g : c.groups) before_tag += 1 + 2 * g.size();
    // Length and tag are cheap to compare and settle most mismatches before a coordinate is read;
    // the length also keeps the reads below within the key.
    if (key.size() != before_tag + 1 || key.back() != c.tag) return false;
    if (key[0] != c.groups.size() || key[1] != 0) return false;
    std::size_t w = 2;
    for (const Ring& g : c.groups) {
        // Checking each group's size keeps w in step with the key, so the coordinates compared
        // belong to the same group on both sides.
        if (key[w++] != g.size()) return false;
        for (const OutlinePoint& p : g) {
            if (key[w] != bits(p.x) || key[w + 1] != bits(p.y)) return false;
            w += 2;
        }
    }
    return w == before_tag;
}

}  // namespace

CacheSearch find_cached_cycle(std::span<const CycleKey> keys, const CycleKeyCandidate& candidate,
                              std::uint64_t& position) {
    // Bare keys go through the same walk as the region caches, so `position` carries on from the
    // caller's value here too.
    return search_in_order(keys, position, [&](const CycleKey& k) { return cycle_candidate_matches(k, candidate); });
}

}  // namespace corv
