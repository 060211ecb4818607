#pragma once
// Anchor points deep inside the sizeable counters of a region (the background enclosed by its ink),
// which the recovery pass keeps its stones clear of.

#include <cstdint>
#include <optional>
#include <vector>

#include "contour/component_labels.hpp"
#include "contour/contour_units.hpp"
#include "contour/edt.hpp"

namespace corv {

struct PlacedGroup {
    std::vector<UnitPoint> points;  // one to four, the first at the counter's deepest pixel
    std::uint64_t pixel_count = 0;
    std::int64_t depth = 0;  // from the deepest pixel's centre to the counter's edge, 0.0001 mm
    std::int64_t min_x = 0;  // centres of the counter's extreme columns and rows
    std::int64_t min_y = 0;
    std::int64_t max_x = 0;
    std::int64_t max_y = 0;
    std::uint32_t counter = 0;
    friend bool operator==(const PlacedGroup&, const PlacedGroup&) = default;
};

// Groups in increasing counter label; margin is three quarters of a pixel, rounded up, in 0.0001 mm.
struct PlacedGroups {
    std::vector<PlacedGroup> groups;
    std::int64_t margin = 0;
    friend bool operator==(const PlacedGroups&, const PlacedGroups&) = default;
};

// Smallest counter that gets anchors, in pixels, for a cutting hole of radius r.
std::uint64_t counter_anchor_threshold(std::int64_t frame_w, std::int64_t frame_h, std::uint64_t w, std::uint64_t h,
                                       std::int64_t r);

// None when cancelled. `bounded` selects the distance transform bounded to the counters' box, run
// with `workers` threads.
std::optional<PlacedGroups> find_counter_anchors(const LabelPlane& plane, std::uint64_t w, std::uint64_t h,
                                                 std::int64_t frame_w, std::int64_t frame_h, std::int64_t r,
                                                 bool bounded, unsigned workers, CancelSignal cancel);
// The same, the bounded transform's threaded phases run as rounds of the caller's kept team
// (compute_box_centre_distances' second form); no team (nullptr) is the form above.
std::optional<PlacedGroups> find_counter_anchors(const LabelPlane& plane, std::uint64_t w, std::uint64_t h,
                                                 std::int64_t frame_w, std::int64_t frame_h, std::int64_t r,
                                                 bool bounded, unsigned workers, CancelSignal cancel,
                                                 const TeamRound* team);

}  // namespace corv
