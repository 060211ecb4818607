#pragma once
// The even-odd inside test over closed rings, with the edges filed by height once so that a test
// visits only the edges whose y-range holds the point. Each edge is tested exactly as
// point_in_rings tests it, and parity does not depend on the order of the edges, so the answers
// are those of point_in_rings.

#include <cstdint>
#include <vector>

#include "common/geometry_indexes.hpp"

namespace corv {

struct CrossingEdge {
    PlanePoint later;    // the ring's point i
    PlanePoint earlier;  // the point before it (the last one for the first point)
};

struct RingCrossingIndex {
    double low = 0.0;  // least y of any edge that can count
    double high = 0.0;
    double bands_per_mm = 0.0;
    std::vector<std::uint32_t> band_start;  // band b holds edges[band_start[b], band_start[b + 1])
    std::vector<CrossingEdge> edges;
};

RingCrossingIndex build_ring_crossings(const std::vector<PlaneRing>& rings);

// point_in_rings over the rings the index was built from.
bool rings_contain(const RingCrossingIndex& index, double x, double y);

// The source outline as Smart Repair reads it: the nearest-edge index and the inside test.
struct SourcePaths {
    SegmentIndex segments;
    RingCrossingIndex crossings;
};

}  // namespace corv
