#pragma once
// The four colour math profiles: which power function and which cube root turn sRGB values into
// Oklab. Requests and saved projects carry the name; the program passes the one-byte index.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corv {

enum class ColorMathProfile : std::uint8_t {
    legacy_static = 0,     // C-runtime pow, plain cube root
    rounded_static = 1,    // C-runtime pow, correctly rounded cube root
    legacy_portable = 2,   // portable pow, plain cube root
    rounded_portable = 3,  // portable pow, correctly rounded cube root
};

constexpr std::uint8_t color_math_profile_index(ColorMathProfile p) { return static_cast<std::uint8_t>(p); }

// The canonical name stored in requests and projects.
std::string_view color_math_profile_name(ColorMathProfile p);

// True for the two profiles that use the portable power function (index above 1).
constexpr bool uses_portable_pow(ColorMathProfile p) { return color_math_profile_index(p) > 1; }

// True for the two profiles that use the correctly rounded cube root (index 1 or 3).
constexpr bool uses_rounded_cube_root(ColorMathProfile p) {
    return p == ColorMathProfile::rounded_static || p == ColorMathProfile::rounded_portable;
}

// The colour policies' exponential and arctangent come from the C runtime only under index 1.
constexpr bool uses_runtime_exp_atan2(ColorMathProfile p) { return p == ColorMathProfile::rounded_static; }

// Byte-for-byte match against the four names; anything else is
// "Unsupported native color math profile".
std::expected<ColorMathProfile, std::string> parse_color_math_profile(std::string_view name);

// Whether the processor offers fused multiply-add with the operating system's AVX register state
// enabled. Asked once per process.
bool has_fma();

}  // namespace corv
