/*
 * Turns colour texts into Oklab or CIELAB coordinates and scores how far two colours lie apart,
 * once for palette relationships and once for fidelity. A text is parsed, converted under the
 * run's profile and stored in the caller's PolicyColorCache, so a later lookup of the same text is
 * a map search. Entries do not record the profile they were computed with, so a cache has to keep
 * one profile for its whole life. Sums and products are grouped on purpose: floating-point
 * addition is not associative, and regrouping can change the last bits of a score.
 */
#include "color/policy_math.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/json.hpp"

#include "color/cube_root.hpp"
#include "common/color_text.hpp"
#include "common/json_access.hpp"
#include "common/policy_exact_trig.hpp"
#include "common/policy_trig.hpp"
#include "common/portable_math.hpp"

namespace corv {
namespace {


double profile_atan2(ColorMathProfile profile, double y, double x) {
    return uses_runtime_exp_atan2(profile) ? c_runtime_atan2(y, x) : portable_atan2(y, x);
}

double profile_exp(ColorMathProfile profile, double x) {
    return uses_runtime_exp_atan2(profile) ? c_runtime_exp(x) : portable_exp(x);
}

double cie_f(double t, ColorMathProfile profile) {
    // The threshold is (6/29)^3, where the cube root and the straight line meet: both give 24/116,
    // about 0.2069, so the curve has no jump there.
    if (t > 0.008856451679035631) return uses_rounded_cube_root(profile) ? cbrt_rounded(t) : cbrt_legacy(t);
    return (t * 903.2962962962963 + 16) / 116;
}

CieLab rgb_to_cie_lab(Rgb rgb, ColorMathProfile profile) {
    const double r = linear_from_srgb_channel(rgb.r, profile);
    const double g = linear_from_srgb_channel(rgb.g, profile);
    const double b = linear_from_srgb_channel(rgb.b, profile);
    // The divisors are the sums of their matrix rows, so linear white (1, 1, 1) gives x = z = 1.
    // The row for y already sums to 1 within 1e-7 and needs none.
    const double x = ((0.4124564 * r + 0.3575761 * g) + 0.1804375 * b) / 0.95047;
    const double y = (0.2126729 * r + 0.7151522 * g) + 0.072175 * b;
    const double z = ((0.0193339 * r + 0.119192 * g) + 0.9503041 * b) / 1.08883;
    const double fx = cie_f(x, profile);
    const double fy = cie_f(y, profile);
    const double fz = cie_f(z, profile);
    return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}

// Adds the values in order with Kahan compensation; the final compensation is not added.
template <std::size_t N>
double scaled_norm_of(const std::array<double, N>& c) {
    double m = 0.0;
    for (double v : c) {
        const double a = std::fabs(v);
        if (a > m) m = a;  // NaN compares false and stays out
    }
    // An all-zero vector leaves here, before m is used as a divisor.
    if (m == 0.0) return 0.0;
    double sum = 0.0;
    double comp = 0.0;
    for (double v : c) {
        // Dividing by m keeps each square at or below 1. For {3, 4}, m is 4, the squares are
        // 0.5625 and 1, their root is 1.25 and the result is 5.
        const double s = std::fabs(v) / m;
        const double q = s * s;
        const double y = q - comp;
        const double t = sum + y;
        // comp holds what rounding added beyond y in this step, and the next term is reduced by
        // it. Algebraically it is zero, so a build that lets the compiler reassociate floating
        // point would remove the compensation.
        comp = (t - sum) - y;
        sum = t;
    }
    return m * std::sqrt(sum);
}

// sin of half the hue angle between two Oklab hues, folded into [0, pi].
std::expected<double, std::string> half_angle_sine(PolicyColorCache& cache, double delta) {
    const ColorMathProfile p = cache.profile;
    if (uses_rounded_cube_root(p)) {
        ++cache.exact_trig_calls;
        const auto c = policy_cos_exact(delta);
        if (!c) return std::unexpected(c.error());
        // Taking acos of the cosine folds the difference: hues 340 degrees apart come out as 20,
        // and the sine is that of 10 degrees. The clamp keeps a cosine rounded just past 1 inside
        // the domain of acos.
        const auto theta = policy_acos_exact(std::clamp(*c, -1.0, 1.0));
        if (!theta) return std::unexpected(theta.error());
        return policy_sin_exact(*theta * 0.5);
    }
    const double c = policy_cos(delta);
    const double theta = portable_acos(std::clamp(c, -1.0, 1.0));
    return policy_sin(theta * 0.5);
}

}  // namespace

PolicyColorCache new_policy_color_cache(ColorMathProfile profile) {
    PolicyColorCache cache;
    cache.profile = profile;
    return cache;
}

std::optional<std::array<std::uint8_t, 3>> parse_hex_color_bytes(std::string_view text) {
    if (text.size() != 7 || text[0] != '#') return std::nullopt;
    std::array<std::uint8_t, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
        // Digit pair i sits at positions 1 + 2i and 2 + 2i, so "#1A2b3C" gives 26, 43 and 60.
        const int hi = hex_digit_value(text[1 + 2 * i]);
        const int lo = hex_digit_value(text[2 + 2 * i]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
}

std::expected<Rgb, std::string> parse_hex_rgb(std::string_view text) {
    const auto bytes = parse_hex_color_bytes(text);
    if (!bytes) return std::unexpected(std::string(kInvalidPolicyHex));
    return Rgb{static_cast<double>((*bytes)[0]), static_cast<double>((*bytes)[1]), static_cast<double>((*bytes)[2])};
}

double scaled_norm(double c1, double c2) { return scaled_norm_of(std::array<double, 2>{c1, c2}); }
double scaled_norm(double c1, double c2, double c3) { return scaled_norm_of(std::array<double, 3>{c1, c2, c3}); }

std::expected<std::array<double, 3>, std::string> lookup_color_coordinates(PolicyColorCache& cache,
                                                                           std::string_view text,
                                                                           ColorSpace space) {
    if (space == ColorSpace::oklab) {
        // The maps compare with std::less<>, so the search takes the string_view directly; a
        // std::string is built only when an entry is stored.
        if (const auto it = cache.oklab.find(text); it != cache.oklab.end()) {
            return std::array<double, 3>{it->second.L, it->second.a, it->second.b};
        }
    } else if (const auto it = cache.cie_lab.find(text); it != cache.cie_lab.end()) {
        return std::array<double, 3>{it->second.L, it->second.a, it->second.b};
    }
    const auto rgb = parse_hex_rgb(text);
    if (!rgb) return std::unexpected(rgb.error());
    // Counted per space and only on a miss: a text asked for in both spaces counts twice, and an
    // unparsable one is neither counted nor stored.
    ++cache.conversions;
    if (space == ColorSpace::oklab) {
        const Oklab lab = srgb_to_oklab(*rgb, cache.profile);
        cache.oklab.emplace(std::string(text), lab);
        return std::array<double, 3>{lab.L, lab.a, lab.b};
    }
    const CieLab lab = rgb_to_cie_lab(*rgb, cache.profile);
    cache.cie_lab.emplace(std::string(text), lab);
    return std::array<double, 3>{lab.L, lab.a, lab.b};
}

double palette_color_distance(const CieLab& s, const CieLab& c, ColorMathProfile profile) {
    const double cs = scaled_norm(s.a, s.b);
    const double cc = scaled_norm(c.a, c.b);
    const double delta_e = scaled_norm(s.L - c.L, s.a - c.a, s.b - c.b);
    double hue = 0.0;
    // Close to the neutral axis a hue angle says little, so it counts only when both colours carry
    // enough chroma.
    if (cs >= 12 && cc >= 8) {
        const double hs = (profile_atan2(profile, s.b, s.a) * 180) / std::numbers::pi;
        const double hc = (profile_atan2(profile, c.b, c.a) * 180) / std::numbers::pi;
        // Both angles lie within ±180, so adding 540 keeps the fmod argument positive. For 170 and
        // -170 degrees: 340 + 540 = 880, modulo 360 is 160, minus 180 is -20, hence 20 degrees
        // apart.
        const double d = std::fabs(std::fmod((hs - hc) + 540, 360) - 180);
        hue = (std::min(cs, cc) * (d / 180)) * 0.5;
    }
    return ((0.2 * std::fabs(s.L - c.L)) + ((0.3 * std::fabs(cs - cc)) + delta_e)) + hue;
}

std::expected<nlohmann::json, std::string> describe_color_oklab(PolicyColorCache& cache, std::string_view text) {
    const auto lab = lookup_color_coordinates(cache, text, ColorSpace::oklab);
    if (!lab) return std::unexpected(lab.error());
    const auto [L, a, b] = *lab;
    nlohmann::json out = nlohmann::json::object();
    out["C"] = finite_or_null(scaled_norm(a, b));
    out["L"] = finite_or_null(L);
    out["h"] = finite_or_null(profile_atan2(cache.profile, b, a));
    out["lab"] = nlohmann::json::array({finite_or_null(L), finite_or_null(a), finite_or_null(b)});
    return out;
}

std::expected<double, std::string> fidelity_color_distance(PolicyColorCache& cache, std::string_view source,
                                                           std::string_view output) {
    const auto a = lookup_color_coordinates(cache, source, ColorSpace::oklab);
    if (!a) return std::unexpected(a.error());
    const auto b = lookup_color_coordinates(cache, output, ColorSpace::oklab);
    if (!b) return std::unexpected(b.error());
    // The key keeps source and output in order because the score is not symmetric: w depends on
    // the source's chroma alone.
    std::pair<std::string, std::string> key{std::string(source), std::string(output)};
    if (const auto it = cache.pairs.find(key); it != cache.pairs.end()) return it->second;
    ++cache.pair_evaluations;

    const auto [aL, aa, ab] = *a;
    const auto [bL, ba, bb] = *b;
    const ColorMathProfile p = cache.profile;
    const double ca = scaled_norm(aa, ab);
    const double cb = scaled_norm(ba, bb);
    // Tells how neutral the source is: 1 at chroma 0, about 0.37 at 0.035 and about 0.02 at 0.07.
    const double w = profile_exp(p, (-(ca / 0.035)) * (ca / 0.035));
    const double delta = profile_atan2(p, ab, aa) - profile_atan2(p, bb, ba);
    const auto sigma = half_angle_sine(cache, delta);
    if (!sigma) return std::unexpected(sigma.error());
    const double d_b = ab - bb;
    const double d_l = aL - bL;
    const double d_a = aa - ba;
    const double delta_e = std::sqrt(d_b * d_b + (d_l * d_l + d_a * d_a));
    // Charges for tinting a neutral source: with ca = 0 and cb = 0.065 it adds 0.04 * 2.6 = 0.104.
    const double neutral = std::max(cb - 0.025, 0.0) * (w * 2.6);
    // Twice the smaller chroma times the half-angle sine is a chord between the hues, weighted by
    // 1.5. It counts in full from aL 0.25, cb 0.04 and ca 0.06 upwards and fades linearly below
    // each, so dark or weak colours are not judged by hue.
    const double hue = ((std::min(ca, cb) * ((std::min(4 * aL, 1.0) * (std::min(cb / 0.04, 1.0) * std::min(ca / 0.06, 1.0))) * 1.5)) * 2) * *sigma;
    double score = 0.35 * std::fabs(ca - cb) + ((neutral + delta_e) + hue);
    // The opposite case, a coloured source that turns grey: cb = 0.005 adds 0.02 * 2 = 0.04.
    if (ca > 0.06) score += std::max(0.025 - cb, 0.0) * 2;
    cache.pairs.emplace(std::move(key), score);
    return score;
}

}  // namespace corv
