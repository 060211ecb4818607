/*
 * Builds the running length table of a ring and turns an arc length back into a point, by binary
 * search in such a table and linear interpolation within the segment found. The ring lookup wraps
 * its arc length, the polyline lookup clamps it. Both rely on a table that never decreases and was
 * made from the same points.
 */
#include "outline/ring_arc.hpp"

#include <cmath>

#include "outline/engine_stop.hpp"

namespace corv {

std::vector<double> cumulative_ring_lengths(RingView ring) {
    const std::size_t n = ring.size();
    std::vector<double> out;
    out.reserve(n + 1);
    out.push_back(0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const OutlinePoint a = ring[i];
        // The last segment returns to point 0, so a unit square gives 0, 1, 2, 3, 4.
        const OutlinePoint b = ring[i + 1 == n ? 0 : i + 1];
        out.push_back(out.back() + safe_hypot(b.x - a.x, b.y - a.y));
    }
    return out;
}

OutlinePoint point_at_ring_length(RingView ring, std::span<const double> cumulative, double s) {
    const std::size_t n = ring.size();
    if (n == 0) return {NAN, NAN};
    const double total = cumulative.back();
    // Every arc length of a zero-perimeter ring is its first point; the wrap below would divide by 0.
    if (total == 0) return ring[0];
    // The inner fmod keeps the sign of s, adding total lifts it to zero or more, and the outer
    // fmod removes the surplus turn. With a total of 10, -3 becomes 7, and 23 becomes 3, then 13,
    // then 3.
    const double f = std::fmod(std::fmod(s, total) + total, total);
    std::size_t lo = 0;
    if (n >= 2) {
        std::size_t hi = n;
        // Keeps cumulative[lo] <= f; on equality lo moves up, so zero-length segments from
        // repeated points are passed over.
        while (lo + 1 < hi) {
            const std::size_t mid = (lo + hi) / 2;
            if (f >= cumulative[mid]) {
                lo = mid;
            } else {
                hi = mid;
            }
        }
    }
    const std::size_t next = lo + 1 == n ? 0 : lo + 1;
    double span = cumulative[lo + 1] - cumulative[lo];
    if (span == 0) span = 1;
    const double t = (f - cumulative[lo]) / span;
    const OutlinePoint a = ring[lo];
    const OutlinePoint b = ring[next];
    return {a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)};
}

OutlinePoint locate_arc_length(double total, std::span<const double> cumulative, std::span<const OutlinePoint> points,
                               double s) {
    if (!(total >= 0)) throw OutlineEngineStop("min > max, or either was NaN");
    if (s < 0) s = 0;
    if (s > total) s = total;
    // The table must not be empty. Unlike the ring lookup, this one reads points[hi], so the last
    // entry needs a point of its own.
    const std::size_t b = cumulative.size() - 1;
    std::size_t lo = 0;
    std::size_t hi = b;
    // With one entry lo and hi are both 0, and the result is that single point.
    if (b > 1) {
        std::size_t mid = b / 2;
        if (s >= cumulative[mid]) {
            lo = mid;
        } else {
            hi = mid;
        }
        while (lo + 1 < hi) {
            mid = (lo + hi) / 2;
            if (s >= cumulative[mid]) {
                lo = mid;
            } else {
                hi = mid;
            }
        }
    }
    // A NaN length difference also takes the floor, so the fraction never divides by zero.
    double length = cumulative[hi] - cumulative[lo];
    if (!(length > 0.000000001)) length = 0.000000001;
    double t = (s - cumulative[lo]) / length;
    if (t < 0) t = 0;
    if (t > 1) t = 1;
    const OutlinePoint p = points[lo];
    const OutlinePoint q = points[hi];
    return {p.x + t * (q.x - p.x), p.y + t * (q.y - p.y)};
}

}  // namespace corv
