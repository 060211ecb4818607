#pragma once
// The pass that evens out the distances between neighbouring stones of a placed fill: a stone with a
// link longer than 1.05 pitches moves in small steps towards the trial position whose links come
// closest to the pitch, within 0.12 pitches of where it started, inside the frame margin, the area and
// its own source region, a pitch clear of every other stone, and not drifting away from the outline.
// It never adds or removes a stone.

#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "filled/fill_context.hpp"

namespace corv {

inline constexpr const char* kSpacingObjective =
    "consistent relative-neighbor spacing; no coverage objective or pocket insertion";
inline constexpr int kSpacingSweepLimit = 5;

struct SpacedLayout {
    std::vector<PlanePoint> positions;
    nlohmann::json report;  // sorted keys
};

// The source-region label under (x, y): the plane's byte of the cell the point falls in, clamped to
// the plane.
std::uint8_t source_region_label(const SourceRegionPlane& plane, double width, double height, double x, double y);

// processors is passed to the two link builds.
std::expected<SpacedLayout, std::string> even_neighbor_spacing_v3(const std::vector<Stone>& stones,
                                                                  FillContext& context, std::size_t processors);
std::expected<SpacedLayout, std::string> even_neighbor_spacing_v3(const std::vector<Stone>& stones,
                                                                  FillContext& context);

}  // namespace corv
