#pragma once
// The detached-dot pass of stroke following: centre lines miss ink that thins to almost nothing
// (the dot of an i or a j, a period, an accent). Every small 8-connected piece of the mask is looked
// at in raster order of its first pixel; a compact one that holds a whole hole, sits above a stroke
// already carrying stones and keeps the spacing to every stone gets one stone at its centroid. Each
// piece looked at is reported with the reason for its verdict.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/geometry_indexes.hpp"
#include "lettering/stroke_geometry.hpp"

namespace corv {

inline constexpr std::string_view kDetachedDotRole = "detached-component70g";
inline constexpr std::size_t kDotCandidateLimit = 128;

struct StrokeComponent {
    std::uint32_t id = 0;  // from 1, in raster order of the first pixel
    std::uint64_t pixels = 0;
    double x = 0;  // centroid, mm, on the 0.0001 mm grid
    double y = 0;
    double width = 0;  // box, mm
    double height = 0;
    double compactness = 0;  // pixels / box pixels
};

// The label plane (0 = background) and the components, ids 1..n at index id - 1.
struct StrokeComponents {
    std::vector<std::uint32_t> labels;
    std::vector<StrokeComponent> components;
};

std::expected<StrokeComponents, std::string> label_stroke_components(std::span<const std::uint8_t> mask,
                                                                      const StrokeGeometry& g, WorkBudget& budget);

// The stones, in list order, that form the lower-stem context of `component`: below it within
// five pitches of its box, inside a cone widening downwards, on a piece at least twice its size.
std::vector<PlanePoint> find_lower_stem_context(std::span<const PlanePoint> stones, const StrokeGeometry& g,
                                                const StrokeComponents& labelled, const StrokeComponent& component);

struct DetachedDots {
    std::vector<PlanePoint> stones;  // the given stones, then the accepted dots in acceptance order
    nlohmann::json candidates;       // the DotCandidate list, in component order
    std::uint64_t components = 0;    // every component, also those too large to be looked at
};

std::expected<DetachedDots, std::string> place_detached_dots(std::span<const std::uint8_t> mask,
                                                             const StrokeGeometry& g, std::vector<PlanePoint> stones,
                                                             WorkBudget& budget);

}  // namespace corv
