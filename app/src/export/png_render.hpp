#pragma once
// Stones drawn as filled discs with exact-area edges into a straight-alpha RGBA image on a
// transparent background, and the image written as an 8-bit RGBA PNG (optionally marked 300 ppi).
// The two 300-ppi exports run one at a time through a process-wide lock that they try without
// waiting; thumbnails and tile images are not serialised by it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"

namespace corv {

inline constexpr std::uint64_t kMaxPngPixels = 36'000'000;
inline constexpr std::size_t kMaxPngBytes = 55'000'000;
inline constexpr double kMaxRetainedRadiusMm = 7.0;
inline constexpr std::uint32_t kPngPixelsPerMetre300Ppi = 11'811;

// width x height x 4 bytes, top row first, red, green, blue, straight alpha.
using RgbaImage = std::vector<std::uint8_t>;

// round(mm / 25.4 x 300) half away from zero, saturated into 0..4294967295 (NaN gives 0).
std::uint32_t pixels_at_300ppi(double millimetres);

// Stones ({x, y, color}) over colours ({color "#RRGGBB", hidden}); one radius per stone when
// `radii` is given (its length must match, else "Invalid retained PNG radii"), `default_radius`
// otherwise. Failures: "Invalid native PNG dimensions", "Native PNG cancelled" (before the first
// stone, before each stone and each row of its box), "Invalid PNG color index", "Invalid PNG
// color", "Invalid PNG center".
std::expected<RgbaImage, std::string> render_project_png(std::uint32_t width_px, std::uint32_t height_px,
                                                         double width_mm, double height_mm,
                                                         const nlohmann::json& stones, const nlohmann::json& colours,
                                                         double default_radius,
                                                         std::optional<std::span<const double>> radii, bool mirror,
                                                         const CancelFlag& cancel);

// A stone drawn from a record rather than a JSON object: its centre in mm and the index of its
// colour object. A centre that is not finite fails as a missing one would ("Invalid PNG center").
struct PngStone {
    double x = 0;
    double y = 0;
    std::uint64_t color = 0;
};

// The same picture from stone records, the same failures in the same order.
std::expected<RgbaImage, std::string> render_project_png(std::uint32_t width_px, std::uint32_t height_px,
                                                         double width_mm, double height_mm,
                                                         std::span<const PngStone> stones,
                                                         const nlohmann::json& colours, double default_radius,
                                                         std::optional<std::span<const double>> radii, bool mirror,
                                                         const CancelFlag& cancel);

// One radius per stone, each greater than 0, finite and at most 7 mm ("Invalid retained PNG
// radii"), then render_project_png with them.
std::expected<RgbaImage, std::string> render_png_thumbnail(std::uint32_t width_px, std::uint32_t height_px,
                                                           double width_mm, double height_mm,
                                                           const nlohmann::json& stones,
                                                           const nlohmann::json& colours,
                                                           std::span<const double> radii, bool mirror,
                                                           const CancelFlag& cancel);
std::expected<RgbaImage, std::string> render_png_thumbnail(std::uint32_t width_px, std::uint32_t height_px,
                                                           double width_mm, double height_mm,
                                                           std::span<const PngStone> stones,
                                                           const nlohmann::json& colours,
                                                           std::span<const double> radii, bool mirror,
                                                           const CancelFlag& cancel);

// Told the number of rows handed to the compressor so far, after each row.
using PngRowsEncoded = std::function<void(std::uint32_t rows)>;

// Colour type 6, depth 8, no interlace, deflate level 6 with adaptive row filters, pHYs
// 11811 x 11811 per metre only when `mark_300ppi`, no other ancillary chunk. Failures: "Native PNG
// cancelled" (before, before every row, so that a cancel ends a large picture's encoding at once,
// and after), "Native PNG header failed", "Native PNG encoding failed" (also when the byte count is
// not width x height x 4, or when `rows_encoded` throws), "Native PNG output exceeds supported size".
std::expected<std::string, std::string> encode_png_rgba(std::uint32_t width_px, std::uint32_t height_px,
                                                        std::span<const std::uint8_t> rgba, bool mark_300ppi,
                                                        const CancelFlag& cancel,
                                                        const PngRowsEncoded& rows_encoded = {});

// The 300-ppi PNG of a uniform layout: settings `width`, `height`, then `diameter` and
// `holeExtra` (each "Missing PNG width" / "Missing PNG height" / "Missing PNG diameter" /
// "Missing PNG hole extra" when not a number), every stone with the cutting-hole radius. Refused
// with "Another native PNG is rendering; retry when it finishes" while another 300-ppi export runs.
std::expected<std::string, std::string> render_layout_png(const nlohmann::json& settings, const nlohmann::json& stones,
                                                          const nlohmann::json& colours, bool mirror,
                                                          const CancelFlag& cancel);

// The 300-ppi PNG of a mixed-size layout with its per-stone radii (checked as for thumbnails);
// the same lock and sentences as render_layout_png, without the diameter and hole allowance.
std::expected<std::string, std::string> render_project_png_mixed(const nlohmann::json& settings,
                                                                 const nlohmann::json& stones,
                                                                 const nlohmann::json& colours,
                                                                 const std::vector<double>& radii, bool mirror,
                                                                 const CancelFlag& cancel);

// The process-wide lock the two 300-ppi exports try without waiting.
std::mutex& png_export_lock();

}  // namespace corv
