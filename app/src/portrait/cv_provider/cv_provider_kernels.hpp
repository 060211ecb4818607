#pragma once
// The provider's image kernels behind its C entries. The entries have checked every pointer, length
// and parameter; a kernel returns a provider status (only KV_CV_NO_MEMORY can still happen).
// Scratch memory comes from malloc: the library runs without exceptions.

#include <cstdint>

namespace corv::cv_provider {

inline constexpr int kSide = 640;
inline constexpr int kPixels = kSide * kSide;

// Horizontal then vertical pass of the normalised kernel exp(-k^2 / 2 sigma^2), radius ceil(4 sigma),
// mirrored border without repeating the edge pixel.
std::int32_t gaussian_blur(const float* input, double sigma, float* output);
// Bilinear, pixel centres aligned, clamped to the edge.
std::int32_t enlarge_alpha(const float* alpha, float* output);
std::int32_t enlarge_probabilities(const float* planes, float* output);
// Area average of each output pixel's 2.5 x 2.5 footprint, rounded half up.
void shrink_rgb(const std::uint8_t* frame, std::uint8_t* output);

std::int32_t distance_to_unset(const std::uint8_t* mask, float* output);
std::int32_t dilate_disc(const std::uint8_t* input, int size, std::uint8_t* output);
std::int32_t fill_polygon(const double* points, std::uint64_t count, std::uint8_t* output);
std::int32_t stroke_polyline(const double* points, std::uint64_t count, double half_width, std::uint8_t* output);

}  // namespace corv::cv_provider
