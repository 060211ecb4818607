#pragma once
// The working state of one route layout and its stages: corner pins, tip spines and twin forks, span
// counts with their symmetry groups, span filling, slide relaxation, pruning, bridges, the corner
// redistribution and the medial bar pass. `build_route_layout` runs them in order; each stage reads
// the grid and the route stone columns the previous one left and leaves them updated.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "outline/exact_grid.hpp"
#include "outline/ring.hpp"
#include "outline/ring_helpers.hpp"
#include "outline/run_context.hpp"
#include "outline/shape_index.hpp"

namespace corv {

struct CornerPin {
    double s = 0;
    std::size_t stone = 0;
    double angle = 0;  // degrees
};

struct TipSpine {
    std::vector<std::size_t> spine;  // from the tip inwards
    std::size_t tip = 0;
    bool forked = false;
    std::size_t fork1 = 0;
    std::size_t fork2 = 0;
};

struct RouteStone {
    double s = 0;
    std::size_t stone = 0;
    double home = 0;
    double angle = 0;
    std::uint8_t locked = 0;
};

// The route stones as five parallel columns, in route order.
struct RouteColumns {
    std::vector<double> s;
    std::vector<std::size_t> stone;
    std::vector<double> home;
    std::vector<double> angle;
    std::vector<std::uint8_t> locked;

    std::size_t size() const { return s.size(); }
    void push(const RouteStone& r);
    void erase(std::size_t i);
    std::vector<RouteStone> records() const;
    void assign(std::span<const RouteStone> records);
    // Stable sort by s.
    void sort_by_arc();
};

struct RouteLayoutCounters {
    std::uint64_t corner_pins = 0;
    std::uint64_t symmetry_groups = 0;
    std::uint64_t twin_forks = 0;
    std::uint64_t pruned = 0;
    std::uint64_t bridges = 0;
    std::uint64_t redistribution_passes = 0;
    std::uint64_t spine_stones = 0;
    std::uint64_t medial_bar_stones = 0;
    std::uint64_t medial_rescued = 0;
};

using RouteLayoutFrame = OutlineRunFrame;

struct RouteLayoutState {
    OutlineRunContext& ctx;
    RingView route_ring;
    std::vector<double> cumulative;
    double length = 0;  // P
    RingView shape_ring;
    RingsView holes;
    OutlineShape shape;
    RouteLayoutFrame frame;
    std::span<const OutlinePoint> placed;
    ExactStoneGrid grid;
    std::vector<CornerPin> pins;
    std::vector<CornerPin> twin_pins;
    std::vector<TipSpine> spines;
    RouteColumns route;
    RouteLayoutCounters counters;

    double wrap(double s) const;
    OutlinePoint ring_point(double s) const;  // not rounded
    OutlinePoint rounded_ring_point(double s) const;
    bool free(OutlinePoint rounded) const;
    std::size_t place(OutlinePoint rounded);
    bool inside_route_ring(OutlinePoint q) const;
    bool inside_contour(OutlinePoint q) const;
};

// A state for the ring with its arc table, the shape of `shape_ring` with the holes and an empty
// route; the grid holds the placed stones.
RouteLayoutState new_route_layout_state(OutlineRunContext& ctx, RingView route_ring, RingView shape_ring,
                                        RingsView holes, const RouteLayoutFrame& frame,
                                        std::span<const OutlinePoint> placed);

// The arm of the route layout's corner search: corners of a ring are found, and shallow corner pins
// moved along their bisectors, between the ring points this far before and after them.
inline constexpr double kRouteCornerArm = 2.2;

// Corner pins from the corners (sharpest convex ones first, then concave ones, then the first free
// twelfth of the ring); false when no pin could be placed. A convex corner of an inner ring shallower
// than the inner level is pinned deeper along its bisector (tip_pin_centre, less than a pitch in).
bool place_corner_pins(RouteLayoutState& st, std::span<const RingCorner> corners);

// Tip spines and twin forks at the pins of 128 degrees or more.
void lay_tip_spines(RouteLayoutState& st);

struct SpanPlan {
    std::vector<CornerPin> cycle;      // corner and twin pins by s
    std::vector<double> lengths;       // g_i
    std::vector<double> starts;        // s_i
    std::vector<std::size_t> counts;   // segments per span
    std::vector<std::uint8_t> locked;  // per span
    std::size_t hard_groups = 0;
};

// The span counts of the pin cycle on a ring of length P at pitch p.
SpanPlan plan_span_counts(std::span<const CornerPin> pins, std::span<const CornerPin> twin_pins, double P, double p);

// The pins as route stones and the spans filled (longest first), the route sorted by s.
void fill_spans(RouteLayoutState& st, const SpanPlan& plan);

// Slide relaxation of the route stones along the ring.
void relax_route(RouteLayoutState& st, std::size_t passes, bool move_pinned);

// A new grid holding the placed stones and then `positions`, and the positions' new indices.
void rebuild_route_grid(RouteLayoutState& st, std::span<const OutlinePoint> positions);

// Removes squeezed stones (route of 6 or more, never below 4); relaxes again after a removal.
void prune_route(RouteLayoutState& st);

// Bridge stones in the middle of links longer than 1.48 pitch; relaxes again after an addition.
void bridge_route(RouteLayoutState& st);

// The s of every route stone whose angle is 105 or more or that is locked, in route order.
std::vector<double> collect_locked_arcs(std::span<const double> angles, std::span<const std::uint8_t> locked,
                                        std::span<const double> arcs);

// Hands the route to the ring stone redistribution when a link is bad and takes a better answer.
void redistribute_route(RouteLayoutState& st);

// The grid positions of the stones, in order.
std::vector<OutlinePoint> route_stone_positions(std::span<const std::size_t> stones, const ExactStoneGrid& grid);

}  // namespace corv
