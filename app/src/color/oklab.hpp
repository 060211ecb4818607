#pragma once
// sRGB channel values (0..255 scale, possibly fractional) to Oklab and back to "#rrggbb" colour
// texts, reproducible to the bit under a colour math profile. Pure; safe from any thread.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "color/color_math_profile.hpp"
#include "color/cube_root.hpp"

namespace corv {

struct Rgb {
    double r;
    double g;
    double b;
};

struct Oklab {
    double L;
    double a;
    double b;
};

// The squared Oklab distance, summed as (dL^2 + da^2) + db^2.
inline double oklab_distance_squared(const Oklab& p, const Oklab& q) {
    const double dl = p.L - q.L;
    const double da = p.a - q.a;
    const double db = p.b - q.b;
    return (dl * dl + da * da) + db * db;
}

// The Oklab distance: the square root of oklab_distance_squared.
inline double oklab_distance(const Oklab& p, const Oklab& q) { return std::sqrt(oklab_distance_squared(p, q)); }

// The position of the row of `rows` whose colour `lab_of(row)` is nearest to `p` by
// oklab_distance_squared(p, colour); a later row replaces the best so far only when strictly nearer,
// so a tie goes to the earlier row. `rows` is not empty.
template <class Row, class LabOf>
std::size_t nearest_oklab(std::span<const Row> rows, const Oklab& p, LabOf lab_of) {
    std::size_t best = 0;
    double best_distance = oklab_distance_squared(p, lab_of(rows[0]));
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const double d = oklab_distance_squared(p, lab_of(rows[i]));
        if (d < best_distance) {
            best = i;
            best_distance = d;
        }
    }
    return best;
}

// The same over the colours themselves.
inline std::size_t nearest_oklab(std::span<const Oklab> rows, const Oklab& p) {
    return nearest_oklab(rows, p, [](const Oklab& row) -> const Oklab& { return row; });
}

// A power function (base, exponent); the profiles differ in which one they use.
using PowFunction = double (*)(double, double);

// Linear light of each 8-bit channel value under the static decoding. Constant data.
extern const std::array<double, 256> LINEAR_SRGB_TABLE;

// The sRGB decoding of one channel on the 0..255 scale with the profile's power function.
double linear_from_srgb_channel(double c, ColorMathProfile profile);
double linear_from_srgb_channel(double c, PowFunction pow);

Oklab srgb_to_oklab(Rgb rgb, ColorMathProfile profile);
// The two halves of srgb_to_oklab for 8-bit channels: the decoded channel of every byte value
// under the profile, and the conversion of three decoded channels. srgb_to_oklab({r, g, b}, p) is
// oklab_from_linear_channels(t[r], t[g], t[b], p) with t = linear_channel_table(p), to the bit.
std::array<double, 256> linear_channel_table(ColorMathProfile profile);
inline Oklab oklab_from_linear_channels(double r, double g, double b, ColorMathProfile profile);
// The same as srgb_to_oklab under index 3 (rounded) or 2 (not rounded).
Oklab srgb_to_oklab_portable(Rgb rgb, bool rounded);
// The conversion with an explicit power function and cube-root choice.
Oklab srgb_to_oklab_with(Rgb rgb, PowFunction pow, bool rounded);

// The matrix of the cone values (l, m, s) = C (r, g, b) from the linear channels, row by row.
inline constexpr std::array<std::array<double, 3>, 3> kConesFromLinear{{
    {0.4122214708, 0.5363325363, 0.0514459929},
    {0.2119034982, 0.6806995451, 0.1073969566},
    {0.0883024619, 0.2817188376, 0.6299787005},
}};

// The matrix M of Lab = M (l, m, s) from the cube roots of the three cone values, row by row (L, a,
// b). A product with a negative entry is the negated product with its magnitude, to the bit, so
// adding it is subtracting that.
inline constexpr std::array<std::array<double, 3>, 3> kOklabFromConeRoots{{
    {0.2104542553, 0.7936177850, -0.0040720468},
    {1.9779984951, -2.4285922050, 0.4505937099},
    {0.0259040371, 0.7827717662, -0.8086757660},
}};

// The last half of the forward conversion: Oklab from the cube roots of the three cone values,
// defined here so that a caller's loop (a pixel walk meeting a new colour) takes it in place of a
// call. Products are rounded one by one and sums follow the parentheses, as in every conversion here.
inline Oklab oklab_from_cone_roots(double l_root, double m_root, double s_root) {
    constexpr auto& M = kOklabFromConeRoots;
    return {
        (M[0][0] * l_root + M[0][1] * m_root) + M[0][2] * s_root,
        (M[1][0] * l_root + M[1][1] * m_root) + M[1][2] * s_root,
        (M[2][0] * l_root + M[2][1] * m_root) + M[2][2] * s_root,
    };
}

// Oklab of three decoded channels through the correctly rounded cube root or the plain one.
inline Oklab oklab_from_linear(double r, double g, double b, bool rounded) {
    constexpr auto& C = kConesFromLinear;
    const double l = (C[0][0] * r + C[0][1] * g) + C[0][2] * b;
    const double m = (C[1][0] * r + C[1][1] * g) + C[1][2] * b;
    const double s = (C[2][0] * r + C[2][1] * g) + C[2][2] * b;
    if (rounded) {
        const std::array<double, 3> roots = cbrt_rounded_each(l, m, s);
        return oklab_from_cone_roots(roots[0], roots[1], roots[2]);
    }
    return oklab_from_cone_roots(cbrt_legacy(l), cbrt_legacy(m), cbrt_legacy(s));
}

inline Oklab oklab_from_linear_channels(double r, double g, double b, ColorMathProfile profile) {
    return oklab_from_linear(r, g, b, uses_rounded_cube_root(profile));
}

// Through LINEAR_SRGB_TABLE and cbrt_rounded; no power function is called.
Oklab oklab_from_rgb_bytes(std::uint8_t r, std::uint8_t g, std::uint8_t b);

// "#" and six lower-case hexadecimal digits. Out-of-gamut channels are clamped, NaN becomes 0.
std::string oklab_to_hex(Oklab lab, ColorMathProfile profile);
// The same colour as 0xRRGGBB: ascending values are ascending texts.
std::uint32_t oklab_to_rgb24(Oklab lab, ColorMathProfile profile);
// The colour text of 0xRRGGBB.
std::string rgb24_hex(std::uint32_t rgb);
std::string oklab_to_hex_portable(Oklab lab);
std::string oklab_to_hex_static(Oklab lab);
std::string oklab_to_hex_with(Oklab lab, PowFunction pow);

// The last two steps of the inverse conversion for one channel: the sRGB encoding of a linear
// value (NaN and negative values below the linear segment encode to 0 or less), and the byte of an
// encoded value (clamped to [0, 1], NaN as 0, scaled by 255, rounded half away from zero).
double srgb_encode_channel(double linear, PowFunction pow);
int srgb_channel_byte(double encoded);

}  // namespace corv
