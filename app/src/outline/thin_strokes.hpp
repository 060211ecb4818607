#pragma once
// Reinforcement of a distance field so that its iso-line at the inner level runs through thin strokes
// and narrow necks as one ring: thin components are scaled up, neck pixels raised, necks extended to
// the thick body, and raised pixels touching only at a corner joined. The input field is unchanged.

#include <cstdint>
#include <span>
#include <vector>

namespace corv {

// A raised pixel gets at least level + this.
inline constexpr double RAISED_OFFSET = 0.18;

struct NeckDirection {
    int dx = 0;
    int dy = 0;
    double length = 0;
};

// Tried in this order; the lengths are the four-decimal values, not the exact roots.
inline constexpr NeckDirection NECK_DIRECTIONS[8] = {
    {1, 0, 1.0}, {0, 1, 1.0}, {1, 1, 1.4142}, {1, -1, 1.4142},
    {2, 1, 2.2361}, {1, 2, 2.2361}, {2, -1, 2.2361}, {1, -2, 2.2361},
};

// clamp(0.28 * pixels per mm, 0.5, 0.9).
double thin_floor(double pixels_per_mm);
// clamp(round(0.15 * pixels per mm^2), 3, 64).
std::uint64_t min_component_pixels(double pixels_per_mm);

// The reinforced copy of field (w * h values) for the mask (w * h bytes, non-zero foreground) at
// inner level L.
std::vector<double> reinforce_thin_strokes(std::span<const std::uint8_t> mask, std::span<const double> field,
                                           std::uint64_t w, std::uint64_t h, double inner_level,
                                           double pixels_per_mm);

}  // namespace corv
