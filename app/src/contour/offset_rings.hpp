#pragma once
// Offset rows of a region: the closed iso-lines of the lattice distance field at a fixed depth below
// the background, traced cell by cell over the half-pixel lattice, turned into ContourPaths, ordered
// largest first and tagged with the component under their start and whether they enclose background.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/field_storage.hpp"
#include "contour/component_labels.hpp"
#include "contour/contour_path.hpp"

namespace corv {

// Read-only; one request serves every ring index, also from several threads at once.
struct OffsetRingRequest {
    std::int64_t cut_hole_radius = 0;
    std::int64_t pitch = 0;
    bool bilinear_saddles = false;
    bool bounded_ring_tracing = false;
    std::span<const std::uint32_t> distance;  // (2 raster_w + 1) x (2 raster_h + 1) lattice values
    std::uint64_t raster_w = 0;
    std::uint64_t raster_h = 0;
    std::int64_t frame_w = 0;
    std::int64_t frame_h = 0;
    std::optional<PixelBox> foreground_box;     // used only with bounded_ring_tracing
    std::span<const std::uint32_t> labels;      // raster_w x raster_h
    std::span<const std::uint8_t> label_kind;   // per label
};

// Depth of ring a below the background, 0.0001 mm: the hole radius + 0.08 mm, then a pitch + 0.1 mm
// per further ring.
std::int64_t ring_offset(std::int64_t cut_hole_radius, std::int64_t pitch, std::uint64_t ring);

// Value at the saddle point of the bilinear interpolation of a cell's corner distances (a, b, c, d:
// top-left, top-right, bottom-right, bottom-left, in lattice steps); the mean of the four when the
// diagonals balance. A saddle cell above the level joins its two inside corners.
double bilinear_saddle_value(double a, double b, double c, double d);

// The closed paths of ring `ring`, largest perimeter first (then by the first point's x, then y).
std::vector<ContourPath> trace_offset_ring_contours(const OffsetRingRequest& request, std::uint64_t ring);

// The inside marks of the first few rings over the bounded scan's node rows, one bit a node, made
// before the rings are traced: the field is then read once for all the rings, by the team's members,
// a band of rows each, instead of once by each ring's thread. Node row r0 + k of ring a starts at word
// (a * ring_mark_rows + k) * stride; each row ends in one clear word.
struct RingMarks {
    std::uint64_t c0 = 0, c1 = 0, r0 = 0, r1 = 0;  // the scan's cells; node rows r0 .. r1
    std::uint64_t stride = 0;                      // words a node row takes
    std::vector<std::uint32_t> thresholds;         // per ring
    std::span<const std::uint32_t> field;          // the distances the marks were read from
    std::uint64_t raster_w = 0;
    std::vector<std::uint64_t, FieldAllocator<std::uint64_t>> bits;
};
// Room for the marks of rings 0 .. rings - 1, none made yet; no rings without the bounded scan or cells.
RingMarks ring_marks_for(const OffsetRingRequest& request, std::uint64_t rings);
// The node rows to mark: mark_ring_rows over [0, ring_mark_rows) in any cut, on any threads.
std::uint64_t ring_mark_rows(const RingMarks& marks);
// Marks node rows r0 + from .. r0 + to - 1 of every ring.
void mark_ring_rows(const OffsetRingRequest& request, RingMarks& marks, std::uint64_t from, std::uint64_t to);
// The same paths as above, read from the rows marked ahead for this request (all of them).
std::vector<ContourPath> trace_offset_ring_contours(const OffsetRingRequest& request, std::uint64_t ring,
                                                    const RingMarks& marks);

}  // namespace corv
