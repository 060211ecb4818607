#pragma once
// Closed iso-lines of a field sampled at pixel centres, traced by marching squares over the field
// padded with a border of zeros (so shapes touching the image edge close), welded into a graph by
// their coordinates rounded to 1e-6 mm, and returned as rings in mm clamped into the frame.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "outline/ring.hpp"

namespace corv {

struct RingVertexKey {
    std::int64_t x = 0;
    std::int64_t y = 0;
    friend bool operator==(const RingVertexKey&, const RingVertexKey&) = default;
};

// The vertices by key: open addressing with linear probing. A key's home slot keeps the key's
// column next to its neighbours' along a row (its row is hashed), so a tracing that interns points
// row by row probes the few rows of the table it is working in rather than the whole table. Keys
// are compared whole, so the layout changes only where a vertex is stored, never which one a key
// finds.
class RingVertexIndex {
public:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    // Keys whose x (y) agree above bit `x_shift` (`y_shift`) count as one column (row) for the
    // layout; about one pixel's width of key units suits a tracing. Set before the first insert.
    void set_layout(int x_shift, int y_shift);
    // The id filed under `key`, or `id` filed under it when it is absent (and then `added`).
    std::uint32_t insert(const RingVertexKey& key, std::uint32_t id, bool& added);

private:
    struct Slot {
        RingVertexKey key;
        std::uint32_t id = kNone;
    };
    std::size_t home(const RingVertexKey& key) const;
    void grow();

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
    int x_shift_ = 0;
    int y_shift_ = 0;
};

// Points welded by key, and the segments between different vertices in the order they came.
struct RingGraph {
    std::vector<OutlinePoint> points;  // a vertex keeps the first point interned under its key
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
    RingVertexIndex index;
};

// Each vertex's neighbours in the order its edges came (repeats kept), compressed: vertex v's are
// list[offsets[v]] to list[offsets[v + 1]].
struct RingAdjacency {
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> list;
    std::span<const std::uint32_t> neighbours(std::uint32_t v) const {
        return {list.data() + offsets[v], list.data() + offsets[v + 1]};
    }
};

RingAdjacency ring_adjacency(const RingGraph& graph);

// (round(x * 1e6), round(y * 1e6)), half away from zero, saturated; NaN gives 0.
RingVertexKey ring_vertex_key(OutlinePoint p);

// The vertex stored under the point's key, or a new one keeping this point.
std::uint32_t intern_ring_vertex(RingGraph& graph, OutlinePoint p);

// Interns a then b; records the edge between them when they are different vertices.
void add_segment_edge(RingGraph& graph, OutlinePoint a, OutlinePoint b);

// The closed rings of the field (w * h values, row-major) at `level`, longest first (stable). Points
// are clamped into [margin, frame - margin] when margin > 0, into [0, frame] otherwise.
std::vector<Ring> extract_level_rings(std::span<const double> field, std::uint64_t w, std::uint64_t h,
                                      double frame_width, double frame_height, double level, double margin);

// Clamps v into [lo, hi] by explicit comparisons, the lower bound first, so crossed bounds (a frame
// narrower than twice the margin) give hi rather than undefined behaviour.
inline double clamp_ordered(double v, double lo, double hi) {
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    return v;
}

}  // namespace corv
