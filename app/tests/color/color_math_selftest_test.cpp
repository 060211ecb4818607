/*
 * Checks how a color math profile is chosen and the self-test that guards the choice. A platform
 * value pairs an FMA flag with a pow function, so the tests can pass in functions that behave like
 * other C libraries. For the static profiles, the self-test compares pow at two sentinel inputs
 * bit for bit. Resolving uses that result to pick a default or to accept a saved name, and the
 * startup check then verifies the default more deeply. Some expectations depend on the bits this
 * machine's C library returns.
 */
#include "color/color_math_selftest.hpp"

#include <cmath>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "common/high_precision.hpp"
#include "common/portable_math.hpp"

namespace {

using corv::ColorMathPlatform;
using corv::ColorMathProfile;
using corv_test::bits;
using corv_test::from_bits;

// The functions below compare their input with these values by ==, so they must be exactly the
// doubles the self-test uses; otherwise the special results are never returned.
constexpr double kSentinel1 = 0.204534894526531;
constexpr double kSentinel2 = 0.6125229997212156;

// Test doubles for the platform's C library.
// Like the reference platform: one unit above the correct value at the first sentinel, correctly
// rounded elsewhere.
double reference_like_pow(double x, double y) {
    if (x == kSentinel1 && y == 2.4) return from_bits(0x3f96b4c0380d2defu);
    // The second sentinel takes this path too, so its required value is the correctly rounded one.
    return corv_test::correctly_rounded_pow(x, y);
}
// Right at the first sentinel, portable-like (one unit low) at the second.
double second_sentinel_low_pow(double x, double y) {
    if (x == kSentinel1 && y == 2.4) return from_bits(0x3f96b4c0380d2defu);
    // Ends in 7e where 7f is required, the smallest possible miss.
    if (x == kSentinel2 && y == 2.4) return from_bits(0x3fd3bc95f9f1ca7eu);
    return std::pow(x, y);
}
// Passes both sentinels but is wrong everywhere else.
double sentinels_only_pow(double x, double y) {
    if (x == kSentinel1 && y == 2.4) return from_bits(0x3f96b4c0380d2defu);
    if (x == kSentinel2 && y == 2.4) return from_bits(0x3fd3bc95f9f1ca7fu);
    // An error of one percent is far beyond rounding, so checks at other inputs can catch it.
    return std::pow(x, y) * 1.01;
}

// Fits a C library that rounds the first sentinel correctly, to a value ending in 2dee. The
// refusal of a saved static profile contains the same text.
const std::string kGlibcSentinelText =
    "powf sentinel 1 mismatch: actual=0x3f96b4c0380d2dee, required=0x3f96b4c0380d2def, "
    "pinned-libm=0x3f96b4c0380d2dee";

TEST(ColorMathProfile, ParsesTheFourNamesByteForByte) {
    struct Case {
        const char* name;
        ColorMathProfile profile;
    };
    const Case cases[] = {
        {"v8-legacy-static-rgb-v1", ColorMathProfile::legacy_static},
        {"v8-rounded-static-rgb-v1", ColorMathProfile::rounded_static},
        {"rr22-portable-legacy-rgb-research-v1", ColorMathProfile::legacy_portable},
        {"rr22-portable-rounded-rgb-research-v1", ColorMathProfile::rounded_portable},
    };
    for (const auto& c : cases) {
        const auto parsed = corv::parse_color_math_profile(c.name);
        ASSERT_TRUE(parsed) << c.name;
        EXPECT_EQ(*parsed, c.profile);
        EXPECT_EQ(corv::color_math_profile_name(c.profile), c.name);
    }
    // Near misses: a capital, a space at either end, a missing last character, another version
    // number, a trailing newline. The name must match in full, with no trimming.
    for (const char* bad : {"", "V8-rounded-static-rgb-v1", " v8-rounded-static-rgb-v1", "v8-rounded-static-rgb-v1 ",
                            "v8-rounded-static-rgb-v", "rr22-portable-rounded-rgb-research-v2",
                            "rr22-portable-rounded-rgb-research-v1\n"}) {
        const auto parsed = corv::parse_color_math_profile(bad);
        ASSERT_FALSE(parsed) << bad;
        EXPECT_EQ(parsed.error(), "Unsupported native color math profile");
    }
    // The name has 23 characters, so a length of 24 takes in the zero byte. Passed as a plain C
    // string, the text would end before it and be accepted.
    EXPECT_FALSE(corv::parse_color_math_profile(std::string_view("v8-legacy-static-rgb-v1\0", 24)));
}

TEST(ColorMathProfile, IndexPredicates) {
    // pow follows the static or portable half of the name, and the cube root follows the legacy or
    // rounded half.
    EXPECT_FALSE(corv::uses_portable_pow(ColorMathProfile::rounded_static));
    EXPECT_TRUE(corv::uses_portable_pow(ColorMathProfile::legacy_portable));
    EXPECT_TRUE(corv::uses_rounded_cube_root(ColorMathProfile::rounded_static));
    EXPECT_FALSE(corv::uses_rounded_cube_root(ColorMathProfile::legacy_portable));
    // Here neither half is enough alone: legacy_static shares the static half and rounded_portable
    // the rounded half, yet both give false.
    EXPECT_TRUE(corv::uses_runtime_exp_atan2(ColorMathProfile::rounded_static));
    EXPECT_FALSE(corv::uses_runtime_exp_atan2(ColorMathProfile::legacy_static));
    EXPECT_FALSE(corv::uses_runtime_exp_atan2(ColorMathProfile::rounded_portable));
}

TEST(ColorMathSelfTest, PortableProfilesPass) {
    // The portable profiles do not use the C library's pow, so no platform has to be passed for
    // them.
    EXPECT_TRUE(corv::check_color_math_profile(ColorMathProfile::legacy_portable));
    EXPECT_TRUE(corv::check_color_math_profile(ColorMathProfile::rounded_portable));
}

TEST(ColorMathSelfTest, StaticProfilesFailOnThisCLibraryWithTheSentinelText) {
    // This C library's pow is correctly rounded at the first sentinel.
    ASSERT_EQ(bits(corv::c_runtime_pow(kSentinel1, 2.4)), 0x3f96b4c0380d2deeu);
    for (const auto profile : {ColorMathProfile::legacy_static, ColorMathProfile::rounded_static}) {
        const auto checked = corv::check_color_math_profile(profile);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), kGlibcSentinelText);
    }
}

TEST(ColorMathSelfTest, StaticSentinelsOnOtherLibraries) {
    const ColorMathPlatform reference{true, &reference_like_pow};
    EXPECT_TRUE(corv::check_color_math_profile(ColorMathProfile::rounded_static, reference));
    EXPECT_TRUE(corv::check_color_math_profile(ColorMathProfile::legacy_static, reference));

    // This function is right at the first sentinel, so the failure shows that the second is
    // checked as well.
    const ColorMathPlatform second_low{true, &second_sentinel_low_pow};
    const auto checked = corv::check_color_math_profile(ColorMathProfile::rounded_static, second_low);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(),
              "powf sentinel 2 mismatch: actual=0x3fd3bc95f9f1ca7e, required=0x3fd3bc95f9f1ca7f, "
              "pinned-libm=0x3fd3bc95f9f1ca7e");
}

TEST(ColorMathSelfTest, DefaultResolutionOnThisMachine) {
    // No saved name means that the default for this machine is wanted.
    const auto resolved = corv::resolve_color_math_profile(std::nullopt);
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(corv::color_math_profile_name(*resolved), "rr22-portable-rounded-rgb-research-v1");
    const auto selected = corv::select_default_color_math_profile();
    ASSERT_TRUE(selected) << selected.error();
    EXPECT_EQ(*selected, ColorMathProfile::rounded_portable);
    EXPECT_TRUE(corv::check_color_math_at_startup());
}

TEST(ColorMathSelfTest, DefaultChoiceByPlatform) {
    struct Case {
        ColorMathPlatform platform;
        ColorMathProfile expected;
    };
    // The static default needs both the FMA flag and a pow that passes the self-test. Only the
    // first row has both; the second has the same pow without the flag and falls back to the
    // portable profile.
    const Case cases[] = {
        {{true, &reference_like_pow}, ColorMathProfile::rounded_static},
        {{false, &reference_like_pow}, ColorMathProfile::rounded_portable},
        {{false, &corv::c_runtime_pow}, ColorMathProfile::rounded_portable},
        // A processor with FMA but a C library that fails the static self-test.
        {{true, &corv::c_runtime_pow}, ColorMathProfile::rounded_portable},
        {{true, &second_sentinel_low_pow}, ColorMathProfile::rounded_portable},
    };
    for (const auto& c : cases) {
        const auto resolved = corv::resolve_color_math_profile(std::nullopt, c.platform);
        ASSERT_TRUE(resolved) << resolved.error();
        EXPECT_EQ(*resolved, c.expected);
        // Selecting the default must give the same profile as resolving without a saved name.
        const auto selected = corv::select_default_color_math_profile(c.platform);
        ASSERT_TRUE(selected) << selected.error();
        EXPECT_EQ(*selected, c.expected);
    }
}

TEST(ColorMathSelfTest, SavedNames) {
    const ColorMathPlatform native = corv::native_color_math_platform();
    // This pow passes the static self-test while the native one does not, so the answers in the
    // loop are shown not to depend on it.
    const ColorMathPlatform reference{false, &reference_like_pow};
    for (const auto& platform : {native, reference}) {
        // Both names are known to the parser but are refused as saved profiles, with a different
        // text from the one for an unknown name.
        for (const char* legacy : {"v8-legacy-static-rgb-v1", "rr22-portable-legacy-rgb-research-v1"}) {
            const auto resolved = corv::resolve_color_math_profile(legacy, platform);
            ASSERT_FALSE(resolved);
            EXPECT_EQ(resolved.error(), "Unsupported retained rounded color profile; layout retained");
        }
        const auto unknown = corv::resolve_color_math_profile("rr22-portable-rounded", platform);
        ASSERT_FALSE(unknown);
        EXPECT_EQ(unknown.error(), "Unsupported native color math profile");
        const auto portable = corv::resolve_color_math_profile("rr22-portable-rounded-rgb-research-v1", platform);
        ASSERT_TRUE(portable);
        EXPECT_EQ(*portable, ColorMathProfile::rounded_portable);
    }
    // A saved static profile is used where the C library reproduces it, even without FMA ...
    const auto on_reference = corv::resolve_color_math_profile("v8-rounded-static-rgb-v1", reference);
    ASSERT_TRUE(on_reference);
    EXPECT_EQ(*on_reference, ColorMathProfile::rounded_static);
    // ... and refused here, with the self-test's text inside.
    const auto here = corv::resolve_color_math_profile("v8-rounded-static-rgb-v1");
    ASSERT_FALSE(here);
    // The self-test's text stands between the profile's name and the advice, so a user also sees
    // which sentinel failed.
    EXPECT_EQ(here.error(), "Saved color math profile v8-rounded-static-rgb-v1 is unavailable: " + kGlibcSentinelText +
                                ". Your existing layout is retained. Save this project, then use Change layout "
                                "settings to start a new compatible design.");
}

// The startup check picks the platform's default and then verifies that profile. In the last case
// both sentinels pass, so the static profile is chosen, and the one percent error elsewhere is
// found afterwards.
TEST(ColorMathSelfTest, StartupVerificationOnPlatforms) {
    // Static default: the sentinels, the static fixture text and the cone-value chain all pass.
    EXPECT_TRUE(corv::check_color_math_at_startup({true, &reference_like_pow}));
    // Portable default.
    EXPECT_TRUE(corv::check_color_math_at_startup({false, &reference_like_pow}));
    // Here pow fails the static self-test, but startup still succeeds with or without FMA, because
    // the portable profile is the default in both cases.
    EXPECT_TRUE(corv::check_color_math_at_startup({false, &corv::c_runtime_pow}));
    EXPECT_TRUE(corv::check_color_math_at_startup({true, &corv::c_runtime_pow}));
    // A library that only knows the sentinels is caught by the static fixture chain.
    EXPECT_FALSE(corv::check_color_math_at_startup({true, &sentinels_only_pow}));
}

}  // namespace
