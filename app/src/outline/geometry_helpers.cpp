#include "outline/geometry_helpers.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

#include "outline/ring_resample.hpp"

namespace corv {

namespace {

// The position of a double in the IEEE 754 total order, as an unsigned integer.
std::uint64_t total_order_position(double v) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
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
        input = Ring();
        if (r.size() < 3) continue;
        const double area = 0.5 * std::fabs(shoelace_sum(r));
        if (best && total_less(area, best_area)) continue;
        best = std::move(r);
        best_area = area;
    }
    return best;
}

}  // namespace corv
