#pragma once
// Short ordered lists of alternative centres for one stone of a link under repair: candidates on
// rings around the stone that keep its disc inside the shape, clear of every other stone and still
// linked to its other chain neighbour (the anchor). The stone's own centre is always a candidate.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/int128.hpp"
#include "contour/contour_units.hpp"
#include "contour/grid.hpp"
#include "contour/segment_walk.hpp"
#include "contour/solver_records.hpp"

namespace corv {

struct RelocationCandidate {
    std::int64_t x = 0;
    std::int64_t y = 0;
    i128 displacement_sq = 0;  // from the stone's current centre
};

// What the repair pass hands to every search; nothing in it is changed.
struct RelocationContext {
    std::span<const ResearchStone> stones;
    double pitch = 0;
    i128 pitch_sq = 0;
    RegionRaster raster;
    std::int64_t disc_radius = 0;
    const StoneGrid* grid = nullptr;  // cell = pitch, entry index = stone index
    std::size_t ignore_a = 0;         // the two stones of the link under repair
    std::size_t ignore_b = 0;
    double normal_x = 0;  // unit normal of the link's chord (gradient search only)
    double normal_y = 0;
};

// The current centre, then the points of the rings 0.14, 0.26, 0.34, 0.4 pitch (12 directions) that
// pass the disc test, the clearance test and (unless skipped) the link tests to the anchor; ordered
// by squared distance to the target, then squared displacement (stable), at most 14.
std::vector<RelocationCandidate> relocate_by_ring_search(const RelocationContext& context, std::size_t stone,
                                                         UnitPoint anchor, UnitPoint target, bool skip_link_length,
                                                         bool skip_link_mask);
// The current centre, then the points of the rings 0.14 .. 0.56 pitch (12 directions) that pass the
// same tests and, beyond 0.26 pitch, go into the shape or across the chord; ordered by squared
// displacement (stable), at most 18.
std::vector<RelocationCandidate> relocate_by_gradient(const RelocationContext& context, std::size_t stone,
                                                      UnitPoint anchor, bool skip_link_length, bool skip_link_mask);

}  // namespace corv
