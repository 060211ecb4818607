/*
 * Turns a profile into its name and back through one table, and asks the processor once whether it
 * has fused multiply-add.
 */
#include "color/color_math_profile.hpp"

#include <array>

namespace corv {

namespace {

// The position in the table is the enum value. Both lookups depend on it, so rows and enumerators
// must keep the same order.
constexpr std::array<std::string_view, 4> kProfileNames = {
    "v8-legacy-static-rgb-v1",
    "v8-rounded-static-rgb-v1",
    "rr22-portable-legacy-rgb-research-v1",
    "rr22-portable-rounded-rgb-research-v1",
};

}  // namespace

std::string_view color_math_profile_name(ColorMathProfile p) {
    // The mask keeps an out-of-range value inside the table; 5, for instance, reads row 1.
    return kProfileNames[color_math_profile_index(p) & 3u];
}

std::expected<ColorMathProfile, std::string> parse_color_math_profile(std::string_view name) {
    for (std::size_t i = 0; i < kProfileNames.size(); ++i) {
        if (name == kProfileNames[i]) return static_cast<ColorMathProfile>(i);
    }
    return std::unexpected(std::string("Unsupported native color math profile"));
}

bool has_fma() {
    // The compiler's feature probe reports fma only when the OS saves the AVX register state.
    static const bool answer = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("fma") != 0;
    }();
    return answer;
}

}  // namespace corv
