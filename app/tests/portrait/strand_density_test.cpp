// The hair's strand density: the per-portrait constants, the strand direction of stripes, the edge
// term's reach inside the outline, bounds, and what a too-small hair region or a refusing provider
// gives.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "common/reason.hpp"
#include "portrait/built_cv_provider.hpp"
#include "portrait/strand_density.hpp"
#include "portrait/test_planes.hpp"

namespace corv {
namespace {

using test::built_cv_provider;
using test::fill_block;
using test::reason;

// Each row pins the constants for one pair of hair tone and strength. The tolerance of 1e-12
// absorbs nothing but double rounding, so a changed coefficient fails here.
TEST(PortraitStrandDensity, ConstantsFollowHairToneAndStrength) {
    struct Case {
        double q92, strength;
        bool dark;
        double edge, floor, gain, lower, blend;
    };
    // 0.29 and 0.30 lie on either side of the dark limit. Dark hair uses the strength as given:
    // the lower fraction is 0.22 - 0.04 * 0.78 = 0.1888 and the blend 0.55 * 0.78 = 0.429. Light
    // hair scales it first, 0.35 * 0.78 = 0.273, and keeps its gain at 0.92 and its blend at 0.
    // The last row expects a negative strength to act like zero.
    for (const Case c : {Case{0.29, 0, true, 0.21, 0.17, 0.84, 0.22, 0},
                         Case{0.29, 0.78, true, 0.21 + 0.08 * 0.78, 0.17 - 0.025 * 0.78, 0.84 + 0.07 * 0.78, 0.1888, 0.429},
                         Case{0.30, 0, false, 0.08, 0.14, 0.92, 0.22, 0},
                         Case{0.60, 0.78, false, 0.08 + 0.03 * 0.273, 0.14 - 0.025 * 0.273, 0.92, 0.22 - 0.04 * 0.273, 0},
                         Case{0.29, -0.1, true, 0.21, 0.17, 0.84, 0.22, 0}}) {
        const StrandConstants k = strand_constants(c.q92, c.strength);
        EXPECT_EQ(k.dark, c.dark) << c.q92 << "/" << c.strength;
        EXPECT_NEAR(k.edge_weight, c.edge, 1e-12) << c.q92 << "/" << c.strength;
        EXPECT_NEAR(k.floor, c.floor, 1e-12) << c.q92 << "/" << c.strength;
        EXPECT_NEAR(k.gain, c.gain, 1e-12) << c.q92 << "/" << c.strength;
        EXPECT_NEAR(k.lower_fraction, c.lower, 1e-12) << c.q92 << "/" << c.strength;
        EXPECT_EQ(k.upper_fraction, 0.94);
        EXPECT_NEAR(k.blend, c.blend, 1e-12) << c.q92 << "/" << c.strength;
    }
}

TEST(PortraitStrandDensity, TensorFindsTheStrandDirection) {
    const BytePlane hair(kPortraitPlaneSize, 1);
    const StructureTensor flat = hair_structure_tensor(FloatPlane(kPortraitPlaneSize, 90.0f), hair);
    // Samples the plane instead of walking it; a step of 997 does not line up with the rows, so
    // the samples fall in different columns.
    for (std::size_t i = 0; i < kPortraitPlaneSize; i += 997) {
        ASSERT_EQ(flat.xx[i], 0.0f);
        ASSERT_EQ(flat.xy[i], 0.0f);
        ASSERT_EQ(flat.yy[i], 0.0f);
    }
    // A zero tensor has no direction. Its coherence must come out as 0, not as the NaN that
    // dividing zero by zero would give.
    EXPECT_EQ(strand_orientation(0, 0, 0).coherence, 0.0);

    // Stripes running at `degrees`: the gray level changes only across them.
    for (const double degrees : {0.0, 30.0, 45.0, 90.0, 135.0}) {
        const double a = degrees * std::numbers::pi / 180;
        FloatPlane gray(kPortraitPlaneSize);
        for (int y = 0; y < kPortraitSide; ++y) {
            for (int x = 0; x < kPortraitSide; ++x) {
                // Signed distance from the line through the origin at angle a. A step along (cos
                // a, sin a) leaves it unchanged, so the gray is constant along a stripe: at 0
                // degrees it is y, which gives horizontal stripes.
                const double across = -x * std::sin(a) + y * std::cos(a);
                // One stripe period is 9 px, and the values stay between 28 and 228, inside the
                // gray range.
                gray[pixel_index(x, y)] = static_cast<float>(128 + 100 * std::sin(2 * std::numbers::pi * across / 9));
            }
        }
        const StructureTensor t = hair_structure_tensor(gray, hair);
        const std::size_t centre = pixel_index(320, 320);
        const StrandOrientation o = strand_orientation(t.xx[centre], t.xy[centre], t.yy[centre]);
        EXPECT_GT(o.coherence, 0.9) << degrees;
        // Directions are the same line modulo half a turn.
        const double off = std::remainder(o.angle - a, std::numbers::pi);
        // The remainder removes whole half turns: an angle of -45 degrees for stripes at 135
        // differs by -180 and counts as 0. The limit of 0.05 radians is just under 3 degrees.
        EXPECT_LT(std::fabs(off), 0.05) << degrees << ": " << o.angle;
    }
}

// The planes build_strand_density reads, all derived from one gray plane, so a test can replace a
// single one and keep the rest consistent.
struct HairPlanes {
    FloatPlane gray, tone, mean, box;
    BytePlane hair;
};

HairPlanes hair_planes(const FloatPlane& gray, BytePlane hair) {
    const auto mean = gaussian_blur640(built_cv_provider().gaussian640, gray, 6.0);
    HairPlanes p{gray, FloatPlane(kPortraitPlaneSize), *mean, box_blur3_640(gray, 26), std::move(hair)};
    for (std::size_t i = 0; i < kPortraitPlaneSize; ++i) p.tone[i] = gray[i] / 255.0f;
    return p;
}

// Runs the build with the real blur and distance entries. The refusal tests call
// build_strand_density directly, because they swap one of those entries for a stub.
std::expected<FloatPlane, std::string> strands_of(const HairPlanes& p, double strength) {
    const auto& cv = built_cv_provider();
    return build_strand_density(cv.gaussian640, cv.distance640, p.gray, p.tone, p.mean, p.box, p.hair, strength);
}

TEST(PortraitStrandDensity, EdgeTermReachesFromThreeToTwentySixPixelsInside) {
    // A flat disc of hair whose local mean is the gray itself: only the edge term varies.
    BytePlane hair(kPortraitPlaneSize, 0);
    for (int y = 0; y < kPortraitSide; ++y) {
        // With a radius of 100 the disc is deep enough to hold all three zones: the rim under 3
        // px, the band from 3 to 26 and the core beyond it.
        for (int x = 0; x < kPortraitSide; ++x) hair[pixel_index(x, y)] = std::hypot(x - 320, y - 320) <= 100 ? 1 : 0;
    }
    HairPlanes p = hair_planes(FloatPlane(kPortraitPlaneSize, 100.0f), hair);
    // Overwrites the blurred mean with the gray itself, so rounding in the blur cannot leave a
    // difference between the two.
    p.mean = p.gray;
    for (const double strength : {0.0, 0.78}) {
        const auto density = strands_of(p, strength);
        ASSERT_TRUE(density.has_value()) << reason(density);
        const auto edge = distance_field640(built_cv_provider().distance640, hair);
        float peak = 0;
        // The peak is measured, not written down, because the edge weight changes with the
        // strength. Requiring it to be positive keeps an all-zero plane from passing.
        for (const float v : *density) peak = std::max(peak, v);
        ASSERT_GT(peak, 0.0f);
        for (std::size_t i = 0; i < kPortraitPlaneSize; ++i) {
            const float e = (*edge)[i];
            if (hair[i] == 0 || e > 26 || e < 3) {
                ASSERT_EQ((*density)[i], 0.0f) << strength << ": " << i << " at " << e;
            } else if (e == 3.0f) {
                ASSERT_NEAR((*density)[i], peak, 1e-4) << strength << ": " << i;
            }
        }
    }
}

TEST(PortraitStrandDensity, BoundedZeroOutsideAndDefinedOnTheBorder) {
    // A textured band of hair across the top of the frame, including the frame's border rows.
    std::mt19937 rng(204);
    std::uniform_real_distribution<float> noise(-30, 30);
    FloatPlane gray(kPortraitPlaneSize);
    for (int y = 0; y < kPortraitSide; ++y) {
        for (int x = 0; x < kPortraitSide; ++x) {
            // The ramp runs from 40 up to about 232 across the frame; the sine adds up to 25 and
            // the noise up to 30 either way, so both ends can leave 0 to 255 and need the clamp.
            gray[pixel_index(x, y)] = std::clamp(40.0f + x * 0.3f + 25 * std::sin(x * 0.7f) + noise(rng), 0.0f, 255.0f);
        }
    }
    BytePlane hair(kPortraitPlaneSize, 0);
    fill_block(hair, 0, 0, kPortraitSide, 200, std::uint8_t{1});
    const HairPlanes p = hair_planes(gray, hair);
    for (const double strength : {0.0, 0.4, 0.78}) {
        const auto density = strands_of(p, strength);
        ASSERT_TRUE(density.has_value()) << reason(density);
        std::size_t border = 0;
        for (std::size_t i = 0; i < kPortraitPlaneSize; ++i) {
            const float v = (*density)[i];
            // Written as two comparisons that must hold, so a NaN fails as well.
            ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << i;
            if (hair[i] == 0) {
                ASSERT_EQ(v, 0.0f) << i;
            }
        }
        // Row 0 has no pixels above it, yet it is hair and must still get density in more than 100
        // places.
        for (int x = 0; x < kPortraitSide; ++x) border += (*density)[pixel_index(x, 0)] > 0;
        EXPECT_GT(border, 100u) << strength;
    }
}

TEST(PortraitStrandDensity, SmallHairAndRefusals) {
    FloatPlane gray(kPortraitPlaneSize, 80.0f);
    // One pixel below and exactly at the smallest region that is measured. Both must succeed and
    // return a full plane.
    for (const int n : {31, 32}) {
        BytePlane hair(kPortraitPlaneSize, 0);
        fill_block(hair, 300, 300, n, 1, std::uint8_t{1});
        const auto density = strands_of(hair_planes(gray, hair), 0);
        ASSERT_TRUE(density.has_value()) << n << ": " << reason(density);
        ASSERT_EQ(density->size(), kPortraitPlaneSize);
    }
    BytePlane band(kPortraitPlaneSize, 0);
    fill_block(band, 100, 100, 200, 50, std::uint8_t{1});
    const HairPlanes p = hair_planes(gray, band);
    const auto& cv = built_cv_provider();
    // Refuses without writing to the output buffer; the code it returns must reappear in the error
    // text.
    const auto refuse_distance = [](const std::uint8_t*, std::uint64_t, float*, std::uint64_t) -> std::int32_t { return -3; };
    EXPECT_EQ(reason(build_strand_density(cv.gaussian640, refuse_distance, p.gray, p.tone, p.mean, p.box, p.hair, 0)),
              "Native distance refused: -3");
    const auto refuse_blur = [](const float*, std::uint64_t, double, float*, std::uint64_t) -> std::int32_t { return -2; };
    EXPECT_EQ(reason(build_strand_density(refuse_blur, cv.distance640, p.gray, p.tone, p.mean, p.box, p.hair, 0)),
              "Native Gaussian refused: -2");
    // Skipped: a region too small to measure never reaches the provider.
    BytePlane tiny(kPortraitPlaneSize, 0);
    fill_block(tiny, 10, 10, 31, 1, std::uint8_t{1});
    // Both entries would refuse, so a returned value shows that the 31-pixel region ended the work
    // before either result was needed.
    const auto none = build_strand_density(refuse_blur, refuse_distance, p.gray, p.tone, p.mean, p.box, tiny, 0.5);
    ASSERT_TRUE(none.has_value());
    for (const float v : *none) ASSERT_EQ(v, 0.0f);
    FloatPlane bad_tone = p.tone;
    // The point (150, 120) lies inside the band, which covers x 100 to 299 and y 100 to 149, so
    // the NaN belongs to the hair being measured.
    bad_tone[pixel_index(150, 120)] = std::nanf("");
    EXPECT_EQ(reason(build_strand_density(cv.gaussian640, cv.distance640, p.gray, bad_tone, p.mean, p.box, p.hair, 0)),
              "Invalid source brightness region");
}

}  // namespace
}  // namespace corv
