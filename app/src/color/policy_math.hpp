#pragma once
// The colour primitives the final colour policies share: the policy colour text, colour
// coordinates memoised per run, the scaled norm, the palette (CIELAB) and fidelity (Oklab)
// differences and the JSON description of a colour. Everything follows the run's colour math
// profile, so a decision is reproduced bit for bit on every machine that passes its self-test.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "color/color_math_profile.hpp"
#include "color/oklab.hpp"

namespace corv {

struct CieLab {
    double L;
    double a;
    double b;
};

enum class ColorSpace : std::uint8_t { cie_lab, oklab };

// One policy run's memo tables, keyed by the exact bytes of the colour texts (letter case counts;
// the pair table is ordered). Entries are only added. One thread.
struct PolicyColorCache {
    ColorMathProfile profile = ColorMathProfile::rounded_portable;
    std::map<std::string, CieLab, std::less<>> cie_lab;
    std::map<std::string, Oklab, std::less<>> oklab;
    std::map<std::pair<std::string, std::string>, double> pairs;
    // How often the work behind the tables ran: colour conversions, pair evaluations and exact
    // trigonometric evaluations.
    std::uint64_t conversions = 0;
    std::uint64_t pair_evaluations = 0;
    std::uint64_t exact_trig_calls = 0;
};

PolicyColorCache new_policy_color_cache(ColorMathProfile profile);

// A colour text of a policy that is not "#" and six hexadecimal digits.
inline constexpr std::string_view kInvalidPolicyHex = "Invalid policy hex";

// The byte values of "#" plus six hexadecimal digits of either case; nothing for any other text.
// The readers of colour texts share it and each give their own failure sentence.
std::optional<std::array<std::uint8_t, 3>> parse_hex_color_bytes(std::string_view text);

// Channel values 0..255, or kInvalidPolicyHex.
std::expected<Rgb, std::string> parse_hex_rgb(std::string_view text);

// The Euclidean norm, scaled by the largest magnitude so that it neither overflows nor underflows,
// its squares summed with compensation. A NaN component does not take part in the maximum.
double scaled_norm(double c1, double c2);
double scaled_norm(double c1, double c2, double c3);

// The coordinates of a colour text in the given space, as (L, a, b). Callers validate the text
// first; an invalid one is an internal fault reported as kInvalidPolicyHex.
std::expected<std::array<double, 3>, std::string> lookup_color_coordinates(PolicyColorCache& cache,
                                                                           std::string_view text,
                                                                           ColorSpace space);

// The palette-relationship difference of a candidate C from a source S, both CIELAB.
double palette_color_distance(const CieLab& s, const CieLab& c, ColorMathProfile profile);

// {"C", "L", "h", "lab"}: Oklab chroma, lightness, hue angle in radians and the coordinates.
std::expected<nlohmann::json, std::string> describe_color_oklab(PolicyColorCache& cache, std::string_view text);

// The colour-fidelity difference of an output colour from a source colour (lower is better).
std::expected<double, std::string> fidelity_color_distance(PolicyColorCache& cache, std::string_view source,
                                                           std::string_view output);

}  // namespace corv
