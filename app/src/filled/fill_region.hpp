#pragma once
// The area to fill, indexed once per generation: even-odd containment, the inside intervals of a
// horizontal line, the boundary segments with inward normals and their grid. Rows of one pitch hold
// the edges crossing them; an area whose rows would be too many falls back to scanning the rings,
// which gives the same answers more slowly.

#include <cstdint>
#include <utility>
#include <vector>

#include "common/geometry_indexes.hpp"
#include "filled/cell_grid.hpp"

namespace corv {

// At most this many row entries and rows before the region scans its rings instead.
inline constexpr std::uint64_t kRegionRowEntryLimit = 1'000'000;
inline constexpr std::int64_t kRegionRowSpanLimit = 200'000;

struct RowEdge {
    double x0, y0, x1, y1;
    double max_x;  // largest x + 1e-11
    double min_x;  // smallest x - 1e-11
};

struct SpanEdge {
    double start_x, start_y, end_x, end_y;
};

struct FillRegion {
    std::vector<std::uint32_t> row_offsets;
    std::vector<RowEdge> row_edges;
    std::vector<std::uint32_t> span_offsets;
    std::vector<SpanEdge> span_edges;
    double row_height = 1.0;
    std::int64_t first_row = 0;
    std::uint64_t row_count = 0;
    bool ring_scan = false;
    std::vector<PlaneRing> rings;
    std::vector<FillBoundarySegment> boundary;
    SegmentGrid segment_grid;
};

// Rings as the driver accepts them (at least three finite points each). Never fails.
FillRegion build_fill_region(const std::vector<PlaneRing>& rings, double pitch, double width, double height);
// Forces the ring-scan mode (the row indexes stay empty), for comparing both modes.
FillRegion build_fill_region_scanning_rings(const std::vector<PlaneRing>& rings, double pitch, double width,
                                            double height);

bool region_contains(const FillRegion& region, double x, double y);
// The inside parts (start, end) of the line at height y, left to right.
std::vector<std::pair<double, double>> row_intervals(const FillRegion& region, double y);

struct FillContext;
// Where a stone proposed at (x, y) may go, coming from (fallback_x, fallback_y): clamped into the frame
// margin, brought back 0.0003 mm inside the nearest boundary when it left the region, or the fallback.
PlanePoint snap_into_region_v3(const FillContext& context, double x, double y, double fallback_x, double fallback_y);

}  // namespace corv
