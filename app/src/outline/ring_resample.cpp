/*
 * Resamples a closed ring at even arc steps and smooths it while holding its corners in place, and
 * measures a point's distance to a ring. Corners are found once on the resampled points, before
 * smoothing, so the three passes share one set of fixed points.
 */
#include "outline/ring_resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "outline/ring_arc.hpp"

namespace corv {

namespace {

constexpr double kSpacingMm = 0.75;
constexpr double kCornerSpanMm = 2.0;
constexpr double kCornerArmMm = 0.2;
constexpr double kCornerCosine = 0.848048096156426;  // cos 32 degrees
constexpr int kSmoothingPasses = 3;

}  // namespace

Ring resample_ring_uniform(RingView ring) {
    const std::vector<double> cumulative = cumulative_ring_lengths(ring);
    const double length = cumulative.back();
    // The negated test keeps a NaN length unchanged as well.
    if (ring.size() < 4 || !(length >= 2.0)) return Ring(ring.begin(), ring.end());

    const double wanted = std::round(length / kSpacingMm);
    // At least 12 points: length 5 asks for 7, gets 12, and the step becomes 0.417 instead of
    // 0.75.
    const std::size_t n = wanted > 12.0 ? static_cast<std::size_t>(wanted) : 12;
    const double step = length / static_cast<double>(n);
    Ring p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = point_at_ring_length(ring, cumulative, static_cast<double>(i) * step);

    double span = std::round(kCornerSpanMm / step);
    std::size_t k = 2;
    // The reach is capped at a quarter of the ring. For that step 2.0 spans 5 points, but n / 4
    // allows 3.
    if (span >= 2.0) k = std::min(static_cast<std::size_t>(span), n / 4);
    k %= n;

    std::vector<std::uint8_t> corner(n, 0);
    for (std::size_t r = 0; r < n; ++r) {
        const OutlinePoint prev = p[(r + n - k) % n];
        const OutlinePoint next = p[(r + k) % n];
        const double ax = p[r].x - prev.x, ay = p[r].y - prev.y;
        const double bx = next.x - p[r].x, by = next.y - p[r].y;
        const double la = safe_hypot(ax, ay);
        const double lb = safe_hypot(bx, by);
        if (!(la > kCornerArmMm && lb > kCornerArmMm)) continue;
        double cosine = (ax * bx + ay * by) / (la * lb);
        if (cosine < -1.0) cosine = -1.0;
        if (cosine > 1.0) cosine = 1.0;
        if (cosine < kCornerCosine) corner[r] = 1;
    }
    std::vector<std::uint8_t> fixed(n, 0);
    // The points beside a corner are held too, so smoothing does not round off its flanks.
    for (std::size_t r = 0; r < n; ++r) fixed[r] = corner[(r + n - 1) % n] | corner[r] | corner[(r + 1) % n];

    Ring q(n);
    for (int pass = 0; pass < kSmoothingPasses; ++pass) {
        for (std::size_t r = 0; r < n; ++r) {
            if (fixed[r]) {
                q[r] = p[r];
                continue;
            }
            const OutlinePoint a = p[(r + 1) % n];
            const OutlinePoint b = p[r];
            const OutlinePoint c = p[(r + n - 1) % n];
            // The weights sum to 1. Reading p and writing q keeps a pass independent of the point
            // order.
            q[r] = {0.25 * a.x + (0.5 * b.x + 0.25 * c.x), 0.25 * a.y + (0.5 * b.y + 0.25 * c.y)};
        }
        p.swap(q);
    }
    return p;
}

// An empty ring is infinitely far away, so it never wins a nearest-ring comparison.
double distance_to_ring(double x, double y, RingView ring) {
    if (ring.empty()) return INFINITY;
    if (ring.size() == 1) {
        // The one segment (v0, v0) has squared length 0: the distance to its first end.
        const double d = safe_hypot(x - ring[0].x, y - ring[0].y);
        return std::isnan(d) ? INFINITY : d;
    }
    return distance_to_polyline(x, y, ring);
}

}  // namespace corv
