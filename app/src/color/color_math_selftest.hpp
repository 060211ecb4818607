#pragma once
// Self-tests of the colour math profiles against pinned bit patterns, the choice of a profile for
// a job, and the verification run of the whole colour chain. A profile that fails its self-test is
// never used: there is no silent fallback to another profile.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "color/color_math_profile.hpp"
#include "color/oklab.hpp"

namespace corv {

// What the static profiles and the default choice depend on: the processor's fused multiply-add
// and the C library's pow. Tests may describe another platform; the program uses the native one.
struct ColorMathPlatform {
    bool has_fma;
    PowFunction c_runtime_pow;
};

ColorMathPlatform native_color_math_platform();

// Static profiles: the C-runtime pow on the two sentinels. Portable profiles: the portable pow on
// the two sentinels, then the fixture colour through both cube roots to its colour text.
std::expected<void, std::string> check_color_math_profile(ColorMathProfile profile);
std::expected<void, std::string> check_color_math_profile(ColorMathProfile profile,
                                                          const ColorMathPlatform& platform);

// With a saved name: that profile (legacy ones refused), self-tested. Without: the processor
// default, self-tested. The rounded static profile is the default only where the processor has
// fused multiply-add and the C library passes the static self-test; otherwise the portable
// rounded profile, so that a C library with a different pow never blocks every colour job.
std::expected<ColorMathProfile, std::string> resolve_color_math_profile(std::optional<std::string_view> saved_name);
std::expected<ColorMathProfile, std::string> resolve_color_math_profile(std::optional<std::string_view> saved_name,
                                                                        const ColorMathPlatform& platform);

// The profile of new interactive drop contexts: the same default as above.
std::expected<ColorMathProfile, std::string> select_default_color_math_profile();
std::expected<ColorMathProfile, std::string> select_default_color_math_profile(const ColorMathPlatform& platform);

// The verification run behind the start-up option: true only when the portable self-test, the
// default resolution and (for a static default) the static fixture chain all pass.
bool check_color_math_at_startup();
bool check_color_math_at_startup(const ColorMathPlatform& platform);

}  // namespace corv
