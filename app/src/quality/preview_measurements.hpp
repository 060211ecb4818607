#pragma once
// The artwork quality check after the preview is prepared: the measurements of the retained
// foreground against the physical settings (thin ridges against the hole, separate components,
// edges closer than the pitch, pale artwork), the findings they make and the assembled result.
// Advice only: nothing here changes a project, layout or source.
//
// The prepared foreground arrives as plain buffers (mask and distance field, row by row), so this
// area does not depend on how the preview was prepared. Every pass polls the job's cancel flag; a
// raised flag always ends the check with its sentence, never with a partial answer.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"

namespace corv {

inline constexpr std::string_view kQualityContract = "quality70i-v1";
inline constexpr std::string_view kQualityCancelled = "Native quality check cancelled";
inline constexpr std::string_view kQualityPreviewSize =
    "Quality check uses the existing preview, up to one million pixels.";
inline constexpr std::uint64_t kMaxQualityPreviewPixels = 1'000'000;
inline constexpr double kMaxQualityDesignSide = 600.0;  // mm
inline constexpr double kMaxQualityHole = 100.0;        // mm
inline constexpr std::uint64_t kTinyComponentPixels = 9;  // components below this are ignored
inline constexpr std::size_t kQualityCancelStride = 4096;

// A required finite JSON number of `object`, or "Unsupported quality field: " + key.
std::expected<double, std::string> read_quality_number(const nlohmann::json& object, std::string_view key);
// The same for a member already found (null when absent), for readers that walk an object once.
std::expected<double, std::string> read_quality_member(const nlohmann::json* member, std::string_view key);

// "Native quality check cancelled" when the flag is raised.
std::expected<void, std::string> check_quality_cancelled(const CancelFlag& cancel);

// The design as the check sees it, with the values derived from it (millimetres, percent).
struct QualityPhysical {
    double width = 0;     // design frame
    double height = 0;
    double diameter = 0;
    double hole_extra = 0;
    double density = 0;
    double hole = 0;      // diameter + hole allowance
    double gap = 0;       // the requested gap, or the minimum gap when that is larger
    double pitch = 0;     // centre spacing at the requested density
};

// width, height, diameter, holeExtra, density (each read in that order), their ranges ("Unsupported
// quality physical settings"), then gap; the derived hole, effective gap and pitch.
std::expected<QualityPhysical, std::string> read_quality_physical(const nlohmann::json& options);

// The prepared preview: the uploaded RGBA bytes, the retained-foreground mask (non-zero kept) and
// its chamfer distance field, all `width` x `height`, row by row.
struct QualityPreview {
    std::span<const std::uint8_t> rgba;
    std::span<const std::uint8_t> mask;
    std::span<const float> distance;
    std::size_t width = 0;
    std::size_t height = 0;
};

struct QualityPixelCounts {
    std::uint64_t foreground = 0;
    std::uint64_t pale = 0;
    std::uint64_t ridge_samples = 0;
    std::uint64_t narrow_ridges = 0;
    std::size_t min_x = 0, min_y = 0, max_x = 0, max_y = 0;  // foreground box, when foreground > 0
};

// The one pass over every pixel: foreground, its box, pale pixels and ridge samples (narrow where
// the hole is wider than twice the distance value times the smaller millimetres per pixel).
std::expected<QualityPixelCounts, std::string> run_quality_pixel_pass(const QualityPreview& preview,
                                                                      const QualityPhysical& physical,
                                                                      const CancelFlag& cancel);

// One piece of advice: an id, a sentence and the advice below it.
struct QualityFinding {
    std::string id;
    std::string text;
    std::string advice;
};

struct QualityComponent {
    std::uint64_t pixels = 0;
    std::uint64_t min_x = 0, min_y = 0;
    std::uint64_t box_width = 0, box_height = 0;
    double area_mm2 = 0;
};

// Label plane (0 outside the foreground, else the component's number from 1) and the components in
// the order they were found.
struct QualityLabelling {
    std::vector<std::uint32_t> labels;
    std::vector<QualityComponent> components;
};

// 4-connected components found in row order and filled from an explicit first-in-first-out queue,
// so that a component of a million pixels needs no deep stack.
std::expected<QualityLabelling, std::string> label_quality_components(const QualityPreview& preview,
                                                                      const QualityPhysical& physical,
                                                                      const CancelFlag& cancel);

// Gaps between two retained pixels of a row (then of a column) that leave at least one pixel out
// and are shorter than the pitch.
std::expected<std::uint64_t, std::string> count_quality_close_runs(const QualityPreview& preview,
                                                                   const QualityPhysical& physical,
                                                                   const CancelFlag& cancel);

// Components of at least 9 pixels whose area is below one hole's area.
std::uint64_t count_small_components(std::span<const QualityComponent> components, double hole);

// The whole check after preparation: the passes above, the counts and findings 1 to 4, the layout
// comparison when `options` carries a stone list, then the QualityResult.
std::expected<nlohmann::json, std::string> measure_quality_preview(const QualityPreview& preview,
                                                                   const QualityPhysical& physical,
                                                                   const nlohmann::json& options,
                                                                   const CancelFlag& cancel);

}  // namespace corv
