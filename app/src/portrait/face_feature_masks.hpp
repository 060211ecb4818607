#pragma once
// The planes that make a portrait's face recognisable in stones: the face region, the dark features
// that must carry stones (eyes, brows, nostrils, lip lines, jaw), the light features that must stay
// free (catchlights, teeth) and a density floor along chosen feature lines. Each feature measures
// brightness quantiles inside its own region and marks only pixels that are dark both against those
// quantiles and against the local mean.

#include <expected>
#include <span>
#include <string>

#include "portrait/cv_provider/kv_cv_provider_abi.h"
#include "portrait/face_landmarks.hpp"
#include "portrait/portrait_planes.hpp"

namespace corv {

// Accumulated over the faces; every plane 640 x 640.
struct FaceFeatureMasks {
    BytePlane face;
    BytePlane dark;
    BytePlane light;
    FloatPlane floor;
};

// The masks of every face of 478 landmarks (others are skipped), on the filtered `gray` and its
// Gaussian `local_mean` (sigma 6), sized by the frame side, the cutting-hole diameter and the gap
// (mm). With no usable face all four planes are zero. Failures: the rasterisation's, the
// dilation's and the quantiles' own sentences.
std::expected<FaceFeatureMasks, std::string> build_face_feature_masks(kv_cv_path640_fn raster,
                                                                       kv_cv_dilate640_fn dilate,
                                                                       std::span<const FaceLandmarks> faces,
                                                                       std::span<const float> gray,
                                                                       std::span<const float> local_mean, double frame,
                                                                       double diameter, double gap);

}  // namespace corv
