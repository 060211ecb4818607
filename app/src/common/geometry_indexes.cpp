/*
 * Files items and ring edges under square grid cells so that proximity queries look at a few cells
 * instead of everything. Building a segment index turns the rings into directed edges, files each
 * edge under its midpoint's cell, and leaves either a dense table or a hash filled, with a flag
 * that tells the nearest-point query which one to read. Both routes visit cells in the same order,
 * so equal distances resolve alike. The free spatial hash functions work on the same cells, and
 * the salt that seeds a map affects only its internal layout.
 */
#include "common/geometry_indexes.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include "common/int128.hpp"
#include "common/ring_segments.hpp"
#include "common/safe_hypot.hpp"
#include "common/splitmix64.hpp"

namespace corv {
namespace {

CellKey cell_of(double x, double y, double cell) { return spatial_hash_cell(x, y, cell); }

}  // namespace

std::size_t SaltedCellHash::operator()(const CellKey& key) const noexcept {
    // Column and row enter in separate mixing rounds, so cells such as (1, 2) and (2, 1) do not
    // cancel to one value as a plain xor of the two would.
    const std::uint64_t a = splitmix64_mix(static_cast<std::uint64_t>(key.column) ^ salt);
    return static_cast<std::size_t>(splitmix64_mix(a ^ static_cast<std::uint64_t>(key.row)));
}

std::uint64_t draw_hash_salt() {
    // The device is read once per process: engines build maps by the thousand, and opening the
    // device for each one cost more than filling the map. The sequence makes maps differ.
    static const std::uint64_t process_seed = [] {
        // Stays 0 when the device throws, because the assignment happens only after both 32-bit
        // draws succeed.
        std::uint64_t seed = 0;
        try {
            std::random_device device;
            seed = (static_cast<std::uint64_t>(device()) << 32) | device();
        } catch (...) {
            // The clock and the sequence still make the salt differ between maps.
        }
        return seed;
    }();
    static std::atomic<std::uint64_t> sequence{0};
    // Relaxed order is enough: the atomic add alone gives concurrent callers different sequence
    // numbers, and no other data is published through it.
    std::uint64_t seed = splitmix64_mix(sequence.fetch_add(1, std::memory_order_relaxed) ^ process_seed);
    seed ^= splitmix64_mix(static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    return seed;
}

void spatial_hash_insert(SpatialHash& hash, double x, double y, std::uint64_t item) {
    // Creates the cell's list on first use. Filing the same item twice keeps both entries.
    hash.cells[cell_of(x, y, hash.cell)].push_back(item);
}

std::vector<std::uint64_t> spatial_hash_query(const SpatialHash& hash, double x, double y, double r) {
    std::vector<std::uint64_t> out;
    // The callback returns true throughout, so the walk covers the whole block of cells.
    spatial_hash_visit(hash, x, y, r, [&](const std::vector<std::uint64_t>& items) {
        out.insert(out.end(), items.begin(), items.end());
        return true;
    });
    return out;
}

void spatial_hash_remove(SpatialHash& hash, double x, double y, std::uint64_t item) {
    if (hash.cells.empty()) return;
    // The coordinates must lead to the cell the item was filed under; from another cell the call
    // finds nothing and changes nothing.
    const auto found = hash.cells.find(cell_of(x, y, hash.cell));
    if (found == hash.cells.end()) return;
    auto& items = found->second;
    const auto at = std::find(items.begin(), items.end(), item);
    if (at != items.end()) items.erase(at);
    // Erasing the entry also ends the life of the list that `items` refers to, so this has to come
    // last.
    if (items.empty()) hash.cells.erase(found);
}

bool point_in_rings(const std::vector<PlaneRing>& rings, double x, double y) {
    bool inside = false;
    // Parities combine by exclusive or: a point in an outline and in its hole flips twice and is
    // outside, while one on an island in that hole flips three times and is inside.
    for (const PlaneRing& ring : rings) inside = inside != ring_parity(ring, x, y);
    return inside;
}

double ring_shoelace(std::span<const PlanePoint> ring) {
    const std::size_t n = ring.size();
    double s = 0.0;
    // Returning here keeps n - 1 below from wrapping around for an empty ring.
    if (n == 0) return s;
    for (std::size_t i = 0; i + 1 < n; ++i) s += ring[i].x * ring[i + 1].y - ring[i].y * ring[i + 1].x;
    // The closing edge from last point to first. The unit square (0,0), (1,0), (1,1), (0,1) sums
    // to 0 + 1 + 1 + 0 = 2, twice its area.
    s += ring[n - 1].x * ring[0].y - ring[n - 1].y * ring[0].x;
    return s;
}

namespace {

// The dense table holds at most this many cells per segment, plus a fixed slack.
constexpr std::size_t kSegmentCellsPerSegment = 8;
constexpr std::size_t kSegmentCellsSlack = 65536;

// Files the segments under their midpoints' cells: in the dense table when it is small enough for
// them, else in the hash. Both give the same cells in the same order to a query.
void file_segment_midpoints(SegmentIndex& index, const std::vector<PlanePoint>& midpoints) {
    const double cell = index.hash.cell;
    const std::size_t count = midpoints.size();
    // The table stores segment indices and offsets in 32 bits, so larger counts go to the hash.
    if (count > 0 && count <= std::numeric_limits<std::uint32_t>::max()) {
        CellKey low = spatial_hash_cell(midpoints[0].x, midpoints[0].y, cell);
        CellKey high = low;
        for (const PlanePoint& m : midpoints) {
            const CellKey key = spatial_hash_cell(m.x, m.y, cell);
            low = {std::min(low.column, key.column), std::min(low.row, key.row)};
            high = {std::max(high.column, key.column), std::max(high.row, key.row)};
        }
        const i128 columns = i128(high.column) - low.column + 1;
        const i128 rows = i128(high.row) - low.row + 1;
        const i128 room = i128(kSegmentCellsPerSegment * count + kSegmentCellsSlack);
        // Each side is checked before the product, since two spans near 2^64 would overflow even
        // 128 bits. With 1000 segments the room is 73536: a 300 x 200 grid gets the table, a 300 x
        // 300 grid goes to the hash.
        if (columns <= room && rows <= room && columns * rows <= room) {
            index.dense = true;
            index.low = low;
            index.high = high;
            index.columns = static_cast<std::int64_t>(columns);
            index.starts.assign(static_cast<std::size_t>(columns * rows) + 1, 0);
            const auto slot = [&](const PlanePoint& m) {
                const CellKey key = spatial_hash_cell(m.x, m.y, cell);
                return static_cast<std::size_t>((key.row - low.row) * index.columns + (key.column - low.column));
            };
            // A counting sort: counts are stored one place late so that the running sum turns them
            // into start offsets. Cells holding 2, 0 and 1 items give 0, 2, 2, 3.
            for (const PlanePoint& m : midpoints) ++index.starts[slot(m) + 1];
            for (std::size_t c = 1; c < index.starts.size(); ++c) index.starts[c] += index.starts[c - 1];
            index.items.resize(count);
            // A separate write cursor per cell, so `starts` stays intact for queries. Ascending i
            // keeps each cell in filing order.
            std::vector<std::uint32_t> fill(index.starts.begin(), index.starts.end() - 1);
            for (std::size_t i = 0; i < count; ++i) index.items[fill[slot(midpoints[i])]++] = static_cast<std::uint32_t>(i);
            return;
        }
    }
    for (std::size_t i = 0; i < count; ++i) spatial_hash_insert(index.hash, midpoints[i].x, midpoints[i].y, i);
}

}  // namespace

SegmentIndex build_segment_index(const std::vector<PlaneRing>& rings, double radius, std::uint64_t salt) {
    SegmentIndex index{rings, {}, SpatialHash(radius, salt), radius, false, {}, {}, 0, {}, {}};
    std::vector<PlanePoint> midpoints;
    for (std::size_t ringIndex = 0; ringIndex < rings.size(); ++ringIndex) {
        const PlaneRing& ring = rings[ringIndex];
        const std::size_t n = ring.size();
        if (n == 0) continue;
        // The sign follows the ring's turning direction, so the normals do not depend on how the
        // ring was wound; zero area counts as positive.
        double sign = ring_shoelace(ring) >= 0.0 ? 1.0 : -1.0;
        bool nested = false;
        for (std::size_t other = 0; other < rings.size(); ++other) {
            if (other == ringIndex) continue;
            // The parity over all other rings together is the parity of the rings holding the point.
            if (ring_parity(rings[other], ring[0].x, ring[0].y)) nested = !nested;
        }
        // A ring inside an odd number of others bounds a hole, where the filled side is the outer
        // one. Its first point stands for the whole ring.
        if (nested) sign = -sign;
        each_boundary_edge(ring, sign, [&](const PlanePoint& a, const PlanePoint& b, PlanePoint normal) {
            // Both lists grow together, so a midpoint's position is also its segment's index.
            midpoints.push_back({(a.x + b.x) * 0.5, (a.y + b.y) * 0.5});
            index.segments.push_back({a, b, normal});
        });
    }
    file_segment_midpoints(index, midpoints);
    return index;
}

SegmentHit nearest_segment_point(const SegmentIndex& index, double x, double y) {
    SegmentHit hit;
    double best = std::numeric_limits<double>::infinity();
    const auto consider = [&](std::size_t candidate) {
        const RingSegment& seg = index.segments[candidate];
        const double dx = seg.end.x - seg.start.x;
        const double dy = seg.end.y - seg.start.y;
        // Projection onto the segment as a fraction of its length: for (0,0) to (4,0) and the
        // point (1,3), t = 4 / 16 = 0.25, giving (1,0) at distance 3. A zero-length segment
        // divides 0 by 0 and falls back to its start.
        double t = ((x - seg.start.x) * dx + (y - seg.start.y) * dy) / (dx * dx + dy * dy);
        if (!(t > 0.0)) t = 0.0;  // also a NaN t
        if (t > 1.0) t = 1.0;
        const PlanePoint p{seg.start.x + t * dx, seg.start.y + t * dy};
        const double distance = safe_hypot(x - p.x, y - p.y);
        if (std::isnan(distance)) return;
        // Strictly less, so the first segment visited wins a tie.
        if (distance < best) {
            best = distance;
            hit = {true, p, seg.normal, distance};
        }
    };
    const double reach = 2.0 * index.radius;
    if (!index.dense) {
        for (const std::uint64_t candidate : spatial_hash_query(index.hash, x, y, reach)) consider(candidate);
        return hit;
    }
    // The cells spatial_hash_query would visit, clipped to the table, in its order.
    const double cell = index.hash.cell;
    const std::int64_t k = saturating_to_i64(std::ceil(reach / cell));
    if (k < 0) return hit;
    const CellKey centre = spatial_hash_cell(x, y, cell);
    // Computed in 128 bits because a saturated centre plus or minus k can leave the 64-bit range.
    const i128 first_row = std::max<i128>(i128(centre.row) - k, index.low.row);
    const i128 last_row = std::min<i128>(i128(centre.row) + k, index.high.row);
    const i128 first_column = std::max<i128>(i128(centre.column) - k, index.low.column);
    const i128 last_column = std::min<i128>(i128(centre.column) + k, index.high.column);
    // Without this, a query beside the table would form offsets outside its row. An empty row
    // range needs no check, as the loop then does not run.
    if (first_column > last_column) return hit;
    for (i128 row = first_row; row <= last_row; ++row) {
        const auto base = static_cast<std::size_t>((row - index.low.row) * index.columns);
        const std::uint32_t from = index.starts[base + static_cast<std::size_t>(first_column - index.low.column)];
        // Neighbouring columns of a row lie back to back in `items`, so one range from the first
        // cell's start to the last cell's end covers them all.
        const std::uint32_t to = index.starts[base + static_cast<std::size_t>(last_column - index.low.column) + 1];
        for (std::uint32_t at = from; at < to; ++at) consider(index.items[at]);
    }
    return hit;
}

}  // namespace corv
