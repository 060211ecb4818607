#pragma once
// Closed iso-lines of a field sampled at pixel centres, traced by marching squares over the field
// padded with a border of zeros (so shapes touching the image edge close), welded into a graph by
// their coordinates rounded to 1e-6 mm, and returned as rings in mm clamped into the frame.

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "outline/ring.hpp"

namespace corv {

struct RingVertexKey {
    std::int64_t x = 0;
    std::int64_t y = 0;
    friend bool operator==(const RingVertexKey&, const RingVertexKey&) = default;
};

struct RingVertexKeyHash {
    std::size_t operator()(const RingVertexKey& key) const noexcept;
};

struct RingGraphVertex {
    OutlinePoint point;
    std::vector<std::uint32_t> neighbours;  // insertion order; may repeat
};

struct RingGraph {
    std::vector<RingGraphVertex> vertices;
    std::unordered_map<RingVertexKey, std::uint32_t, RingVertexKeyHash> index;
};

// (round(x * 1e6), round(y * 1e6)), half away from zero, saturated; NaN gives 0.
RingVertexKey ring_vertex_key(OutlinePoint p);

// The vertex stored under the point's key, or a new one keeping this point.
std::uint32_t intern_ring_vertex(RingGraph& graph, OutlinePoint p);

// Interns a then b; joins them both ways when they are different vertices.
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
