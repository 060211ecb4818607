#pragma once
// Helpers the v2.6 route solvers call while they lay and polish stones: evening out a ring's stones
// along its contour, nudged positions for one stone, the centre of a mask pixel, the farthest node of
// a graph, the link test on the component lattice, a grid's centres from an index on, and the sort
// key of stone-count allocations.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "outline/exact_grid.hpp"
#include "outline/ring.hpp"
#include "outline/ring_coverage.hpp"
#include "outline/shape_index.hpp"

namespace corv {

struct GuidedRing {
    double pitch = 0;
    double length = 0;                   // L, the ring's perimeter
    RingView points;
    std::span<const double> cumulative;  // cumulative_ring_lengths of points
};

// Sweeps over the ring's stones moving each along the ring towards its larger gap, through the grid
// (stones of corner value 105 or more never move; guided stones, corner value above 0, only with
// `move_guided` and within 0.18 pitch of their guide), until a sweep changes nothing or `max_sweeps`
// sweeps ran. Fewer than 4 stones are left alone.
void place_guided_stones(const GuidedRing& ring, std::span<double> positions, std::span<const std::size_t> grid_indices,
                         std::span<const double> guides, std::span<const double> corner_values, ExactStoneGrid& grid,
                         std::size_t max_sweeps, bool move_guided, TrialGridProfile* profile = nullptr);

struct NudgeCandidate {
    OutlinePoint centre;
    double moved = 0;  // distance from the stone's current centre
};

// Up to 14 positions for stone s nearest `target` (ties by the shorter move): its current centre,
// then rings of 12 positions at 0.14, 0.26, 0.34 (and, unless restricted, 0.4) pitch that lie in the
// shape, that the grid takes with s ignored (grid index grid_offset + s), and whose links to every
// neighbour of s are at most `max_link` long and inside the shape.
std::vector<NudgeCandidate> nudge_stone_candidates(std::span<const OutlinePoint> stones,
                                                   std::span<const std::uint8_t> restricted, double pitch,
                                                   const OutlineShape& shape, const ExactStoneGrid& grid,
                                                   std::size_t grid_offset,
                                                   std::span<const std::vector<std::size_t>> neighbours,
                                                   double max_link, std::size_t s, OutlinePoint target);

struct PixelWindow {
    std::uint64_t origin_column = 0;
    std::uint64_t origin_row = 0;
    std::uint64_t width = 0;  // pixels per row
    double pixel_width = 0;
    double pixel_height = 0;
};

// The centre of pixel k of the window in mm, rounded to 0.0001; NaN for a window of width 0.
OutlinePoint pixel_center_mm(const PixelWindow& window, std::uint64_t k);

struct FarthestNode {
    std::size_t node = 0;
    std::vector<std::uint64_t> distance;  // the largest value for unreached nodes
    std::vector<std::uint64_t> parent;    // the largest value for the start and unreached nodes
};

// Breadth-first from `start`; the farthest node, ties to the smaller x, then y.
FarthestNode bfs_farthest_node(std::span<const std::pair<std::uint64_t, std::uint64_t>> coordinates,
                               std::span<const std::vector<std::size_t>> adjacency, std::size_t start);

// Whether the point counts as inside the mask: in a set cell, or in the half of an empty cell
// towards exactly one set horizontal and one set vertical neighbour.
bool lattice_point_in_mask(const MaskComponentLabels& lattice, OutlinePoint p);

// The cheapest 8-neighbour path over set cells from cell a to cell b (window of ceil(2d) + 6 cells,
// costs up to 2.5 d), divided by the straight cell distance d; 999 when none is found.
double lattice_detour_ratio(const MaskComponentLabels& lattice, std::int64_t ax, std::int64_t ay, std::int64_t bx,
                            std::int64_t by);

// True when the straight link from a to b joins cells of one component, stays in the mask and its
// cells connect without a detour of more than 1.35 times the straight distance.
bool verify_lattice_link(const MaskComponentLabels& lattice, OutlinePoint a, OutlinePoint b);

// The centres of the grid's stones from index `start` on, base stones first.
std::vector<OutlinePoint> append_flattened_points(const ExactStoneGrid& grid, std::size_t start);

struct AllocationScore {
    bool over_limit = false;
    std::int64_t max_ratio = 0;  // maximum spacing ratio times 1e9
    std::int64_t variance = 0;   // spacing variance times 1e9
    std::uint64_t total = 0;
    friend auto operator<=>(const AllocationScore&, const AllocationScore&) = default;
};

AllocationScore score_count_allocation(std::span<const double> lengths, double unit, double limit,
                                       std::span<const std::uint64_t> counts);

}  // namespace corv
