/*
 * Builds a shape from rings under the even-odd rule and answers whether a point is inside, which
 * spans a horizontal line covers and where a point should snap to. build makes the boundary
 * segments and their grid, then two per-row edge tables, or sets ring_scan when those tables would
 * not pay or fit. region_contains and row_intervals choose their path by that flag and rely on the
 * tables' order. RegionSnap precomputes grid cells with no boundary nearby, so that whole boxes
 * can skip the snap search.
 */
#include "filled/fill_region.hpp"

#include <algorithm>
#include <cmath>

#include "common/int128.hpp"
#include "common/ring_segments.hpp"
#include "filled/fill_context.hpp"

namespace corv {
namespace {

struct RingBox {
    double min_x, max_x, min_y, max_y;
};

// Rounds down, so rows below zero stay distinct: with a row height of 2.5, y = 6 is row 2 and y =
// -1 is row -1.
std::int64_t row_of(double y, double row_height) { return saturating_to_i64(std::floor(y / row_height)); }

FillRegion build(const std::vector<PlaneRing>& rings, double pitch, double width, double height, bool force_scan) {
    FillRegion region;
    region.row_height = pitch;
    std::vector<RingBox> boxes;
    boxes.reserve(rings.size());
    for (const PlaneRing& ring : rings) {
        // An empty ring still gets a box, at the origin, so that boxes and rings share one index.
        RingBox box{ring.empty() ? 0.0 : ring[0].x, ring.empty() ? 0.0 : ring[0].x,
                    ring.empty() ? 0.0 : ring[0].y, ring.empty() ? 0.0 : ring[0].y};
        for (const PlanePoint& p : ring) {
            box.min_x = std::min(box.min_x, p.x);
            box.max_x = std::max(box.max_x, p.x);
            box.min_y = std::min(box.min_y, p.y);
            box.max_y = std::max(box.max_y, p.y);
        }
        boxes.push_back(box);
    }
    for (std::size_t r = 0; r < rings.size(); ++r) {
        const PlaneRing& ring = rings[r];
        const std::size_t n = ring.size();
        if (n == 0) continue;
        // The shoelace sign cancels the ring's winding direction. The sign flips again if the
        // ring's first vertex lies inside an odd number of other rings, because such a ring bounds
        // a hole and its normals must face the other way.
        double sign = ring_shoelace(ring) >= 0.0 ? 1.0 : -1.0;
        const double x0 = ring[0].x;
        const double y0 = ring[0].y;
        bool odd = false;
        for (std::size_t o = 0; o < rings.size(); ++o) {
            if (o == r) continue;
            const RingBox& box = boxes[o];
            // A ring wholly to the left of the point, or missing its height, cannot change the
            // parity. The 1e-11 leaves room for rounding in a computed crossing.
            if (x0 >= box.max_x + 1e-11 || y0 < box.min_y || y0 > box.max_y) continue;
            if (ring_parity(rings[o], x0, y0)) odd = !odd;
        }
        if (odd) sign = -sign;
        each_boundary_edge(ring, sign, [&region](const PlanePoint& a, const PlanePoint& b, PlanePoint normal) {
            region.boundary.push_back({a, b, normal});
        });
    }
    // Built before the choice of path, since the snap search reads this grid with or without row
    // tables.
    region.segment_grid = build_segment_grid(region.boundary, pitch, width, height);

    // Row extent over the non-horizontal ring edges.
    bool scan = force_scan;
    bool any_edge = false;
    std::int64_t first = 0;
    std::int64_t last = 0;
    i128 total = 0;
    for (const PlaneRing& ring : rings) {
        if (scan) break;
        const std::size_t n = ring.size();
        for (std::size_t v = 0; v < n && !scan; ++v) {
            const PlanePoint& a = ring[v];
            const PlanePoint& b = ring[v == 0 ? n - 1 : v - 1];
            // A horizontal edge cannot cross a horizontal line under the half-open tests used
            // below.
            if (a.y == b.y) continue;
            const std::int64_t lo = row_of(std::min(a.y, b.y), pitch);
            const std::int64_t hi = row_of(std::max(a.y, b.y), pitch);
            if (!any_edge) {
                first = lo;
                last = hi;
                any_edge = true;
            } else {
                first = std::min(first, lo);
                last = std::max(last, hi);
            }
            // Counts one entry for each row an edge touches, in 128 bits because a single tall
            // edge could overflow 64. Passing the limit stops the work before any table is
            // allocated.
            total += static_cast<i128>(hi) - lo + 1;
            if (total > static_cast<i128>(kRegionRowEntryLimit)) scan = true;
        }
    }
    // Shapes without a sloping or vertical edge also take the scan path, as first and last would
    // have no meaning.
    if (!any_edge || static_cast<i128>(last) - first > kRegionRowSpanLimit) scan = true;
    if (scan) {
        region.ring_scan = true;
        region.first_row = 0;
        region.row_count = 0;
        // A single 0 makes valid offset tables for zero rows.
        region.row_offsets.assign(1, 0);
        region.span_offsets.assign(1, 0);
        region.rings = rings;
        return region;
    }
    region.first_row = first;
    region.row_count = static_cast<std::uint64_t>(last - first + 1);
    const std::size_t rows = region.row_count;

    // Row edge index: count, prefix sums, fill in ring and edge order, then sort each row.
    std::vector<std::uint32_t> counts(rows, 0);
    // Shared by the counting and the filling pass, so both see the same edges with the same rows.
    // If they differed, the cursors would run into the next row's entries.
    const auto for_each_row_edge = [&](auto emit) {
        for (const PlaneRing& ring : rings) {
            const std::size_t n = ring.size();
            for (std::size_t v = 0; v < n; ++v) {
                const PlanePoint& a = ring[v];
                const PlanePoint& b = ring[v == 0 ? n - 1 : v - 1];
                if (a.y == b.y) continue;
                const std::size_t lo = static_cast<std::size_t>(row_of(std::min(a.y, b.y), pitch) - first);
                const std::size_t hi = static_cast<std::size_t>(row_of(std::max(a.y, b.y), pitch) - first);
                emit(a, b, lo, hi);
            }
        }
    };
    for_each_row_edge([&](const PlanePoint&, const PlanePoint&, std::size_t lo, std::size_t hi) {
        for (std::size_t row = lo; row <= hi; ++row) ++counts[row];
    });
    // Row r owns the entries from row_offsets[r] up to row_offsets[r + 1]. Counts 2, 0, 3 give
    // offsets 0, 2, 2, 5, so row 2 owns entries 2 to 4.
    region.row_offsets.assign(rows + 1, 0);
    for (std::size_t row = 0; row < rows; ++row) region.row_offsets[row + 1] = region.row_offsets[row] + counts[row];
    region.row_edges.resize(region.row_offsets[rows]);
    // The next free slot of each row; a copy, because the offsets themselves must stay unchanged.
    std::vector<std::uint32_t> cursor(region.row_offsets.begin(), region.row_offsets.end() - 1);
    for_each_row_edge([&](const PlanePoint& a, const PlanePoint& b, std::size_t lo, std::size_t hi) {
        // The padding on max_x and min_x keeps the shortcuts in region_contains from contradicting
        // a crossing that rounding moved slightly past the edge's end.
        const RowEdge edge{a.x, a.y, b.x, b.y, std::max(a.x, b.x) + 1e-11, std::min(a.x, b.x) - 1e-11};
        for (std::size_t row = lo; row <= hi; ++row) region.row_edges[cursor[row]++] = edge;
    });
    // Each row is sorted by falling max_x, which is what lets region_contains stop at the first
    // edge left of the point.
    for (std::size_t row = 0; row < rows; ++row) {
        const auto begin = region.row_edges.begin() + region.row_offsets[row];
        const auto end = region.row_edges.begin() + region.row_offsets[row + 1];
        // Equal keys may come in any order without changing an answer; stable keeps it reproducible.
        std::stable_sort(begin, end, [](const RowEdge& l, const RowEdge& r) { return l.max_x > r.max_x; });
    }

    // Span edge index over the non-horizontal boundary segments, clipped to the rows.
    std::vector<std::uint32_t> span_counts(rows, 0);
    const auto for_each_span = [&](auto emit) {
        for (const FillBoundarySegment& s : region.boundary) {
            if (s.start.y == s.end.y) continue;
            // Clipping and the lo > hi test keep lo - first from going negative before the cast to
            // an unsigned index.
            const std::int64_t lo = std::max(row_of(std::min(s.start.y, s.end.y), pitch), first);
            const std::int64_t hi = std::min(row_of(std::max(s.start.y, s.end.y), pitch), last);
            if (lo > hi) continue;
            emit(s, static_cast<std::size_t>(lo - first), static_cast<std::size_t>(hi - first));
        }
    };
    for_each_span([&](const FillBoundarySegment&, std::size_t lo, std::size_t hi) {
        for (std::size_t row = lo; row <= hi; ++row) ++span_counts[row];
    });
    region.span_offsets.assign(rows + 1, 0);
    for (std::size_t row = 0; row < rows; ++row) {
        region.span_offsets[row + 1] = region.span_offsets[row] + span_counts[row];
    }
    region.span_edges.resize(region.span_offsets[rows]);
    std::vector<std::uint32_t> span_cursor(region.span_offsets.begin(), region.span_offsets.end() - 1);
    for_each_span([&](const FillBoundarySegment& s, std::size_t lo, std::size_t hi) {
        for (std::size_t row = lo; row <= hi; ++row) {
            region.span_edges[span_cursor[row]++] = {s.start.x, s.start.y, s.end.x, s.end.y};
        }
    });
    // The region holds its own copy of the rings, so it does not depend on the caller's vector.
    region.rings = rings;
    return region;
}

// Row of the index for height y, or -1 when outside the index.
std::int64_t index_row(const FillRegion& region, double y) {
    // Subtracted in 128 bits, because a row at the limit of 64 bits could overflow.
    const i128 r = static_cast<i128>(row_of(y, region.row_height)) - region.first_row;
    if (r < 0 || r >= static_cast<i128>(region.row_count)) return -1;
    return static_cast<std::int64_t>(r);
}

}  // namespace

FillRegion build_fill_region(const std::vector<PlaneRing>& rings, double pitch, double width, double height) {
    return build(rings, pitch, width, height, false);
}

FillRegion build_fill_region_scanning_rings(const std::vector<PlaneRing>& rings, double pitch, double width,
                                            double height) {
    return build(rings, pitch, width, height, true);
}

// Counts edge crossings to the right of the point and flips at each one. A point in a hole crosses
// both the hole's ring and the outer ring, so it ends up outside. A height beyond the indexed rows
// is outside at once.
bool region_contains(const FillRegion& region, double x, double y) {
    if (region.ring_scan) {
        bool inside = false;
        for (const PlaneRing& ring : region.rings) {
            if (ring_parity(ring, x, y)) inside = !inside;
        }
        return inside;
    }
    const std::int64_t r = index_row(region, y);
    if (r < 0) return false;
    bool inside = false;
    for (std::uint32_t e = region.row_offsets[r]; e < region.row_offsets[r + 1]; ++e) {
        const RowEdge& edge = region.row_edges[e];
        // Every later edge in this row ends at or before this max_x, so none of them can cross to
        // the right of x.
        if (x >= edge.max_x) break;
        // A vertex exactly at y counts as not above it. For edges from 0 to 2 and 2 to 5 at y = 2,
        // only the second counts, so the shared vertex is not counted twice. The test also rules
        // out a zero divisor below.
        if ((edge.y0 > y) == (edge.y1 > y)) continue;
        // The whole edge lies to the right, so it counts without computing the crossing.
        if (edge.min_x > x) {
            inside = !inside;
            continue;
        }
        const double xc = (y - edge.y0) * (edge.x1 - edge.x0) / (edge.y1 - edge.y0) + edge.x0;
        if (xc > x) inside = !inside;
    }
    return inside;
}

std::vector<std::pair<double, double>> row_intervals(const FillRegion& region, double y) {
    std::vector<double> crossings;
    const auto cross = [&](double x0, double y0, double x1, double y1) {
        // The same half-open rule as in region_contains; it also drops the horizontal segments
        // that the scan path passes in.
        if ((y < y0) != (y < y1)) crossings.push_back((x1 - x0) * (y - y0) / (y1 - y0) + x0);
    };
    if (region.ring_scan) {
        for (const FillBoundarySegment& s : region.boundary) cross(s.start.x, s.start.y, s.end.x, s.end.y);
    } else {
        const std::int64_t r = index_row(region, y);
        if (r >= 0) {
            for (std::uint32_t e = region.span_offsets[r]; e < region.span_offsets[r + 1]; ++e) {
                const SpanEdge& s = region.span_edges[e];
                cross(s.start_x, s.start_y, s.end_x, s.end_y);
            }
        }
    }
    std::stable_sort(crossings.begin(), crossings.end());
    std::vector<std::pair<double, double>> intervals;
    // Sorted crossings alternate between entering and leaving: 1, 4, 6, 9 give (1, 4) and (6, 9).
    // An unpaired last crossing is dropped.
    for (std::size_t i = 0; i + 1 < crossings.size(); i += 2) intervals.emplace_back(crossings[i], crossings[i + 1]);
    return intervals;
}

PlanePoint snap_into_region_v3(const FillContext& context, double x, double y, double fallback_x, double fallback_y) {
    const double m = context.hole_radius;
    const double W = context.width;
    const double H = context.height;
    const double p = context.pitch;
    const double cx = std::min(std::max(x, m), W - m);
    const double cy = std::min(std::max(y, m), H - m);
    const BoundaryHit hit = nearest_segment_point_v3(context.region.segment_grid, cx, cy, 2.0 * p);
    // With no boundary within two pitches the clamped point is returned without a containment
    // test, so the cost of region_contains falls only on points near the boundary.
    if (!hit.found || hit.distance >= 2.0 * p) return {cx, cy};
    if (region_contains(context.region, cx, cy)) return {cx, cy};
    // The boundary point is moved 0.0003 along the normal, since a point exactly on an edge could
    // fall to either side. It must then pass the margins and the containment test, or the fallback
    // is returned as given.
    const double qx = hit.x + 0.0003 * hit.normal_x;
    const double qy = hit.y + 0.0003 * hit.normal_y;
    if (m <= qx && qx <= W - m && m <= qy && qy <= H - m && region_contains(context.region, qx, qy)) return {qx, qy};
    return {fallback_x, fallback_y};
}

bool RegionSnap::keeps_box(double x0, double y0, double x1, double y1) const {
    // Strict margins mean that clamping would leave every point of the box unchanged. The negated
    // form also turns NaN and reversed boxes away.
    if (!(x0 > margin_ && y0 > margin_ && x1 < width_ - margin_ && y1 < height_ - margin_ && x0 <= x1 && y0 <= y1)) {
        return false;
    }
    const double first_column = std::floor(x0 / cell_);
    const double last_column = std::floor(x1 / cell_);
    const double first_row = std::floor(y0 / cell_);
    const double last_row = std::floor(y1 / cell_);
    // Compared as doubles before the casts, so the indices below stay inside free_.
    if (!(first_column >= 0.0 && first_row >= 0.0 && last_column < columns_ && last_row < rows_)) return false;
    for (auto row = static_cast<std::size_t>(first_row); row <= static_cast<std::size_t>(last_row); ++row) {
        for (auto column = static_cast<std::size_t>(first_column); column <= static_cast<std::size_t>(last_column); ++column) {
            // True means each touched cell has no boundary in its search window, so points of the
            // box would stay where they are. False only means that this is not known. With a cell
            // of 2, x from 3.5 to 6.1 touches columns 1 to 3.
            if (free_[row * columns_count_ + column] == 0) return false;
        }
    }
    return true;
}

// Keeps pointers to the context and its region, and copies sizes and margins. The context must
// therefore outlive this object, and later changes to it are not reflected in the table.
RegionSnap::RegionSnap(const FillContext& context)
    : context_(&context), region_(&context.region), margin_(context.hole_radius), width_(context.width), height_(context.height),
      cell_(context.region.segment_grid.cell), columns_(static_cast<double>(context.region.segment_grid.columns)),
      rows_(static_cast<double>(context.region.segment_grid.rows)),
      columns_count_(context.region.segment_grid.columns) {
    const SegmentGrid& grid = context.region.segment_grid;
    const std::size_t cells = grid.columns * grid.rows;
    free_.assign(cells, 0);
    // The search's window: its k, and its cells clipped to the block, which is the whole window the
    // search reads when no segment is filed beyond the block. With one filed there a window reaching
    // out of the block is left to the search; so is a window too wide to be worth the table.
    const double reach = std::ceil(2.0 * context.pitch / grid.cell);
    // The negated range also catches NaN. Returning here leaves every cell at 0, so keeps_box
    // answers false and the full search is used. A pitch of 3 with a cell of 3 gives a reach of 2
    // and a window of 5 x 5 cells.
    if (!(reach >= 0.0 && reach <= 64.0) || cells == 0) return;
    const auto k = static_cast<std::int64_t>(reach);
    const auto columns = static_cast<std::int64_t>(grid.columns);
    const auto rows = static_cast<std::int64_t>(grid.rows);
    const bool any_overflow = !grid.overflow.empty();
    const std::uint32_t* offsets = grid.offsets.data();
    for (std::int64_t row = 0; row < rows; ++row) {
        for (std::int64_t column = 0; column < columns; ++column) {
            const bool inside = k < columns && k < rows && column >= k && row >= k && column < columns - k &&
                                row < rows - k;
            if (!inside && any_overflow) continue;
            const std::int64_t first_column = std::max<std::int64_t>(column - k, 0);
            const std::int64_t last_column = std::min<std::int64_t>(column + k, columns - 1);
            const std::int64_t first_row = std::max<std::int64_t>(row - k, 0);
            const std::int64_t last_row = std::min<std::int64_t>(row + k, rows - 1);
            bool empty = true;
            for (std::int64_t at = first_row; at <= last_row && empty; ++at) {
                const auto base = static_cast<std::size_t>(at * columns);
                // Cells of one grid row lie next to each other in offsets, so equal offsets at the
                // two ends mean that the whole run holds no segment. One comparison per row
                // replaces one per cell.
                empty = offsets[base + static_cast<std::size_t>(first_column)] ==
                        offsets[base + static_cast<std::size_t>(last_column) + 1];
            }
            free_[static_cast<std::size_t>(row * columns + column)] = empty ? 1 : 0;
        }
    }
}

}  // namespace corv
