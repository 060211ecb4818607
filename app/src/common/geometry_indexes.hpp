#pragma once
// Small geometry indexes shared by several engines: a hash of square cells to item indices, the
// nearest point of a set of rings with the inward direction there, and the even-odd inside test.
// Results never depend on a hash map's internal order: maps are only probed by key.

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/exact_rounding.hpp"
#include "common/int128.hpp"
#include "common/plane_point.hpp"

namespace corv {

using PlaneRing = std::vector<PlanePoint>;

// The bare centres of point records whose members `x` and `y` come first (stones, skeleton
// points), in the same order.
template <class Records>
std::vector<PlanePoint> project_points_xy(const Records& records) {
    std::vector<PlanePoint> points;
    points.reserve(records.size());
    for (const auto& r : records) points.push_back({r.x, r.y});
    return points;
}

// Key of a cell in a sparse map of cells.
struct CellKey {
    std::int64_t column = 0;
    std::int64_t row = 0;
    bool operator==(const CellKey&) const = default;
};

// Hash of a cell key mixed with a per-map salt, so that nothing can come to rely on one map order.
struct SaltedCellHash {
    std::uint64_t salt = 0;
    std::size_t operator()(const CellKey& key) const noexcept;
};

// A fresh salt for a new map (differs between maps and between runs).
std::uint64_t draw_hash_salt();

struct SpatialHash {
    explicit SpatialHash(double cell_edge, std::uint64_t salt = draw_hash_salt())
        : cells(0, SaltedCellHash{salt}), cell(cell_edge) {}

    std::unordered_map<CellKey, std::vector<std::uint64_t>, SaltedCellHash> cells;
    double cell;
};

// The cell of (x, y): floor(x / cell), floor(y / cell), saturated.
inline CellKey spatial_hash_cell(double x, double y, double cell) {
    return {saturating_to_i64(std::floor(x / cell)), saturating_to_i64(std::floor(y / cell))};
}

void spatial_hash_insert(SpatialHash& hash, double x, double y, std::uint64_t item);
// Every item filed in the (2k+1) x (2k+1) cells around the cell of (x, y), k = ceil(r / cell): rows
// ascending, columns ascending, each cell in filing order. No distance test; empty when k < 0.
std::vector<std::uint64_t> spatial_hash_query(const SpatialHash& hash, double x, double y, double r);

// The same cells in the same order without building a list: `visit` gets each filed cell's items
// (in filing order) and returns false to end the walk.
template <class Visit>
void spatial_hash_visit(const SpatialHash& hash, double x, double y, double r, Visit&& visit) {
    const CellKey centre = spatial_hash_cell(x, y, hash.cell);
    const std::int64_t k = saturating_to_i64(std::ceil(r / hash.cell));
    if (k < 0 || hash.cells.empty()) return;
    constexpr i128 lowest = std::numeric_limits<std::int64_t>::min();
    constexpr i128 highest = std::numeric_limits<std::int64_t>::max();
    for (i128 dy = -k; dy <= k; ++dy) {
        const i128 row = centre.row + dy;
        if (row < lowest || row > highest) continue;
        for (i128 dx = -k; dx <= k; ++dx) {
            const i128 column = centre.column + dx;
            if (column < lowest || column > highest) continue;
            const auto found = hash.cells.find({static_cast<std::int64_t>(column), static_cast<std::int64_t>(row)});
            if (found != hash.cells.end() && !visit(std::as_const(found->second))) return;
        }
    }
}
// Removes the first filing of item from the cell of (x, y); a cell left empty is deleted.
void spatial_hash_remove(SpatialHash& hash, double x, double y, std::uint64_t item);

// The even-odd parity of one ring's crossings to the right of (x, y): whether the ray from (x, y)
// towards +x crosses the ring's edges an odd number of times.
inline bool ring_parity(const PlaneRing& ring, double x, double y) {
    bool odd = false;
    const std::size_t n = ring.size();
    for (std::size_t i = 0; i < n; ++i) {
        const PlanePoint& pi = ring[i];
        const PlanePoint& pj = ring[i == 0 ? n - 1 : i - 1];
        if ((y < pi.y) != (y < pj.y) && x < (y - pi.y) * (pj.x - pi.x) / (pj.y - pi.y) + pi.x) odd = !odd;
    }
    return odd;
}

// Even-odd test over all rings together; no rings, or empty rings, are outside.
bool point_in_rings(const std::vector<PlaneRing>& rings, double x, double y);

// Twice the signed area of a closed ring (the shoelace sum in ring order): positive when the ring
// turns counter-clockwise in a y-up plane, 0 for an empty ring.
double ring_shoelace(std::span<const PlanePoint> ring);

struct RingSegment {
    PlanePoint start;
    PlanePoint end;
    PlanePoint normal;  // unit normal pointing into the filled region
};

struct SegmentIndex {
    std::vector<PlaneRing> rings;
    std::vector<RingSegment> segments;
    SpatialHash hash;  // segment indices filed under their midpoints, cell = radius
    double radius;
    // The same filing as a dense table over the midpoints' cells, low to high, row by row, while
    // that table is small for the segments (then the hash stays empty): a nearest-point query
    // reads its 5 x 5 cells, most of them empty inside an outline, without a hash lookup each.
    bool dense = false;
    CellKey low{};
    CellKey high{};
    std::int64_t columns = 0;
    std::vector<std::uint32_t> starts;  // columns * rows + 1 offsets into `items`
    std::vector<std::uint32_t> items;   // segment indices, cell by cell, each cell in filing order
};

struct SegmentHit {
    bool found = false;
    PlanePoint point;
    PlanePoint normal;
    double distance = 0.0;
};

// Every ring must hold at least one point; radius positive and finite.
SegmentIndex build_segment_index(const std::vector<PlaneRing>& rings, double radius,
                                 std::uint64_t salt = draw_hash_salt());
// Nearest point over the segments whose midpoints lie in the 5 x 5 cells around (x, y).
SegmentHit nearest_segment_point(const SegmentIndex& index, double x, double y);

}  // namespace corv
