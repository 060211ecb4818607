#pragma once
// The validating boundary to the CV provider: its seven entries found by name, one wrapper per
// operation that refuses input outside the validated domain, hands the provider a zero-filled
// output of the fixed size and refuses output outside the expected domain, and the reading of
// failure texts that native calls write into caller buffers.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "portrait/cv_provider/kv_cv_provider_abi.h"
#include "portrait/face_landmarks.hpp"
#include "portrait/portrait_planes.hpp"

namespace corv {

// The provider's entries, in the order the engine keeps them.
struct CvProviderEntries {
    kv_cv_gaussian640_fn gaussian640 = nullptr;
    kv_cv_distance640_fn distance640 = nullptr;
    kv_cv_alpha512_to640_fn alpha512_to640 = nullptr;
    kv_cv_rgb256_fn rgb256 = nullptr;
    kv_cv_prob640_fn prob640 = nullptr;
    kv_cv_path640_fn path640 = nullptr;
    kv_cv_dilate640_fn dilate640 = nullptr;
};

// Looks every export up by name (`lookup` answers the address or null, as dlsym does); any missing
// export: "Native CV ABI missing".
std::expected<CvProviderEntries, std::string> resolve_cv_provider_entries(
    const std::function<void*(const char*)>& lookup);

// Fill mode draws the closed polygon through the points; stroke mode the open polyline at a width.
inline constexpr std::int32_t kPathFill = 0;
inline constexpr std::int32_t kPathStroke = 1;

// 2 ... 5,000 points, every coordinate finite with magnitude at most 10,000, else "Unsupported
// source-supported path"; a provider status s gives "Native rasterization refused:" + s.
std::expected<BytePlane, std::string> rasterize_path640(kv_cv_path640_fn entry, std::span<const LandmarkPoint> points,
                                                                        std::int32_t mode, std::int32_t width);

// A byte mask of exactly 409,600 bytes, any values, else "Expected gray640 mask"; a provider status
// s gives "Native dilation refused:" + s.
std::expected<BytePlane, std::string> dilate_mask640(kv_cv_dilate640_fn entry, std::span<const std::uint8_t> mask,
                                                     std::int32_t size);

inline constexpr std::string_view kGaussianInputText = "Unsupported Gaussian input or sigma";

// 409,600 values, sigma finite within 0.5 ... 7, else "Unsupported Gaussian input or sigma"; every
// value finite within 0 ... 255, else "Gaussian values outside validated domain"; a provider status
// s, or a non-finite output (s = 0), gives "Native Gaussian refused: " + s.
std::expected<FloatPlane, std::string> gaussian_blur640(kv_cv_gaussian640_fn entry, std::span<const float> plane,
                                                        double sigma);

// For a stage whose every input plane feeds the smoothing: a short plane is refused in the
// smoothing's words rather than read past its end.
template <class... Planes>
std::expected<void, std::string> check_smoothed_planes(const Planes&... planes) {
    if (!are_full_planes(planes...)) return std::unexpected(std::string(kGaussianInputText));
    return {};
}

// 409,600 bytes of 0 or 1, else "Expected binary640 mask"; a provider status s, or an output that
// is not finite and non-negative (s = 0), gives "Native distance refused: " + s.
std::expected<FloatPlane, std::string> distance_field640(kv_cv_distance640_fn entry,
                                                         std::span<const std::uint8_t> mask);

// 262,144 values finite within 0 ... 1, else "Expected bounded P12 sigmoid512"; a provider failure or
// an output outside 0 ... 1: "Native P12 alpha resize refused".
std::expected<std::vector<float>, std::string> resize_subject_alpha(kv_cv_alpha512_to640_fn entry,
                                                                    std::span<const float> alpha);

// The text a native call wrote into a caller buffer: the bytes up to the first zero byte (or the
// whole buffer), each invalid UTF-8 sequence replaced by U+FFFD.
std::string native_error_text(std::span<const char> buffer);

}  // namespace corv
