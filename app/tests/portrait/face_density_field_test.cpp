// The face path's masking with hand-made face masks and classes: nothing outside the foreground,
// keep-full over keep-empty inside it, accessory pixels on the unmasked density or on their own
// component's range by interpretation; the feature tone range's fallback; the class planes.

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/reason.hpp"
#include "portrait/brightness_quantiles.hpp"
#include "portrait/built_cv_provider.hpp"
#include "portrait/cv_operations.hpp"
#include "portrait/face_density_field.hpp"
#include "portrait/pixel_density.hpp"
#include "portrait/strand_density.hpp"
#include "portrait/test_planes.hpp"

namespace corv {
namespace {

using test::built_cv_provider;
using test::fill_block;
using test::reason;

// Builds artificial portrait scenes and checks the density that the face field gives each kind of
// pixel. mask_scene supplies a plain clothed foreground, each test paints its own masks, classes
// or brightness over it, and face_field_density derives the class planes and tone before calling
// the builder. Expected values come from fixed limits, from the per-pixel formulas or from the
// strand builder run on the same inputs. The last tests but one call the tone range and class
// plane helpers directly. Scenes are returned by value, so a change made in one test does not
// reach another.
struct MaskScene {
    std::vector<std::uint8_t> rgb;
    FloatPlane luma, smooth, local;
    BytePlane foreground;
    std::vector<std::uint8_t> semantic;  // clothes over the foreground
    FaceFeatureMasks masks;
};

// Foreground and clothes cover x and y from 100 to 539. Smooth and local are flat, so differences
// between pixels come from the brightness pattern, the masks and the classes.
MaskScene mask_scene() {
    MaskScene s;
    s.rgb.resize(3 * kPortraitPlaneSize);
    s.luma.resize(kPortraitPlaneSize);
    for (int y = 0; y < 640; ++y) {
        for (int x = 0; x < 640; ++x) {
            const std::size_t i = pixel_index(x, y);
            // Gives a grey from 120 to 179 that varies from pixel to pixel, so quantiles have a
            // real spread. At (10, 20) the sum is 130, the remainder is 10 and the grey is 130.
            const auto g = static_cast<std::uint8_t>(120 + (x * 7 + y * 3) % 60);
            s.rgb[3 * i] = s.rgb[3 * i + 1] = s.rgb[3 * i + 2] = g;
            s.luma[i] = g;
        }
    }
    s.smooth.assign(kPortraitPlaneSize, 130.0f);
    s.local.assign(kPortraitPlaneSize, 140.0f);
    s.foreground.assign(kPortraitPlaneSize, 0);
    fill_block(s.foreground, 100, 100, 440, 440, std::uint8_t{1});
    s.semantic.assign(2 * kPortraitPlaneSize, 0);
    fill_block(s.semantic, 100, 100, 440, 440, std::uint8_t{4});
    // The second half of the semantic bytes is the confidence flag. It follows the foreground, so
    // repainting a label inside the block later leaves that pixel confident.
    for (std::size_t i = 0; i < kPortraitPlaneSize; ++i) s.semantic[kPortraitPlaneSize + i] = s.foreground[i];
    s.masks = {BytePlane(kPortraitPlaneSize, 0), BytePlane(kPortraitPlaneSize, 0), BytePlane(kPortraitPlaneSize, 0),
               zeroed_float_plane()};
    // These 100 feature pixels are more than the 16 at which the tone range is taken from the
    // features themselves.
    fill_block(s.masks.face, 250, 250, 10, 10, std::uint8_t{1});
    return s;
}

// Maps brightness to 0..1 by a float division, so 120 becomes about 0.47. Tests that recompute a
// density use this same function, because they compare exact floats.
FloatPlane tone_of(const FloatPlane& luma) {
    FloatPlane tone(luma.size());
    for (std::size_t i = 0; i < luma.size(); ++i) tone[i] = luma[i] / 255.0f;
    return tone;
}

FloatPlane face_field_density(const MaskScene& s, PortraitInterpretation interpretation, double lift = 0) {
    auto classes = semantic_class_planes(s.semantic);
    EXPECT_TRUE(classes.has_value());
    auto field = build_face_density_field(built_cv_provider(), {s.rgb, s.masks, *classes, s.foreground, s.luma,
                                                                 s.smooth, s.local, tone_of(s.luma), interpretation,
                                                                 lift});
    EXPECT_TRUE(field.has_value()) << reason(field);
    // A refused field gives an empty plane, so the size has to be checked before a pixel is read.
    return field ? field->density : FloatPlane{};
}

TEST(PortraitFaceDensity, KeepMasksAndTheForeground) {
    MaskScene s = mask_scene();
    s.masks.dark[pixel_index(50, 50)] = 1;  // outside the foreground
    s.masks.dark[pixel_index(300, 300)] = 1;
    s.masks.light[pixel_index(300, 300)] = 1;
    s.masks.dark[pixel_index(310, 300)] = 1;
    s.masks.light[pixel_index(320, 300)] = 1;
    for (const double lift : {0.0, shadow_lift_strength(70)}) {
        const FloatPlane d = face_field_density(s, PortraitInterpretation::MaskOnlyV1, lift);
        ASSERT_EQ(d.size(), kPortraitPlaneSize);
        EXPECT_EQ(d[pixel_index(50, 50)], 0.0f) << "keep full outside the foreground";
        EXPECT_EQ(d[pixel_index(20, 600)], 0.0f) << "outside the foreground";
        // With both marks set, the pixel ends at exactly 0.95: it is emptied and then raised to
        // the keep-full minimum. A pixel marked only keep full may already be denser, hence the
        // looser check on the next one.
        EXPECT_EQ(d[pixel_index(300, 300)], 0.95f) << "keep empty and keep full";
        EXPECT_GE(d[pixel_index(310, 300)], 0.95f) << "keep full";
        EXPECT_EQ(d[pixel_index(320, 300)], 0.0f) << "keep empty";
        EXPECT_GT(d[pixel_index(400, 400)], 0.0f) << "clothes";
    }
}

// Only the raw values the foreground's blurred density reads are formed, and the density is the
// blur of every pixel's own formula all the same: along a disc's edge, in blocks at two corners of
// the frame (where the blur reads mirrored pixels), around a lone pixel and a one-row strip, with
// skin, clothes and feature pixels, every pixel of the frame compared.
TEST(PortraitFaceDensity, ForegroundEdgesBlurEveryNeighboursFormula) {
    MaskScene s = mask_scene();
    s.foreground.assign(kPortraitPlaneSize, 0);
    for (int y = 0; y < kPortraitSide; ++y) {
        for (int x = 0; x < kPortraitSide; ++x) {
            if ((x - 300) * (x - 300) + (y - 300) * (y - 300) <= 130 * 130) s.foreground[pixel_index(x, y)] = 1;
        }
    }
    fill_block(s.foreground, 0, 0, 30, 25, std::uint8_t{1});
    fill_block(s.foreground, 615, 600, 25, 40, std::uint8_t{1});
    fill_block(s.foreground, 40, 560, 200, 1, std::uint8_t{1});
    s.foreground[pixel_index(600, 20)] = 1;
    for (std::size_t i = 0; i < kPortraitPlaneSize; ++i) {
        // Only skin and clothes labels are used, with no hair or accessories, so the expected
        // plane needs just the feature formula and the formula for other pixels.
        s.semantic[i] = s.foreground[i] != 0 ? (i % kPortraitSide < 300 ? 2 : 4) : 0;  // body skin, clothes
        s.semantic[kPortraitPlaneSize + i] = s.foreground[i];
    }
    const auto classes = semantic_class_planes(s.semantic);
    ASSERT_TRUE(classes.has_value());
    const FloatPlane tone = tone_of(s.luma);
    const auto tones = feature_tone_range(tone, s.masks.face, s.foreground);
    ASSERT_TRUE(tones.has_value());
    const FaceDensityRange range = face_density_range(tones->first, tones->second);
    for (const double lift : {0.0, shadow_lift_strength(70)}) {
        FloatPlane raw(kPortraitPlaneSize, 0.0f);
        // Background pixels get a formula value as well. An edge pixel blurs in its neighbours
        // outside the foreground, and leaving those at 0 would change the expected edge.
        for (std::size_t i = 0; i < kPortraitPlaneSize; ++i) {
            const DensitySample px{s.luma[i], s.smooth[i], s.local[i], tone[i], s.rgb[3 * i], s.rgb[3 * i + 1],
                                   s.rgb[3 * i + 2]};
            // The face mask is asked before the class, so a feature pixel takes the feature
            // formula even where it is labelled skin.
            raw[i] = static_cast<float>(s.masks.face[i] != 0
                                            ? feature_pixel_density(px, s.masks.floor[i], range, lift)
                                            : other_pixel_density(px, classes->skin[i] != 0, range, lift));
        }
        const auto blurred = gaussian_blur640(built_cv_provider().gaussian640, raw, 0.85);
        ASSERT_TRUE(blurred.has_value()) << reason(blurred);
        const FloatPlane d = face_field_density(s, PortraitInterpretation::MaskOnlyV1, lift);
        ASSERT_EQ(d.size(), kPortraitPlaneSize);
        std::size_t differing = 0;
        for (std::size_t i = 0; i < kPortraitPlaneSize; ++i) {
            // The foreground cuts the plane after the blur, so density that spreads outwards is
            // dropped and background pixels are exactly 0.
            const float expected = s.foreground[i] != 0 ? (*blurred)[i] : 0.0f;
            // Comparing bits demands the same rounding and tells 0 from -0. The counter moves only
            // on a difference: the first four are printed, and the rest are still counted for the
            // check below.
            if (std::bit_cast<std::uint32_t>(d[i]) != std::bit_cast<std::uint32_t>(expected) && differing++ < 4) {
                ADD_FAILURE() << "lift " << lift << " at (" << i % kPortraitSide << ", " << i / kPortraitSide
                              << "): " << d[i] << " for " << expected;
            }
        }
        EXPECT_EQ(differing, 0u) << "lift " << lift;
    }
}

TEST(PortraitFaceDensity, AccessoriesByInterpretation) {
    MaskScene clothes = mask_scene();
    MaskScene accessory = mask_scene();
    // Two separate accessory components, of 400 and 9 pixels, both inside the foreground and so
    // still confident.
    fill_block(accessory.semantic, 200, 400, 20, 20, std::uint8_t{5});
    fill_block(accessory.semantic, 400, 200, 3, 3, std::uint8_t{5});

    // Mask-interface: accessory pixels are not person pixels and take the unmasked density, which is
    // what the same pixels get as clothes.
    const FloatPlane as_clothes = face_field_density(clothes, PortraitInterpretation::MaskInterfaceV1);
    const FloatPlane interfaced = face_field_density(accessory, PortraitInterpretation::MaskInterfaceV1);
    for (const std::size_t i : {pixel_index(205, 405), pixel_index(401, 201)}) {
        EXPECT_GT(interfaced[i], 0.0f);
        EXPECT_EQ(interfaced[i], as_clothes[i]);
    }

    // Mask-only: the 400-pixel component takes the accessory density on its own tone range; the
    // 9-pixel one keeps 0.
    const FloatPlane mask_only = face_field_density(accessory, PortraitInterpretation::MaskOnlyV1);
    const FloatPlane tone = tone_of(accessory.luma);
    std::vector<float> samples;
    for (int y = 400; y < 420; ++y) {
        for (int x = 200; x < 220; ++x) samples.push_back(tone[pixel_index(x, y)]);
    }
    const auto q = quantile_pair(samples, 0.15, 0.94);
    ASSERT_TRUE(q.has_value());
    // Columns 200 and 219 are the component's edges. Exact equality there shows that the accessory
    // density is not mixed with neighbouring clothes by the blur.
    for (const int x : {200, 207, 219}) {
        const std::size_t i = pixel_index(x, 410);
        const DensitySample px{accessory.luma[i], accessory.smooth[i], accessory.local[i], tone[i],
                               accessory.rgb[3 * i], accessory.rgb[3 * i + 1], accessory.rgb[3 * i + 2]};
        EXPECT_EQ(mask_only[i], static_cast<float>(accessory_pixel_density(px, accessory_range(q->first, q->second), 0)))
            << x;
    }
    EXPECT_EQ(mask_only[pixel_index(401, 201)], 0.0f);
}

TEST(PortraitFaceDensity, FeatureToneRangeFallsBackToTheForeground) {
    const MaskScene s = mask_scene();
    const FloatPlane tone = tone_of(s.luma);
    // The two counts sit on either side of the switch: 15 feature pixels are too few and the whole
    // foreground is used, while 16 are enough. The upper quantile changes too, from 0.92 to 0.90.
    for (const int n : {15, 16}) {
        BytePlane features(kPortraitPlaneSize, 0);
        for (int k = 0; k < n; ++k) features[pixel_index(300 + k, 300)] = 1;
        const auto range = feature_tone_range(tone, features, s.foreground);
        const auto expected = n < 16 ? quantile_pair(gather_masked_values(tone, s.foreground), 0.08, 0.92)
                                     : quantile_pair(gather_masked_values(tone, features), 0.08, 0.90);
        ASSERT_TRUE(range.has_value());
        EXPECT_EQ(*range, *expected) << n;
    }
    // With neither features nor foreground there is no value to take a quantile from, so the range
    // is refused with a reason.
    EXPECT_EQ(reason(feature_tone_range(tone, BytePlane(kPortraitPlaneSize, 0), BytePlane(kPortraitPlaneSize, 0))),
              "Invalid source brightness region");
}

TEST(PortraitFaceDensity, ClassPlanes) {
    std::vector<std::uint8_t> semantic(2 * kPortraitPlaneSize, 0);
    // Pixel n carries label n with confidence set, so the index in the expected arrays below is
    // also the label, up to 5.
    for (std::uint8_t label = 0; label <= 5; ++label) {
        semantic[label] = label;
        semantic[kPortraitPlaneSize + label] = 1;
    }
    semantic[6] = 3;  // not confident
    const auto c = semantic_class_planes(semantic);
    ASSERT_TRUE(c.has_value());
    // Pixel 6 is 0 in all four planes although label 3 is a person and skin class, because its
    // confidence is 0. Accessories are kept apart from person.
    const std::uint8_t hair[7] = {0, 1, 0, 0, 0, 0, 0}, person[7] = {0, 1, 1, 1, 1, 0, 0},
                       accessory[7] = {0, 0, 0, 0, 0, 1, 0}, skin[7] = {0, 0, 1, 1, 0, 0, 0};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(c->hair[i], hair[i]) << i;
        EXPECT_EQ(c->person[i], person[i]) << i;
        EXPECT_EQ(c->accessory[i], accessory[i]) << i;
        EXPECT_EQ(c->skin[i], skin[i]) << i;
    }
    // A bad byte anywhere refuses the planes, the last pixel's too; bytes compare unsigned.
    std::vector<std::vector<std::uint8_t>> bad(5, semantic);
    // 6 is the first label out of range and 2 the first bad confidence. Read as signed bytes, 255
    // and 128 would be negative and slip under an upper limit. The last case is one byte short.
    bad[0][9] = 6;
    bad[1][kPortraitPlaneSize + 9] = 2;
    bad[2][kPortraitPlaneSize - 1] = 255;
    bad[3][2 * kPortraitPlaneSize - 1] = 128;
    bad[4].pop_back();
    for (const auto& b : bad) EXPECT_EQ(reason(semantic_class_planes(b)), "Expected pinned six-class role evidence");
}

// The hair row of the one-pixel table: a hair pixel takes the strand density at the pixel unchanged.
// Strands of varying brightness run across a head of hair; the density is read where the strand
// plane is level over the smoothing's reach, so the smoothing leaves the pixel's value as it was.
TEST(PortraitFaceDensity, HairPixelTakesTheStrandDensity) {
    MaskScene s = mask_scene();
    for (int y = 100; y < 540; ++y) {
        for (int x = 100; x < 540; ++x) {
            const std::size_t i = pixel_index(x, y);
            // Left of x = 300 the grey alternates between 90 and 170 in stripes six pixels wide: x
            // = 102 gives 170 and x = 108 gives 90. The flat part to the right offers level areas.
            const auto g = static_cast<std::uint8_t>(x < 300 ? 90 + (x / 6 % 2) * 80 : 170);
            s.rgb[3 * i] = s.rgb[3 * i + 1] = s.rgb[3 * i + 2] = g;
            s.luma[i] = g;
            s.semantic[i] = 1;
        }
    }
    s.masks.face.assign(kPortraitPlaneSize, 0);
    // The pixels read reach at most 498, or 502 with the window around them, so they stay clear of
    // this block.
    fill_block(s.masks.face, 520, 520, 10, 10, std::uint8_t{1});  // away from the pixels read
    const FloatPlane tone = tone_of(s.luma);
    auto classes = semantic_class_planes(s.semantic);
    ASSERT_TRUE(classes.has_value());
    const double lift = shadow_lift_strength(40);
    const auto strands = build_strand_density(built_cv_provider().gaussian640, built_cv_provider().distance640, s.luma,
                                              tone, s.smooth, s.local, classes->hair, lift);
    ASSERT_TRUE(strands.has_value()) << reason(strands);
    const FloatPlane d = face_field_density(s, PortraitInterpretation::MaskOnlyV1, lift);
    ASSERT_EQ(d.size(), kPortraitPlaneSize);
    int checked = 0;
    for (int y = 120; y < 500; y += 7) {
        for (int x = 120; x < 500; x += 7) {
            const float centre = (*strands)[pixel_index(x, y)];
            bool level = true;
            // A 9 by 9 window of one value blurs to that value, apart from float rounding, which
            // the 1e-6 allows for.
            for (int dy = -4; dy <= 4 && level; ++dy) {
                for (int dx = -4; dx <= 4 && level; ++dx) level = (*strands)[pixel_index(x + dx, y + dy)] == centre;
            }
            // A level area of 0 is skipped, since a pixel that never received the strand density
            // could show 0 as well.
            if (!level || centre == 0.0f) continue;
            EXPECT_NEAR(d[pixel_index(x, y)], centre, 1e-6) << x << " " << y;
            ++checked;
        }
    }
    // Without this the test would pass even if no sampled pixel were level.
    EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace corv
