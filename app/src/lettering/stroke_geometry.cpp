/*
 * Turns the physical settings and raster size into one set of measures, then tests points and
 * whole holes against a raster. Both hole tests share one disc walk and differ only in what
 * passes: a nonzero mask byte or one given label. The geometry must come first, from the same
 * raster size, because every test scales and indexes by it.
 */
#include "lettering/stroke_geometry.hpp"

#include <algorithm>
#include <cmath>

#include "common/geometry_indexes.hpp"
#include "common/physical_settings.hpp"
#include "common/safe_hypot.hpp"

namespace corv {
namespace {

// Walks the pixel box of the probe disc; `set(index)` says whether an in-raster pixel passes.
template <class Set>
bool disc_pixels_pass(const StrokeGeometry& g, double x, double y, Set&& set) {
    // Half a pixel diagonal is added so that every pixel the hole touches has its centre in the
    // disc: radius 1 with 0.3 by 0.4 pixels gives 1.25.
    const double R = g.radius + safe_hypot(g.sx, g.sy) / 2;
    const std::int64_t c0 = saturating_to_i64(std::floor((x - R) / g.sx));
    const std::int64_t c1 = saturating_to_i64(std::ceil((x + R) / g.sx));
    const std::int64_t r0 = saturating_to_i64(std::floor((y - R) / g.sy));
    const std::int64_t r1 = saturating_to_i64(std::ceil((y + R) / g.sy));
    const auto w = static_cast<std::int64_t>(g.width);
    const auto h = static_cast<std::int64_t>(g.height);
    const double R2 = R * R;
    for (std::int64_t row = r0; row <= r1; ++row) {
        const double dy = (static_cast<double>(row) + 0.5) * g.sy - y;
        for (std::int64_t col = c0; col <= c1; ++col) {
            const double dx = (static_cast<double>(col) + 0.5) * g.sx - x;
            if (dx * dx + dy * dy > R2) continue;
            // Tested after the distance, so box corners off the raster do no harm, and before
            // `set`, which needs a valid index.
            if (col < 0 || row < 0 || col >= w || row >= h) return false;
            if (!set(static_cast<std::uint64_t>(row) * g.width + static_cast<std::uint64_t>(col))) return false;
        }
    }
    return true;
}

}  // namespace

StrokeGeometry derive_stroke_geometry(const PhysicalSettings& p, std::uint64_t width, std::uint64_t height) {
    StrokeGeometry g;
    g.width = width;
    g.height = height;
    g.frame_width = p.width;
    g.frame_height = p.height;
    g.hole = p.diameter + p.hole_extra;
    g.radius = g.hole / 2;
    g.effective_gap = effective_stone_gap(p.gap, g.hole);
    g.pitch = g.hole + g.effective_gap;
    // Slightly above the pitch: hole 2 with effective gap 0.2 gives pitch 2.2 and clearance
    // 2.2003.
    g.clearance = g.pitch + 0.0003;
    // Both raster sides must be nonzero here.
    g.sx = p.width / static_cast<double>(width);
    g.sy = p.height / static_cast<double>(height);
    return g;
}

bool mask_contains_point(const StrokeGeometry& g, std::span<const std::uint8_t> mask, double x, double y) {
    // Floor keeps -0.1 in column -1, outside; truncation would move it into column 0.
    const std::int64_t col = saturating_to_i64(std::floor(x / g.sx));
    const std::int64_t row = saturating_to_i64(std::floor(y / g.sy));
    if (col < 0 || row < 0 || col >= static_cast<std::int64_t>(g.width) || row >= static_cast<std::int64_t>(g.height))
        return false;
    return mask[static_cast<std::uint64_t>(row) * g.width + static_cast<std::uint64_t>(col)] != 0;
}

bool full_hole_supported(const StrokeGeometry& g, std::span<const std::uint8_t> mask, double x, double y) {
    return disc_pixels_pass(g, x, y, [&](std::uint64_t i) { return mask[i] != 0; });
}

// A hole straddling two labels fails, even where both are ink.
bool full_hole_supported(const StrokeGeometry& g, std::span<const std::uint32_t> labels, std::uint32_t label, double x,
                         double y) {
    return disc_pixels_pass(g, x, y, [&](std::uint64_t i) { return labels[i] == label; });
}

}  // namespace corv
