// The face feature masks on synthetic faces: what each feature marks, the branches of the eyes and
// the mouth, faces that are skipped, two faces, and failures of the provider.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "common/reason.hpp"
#include "portrait/built_cv_provider.hpp"
#include "portrait/face_feature_masks.hpp"
#include "portrait/synthetic_face.hpp"
#include "portrait/test_planes.hpp"

namespace corv {
namespace {

using test::built_cv_provider;
using test::count_set;
using test::reason;
using test::SyntheticFace;

// A gray picture with its own blur. The mask builder reads both planes at the same pixel indices,
// so the pair has to come from one and the same gray plane.
struct Portrait {
    FloatPlane gray;
    FloatPlane mean;
};

// The blur is taken while the parameter still holds its pixels, because the return moves them out.
// Tests therefore finish editing a gray plane before they hand it over, so that the blur includes
// their changes.
Portrait portrait_of(FloatPlane gray) {
    auto mean = gaussian_blur640(built_cv_provider().gaussian640, gray, 6.0);
    return {std::move(gray), std::move(*mean)};
}

// Frame 100 mm, hole 3.0 mm, gap 0.6 mm: a pitch of 23.04 px.
std::expected<FaceFeatureMasks, std::string> masks_of(const Portrait& p, const std::vector<FaceLandmarks>& faces,
                                                      double frame = 100, kv_cv_path640_fn raster = nullptr,
                                                      kv_cv_dilate640_fn dilate = nullptr) {
    // A null function pointer falls back to the built provider, so a test can replace the raster
    // or the dilation alone and leave the other step real.
    const auto& cv = built_cv_provider();
    return build_face_feature_masks(raster ? raster : cv.path640, dilate ? dilate : cv.dilate640, faces, p.gray, p.mean,
                                    frame, 3.0, 0.6);
}

// The casts drop the fraction, so (10.7, 5.2) addresses column 10 of row 5. The probes below aim
// at the inside of a feature rather than at its exact edge.
std::size_t at(double x, double y) { return pixel_index(static_cast<int>(x), static_cast<int>(y)); }

TEST(PortraitFaceMasks, SyntheticFaceMarksItsFeatures) {
    const SyntheticFace closed;
    SyntheticFace open = closed;
    open.teeth = true;
    // Both faces share one geometry and differ only in the mouth, so the eye, brow, cheek and nose
    // checks must hold whichever way the mouth is marked.
    for (const SyntheticFace& f : {closed, open}) {
        const Portrait p = portrait_of(test::synthetic_faces_gray({f}));
        const auto masks = masks_of(p, {test::synthetic_face_landmarks(f)});
        ASSERT_TRUE(masks.has_value()) << reason(masks);
        const LandmarkPoint left = test::synthetic_eye_centre(f, -1);
        const LandmarkPoint right = test::synthetic_eye_centre(f, 1);
        const LandmarkPoint mouth = test::synthetic_mouth_centre(f);
        EXPECT_EQ(masks->face[at(f.cx, f.cy)], 1);
        // Rows grow downwards, so this pixel lies three rows above the top of the face oval and
        // must stay outside the face mask.
        EXPECT_EQ(masks->face[at(f.cx, f.cy - f.half_height - 3)], 0);
        for (const LandmarkPoint& eye : {left, right}) {
            EXPECT_EQ(masks->dark[at(eye.x + 12, eye.y)], 1) << "eye";
            EXPECT_EQ(masks->dark[at(eye.x + 5, eye.y + 3)], 1) << "iris";
            EXPECT_EQ(masks->dark[at(eye.x, eye.y - 0.25 * f.half_height - 3)], 1) << "brow";
            EXPECT_EQ(masks->light[at(eye.x + f.catch_dx, eye.y + f.catch_dy)], 1) << "catchlight";
            // The catchlight lies within the dark eye, and light wins there: the pixel must be
            // cleared from the dark mask, not set in both.
            EXPECT_EQ(masks->dark[at(eye.x + f.catch_dx, eye.y + f.catch_dy)], 0) << "catchlight";
        }
        EXPECT_EQ(masks->dark[at(f.cx + 60, f.cy)], 0) << "cheek";
        EXPECT_EQ(masks->light[at(f.cx + 60, f.cy)], 0) << "cheek";
        EXPECT_FLOAT_EQ(masks->floor[at(f.cx, f.cy)], 0.14f) << "nose bridge";
        if (f.teeth) {
            EXPECT_EQ(masks->light[at(mouth.x, mouth.y - 4)], 1) << "teeth";
            EXPECT_EQ(masks->dark[at(mouth.x, mouth.y - 4)], 0) << "teeth";
        } else {
            EXPECT_EQ(masks->dark[at(mouth.x, mouth.y)], 1) << "lip line";
            EXPECT_EQ(masks->dark[at(mouth.x + 20, mouth.y)], 1) << "lip line";
            EXPECT_EQ(masks->light[at(mouth.x, mouth.y)], 0) << "lip line";
        }
    }
}

// The landmarks describe an open mouth, yet the level between the lips hardly differs from the
// skin. The light branch must depend on the measured brightness and not on the opening alone.
TEST(PortraitFaceMasks, MouthWithoutBrightTeethTakesTheLineBranch) {
    SyntheticFace f;
    f.teeth = true;
    f.teeth_level = 176;  // within 8 gray levels of the skin
    const Portrait p = portrait_of(test::synthetic_faces_gray({f}));
    const auto masks = masks_of(p, {test::synthetic_face_landmarks(f)});
    ASSERT_TRUE(masks.has_value()) << reason(masks);
    const LandmarkPoint mouth = test::synthetic_mouth_centre(f);
    EXPECT_EQ(masks->light[at(mouth.x, mouth.y - 4)], 0);
    // Summing an 81 by 31 pixel window catches a stray light pixel that the single probe would
    // miss. The whole mask can't be counted instead, because the catchlights of this face are
    // light too.
    std::size_t light_in_mouth = 0;
    for (int y = static_cast<int>(mouth.y) - 15; y <= static_cast<int>(mouth.y) + 15; ++y) {
        for (int x = static_cast<int>(mouth.x) - 40; x <= static_cast<int>(mouth.x) + 40; ++x) {
            light_in_mouth += masks->light[pixel_index(x, y)];
        }
    }
    EXPECT_EQ(light_in_mouth, 0u);
}

TEST(PortraitFaceMasks, EyesBySize) {
    // The catchlight needs 1.15 pitches between the corners: 26.5 px at a 100 mm frame, 44.2 px at 60.
    struct Case { double eye_width, frame; bool iris, catchlight; };
    // Traced against the limits: 6 px is too narrow even for an iris, 20 px gets an iris but is
    // below 26.5, and 40 px passes 26.5. The same 40 px at a 60 mm frame falls short of 44.2, so
    // the catchlight depends on the pitch and not on pixels alone.
    for (const Case c : {Case{6, 100, false, false}, Case{20, 100, true, false}, Case{40, 100, true, true},
                         Case{40, 60, true, false}}) {
        SyntheticFace f;
        f.eye_width = c.eye_width;
        f.catch_dx = 0;
        f.catch_dy = -1;
        const Portrait p = portrait_of(test::synthetic_faces_gray({f}));
        const auto masks = masks_of(p, {test::synthetic_face_landmarks(f)}, c.frame);
        ASSERT_TRUE(masks.has_value()) << reason(masks);
        const LandmarkPoint eye = test::synthetic_eye_centre(f, -1);
        // The probe is dark only for an iris without a catchlight. Where there is one, its light
        // spot takes this pixel, so the third case expects no dark here.
        EXPECT_EQ(masks->dark[at(eye.x + 2, eye.y + 2)] == 1, c.iris && !c.catchlight) << c.eye_width << "/" << c.frame;
        // The mouth is closed and gives no light, so a light pixel anywhere in the plane can only
        // come from a catchlight.
        EXPECT_EQ(count_set(masks->light) > 0, c.catchlight) << c.eye_width << "/" << c.frame;
    }
}

TEST(PortraitFaceMasks, CatchlightTiesKeepTheFirstPixel) {
    SyntheticFace f;
    f.catch_dx = -3;
    f.catch_dy = 0;
    FloatPlane gray = test::synthetic_faces_gray({f});
    for (const int side : {-1, 1}) {
        const LandmarkPoint eye = test::synthetic_eye_centre(f, side);
        // The rival bright pixel is on the same row, six columns after the catchlight of the
        // synthetic face, so a scan from left to right meets it second.
        gray[at(eye.x + 3, eye.y)] = 250;
    }
    const auto masks = masks_of(portrait_of(std::move(gray)), {test::synthetic_face_landmarks(f)});
    ASSERT_TRUE(masks.has_value()) << reason(masks);
    for (const int side : {-1, 1}) {
        const LandmarkPoint eye = test::synthetic_eye_centre(f, side);
        // The spot reaches at least six pixels from its centre. Centred at -3 it covers -9 and
        // leaves +9 clear; choosing the later pixel, or both, would light +9.
        EXPECT_EQ(masks->light[at(eye.x - 3 - 6, eye.y)], 1) << side;
        EXPECT_EQ(masks->light[at(eye.x + 3 + 6, eye.y)], 0) << side;
    }
}

TEST(PortraitFaceMasks, SkippedFacesAndTwoFaces) {
    SyntheticFace a;
    a.cx = 165;
    a.half_width = 100;
    SyntheticFace b = a;
    b.cx = 470;
    b.teeth = true;
    const Portrait p = portrait_of(test::synthetic_faces_gray({a, b}));
    const FaceLandmarks la = test::synthetic_face_landmarks(a);
    const FaceLandmarks lb = test::synthetic_face_landmarks(b);
    // Keeps landmarks 0 to 467 and drops the last ten of the 478. Such a face is skipped without
    // an error.
    const FaceLandmarks without_irises(la.begin(), la.begin() + 468);

    // No faces and only a skipped face must give the same result: success, with every plane blank.
    for (const auto& faces : {std::vector<FaceLandmarks>{}, std::vector<FaceLandmarks>{without_irises}}) {
        const auto none = masks_of(p, faces);
        ASSERT_TRUE(none.has_value()) << reason(none);
        EXPECT_EQ(count_set(none->face) + count_set(none->dark) + count_set(none->light), 0u);
        for (const float v : none->floor) ASSERT_EQ(v, 0.0f);
        // The loop above would also pass on an empty plane, so the size is checked separately.
        ASSERT_EQ(none->floor.size(), kPortraitPlaneSize);
    }

    const auto first = masks_of(p, {la});
    // The skipped face comes first, which shows that it doesn't end the loop over the faces: the
    // second one is still marked.
    const auto second = masks_of(p, {without_irises, lb});
    const auto both = masks_of(p, {la, lb});
    ASSERT_TRUE(first && second && both);
    // Without marks in the single results, the comparisons below could hold between blank planes
    // and prove nothing.
    ASSERT_GT(count_set(first->dark), 0u);
    ASSERT_GT(count_set(second->light), 0u);
    for (std::size_t i = 0; i < kPortraitPlaneSize; ++i) {
        ASSERT_EQ(both->face[i], first->face[i] | second->face[i]) << i;
        ASSERT_EQ(both->dark[i], first->dark[i] | second->dark[i]) << i;
        ASSERT_EQ(both->light[i], first->light[i] | second->light[i]) << i;
        // Floors combine by maximum where the masks combine by OR, so a face can't lower the floor
        // that another one has set.
        ASSERT_EQ(both->floor[i], std::max(first->floor[i], second->floor[i])) << i;
    }
}

// A dilation that answers a fixed row of pixels on the forehead, whatever it is given.
int g_brow_region_pixels = 0;
std::int32_t forehead_row(const std::uint8_t*, std::uint64_t, std::int32_t, std::uint8_t* out, std::uint64_t) {
    // The count arrives through a global because a plain function pointer can't capture it, so
    // tests set it before they build the masks. Pixels outside the row are left as the caller
    // passed them.
    for (int k = 0; k < g_brow_region_pixels; ++k) out[pixel_index(300 + k, 220)] = 1;
    return 0;
}

TEST(PortraitFaceMasks, BrowsAreMeasuredFromTwelvePixels) {
    SyntheticFace f;
    f.eye_width = 6;  // no eye: the brows are the only region dilated
    FloatPlane gray = test::synthetic_faces_gray({f});
    for (int k = 0; k < 12; ++k) gray[pixel_index(300 + k, 220)] = k < 6 ? 60.0f : 175.0f;
    const Portrait p = portrait_of(std::move(gray));
    // The portrait is the same in both rounds and pixel 302 has the dark level 60, so only the
    // size of the region decides: 11 pixels are left unmarked, 12 are measured.
    for (const int n : {11, 12}) {
        g_brow_region_pixels = n;
        const auto masks = masks_of(p, {test::synthetic_face_landmarks(f)}, 100, nullptr, forehead_row);
        ASSERT_TRUE(masks.has_value()) << reason(masks);
        EXPECT_EQ(masks->dark[pixel_index(302, 220)], n == 12 ? 1 : 0) << n;
    }
}

TEST(PortraitFaceMasks, BrowsMarkTheLowerQuarterOfTheirSpread) {
    // Between the row's 22nd and 82nd percentiles (60 and 175), a brow pixel is dark up to 0.26 of
    // the way: 89.9.
    SyntheticFace f;
    f.eye_width = 6;
    // Set here as well, so that the test doesn't depend on the value an earlier one left in the
    // global.
    g_brow_region_pixels = 12;
    struct Case {
        float level;
        int dark;
    };
    for (const Case c : {Case{88, 1}, Case{92, 0}}) {
        FloatPlane gray = test::synthetic_faces_gray({f});
        // Five pixels at 60 and six at 175 hold both percentiles in place whatever the sixth pixel
        // is. Level 88 lies (88 - 60) / 115 = 0.24 of the way and is dark; 92 lies 0.28 of the way
        // and is not.
        for (int k = 0; k < 12; ++k) gray[pixel_index(300 + k, 220)] = k < 5 ? 60.0f : k == 5 ? c.level : 175.0f;
        const auto masks =
            masks_of(portrait_of(std::move(gray)), {test::synthetic_face_landmarks(f)}, 100, nullptr, forehead_row);
        ASSERT_TRUE(masks.has_value()) << reason(masks);
        EXPECT_EQ(masks->dark[pixel_index(305, 220)], c.dark) << c.level;
    }
}

// A failing provider call must end the build with its status code in the message, unlike a face
// with too few landmarks, which is passed over.
TEST(PortraitFaceMasks, ProviderFailuresPassOn) {
    const SyntheticFace f;
    const Portrait p = portrait_of(test::synthetic_faces_gray({f}));
    const auto refusing_path = [](const double*, std::uint64_t, std::int32_t, std::int32_t, std::uint8_t*,
                                  std::uint64_t) -> std::int32_t { return -7; };
    EXPECT_EQ(reason(masks_of(p, {test::synthetic_face_landmarks(f)}, 100, refusing_path)),
              "Native rasterization refused:-7");
    const auto refusing_dilation = [](const std::uint8_t*, std::uint64_t, std::int32_t, std::uint8_t*,
                                      std::uint64_t) -> std::int32_t { return -2; };
    // The null raster keeps the real one in place, so the build gets past the paths and reaches
    // the dilation.
    EXPECT_EQ(reason(masks_of(p, {test::synthetic_face_landmarks(f)}, 100, nullptr, refusing_dilation)),
              "Native dilation refused:-2");
    FaceLandmarks far = test::synthetic_face_landmarks(f);
    // One landmark far outside the 640 px plane fails the whole build, even with the real
    // provider; the face is not skipped.
    far[10].x = 20000;
    EXPECT_EQ(reason(masks_of(p, {far})), "Unsupported source-supported path");
}

}  // namespace
}  // namespace corv
