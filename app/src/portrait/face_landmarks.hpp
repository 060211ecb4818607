#pragma once
// Face landmarks in frame pixels: the landmarker's buffer read into points, and the smooth curves
// drawn through them.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "common/plane_point.hpp"

namespace corv {

inline constexpr std::size_t kFaceLandmarkCount = 478;

// A point in frame pixels, x to the right and y downward, the frame spanning 0 ... 639.
using LandmarkPoint = PlanePoint;

using FaceLandmarks = std::vector<LandmarkPoint>;

// The landmarker's buffer: a little-endian u32 face count, then per face a u32 landmark count (478)
// and 478 (x, y, z) f32 triples in normalised coordinates. Each point becomes
// (rint(x * 1e8) / 1e8 * 639, likewise y). Failures: "Unexpected multi-face landmark payload",
// "Expected 478 landmarks per face", "Unsupported landmark coordinate".
std::expected<std::vector<FaceLandmarks>, std::string> parse_face_landmarks(std::span<const std::uint8_t> buffer);

// The uniform Catmull-Rom curve through the landmarks of `indices`, ten samples per segment: 10 n
// points for a closed contour (the first not repeated), 10 (n - 1) + 1 for an open one (ending on
// the last landmark). Every index must lie within `landmarks`; otherwise the curve is empty.
std::vector<LandmarkPoint> smooth_landmark_contour(std::span<const LandmarkPoint> landmarks,
                                                   std::span<const int> indices, bool closed);

}  // namespace corv
