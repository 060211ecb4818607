#pragma once
// The branches of a thinned mask: chains of skeleton pixels between end and junction pixels, closed
// loops and isolated pixels, longest first.

#include <cstdint>
#include <span>
#include <vector>

#include "contour/orderings.hpp"
#include "contour/thinning.hpp"

namespace corv {

// `skeleton`: w*h bytes, nonzero = skeleton pixel. Pixels are linked to their 4-neighbours, and
// diagonally only where neither pixel between them along an edge is set. Every link lies in exactly
// one branch; equal-length branches are ordered by their pixel indices.
std::vector<SkeletonBranch> trace_skeleton_graph(std::span<const std::uint8_t> skeleton, std::uint64_t w,
                                                 std::uint64_t h);
// The same branches of a thinning left as bits over its box, for a raster of w x h pixels.
std::vector<SkeletonBranch> trace_skeleton_graph_of_bits(const ThinnedBits& skeleton, std::uint64_t w, std::uint64_t h);
// The same, its graph built with the box's rows cut into at most `parts` parts, each round of them run
// by `round` (one body a part, every body on its own thread); the branches are the one-thread form's.
std::vector<SkeletonBranch> trace_skeleton_graph_of_bits(const ThinnedBits& skeleton, std::uint64_t w, std::uint64_t h,
                                                         const TeamRound& round, std::size_t parts);

}  // namespace corv
