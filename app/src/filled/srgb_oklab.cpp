/*
 * Converts gamma-encoded sRGB channels to linear light and on to Oklab; the byte table is filled
 * by the same channel function, so a look-up and a direct conversion agree exactly.
 */
#include "filled/srgb_oklab.hpp"

#include <algorithm>
#include <cmath>

namespace corv {

double srgb_channel_to_linear(double v) {
    const double c = v / 255.0;
    // Near black the curve is a straight line: 10 gives 0.0392 and then 0.00304, while 11 gives
    // 0.0431 and takes the power.
    if (c <= 0.04045) return c / 12.92;
    return std::pow((c + 0.055) / 1.055, 2.4);
}

Oklab linear_srgb_to_oklab(double r, double g, double b) {
    const double l = 0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b;
    const double m = 0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b;
    const double s = 0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b;
    const double lr = std::cbrt(std::max(l, 0.0));
    const double mr = std::cbrt(std::max(m, 0.0));
    const double sr = std::cbrt(std::max(s, 0.0));
    // The weights of the second and third rows each sum to about 0, so a grey, with its three
    // nearly equal roots, gets almost no colour.
    return Oklab{
        0.2104542553 * lr + 0.7936177850 * mr - 0.0040720468 * sr,
        1.9779984951 * lr - 2.4285922050 * mr + 0.4505937099 * sr,
        0.0259040371 * lr + 0.7827717662 * mr - 0.8086757660 * sr,
    };
}

Oklab palette_rgb_to_oklab(double red, double green, double blue) {
    return linear_srgb_to_oklab(srgb_channel_to_linear(red), srgb_channel_to_linear(green),
                                srgb_channel_to_linear(blue));
}

std::array<double, 256> srgb_linear_table() {
    std::array<double, 256> table{};
    for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = srgb_channel_to_linear(c);
    return table;
}

}  // namespace corv
