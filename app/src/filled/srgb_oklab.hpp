#pragma once
// sRGB colours to Oklab in double precision with the platform's own pow and cbrt: the conversion
// the palette look-ups and the filled engine's colour stage share. Pure; safe from any thread.

#include <array>

#include "color/oklab.hpp"

namespace corv {

// One sRGB channel on the 0..255 scale to linear light: c = v / 255; c / 12.92 when c <= 0.04045,
// else pow((c + 0.055) / 1.055, 2.4).
double srgb_channel_to_linear(double v);

// The published Oklab transform of linear R, G, B (sums left to right). The cone values are
// clamped at 0 before their cube roots; no channel in 0..255 gives a negative one, so the clamp
// only matters for values outside that range.
Oklab linear_srgb_to_oklab(double r, double g, double b);

// Red, green and blue as numbers 0 to 255.
Oklab palette_rgb_to_oklab(double red, double green, double blue);

// srgb_channel_to_linear of every byte value, so that per-pixel work needs no pow.
std::array<double, 256> srgb_linear_table();

}  // namespace corv
