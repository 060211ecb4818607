#pragma once
// The area to fill, indexed once per generation: even-odd containment, the inside intervals of a
// horizontal line, the boundary segments with inward normals and their grid. Rows of one pitch hold
// the edges crossing them; an area whose rows would be too many falls back to scanning the rings,
// which gives the same answers more slowly.

#include <algorithm>
#include <cmath>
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

// snap_into_region_v3 for one context, with the cells whose nearest-boundary window holds no segment
// found once: a clamped point in such a cell is the answer without the search (the search would find
// nothing there). Nearly every push of the overlap separation lands in one. Elsewhere a clamped point
// inside the area is the answer too; only one outside is searched. The context must outlive it.
class RegionSnap {
public:
    explicit RegionSnap(const FillContext& context);

    PlanePoint operator()(double x, double y, double fallback_x, double fallback_y) const {
        const double cx = std::min(std::max(x, margin_), width_ - margin_);
        const double cy = std::min(std::max(y, margin_), height_ - margin_);
        // The floor of a quotient lies in [0, count) exactly when the quotient does, and there the
        // truncation is the floor.
        const double column = cx / cell_;
        const double row = cy / cell_;
        if (column >= 0.0 && row >= 0.0 && column < columns_ && row < rows_ &&
            free_[static_cast<std::size_t>(row) * columns_count_ + static_cast<std::size_t>(column)] != 0) {
            return {cx, cy};
        }
        // A clamped point inside the area is the answer whatever boundary the search would find.
        if (region_contains(*region_, cx, cy)) return {cx, cy};
        return snap_into_region_v3(*context_, x, y, fallback_x, fallback_y);
    }

    // Every proposal inside the box [x0, x1] x [y0, y1] is answered with itself: the box lies strictly
    // inside the frame margin, so the clamp keeps the point, and every cell a point of the box can fall
    // in (quotients keep their order, so the cells of the box's corners bound them) is boundary-free.
    bool keeps_box(double x0, double y0, double x1, double y1) const;

private:
    const FillContext* context_;
    const FillRegion* region_;
    double margin_;
    double width_;
    double height_;
    double cell_;
    double columns_;
    double rows_;
    std::size_t columns_count_;
    std::vector<std::uint8_t> free_;  // per dense cell of the segment grid: 1 when its window holds no segment
};

}  // namespace corv
