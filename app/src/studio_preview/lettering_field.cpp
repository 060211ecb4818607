#include "studio_preview/lettering_field.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/failure.hpp"

namespace corv {
namespace {

// round(area * cells / frame), half away from zero, a negative or NaN result counting as 0, then kept
// between the raster's own size and the cap.
std::uint64_t field_cells(double area, std::uint64_t raster_cells, double frame) {
    const double scaled = std::round(area * static_cast<double>(raster_cells) / frame);
    const double capped = scaled > 0 ? std::min(scaled, static_cast<double>(kLetteringFieldMaxCells)) : 0.0;
    return std::max(raster_cells, static_cast<std::uint64_t>(capped));
}

// The raster index of each field cell along one axis, or -1 outside the raster: the raster cell under
// the middle of the field cell.
std::vector<std::int64_t> nearest_cells(std::uint64_t field, double area, double offset, std::uint64_t raster,
                                        double frame) {
    std::vector<std::int64_t> out(field, -1);
    for (std::uint64_t i = 0; i < field; ++i) {
        const double s =
            std::floor(((static_cast<double>(i) + 0.5) * area / static_cast<double>(field) - offset) *
                       static_cast<double>(raster) / frame);
        if (s >= 0 && s < static_cast<double>(raster)) out[i] = static_cast<std::int64_t>(s);
    }
    return out;
}

}  // namespace

std::expected<ScatterField, std::string> build_lettering_field(LetteringResult lettering, double x, double y, double w,
                                                               double h, double width, double height) {
    const std::uint64_t rw = lettering.raster_width;
    const std::uint64_t rh = lettering.raster_height;
    if (rw > kLetteringFieldMaxCells || rh > kLetteringFieldMaxCells || lettering.raster.size() != rw * rh) {
        return fail(kInvalidLetteringRasterSize);
    }
    const std::uint64_t gw = field_cells(width, rw, w);
    const std::uint64_t gh = field_cells(height, rh, h);
    const std::vector<std::int64_t> columns = nearest_cells(gw, width, x, rw, w);
    const std::vector<std::int64_t> rows = nearest_cells(gh, height, y, rh, h);

    std::vector<std::uint8_t> mask(gw * gh, 0);
    for (std::uint64_t i = 0; i < gh; ++i) {
        if (rows[i] < 0) continue;
        const std::uint8_t* source = lettering.raster.data() + static_cast<std::uint64_t>(rows[i]) * rw;
        std::uint8_t* target = mask.data() + i * gw;
        for (std::uint64_t j = 0; j < gw; ++j) {
            if (columns[j] >= 0) target[j] = source[columns[j]];
        }
    }
    lettering.raster = {};  // the raster's memory goes before the field's grows

    auto field = build_field(mask, gw, gh, width, height);
    if (!field) return std::unexpected(std::move(field.error()));
    std::vector<ScatterSegment> segments;
    segments.reserve(lettering.segments.size());
    for (const LetteringSegment& s : lettering.segments) {
        segments.push_back({s.x0 + x, s.y0 + y, s.x1 + x, s.y1 + y});
    }
    rebuild_field_distance(*field, segments);
    return field;
}

}  // namespace corv
