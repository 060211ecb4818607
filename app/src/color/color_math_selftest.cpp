/*
 * Compares power functions and cube roots bit for bit with stored results and chooses a profile
 * from the outcome. Resolving takes a saved name or the default, tests that profile and returns
 * either it or an error text, so a caller never receives an untested one. The overloads without a
 * platform fill in the native one and forward. The start-up check runs the same tests and, for a
 * static default, the static fixture chain after them.
 */
#include "color/color_math_selftest.hpp"

#include <cstdint>

#include "color/cube_root.hpp"
#include "common/float_bits.hpp"
#include "common/portable_math.hpp"

namespace corv {

namespace {

using float_bits::bits;
using float_bits::from_bits;

// Decoding bases of channel value 41 and of the fixture's G channel, where the reference C
// runtime and the portable pow differ by one unit in opposite directions.
constexpr double kSentinelInput[2] = {from_bits(0x3fca2e330d70ede6u), from_bits(0x3fe399c9d57b36cau)};
constexpr double kSentinelExponent = from_bits(0x4003333333333333u);
// Each pattern is one above its portable counterpart, ending in 2def against 2dee for the first,
// so no power function can pass both tests.
constexpr std::uint64_t kRuntimeRequired[2] = {0x3f96b4c0380d2defu, 0x3fd3bc95f9f1ca7fu};
constexpr std::uint64_t kPortableRequired[2] = {0x3f96b4c0380d2deeu, 0x3fd3bc95f9f1ca7eu};

// The channels are fractional, about 157.9, 150.8 and 98.0. Rounded they give 158, 151 and 98, the
// bytes 9e, 97 and 62 of the fixture text.
constexpr Rgb kFixtureRgb = {from_bits(0x4063bcac083126e9u), from_bits(0x4062d849ba5e353fu),
                             from_bits(0x40587f9db22d0e56u)};
constexpr double kFixtureL = from_bits(0x3fe56846ee8aa4b7u);
constexpr double kFixturePortableA = from_bits(0xbf8d7d9c761697c0u);
// This value lies 128 steps of the last place from the portable one, yet both have to come out as
// the same colour text.
constexpr double kFixtureStaticA = from_bits(0xbf8d7d9c76169740u);
constexpr double kFixtureB = from_bits(0x3fb21e9816edb7b4u);
constexpr double kFixtureCones[3] = {from_bits(0x3fd3feb007b5f572u), from_bits(0x3fd2e78693987c48u),
                                     from_bits(0x3fc8d3b6c916b329u)};
constexpr std::string_view kFixtureText = "#9e9762";

// Fills from the right and keeps leading zeros, so 0x2a becomes fourteen zeros followed by 2a.
std::string hex16(std::uint64_t v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = kDigits[v & 15];
        v >>= 4;
    }
    return out;
}

// There is no tolerance: a difference in the last bit of one component fails the fixture, and so
// does a NaN.
bool same(Oklab got, double L, double a, double b) { return got.L == L && got.a == a && got.b == b; }

// Stops at the first mismatch. The message counts the sentinels from 1 and adds the portable
// result for comparison. The pointer is called as it is, so it must not be null.
std::expected<void, std::string> check_runtime_sentinels(PowFunction c_pow) {
    for (int i = 0; i < 2; ++i) {
        const std::uint64_t actual = bits(c_pow(kSentinelInput[i], kSentinelExponent));
        if (actual != kRuntimeRequired[i]) {
            return std::unexpected("powf sentinel " + std::to_string(i + 1) + " mismatch: actual=0x" +
                                   hex16(actual) + ", required=0x" + hex16(kRuntimeRequired[i]) +
                                   ", pinned-libm=0x" +
                                   hex16(bits(portable_pow(kSentinelInput[i], kSentinelExponent))));
        }
    }
    return {};
}

std::expected<void, std::string> check_portable() {
    for (int i = 0; i < 2; ++i) {
        if (bits(portable_pow(kSentinelInput[i], kSentinelExponent)) != kPortableRequired[i]) {
            return std::unexpected(std::string("Portable pow sentinel mismatch"));
        }
    }
    // Both cube roots must reach the same bits here, so this fixture does not tell the two
    // portable profiles apart.
    for (const bool rounded : {false, true}) {
        const Oklab lab = srgb_to_oklab_portable(kFixtureRgb, rounded);
        if (!same(lab, kFixtureL, kFixturePortableA, kFixtureB) || oklab_to_hex_portable(lab) != kFixtureText) {
            return std::unexpected(std::string("Portable color fixture mismatch"));
        }
    }
    return {};
}

// The multiply-add test comes first, so without it the C pow is not called at all. The portable
// choice is returned untested; the callers run its check.
ColorMathProfile default_profile(const ColorMathPlatform& platform) {
    if (platform.has_fma && check_runtime_sentinels(platform.c_runtime_pow)) return ColorMathProfile::rounded_static;
    return ColorMathProfile::rounded_portable;
}

}  // namespace

ColorMathPlatform native_color_math_platform() { return {has_fma(), &c_runtime_pow}; }

std::expected<void, std::string> check_color_math_profile(ColorMathProfile profile) {
    return check_color_math_profile(profile, native_color_math_platform());
}

std::expected<void, std::string> check_color_math_profile(ColorMathProfile profile,
                                                          const ColorMathPlatform& platform) {
    // has_fma plays no part here: a saved static profile is accepted on any processor whose C pow
    // passes the sentinels.
    if (uses_portable_pow(profile)) return check_portable();
    return check_runtime_sentinels(platform.c_runtime_pow);
}

std::expected<ColorMathProfile, std::string> resolve_color_math_profile(std::optional<std::string_view> saved_name) {
    return resolve_color_math_profile(saved_name, native_color_math_platform());
}

std::expected<ColorMathProfile, std::string> resolve_color_math_profile(std::optional<std::string_view> saved_name,
                                                                        const ColorMathPlatform& platform) {
    ColorMathProfile profile;
    if (saved_name) {
        auto parsed = parse_color_math_profile(*saved_name);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        // Legacy names parse, but they are refused here before any self-test runs.
        if (!uses_rounded_cube_root(*parsed)) {
            return std::unexpected(std::string("Unsupported retained rounded color profile; layout retained"));
        }
        profile = *parsed;
    } else {
        profile = default_profile(platform);
    }
    // For a static default this repeats the sentinels that default_profile has just run; for the
    // other choices it is the first test.
    auto checked = check_color_math_profile(profile, platform);
    if (checked) return profile;
    const std::string name(color_math_profile_name(profile));
    if (saved_name) {
        return std::unexpected("Saved color math profile " + name + " is unavailable: " + checked.error() +
                               ". Your existing layout is retained. Save this project, then use Change layout "
                               "settings to start a new compatible design.");
    }
    return std::unexpected("Selected color math profile " + name + " is unavailable: " + checked.error() +
                           "; layout retained");
}

std::expected<ColorMathProfile, std::string> select_default_color_math_profile() {
    return select_default_color_math_profile(native_color_math_platform());
}

std::expected<ColorMathProfile, std::string> select_default_color_math_profile(const ColorMathPlatform& platform) {
    const ColorMathProfile profile = default_profile(platform);
    if (profile == ColorMathProfile::rounded_static) return profile;  // its self-test has just passed
    auto checked = check_color_math_profile(profile, platform);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return profile;
}

bool check_color_math_at_startup() { return check_color_math_at_startup(native_color_math_platform()); }

bool check_color_math_at_startup(const ColorMathPlatform& platform) {
    // The portable test runs whatever the default is, so its failure also fails a machine that
    // would use the static profile.
    if (!check_color_math_profile(ColorMathProfile::rounded_portable, platform)) return false;
    const auto resolved = resolve_color_math_profile(std::nullopt, platform);
    if (!resolved) return false;
    if (uses_portable_pow(*resolved)) return true;

    if (!check_runtime_sentinels(platform.c_runtime_pow)) return false;
    if (oklab_to_hex_with({kFixtureL, kFixtureStaticA, kFixtureB}, platform.c_runtime_pow) != kFixtureText) {
        return false;
    }
    // Starts from stored cone values, past the power function, so a mismatch below comes from the
    // cube roots or the step that combines them.
    const Oklab lab = oklab_from_cone_roots(cbrt_rounded(kFixtureCones[0]), cbrt_rounded(kFixtureCones[1]),
                                            cbrt_rounded(kFixtureCones[2]));
    if (!same(lab, kFixtureL, kFixtureStaticA, kFixtureB)) return false;
    return oklab_to_hex_with(lab, platform.c_runtime_pow) == kFixtureText;
}

}  // namespace corv
