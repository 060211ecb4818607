// Subject recovery and the whole-subject density: the recovery's table of doubtful cases, the
// subject's minimum support, the ramp's constants and bounds, and failures passed on.

#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "common/reason.hpp"
#include "portrait/base_density.hpp"
#include "portrait/brightness_quantiles.hpp"
#include "portrait/built_cv_provider.hpp"
#include "portrait/test_planes.hpp"

namespace corv {
namespace {

using test::built_cv_provider;
using test::count_set;
using test::fill_block;
using test::reason;

TEST(PortraitSubjectRecovery, RepairsOnlyANearlyEmptyOtherSubject) {
    // 10,000 pixels at 0.9 (so p98 = 0.9 and the threshold 0.45), 225 more at 0.9 in a component too
    // small to keep, and 900 at 0.44, under the threshold.
    FloatPlane confident = zeroed_float_plane();
    // A plane has 640 x 640 = 409,600 pixels, so its top 2% is 8,192. The 10,225 pixels at 0.9 are
    // more than that, which is what puts p98 at 0.9.
    fill_block(confident, 100, 100, 100, 100, 0.9f);
    fill_block(confident, 400, 400, 15, 15, 0.9f);
    fill_block(confident, 400, 100, 30, 30, 0.44f);
    FloatPlane faint = zeroed_float_plane();
    fill_block(faint, 100, 100, 100, 100, 0.19f);
    FloatPlane low_quantile = zeroed_float_plane();
    fill_block(low_quantile, 100, 100, 100, 100, 0.09f);
    // The block's 10,000 pixels still outnumber the top 2%, so p98 stays at 0.09. This one pixel
    // lifts the maximum well above the faint plane's 0.19, so the case turns on the quantile and
    // not on the maximum.
    low_quantile[pixel_index(600, 600)] = 0.5f;
    FloatPlane with_nan = confident;
    // Apart from this pixel the plane equals the confident one, so the NaN alone is what keeps the
    // ten-pixel mask from being replaced.
    with_nan[pixel_index(5, 5)] = std::nanf("");

    BytePlane empty(kPortraitPlaneSize, 0);
    BytePlane ten = empty;
    fill_block(ten, 10, 10, 10, 1, std::uint8_t{1});
    BytePlane sixty_four = empty;
    fill_block(sixty_four, 10, 10, 8, 8, std::uint8_t{1});

    BytePlane recovered = empty;
    fill_block(recovered, 100, 100, 100, 100, std::uint8_t{1});

    // The planes and masks are held by reference, so they must outlive the loop. Where no recovery
    // is made, the expected mask is the one passed in: the ten-pixel cases would show a result
    // wrongly cleared to empty.
    struct Case { const char* what; const FloatPlane& p; const BytePlane& mask; bool other; const BytePlane& expected; };
    for (const Case& c : std::vector<Case>{
             {"people, empty", confident, empty, false, empty},
             {"other, 10 px", confident, ten, true, recovered},
             {"other, empty", confident, empty, true, recovered},
             {"other, 64 px", confident, sixty_four, true, sixty_four},
             {"maximum 0.19", faint, empty, true, empty},
             {"p98 0.09", low_quantile, ten, true, ten},
             {"NaN fails the quantile", with_nan, ten, true, ten},
         }) {
        const BytePlane got = recover_subject_mask(c.p, c.mask, c.other);
        // The counts put a readable number in a failure. They would also agree for a block of the
        // right size in the wrong place, so the whole masks are compared as well.
        EXPECT_EQ(count_set(got), count_set(c.expected)) << c.what;
        EXPECT_TRUE(got == c.expected) << c.what;
    }
    // A probability plane with no elements is no error: the mask comes back as it was given.
    EXPECT_TRUE(recover_subject_mask({}, ten, true) == ten);
}

struct Planes {
    FloatPlane tone, gray, mean, box;
    BytePlane subject;
};

// A uniform gray subject on a plane of its own: mean and box are the test's to choose.
Planes uniform(float gray, float mean, float box) {
    Planes p;
    p.gray = FloatPlane(kPortraitPlaneSize, gray);
    // Tone is the same gray on a 0 to 1 scale, so a test that changes gray for part of the plane
    // has to change tone with it.
    p.tone = FloatPlane(kPortraitPlaneSize, gray / 255.0f);
    p.mean = FloatPlane(kPortraitPlaneSize, mean);
    p.box = FloatPlane(kPortraitPlaneSize, box);
    p.subject.assign(kPortraitPlaneSize, 0);
    // The subject covers 200 to 399 on both axes, 40,000 pixels, so the pixel (300, 300) that
    // tests sample lies well inside it.
    fill_block(p.subject, 200, 200, 200, 200, std::uint8_t{1});
    return p;
}

// The planes are taken by value because tone is moved out of them: a caller can pass the same
// planes twice and each call starts from a full copy. A null gaussian selects the built-in
// provider's.
std::expected<SourceField, std::string> density_of(Planes p, double w, kv_cv_gaussian640_fn gaussian = nullptr) {
    return build_base_density(gaussian ? gaussian : built_cv_provider().gaussian640, std::move(p.tone), p.gray, p.mean,
                              p.box, p.subject, w);
}

TEST(PortraitBaseDensity, NeedsSixtyFourSubjectPixels) {
    for (const int n : {63, 64}) {
        Planes p = uniform(120, 120, 120);
        p.subject.assign(kPortraitPlaneSize, 0);
        // Rows of ten starting at (300, 300): 63 fills six rows and three pixels of a seventh,
        // each pixel set once, so n is the exact support.
        for (int i = 0; i < n; ++i) p.subject[pixel_index(300 + i % 10, 300 + i / 10)] = 1;
        const auto field = density_of(std::move(p), 0);
        if (n == 63) {
            EXPECT_EQ(reason(field), "Insufficient foreground support; refuse hallucinated subject");
        } else {
            EXPECT_TRUE(field.has_value()) << reason(field);
        }
    }
}

TEST(PortraitBaseDensity, RampConstants) {
    const DensityRamp flat = base_density_ramp(0);
    const auto sig = [&](double t) { return 1 / (1 + std::exp(-flat.steepness * (t - flat.mid))); };
    EXPECT_NEAR(sig(0), 0.09691345733830124, 1e-15);
    EXPECT_NEAR(sig(1) - sig(0), 0.8845263212767678, 1e-15);
    const double u = (0.5 - flat.floor) / (1 - flat.floor);
    // The score is first stretched so that the floor becomes 0 and 1 stays 1. Subtracting sig(0)
    // and dividing by sig(1) - sig(0) then makes the curve start at exactly 0 and end at exactly
    // 1, before the gain of 0.98 scales it.
    EXPECT_NEAR(soft_threshold(0.5, flat.mid, flat.steepness, flat.floor, kBaseDensityGain),
                (sig(u) - 0.09691345733830124) / 0.8845263212767678 * 0.98, 1e-15);

    const DensityRamp lifted = base_density_ramp(0.78);
    EXPECT_NEAR(lifted.floor, 0.0805, 1e-15);
    EXPECT_NEAR(lifted.steepness, 5.498, 1e-15);
    EXPECT_NEAR(lifted.mid, 0.3054, 1e-15);
}

TEST(PortraitBaseDensity, DensityIsBoundedAndZeroOutsideTheSubject) {
    // Local mean 0 lifts every score past 1.
    const auto field = density_of(uniform(255, 0, 255), 0);
    ASSERT_TRUE(field.has_value()) << reason(field);
    float peak = 0;
    for (std::size_t i = 0; i < kPortraitPlaneSize; ++i) {
        if (field->subject[i] == 0) {
            // An assertion that ends the test, since a fault here could otherwise be reported for
            // each of the 369,600 pixels outside the subject.
            ASSERT_EQ(field->density[i], 0.0f) << i;
        }
        peak = std::max(peak, field->density[i]);
    }
    EXPECT_NEAR(peak, 0.98, 1e-6);
    EXPECT_LE(peak, 0.98f + 1e-6f);
    EXPECT_NEAR(field->density[pixel_index(300, 300)], 0.98, 1e-6);
    EXPECT_EQ(field->tone.size(), kPortraitPlaneSize);
    // The tone plane comes through to the result: gray 255 was stored as 255 / 255 = 1.
    EXPECT_EQ(field->tone[0], 1.0f);
    for (const BytePlane* zero : {&field->aux_first, &field->aux_second, &field->light, &field->dark}) {
        ASSERT_EQ(zero->size(), kPortraitPlaneSize);
        EXPECT_EQ(count_set(*zero), 0u);
    }
}

TEST(PortraitBaseDensity, ScoresAtOrBelowTheFloorGiveNoStones) {
    // A uniform subject with its own mean: the score is 0.3 x (100 / box - 0.55) / 0.85.
    struct Case { float box; bool stones; };
    // The two boxes stand just either side of a floor of 0.1: 120.41 gives a score of about 0.0990
    // and 119.59 about 0.1010.
    for (const Case c : {Case{120.41f, false}, Case{119.59f, true}}) {
        const auto field = density_of(uniform(100, 100, c.box), 0);
        ASSERT_TRUE(field.has_value()) << reason(field);
        const float centre = field->density[pixel_index(300, 300)];
        if (c.stones) {
            EXPECT_GT(centre, 0.0f) << c.box;
        } else {
            EXPECT_EQ(centre, 0.0f) << c.box;
        }
    }
}

TEST(PortraitBaseDensity, ShadowLiftGivesDarkSubjectsMoreStones) {
    // Dark left half, lighter right half: the quantiles then span the subject.
    Planes p = uniform(15, 15, 15);
    for (int y = 0; y < kPortraitSide; ++y) {
        // The split at x = 300 halves the subject. Mean and box follow gray in each half, so both
        // halves have the same ratios to their surroundings and differ only in brightness.
        for (int x = 300; x < kPortraitSide; ++x) {
            p.gray[pixel_index(x, y)] = 90;
            p.tone[pixel_index(x, y)] = 90.0f / 255.0f;
            p.mean[pixel_index(x, y)] = 90;
            p.box[pixel_index(x, y)] = 90;
        }
    }
    const auto plain = density_of(p, 0);
    const auto lifted = density_of(p, 0.78);
    ASSERT_TRUE(plain.has_value() && lifted.has_value());
    // (250, 300) is in the middle of the dark half, 50 columns from both the split and the
    // subject's left edge.
    const std::size_t dark = pixel_index(250, 300);
    EXPECT_GT(lifted->density[dark], plain->density[dark] + 0.05f);
}

TEST(PortraitBaseDensity, SmoothingFailuresPassOn) {
    const auto refusing = [](const float*, std::uint64_t, double, float*, std::uint64_t) -> std::int32_t { return -5; };
    EXPECT_EQ(reason(density_of(uniform(120, 120, 120), 0, refusing)), "Native Gaussian refused: -5");
    Planes bright = uniform(120, 120, 120);
    // Pixel 7 is in a corner region outside the subject, so the range check is shown to cover the
    // whole plane and not just the subject.
    bright.gray[7] = 300;
    EXPECT_EQ(reason(density_of(std::move(bright), 0)), "Gaussian values outside validated domain");
    Planes short_plane = uniform(120, 120, 120);
    // One element short of a full plane is enough to be refused, even though gray and mean have
    // their full length.
    short_plane.box.pop_back();
    EXPECT_EQ(reason(density_of(std::move(short_plane), 0)), "Unsupported Gaussian input or sigma");
}

}  // namespace
}  // namespace corv
