#pragma once
// Fields and stones for the scatter engine's tests and benchmark: a disc of artwork stones and the
// studio's mask of it, and a lettering-like field of two bars with their outlines.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "scatter/scatter_field.hpp"
#include "scatter/scatter_stone.hpp"

namespace corv::scatter_test {

// A stone to keep clear of, its centre put on the 0.0001 mm grid.
inline ScatterStone grid_stone(double x, double y, double r, std::size_t ordinal) {
    return ScatterStone{.color = "#000000",
                        .ordinal = ordinal,
                        .x = std::round(x * 10000) / 10000,
                        .y = std::round(y * 10000) / 10000,
                        .r = r};
}

// The distance from (x, y) to the nearest of the segments, by scanning them all.
inline double scanned_segment_distance(const std::vector<ScatterSegment>& segments, double x, double y) {
    double best = std::numeric_limits<double>::infinity();
    for (const ScatterSegment& s : segments) {
        const double dx = s.x1 - s.x0;
        const double dy = s.y1 - s.y0;
        const double l2 = dx * dx + dy * dy;
        const double t = l2 > 0 ? std::clamp(((x - s.x0) * dx + (y - s.y0) * dy) / l2, 0.0, 1.0) : 0.0;
        best = std::min(best, std::hypot(s.x0 + t * dx - x, s.y0 + t * dy - y));
    }
    return best;
}

// Stones of hole radius `r` on a hexagonal grid (pitch 2r + gap, centres on the 0.0001 mm grid)
// whose holes lie inside the disc of `radius` mm around (cx, cy).
inline std::vector<ScatterStone> disc_stones(double cx, double cy, double radius, double r, double gap) {
    std::vector<ScatterStone> stones;
    const double pitch = 2 * r + gap;
    const double row_step = pitch * std::sqrt(3.0) / 2;
    const auto rows = static_cast<int>(radius / row_step) + 1;
    for (int j = -rows; j <= rows; ++j) {
        const double y = cy + j * row_step;
        const double shift = (j % 2 != 0) ? pitch / 2 : 0;
        const auto columns = static_cast<int>(radius / pitch) + 2;
        for (int i = -columns; i <= columns; ++i) {
            const double x = cx + shift + i * pitch;
            if (std::hypot(x - cx, y - cy) + r > radius) continue;
            stones.push_back(grid_stone(x, y, r, stones.size()));
        }
    }
    return stones;
}

// The studio's artwork mask over a W x H area: about two cells per mm (48..1024 a side); a cell is
// covered when its centre lies within a stone's hole.
struct ArtworkMask {
    std::vector<std::uint8_t> cells;
    std::uint64_t gw = 0;
    std::uint64_t gh = 0;
};
inline ArtworkMask artwork_mask(const std::vector<ScatterStone>& stones, double width, double height) {
    ArtworkMask mask;
    mask.gw = static_cast<std::uint64_t>(std::clamp(std::ceil(2 * width), 48.0, 1024.0));
    mask.gh = static_cast<std::uint64_t>(std::clamp(std::ceil(2 * height), 48.0, 1024.0));
    mask.cells.assign(mask.gw * mask.gh, 0);
    const double cw = width / static_cast<double>(mask.gw);
    const double ch = height / static_cast<double>(mask.gh);
    for (const ScatterStone& s : stones) {
        const auto c0 = static_cast<std::int64_t>(std::max(0.0, std::floor((s.x - s.r) / cw)));
        const auto c1 = static_cast<std::int64_t>(std::min(static_cast<double>(mask.gw), std::ceil((s.x + s.r) / cw)));
        const auto r0 = static_cast<std::int64_t>(std::max(0.0, std::floor((s.y - s.r) / ch)));
        const auto r1 = static_cast<std::int64_t>(std::min(static_cast<double>(mask.gh), std::ceil((s.y + s.r) / ch)));
        for (std::int64_t j = r0; j < r1; ++j) {
            for (std::int64_t i = c0; i < c1; ++i) {
                if (std::hypot((static_cast<double>(i) + 0.5) * cw - s.x, (static_cast<double>(j) + 0.5) * ch - s.y) <= s.r) {
                    mask.cells[static_cast<std::size_t>(j) * mask.gw + static_cast<std::size_t>(i)] = 1;
                }
            }
        }
    }
    return mask;
}

inline ScatterField artwork_field(const std::vector<ScatterStone>& stones, double width, double height) {
    const ArtworkMask mask = artwork_mask(stones, width, height);
    return *build_field(mask.cells, mask.gw, mask.gh, width, height);
}

// Axis-aligned bars standing in for letters, in mm.
struct Bar {
    double x0, y0, x1, y1;
};
inline std::vector<ScatterSegment> bar_outlines(const std::vector<Bar>& bars) {
    std::vector<ScatterSegment> segments;
    for (const Bar& b : bars) {
        segments.push_back({b.x0, b.y0, b.x1, b.y0});
        segments.push_back({b.x1, b.y0, b.x1, b.y1});
        segments.push_back({b.x1, b.y1, b.x0, b.y1});
        segments.push_back({b.x0, b.y1, b.x0, b.y0});
    }
    return segments;
}

// A mask of gw x gh cells over width x height mm, 1 where inside(x, y) holds at the cell's centre;
// the cells are asked row by row.
template <class Inside>
std::vector<std::uint8_t> mask_of_cell_centres(std::uint64_t gw, std::uint64_t gh, double width, double height,
                                               Inside inside) {
    std::vector<std::uint8_t> cells(gw * gh, 0);
    const double cw = width / static_cast<double>(gw);
    const double ch = height / static_cast<double>(gh);
    for (std::uint64_t j = 0; j < gh; ++j) {
        for (std::uint64_t i = 0; i < gw; ++i) {
            const double x = (static_cast<double>(i) + 0.5) * cw;
            const double y = (static_cast<double>(j) + 0.5) * ch;
            cells[j * gw + i] = static_cast<std::uint8_t>(inside(x, y));
        }
    }
    return cells;
}

// A lettering field: the bars rasterised at two cells per mm, with their outlines as the index.
inline ScatterField lettering_field(const std::vector<Bar>& bars, double width, double height) {
    const auto gw = static_cast<std::uint64_t>(std::ceil(2 * width));
    const auto gh = static_cast<std::uint64_t>(std::ceil(2 * height));
    const std::vector<std::uint8_t> cells = mask_of_cell_centres(gw, gh, width, height, [&](double x, double y) {
        return std::any_of(bars.begin(), bars.end(),
                           [&](const Bar& b) { return x >= b.x0 && x <= b.x1 && y >= b.y0 && y <= b.y1; });
    });
    ScatterField field = *build_field(cells, gw, gh, width, height);
    rebuild_field_distance(field, bar_outlines(bars));
    return field;
}

// Stones of hole radius `r` filling the bars (centres on the 0.0001 mm grid, holes inside the bars).
inline std::vector<ScatterStone> bar_stones(const std::vector<Bar>& bars, double r, double gap) {
    std::vector<ScatterStone> stones;
    const double pitch = 2 * r + gap;
    for (const Bar& b : bars) {
        for (double y = b.y0 + r; y <= b.y1 - r; y += pitch) {
            for (double x = b.x0 + r; x <= b.x1 - r; x += pitch) {
                stones.push_back(grid_stone(x, y, r, stones.size()));
            }
        }
    }
    return stones;
}

}  // namespace corv::scatter_test
