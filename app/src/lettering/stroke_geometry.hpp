#pragma once
// What the stroke-following engine, its detached-dot pass and its thin-line diagnostic share: the
// spacing derived from the physical settings, the mapping of pixels to millimetres (pixel centres,
// floor back to pixels), the two raster tests on stone positions, and the work guard.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "common/physical_settings.hpp"
#include "lettering/work_budget.hpp"

namespace corv {

inline constexpr WorkBudgetKind kStrokeBudget{100'000'000, "Native Stroke-Following cancelled",
                                              "Native Stroke-Following work limit"};

// Derived once after validation; every length in mm.
struct StrokeGeometry {
    std::uint64_t width = 0;  // raster, pixels
    std::uint64_t height = 0;
    double frame_width = 0;
    double frame_height = 0;
    double hole = 0;    // diameter + hole allowance
    double radius = 0;  // hole / 2
    double effective_gap = 0;
    double pitch = 0;      // hole + effective gap
    double clearance = 0;  // pitch + 0.0003: centres rounded to four decimals still keep the pitch
    double sx = 0;         // mm per pixel
    double sy = 0;
};

StrokeGeometry derive_stroke_geometry(const PhysicalSettings& physical, std::uint64_t width, std::uint64_t height);

inline std::expected<void, std::string> check_stroke_budget(WorkBudget& budget) { return budget.check(); }

// The pixel (floor(x / sx), floor(y / sy)) lies in the raster and its mask byte is set.
bool mask_contains_point(const StrokeGeometry& g, std::span<const std::uint8_t> mask, double x, double y);

// Every pixel whose centre lies within r + half a pixel diagonal of (x, y) is in the raster and set
// (first form) or carries `label` (second form).
bool full_hole_supported(const StrokeGeometry& g, std::span<const std::uint8_t> mask, double x, double y);
bool full_hole_supported(const StrokeGeometry& g, std::span<const std::uint32_t> labels, std::uint32_t label, double x,
                         double y);

}  // namespace corv
