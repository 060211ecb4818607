/*
 * Picks one contour or ring out of several by area, and scans stretches of a closed stone ring for
 * bad links or close stones. Both choices compare areas through one total order, so the result is
 * defined for every bit pattern. The scans read centres from the grid by stone index and stop at
 * the first hit.
 */
#include "outline/geometry_helpers.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

#include "outline/ring_resample.hpp"
#include "outline/segment_containment.hpp"

namespace corv {

namespace {

// The position of a double in the IEEE 754 total order, as an unsigned integer.
std::uint64_t total_order_position(double v) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    // Flipping all bits of negatives reverses their order, and setting the top bit of the rest
    // puts them above. So -0.0 lands at 0x7FFF…F, just below 0.0 at 0x8000…0.
    return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

bool total_less(double a, double b) { return total_order_position(a) < total_order_position(b); }

}  // namespace

std::optional<std::size_t> find_enclosing_contour(std::span<const PreparedContour> contours,
                                                  const PreparedContour& target) {
    std::optional<std::size_t> best;
    if (target.points.empty()) return best;
    const OutlinePoint p = target.points[0];
    for (std::size_t i = 0; i < contours.size(); ++i) {
        const PreparedContour& c = contours[i];
        // The negated comparison also turns away a contour whose area is NaN.
        if (c.depth + 1 != target.depth || !(c.area > target.area)) continue;
        if (!ring_contains(c.points, p.x, p.y)) continue;
        if (!best || total_less(c.area, contours[*best].area)) best = i;
    }
    return best;
}

std::optional<Ring> resample_rings(std::vector<Ring> rings) {
    std::optional<Ring> best;
    double best_area = 0;
    for (Ring& input : rings) {
        Ring r = resample_ring_uniform(input);
        // Releases the input's points once they are resampled, before the next ring is processed.
        input = Ring();
        if (r.size() < 3) continue;
        // The sum's sign follows the ring's direction, so a sum of -12 counts as area 6.
        const double area = 0.5 * std::fabs(shoelace_sum(r));
        if (best && total_less(area, best_area)) continue;
        best = std::move(r);
        best_area = area;
    }
    return best;
}

bool ring_has_bad_link(std::size_t start, std::size_t end, std::span<const std::size_t> ring,
                       const ExactStoneGrid& grid, double pitch, const OutlineShape& shape) {
    const std::size_t n = ring.size();
    for (std::size_t i = start; i < end; ++i) {
        const OutlinePoint a = grid.point(ring[i]);
        // The index wraps over the whole ring, not the range: with 5 stones, position 4 links back
        // to position 0, so separately scanned ranges together cover the closing link.
        const OutlinePoint b = grid.point(ring[(i + 1) % n]);
        const double dx = b.x - a.x;
        const double dy = b.y - a.y;
        // With a pitch of 4 the limit is 5.4, and a longer link is bad without the shape being
        // asked.
        if (!std::isnan(dx) && !std::isnan(dy) && safe_hypot(dx, dy) > 1.35 * pitch) return true;
        if (!segment_inside_shape(shape, a.x, a.y, b.x, b.y, pitch)) return true;
    }
    return false;
}

bool nearest_stone_scan(std::size_t start, std::size_t end, std::size_t skip, double x, double y,
                        std::span<const std::size_t> ring, const ExactStoneGrid& grid, double pitch) {
    for (std::size_t i = start; i < end; ++i) {
        // Compared with the ring position, not with the stone index stored there.
        if (i == skip) continue;
        const OutlinePoint c = grid.point(ring[i]);
        const double d = safe_hypot(c.x - x, c.y - y);
        if (d < 0.65 * pitch) return true;
    }
    return false;
}

}  // namespace corv
