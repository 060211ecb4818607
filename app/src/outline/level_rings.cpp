/*
 * Turns a sampled field into closed outlines at one level. The field is scanned as rows of cells
 * between neighbouring samples; a cell whose corners disagree about the level adds one or two
 * segments, whose end points are welded through a hash table into shared vertex ids. When the scan
 * is done, the segments become compressed neighbour lists, and walks along unused edges collect
 * the loops. The loops are then clamped into the frame, measured and sorted. The layout shifts
 * must be set before the first point is interned, and the order in which segments arrive fixes the
 * vertex ids and so where each ring starts.
 */
#include "outline/level_rings.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <numeric>

#include "common/geometry_indexes.hpp"
#include "common/splitmix64.hpp"
#include "outline/ring_arc.hpp"

namespace corv {

namespace {

// The most entries a walk's path may reach. A walk that gets there without returning to its start
// is dropped, and its edges stay flagged as walked.
constexpr std::size_t kWalkLimit = 200000;

std::int64_t key_component(double v) { return saturating_to_i64(std::round(v * 1e6)); }

// The fraction of the way from start to end at which the level is met: level 0.5 between 0 and 2
// gives 0.25. Nearly equal ends give the midpoint instead of a division by almost nothing, and the
// clamp keeps the point on its cell edge.
double crossing(double level, double start, double end) {
    const double span = end - start;
    if (std::fabs(span) <= 1e-15) return 0.5;
    double t = (level - start) / span;
    if (t < 0) t = 0;
    if (t > 1) t = 1;
    return t;
}

}  // namespace

void RingVertexIndex::set_layout(int x_shift, int y_shift) {
    // A shift of 0 to 62 is always defined on the 64-bit key parts.
    x_shift_ = std::clamp(x_shift, 0, 62);
    y_shift_ = std::clamp(y_shift, 0, 62);
}

std::size_t RingVertexIndex::home(const RingVertexKey& key) const {
    const auto row = static_cast<std::uint64_t>(key.y >> y_shift_);
    const auto column = static_cast<std::uint64_t>(key.x >> x_shift_);
    // Neighbouring columns of a row land four slots apart, leaving gaps for other vertices of the
    // same column. The mask stands in for a modulo only because the slot count is a power of two,
    // which grow() keeps by starting at 1024 and doubling.
    return static_cast<std::size_t>((splitmix64_mix(row) + column * 4) & (slots_.size() - 1));
}

void RingVertexIndex::grow() {
    std::vector<Slot> old(slots_.empty() ? 1024 : 2 * slots_.size());
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.id == kNone) continue;
        // The home slot depends on the table size, so each entry is placed afresh. The keys are
        // already distinct, so finding a free slot is enough and none are compared.
        std::size_t s = home(slot.key);
        while (slots_[s].id != kNone) s = (s + 1) & mask;
        slots_[s] = slot;
    }
}

std::uint32_t RingVertexIndex::insert(const RingVertexKey& key, std::uint32_t id, bool& added) {
    // Keeps the table at most half full, so the probe below always meets an empty slot and ends.
    // With 1024 slots, an insert arriving when 512 are filled doubles the table first. Growing
    // comes before the mask is taken, since it changes the size.
    if (2 * (size_ + 1) > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = home(key);; s = (s + 1) & mask) {
        Slot& slot = slots_[s];
        // Entries are never removed one by one, so the first empty slot on the probe path proves
        // that the key is absent.
        if (slot.id == kNone) {
            slot.key = key;
            slot.id = id;
            ++size_;
            added = true;
            return id;
        }
        if (slot.key == key) {
            added = false;
            return slot.id;
        }
    }
}

RingVertexKey ring_vertex_key(OutlinePoint p) { return {key_component(p.x), key_component(p.y)}; }

std::uint32_t intern_ring_vertex(RingGraph& graph, OutlinePoint p) {
    bool added = false;
    // The id offered is the index the point would get in points. Pushing the point exactly when
    // the id was taken keeps ids and indexes in step.
    const std::uint32_t id = graph.index.insert(ring_vertex_key(p), static_cast<std::uint32_t>(graph.points.size()), added);
    if (added) graph.points.push_back(p);
    return id;
}

void add_segment_edge(RingGraph& graph, OutlinePoint a, OutlinePoint b) {
    const std::uint32_t ia = intern_ring_vertex(graph, a);
    const std::uint32_t ib = intern_ring_vertex(graph, b);
    // Both ends can round to one key, as when the line clips a cell corner very closely. Such a
    // segment would be a loop from a vertex to itself, so it is left out.
    if (ia == ib) return;
    graph.edges.emplace_back(ia, ib);
}

// A counting sort: degrees are counted one place to the right, summed into offsets, and then each
// edge is written at both of its ends. Edges (0,1) and (1,2) give offsets 0, 1, 3, 4 and the list
// 1, 0, 2, 1.
RingAdjacency ring_adjacency(const RingGraph& graph) {
    RingAdjacency adj;
    const std::size_t n = graph.points.size();
    adj.offsets.assign(n + 1, 0);
    for (const auto& [a, b] : graph.edges) {
        ++adj.offsets[a + 1];
        ++adj.offsets[b + 1];
    }
    for (std::size_t v = 0; v < n; ++v) adj.offsets[v + 1] += adj.offsets[v];
    adj.list.resize(adj.offsets[n]);
    // Write cursors, one per vertex, so that offsets itself stays unchanged while the list fills.
    std::vector<std::uint32_t> next(adj.offsets.begin(), adj.offsets.end() - 1);
    for (const auto& [a, b] : graph.edges) {
        adj.list[next[a]++] = b;
        adj.list[next[b]++] = a;
    }
    return adj;
}

std::vector<Ring> extract_level_rings(std::span<const double> field, std::uint64_t w, std::uint64_t h,
                                      double frame_width, double frame_height, double level, double margin) {
    std::vector<Ring> rings;
    if (w == 0 || h == 0) return rings;
    const double sx = frame_width / static_cast<double>(w);
    const double sy = frame_height / static_cast<double>(h);
    const std::size_t fw = static_cast<std::size_t>(w);
    const std::size_t fh = static_cast<std::size_t>(h);
    // The padded grid value at (column i, row n), read straight from the field.
    auto g = [&](std::size_t i, std::size_t n) -> double {
        if (i == 0 || n == 0 || i > fw || n > fh) return 0.0;
        return field[(n - 1) * fw + (i - 1)];
    };
    // Padded column i is field column i - 1, whose centre lies at (i - 0.5) pixel widths. Column 0
    // therefore lies half a pixel outside the frame, and the final clamp pulls such points back
    // in.
    auto to_mm = [&](double gx, double gy) { return OutlinePoint{(gx - 0.5) * sx, (gy - 0.5) * sy}; };

    // Which padded grid values reach the level, one byte a column, for the two rows a row of cells
    // spans. A cell whose four corners agree is neither crossed nor visited, and eight such cells
    // are told apart from their neighbours by one comparison of words, so a pass over the field
    // reads each value once and touches only the cells its iso-line crosses.
    const std::size_t pw = fw + 2;
    // Uses the same test as the samples: at a level of 0 or below the zero border counts as
    // inside.
    const std::uint8_t pad = 0.0 >= level ? 1 : 0;
    std::vector<std::uint8_t> upper(pw), lower(pw);
    auto level_bits = [&](std::vector<std::uint8_t>& bits, std::size_t n) {
        if (n == 0 || n > fh) {
            std::fill(bits.begin(), bits.end(), pad);
            return;
        }
        const double* row = field.data() + (n - 1) * fw;
        std::uint8_t* out = bits.data() + 1;
        bits[0] = pad;
        bits[fw + 1] = pad;
        for (std::size_t i = 0; i < fw; ++i) out[i] = row[i] >= level ? 1 : 0;
    };
    auto word_at = [](const std::uint8_t* p) {
        std::uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };

    RingGraph graph;
    // One column (row) of the vertex table's layout is about a pixel's width of key units.
    auto layout_shift = [](double mm_per_pixel) { return std::ilogb(std::max(1.0, mm_per_pixel * 1e6)); };
    // A pixel 0.1 mm wide is 100000 key units, which gives a shift of 16, or 65536 units to a
    // column.
    graph.index.set_layout(layout_shift(sx), layout_shift(sy));
    // Adds the segments of one cell. Two cells sharing an edge may compute its crossing from
    // opposite ends, so the results can differ in the last bits; the rounded keys weld them into
    // one vertex.
    auto visit = [&](std::size_t i, std::size_t n, unsigned index) {
        const double tl = g(i, n), tr = g(i + 1, n), br = g(i + 1, n + 1), bl = g(i, n + 1);
        const double gi = static_cast<double>(i), gn = static_cast<double>(n);
        auto top = [&] { return to_mm(gi + crossing(level, tl, tr), gn); };
        auto right = [&] { return to_mm(gi + 1, gn + crossing(level, tr, br)); };
        auto bottom = [&] { return to_mm(gi + 1 - crossing(level, br, bl), gn + 1); };
        auto left = [&] { return to_mm(gi, gn + 1 - crossing(level, bl, tl)); };
        auto centre_inside = [&] {
            const double d = tl + br - tr - bl;
            // The value at the saddle point of the bilinear surface through the four corners, or
            // their mean where the denominator nearly vanishes.
            const double centre = std::fabs(d) <= 1e-12 ? (tl + tr + br + bl) / 4 : (tl * br - tr * bl) / d;
            return level <= centre;
        };
        switch (index) {
            case 1: add_segment_edge(graph, left(), top()); break;
            case 2: add_segment_edge(graph, top(), right()); break;
            case 3: add_segment_edge(graph, left(), right()); break;
            case 4: add_segment_edge(graph, right(), bottom()); break;
            case 5:
                // Two opposite corners are inside. With tl = br = 1 and tr = bl = 0 the centre is
                // 0.5: level 0.4 joins the inside corners and cuts off tr and bl, while level 0.6
                // cuts off tl and br separately.
                if (centre_inside()) {
                    add_segment_edge(graph, top(), right());
                    add_segment_edge(graph, bottom(), left());
                } else {
                    add_segment_edge(graph, top(), left());
                    add_segment_edge(graph, right(), bottom());
                }
                break;
            case 6: add_segment_edge(graph, top(), bottom()); break;
            case 7: add_segment_edge(graph, left(), bottom()); break;
            case 8: add_segment_edge(graph, bottom(), left()); break;
            case 9: add_segment_edge(graph, bottom(), top()); break;
            case 10:
                if (centre_inside()) {
                    add_segment_edge(graph, top(), left());
                    add_segment_edge(graph, right(), bottom());
                } else {
                    add_segment_edge(graph, top(), right());
                    add_segment_edge(graph, bottom(), left());
                }
                break;
            case 11: add_segment_edge(graph, bottom(), right()); break;
            case 12: add_segment_edge(graph, right(), left()); break;
            case 13: add_segment_edge(graph, right(), top()); break;
            case 14: add_segment_edge(graph, top(), left()); break;
            default: break;
        }
    };
    // Padded row 0 is loaded as lower because the first pass swaps it into upper.
    level_bits(lower, 0);
    for (std::size_t n = 0; n <= fh; ++n) {
        std::swap(upper, lower);
        level_bits(lower, n + 1);
        const std::uint8_t* t = upper.data();
        const std::uint8_t* d = lower.data();
        std::size_t i = 0;
        while (i <= fw) {
            // The word starting at i + 1 reads up to byte i + 8, so i + 9 bytes must exist.
            if (i + 9 <= pw) {
                const std::uint64_t a = word_at(t + i);
                // Zero means that nine neighbouring flags in both rows are all equal, so none of
                // these eight cells is crossed. Only equality counts, so byte order does not
                // matter.
                if (((a ^ word_at(t + i + 1)) | (a ^ word_at(d + i)) | (a ^ word_at(d + i + 1))) == 0) {
                    i += 8;
                    continue;
                }
            }
            const std::size_t end = std::min(i + 8, fw + 1);
            for (; i < end; ++i) {
                // The corners set the bits clockwise from the top left: 1, 2, 4, 8. With only the
                // two top corners inside the index is 3, a line from left to right.
                const unsigned index = t[i] | (t[i + 1] << 1) | (d[i + 1] << 2) | (d[i] << 3);
                if (index != 0 && index != 15) visit(i, n, index);
            }
        }
    }
    // Edges hold vertex ids, so the key table is no longer needed.
    graph.index = {};

    // An edge is walked once whichever way: each of its places in the two lists carries one flag,
    // and taking the edge sets all of them (repeated segments between the same two vertices share
    // it), so a look at the place being tried answers for the edge.
    const RingAdjacency adj = ring_adjacency(graph);
    graph.edges = {};
    std::vector<std::uint8_t> walked(adj.list.size(), 0);
    auto take = [&](std::uint32_t u, std::uint32_t v) {
        for (std::uint32_t k = adj.offsets[u]; k < adj.offsets[u + 1]; ++k)
            if (adj.list[k] == v) walked[k] = 1;
        for (std::uint32_t k = adj.offsets[v]; k < adj.offsets[v + 1]; ++k)
            if (adj.list[k] == u) walked[k] = 1;
    };
    std::vector<std::uint32_t> path;
    const std::size_t count = graph.points.size();
    for (std::uint32_t s = 0; s < count; ++s) {
        for (std::uint32_t first = adj.offsets[s]; first < adj.offsets[s + 1]; ++first) {
            if (walked[first]) continue;
            const std::uint32_t l = adj.list[first];
            take(s, l);
            path.assign({s, l});
            std::uint32_t prev = s;
            std::uint32_t cur = l;
            bool closed = false;
            while (path.size() < kWalkLimit) {
                bool moved = false;
                // Takes the first free edge in list order. Where more than two edges meet, the
                // order in which segments were recorded therefore decides which way the ring goes.
                for (std::uint32_t k = adj.offsets[cur]; k < adj.offsets[cur + 1]; ++k) {
                    const std::uint32_t j = adj.list[k];
                    if (j == prev || walked[k]) continue;
                    take(cur, j);
                    path.push_back(j);
                    prev = cur;
                    cur = j;
                    moved = true;
                    break;
                }
                if (!moved) break;
                if (cur == s) {
                    closed = true;
                    break;
                }
            }
            // A closed path repeats its start at the end, so four entries are a triangle, the
            // smallest ring kept. The copy below leaves out that repeated point.
            if (!closed || path.size() < 4) continue;
            Ring ring;
            ring.reserve(path.size() - 1);
            for (std::size_t e = 0; e + 1 < path.size(); ++e) ring.push_back(graph.points[path[e]]);
            rings.push_back(std::move(ring));
        }
    }

    const bool margined = margin > 0;
    const double lo_x = margined ? margin : 0.0, hi_x = margined ? frame_width - margin : frame_width;
    const double lo_y = margined ? margin : 0.0, hi_y = margined ? frame_height - margin : frame_height;
    for (Ring& ring : rings) {
        for (OutlinePoint& p : ring) {
            p.x = clamp_ordered(p.x, lo_x, hi_x);
            p.y = clamp_ordered(p.y, lo_y, hi_y);
        }
    }
    std::vector<double> perimeters(rings.size());
    // Measured after clamping, so the sort goes by the points actually returned.
    for (std::size_t i = 0; i < rings.size(); ++i) perimeters[i] = cumulative_ring_lengths(rings[i]).back();
    std::vector<std::size_t> order(rings.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorts indexes rather than rings, and equal perimeters keep the order in which they were
    // traced. Each index occurs once, so each ring is moved out just once below.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return perimeters[a] > perimeters[b]; });
    std::vector<Ring> sorted;
    sorted.reserve(rings.size());
    for (const std::size_t i : order) sorted.push_back(std::move(rings[i]));
    return sorted;
}

}  // namespace corv
