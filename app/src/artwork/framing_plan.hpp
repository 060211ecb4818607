#pragma once
// The framing plan: from a measured content box of the imported pixels, the crop, scale and offsets
// that frame the artwork in the design area, checked against what the preview renderer supports.
// Out-of-range values are reported as sentences in the plan's "errors", never clamped. Also the
// projection of a source-pixel box into design millimetres under a framing.
//
// Framing model: the source window is the image minus cropL/cropR percent of its width and
// cropT/cropB percent of its height; the design area is drawn on a raster whose longer side is
// 1000 pixels; at scale 100 the window just fits that raster; it is rotated by `rotation` degrees
// about its centre, whose place is the design centre shifted by offsetX/offsetY percent of the
// design width/height.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace corv {

inline constexpr double kMaxFramingPadding = 20.0;        // percent
inline constexpr double kMaxFramingDesignSide = 600.0;    // mm
inline constexpr double kFramingRasterSide = 1000.0;      // preview pixels
inline constexpr double kMaxFramingCropSide = 45.0;       // percent
inline constexpr double kMinFramingScale = 10.0;          // percent
inline constexpr double kMaxFramingScale = 200.0;         // percent
inline constexpr double kMaxFramingAspectError = 0.005;
inline constexpr double kFramingClipTolerance = 0.0000001;  // mm

inline constexpr std::string_view kAnalyzeSourceFirst = "Analyze the source first.";

// A box by its top-left corner and size, in the units of its use (source pixels or design mm).
struct FramingBox {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// A required number of a JSON object (integers converted). Anything else - absent, null, another
// type, not finite, not an object - fails with "Unsupported framing field: " + key.
std::expected<double, std::string> read_framing_number(const nlohmann::json& object, std::string_view key);
// Two fields read in that order (the first failure wins), e.g. "width" and "height".
std::expected<std::pair<double, double>, std::string> read_framing_pair(const nlohmann::json& object,
                                                                      std::string_view first, std::string_view second);

// x, y, width, height, read in that order.
std::expected<FramingBox, std::string> read_framing_box(const nlohmann::json& box);

// (Rw, Rh) of the preview raster for the options' design width and height. Failure besides the
// field reads: "Unsupported framing design dimensions" (a side <= 0 or > 600 mm).
std::expected<std::pair<double, double>, std::string> framing_raster_size(const nlohmann::json& options);

// (cos, sin) of the options' rotation, correctly rounded; beyond +-1080 degrees the sine/cosine
// domain sentences.
std::expected<std::pair<double, double>, std::string> framing_rotation(const nlohmann::json& options);

// The projected box {x, y, width, height, clipped} in design millimetres. Failures: the field
// sentences, "Unsupported empty framing source window", the raster and rotation failures.
std::expected<nlohmann::json, std::string> project_framing_box(const nlohmann::json& box, double source_width,
                                                               double source_height,
                                                               const nlohmann::json& options);

// The framing plan: {rectangle, options, errors, rasterAspectError, content, currentContent,
// windowPixels, resetsRotation}, or one of the shorter refusal forms (declined / no box: errors and
// options null; padding beyond the pixels: rectangle, options null, errors, windowPixels).
// Failures end the call: "Choose padding from0 to20 percent." and those of the reads above.
std::expected<nlohmann::json, std::string> plan_bounds_framing70z(const nlohmann::json& analysis,
                                                                  const nlohmann::json& options, double padding,
                                                                  bool fit, bool reset);

}  // namespace corv
