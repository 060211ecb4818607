#pragma once
// Mask preparation in one call: an RGBA image and tone settings in, the binary foreground mask, an
// edge mask, the chamfer distance map of the foreground and the count of dropped specks out. Nothing
// is kept between calls, nothing is locked and nothing can cancel it.
//
// The reply is written straight to JSON text member by member: for 4,000,000 pixels it carries three
// arrays of 4,000,000 numbers, which a JSON tree would multiply many times over.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/typed_reader.hpp"

namespace corv {

inline constexpr std::uint64_t kMaskPixelLimit = 4'000'000;
inline constexpr double kMaskMaxPhysicalMm = 600;
inline constexpr double kMaskMaxMinFeatureMm = 20;
inline constexpr std::uint32_t kMaskMaxColors = 8;
inline constexpr std::uint8_t kMaskOpaqueAlpha = 49;  // alpha 48 or less is transparent

// "struct MaskRequest with 17 elements"; every member required.
struct MaskRequest {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // 4 bytes a pixel, R G B A, top row first
    double physical_width_mm = 0;
    double physical_height_mm = 0;
    std::uint32_t colors = 0;
    std::string foreground_policy;  // "artwork", "stencil" or "legacy"
    bool independent_foreground = false;
    std::string mode;  // "outline", "contour", "fill" or "silhouette"
    double brightness = 0;
    double contrast = 0;
    double threshold = 0;
    double white_threshold = 0;
    bool ignore_white = false;
    bool invert = false;
    double min_feature_mm = 0;
    double edge = 0;
};

std::expected<MaskRequest, std::string> read_mask_request(const nlohmann::json& v, RepeatCursor at = {});

struct MaskPreparation {
    std::vector<std::uint8_t> mask;       // 0 or 1 a pixel
    std::vector<std::uint8_t> edge_mask;  // 0 or 1 a pixel
    std::vector<float> distance;          // 0 on background
    std::uint64_t removed_components = 0;
};

// Failures, in the order checked: "Unsupported RGBA mask dimensions or byte length", "Unsupported
// mask preprocessing settings", "Invalid contrast".
std::expected<MaskPreparation, std::string> prepare_mask70x(const MaskRequest& request);

// {"mask":[..],"edgeMask":[..],"distanceBits":[..],"removedComponents":n}
std::string write_mask_reply(const MaskPreparation& prepared);

// Appends `"distanceBits":[b0,b1,...]`, each float's bit pattern as an unsigned decimal.
void write_distance_bits(std::string& out, std::span<const float> distance);
void write_distance_bits(std::string& out, std::span<const std::uint32_t> bits);

// Appends `[v0,v1,...]` with every non-zero byte written as 1.
void append_mask_array(std::string& out, std::span<const std::uint8_t> mask);

}  // namespace corv
