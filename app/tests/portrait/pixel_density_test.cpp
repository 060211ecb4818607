// The face path's density of one pixel, one row per branch, against values worked out apart from
// this code from the same formulas; the Shadow Lift strength at its ends; the gray conversion.

#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "portrait/pixel_density.hpp"

namespace corv {
namespace {

// The ends are compared exactly and the midpoint within a tolerance. At 50 the strength is about
// 0.418, above the 0.39 that a straight line from 0 to 0.78 would give, so the curve is not
// linear.
TEST(PortraitPixelDensity, ShadowLiftStrength) {
    EXPECT_EQ(shadow_lift_strength(0), 0.0);
    EXPECT_EQ(shadow_lift_strength(100), 0.78);
    EXPECT_NEAR(shadow_lift_strength(50), 0.4179916503891543, 1e-15);
}

// With the usual luma weights 0.299, 0.587 and 0.114, the last case gives 2.99 + 117.4 + 3.42 =
// 123.81, so 124 is expected where truncation would give 123.
TEST(PortraitPixelDensity, GrayIsFixedPointLuma) {
    struct Case {
        std::uint8_t r, g, b, gray;
    };
    // 255 weights sum to 32768 exactly; the half step rounds up.
    for (const Case c : {Case{0, 0, 0, 0}, Case{255, 255, 255, 255}, Case{255, 0, 0, 76}, Case{0, 255, 0, 150},
                         Case{0, 0, 255, 29}, Case{10, 200, 30, 124}}) {
        // The casts to int make a failure print numbers, since a std::uint8_t would be streamed as
        // a character.
        EXPECT_EQ(portrait_gray(c.r, c.g, c.b), c.gray) << int(c.r) << " " << int(c.g) << " " << int(c.b);
    }
}

TEST(PortraitPixelDensity, OnePixelPerBranch) {
    const DensitySample bright_feature{150, 130, 120, 0.6, 160, 150, 140};
    const DensitySample mid_other{100, 90, 110, 0.4, 110, 100, 90};
    const DensitySample dark_flat{40, 38, 60, 0.16, 50, 40, 30};
    const DensitySample accessory_bright{120, 100, 100, 0.47, 0, 0, 0};
    const DensitySample accessory_dim{51, 45, 60, 0.2, 0, 0, 0};
    const DensitySample accessory_black{26, 25, 60, 0.1, 0, 0, 0};
    const FaceDensityRange features = face_density_range(0.3, 0.8);
    const FaceDensityRange plain = face_density_range(0.3, 0.6);
    // The density functions take this strength, not the 0 to 100 setting; the rows without lift
    // can pass a plain 0 because the strength at 0 is exactly 0.
    const double lift50 = shadow_lift_strength(50);
    const double lift60 = shadow_lift_strength(60);
    const double lift30 = shadow_lift_strength(30);
    struct Row {
        const char* branch;
        double density;
        double expected;
    };
    // An accessory's branch follows from its range: a high end of 0.7 counts as bright and 0.25 as
    // dark. The two lift 60 rows share pixel and range, so their difference, 0.581 against 0.656,
    // comes from the skin flag alone.
    const Row rows[] = {
        {"feature, lift 0", feature_pixel_density(bright_feature, 0.05, features, 0), 0.9296963699114276},
        {"feature, lift 50", feature_pixel_density(bright_feature, 0.05, features, lift50), 0.9707944852894465},
        {"other, lift 0", other_pixel_density(mid_other, false, plain, 0), 0.4194247432624541},
        {"other, dark and flat", other_pixel_density(dark_flat, false, plain, 0), 0.0},
        {"other, lift 60", other_pixel_density(mid_other, false, plain, lift60), 0.5805873566902083},
        {"other with skin, lift 60", other_pixel_density(mid_other, true, plain, lift60), 0.6563765479221404},
        {"bright accessory, lift 0", accessory_pixel_density(accessory_bright, accessory_range(0.2, 0.7), 0),
         0.4744930510705551},
        {"bright accessory, lift 30", accessory_pixel_density(accessory_bright, accessory_range(0.2, 0.7), lift30),
         0.5891383310738109},
        {"dark accessory, lift 0", accessory_pixel_density(accessory_dim, accessory_range(0.05, 0.25), 0),
         0.5372704444177858},
        {"dark accessory, black and flat", accessory_pixel_density(accessory_black, accessory_range(0.05, 0.25), 0),
         0.0},
    };
    for (const Row& r : rows) EXPECT_NEAR(r.density, r.expected, 1e-12) << r.branch;
}

TEST(PortraitPixelDensity, RangesOfTheFacePathAndOfAnAccessory) {
    const FaceDensityRange narrow = face_density_range(0.5, 0.55);
    EXPECT_EQ(narrow.range, 0.1);
    EXPECT_EQ(narrow.hi_c, 0.68);
    EXPECT_EQ(face_density_range(0.2, 0.9).hi_c, 0.9);
    EXPECT_FALSE(accessory_range(0.1, 0.29).bright);
    EXPECT_TRUE(accessory_range(0.1, 0.3).bright);
    EXPECT_EQ(accessory_range(0.25, 0.3).range, 0.1);
}

}  // namespace
}  // namespace corv
