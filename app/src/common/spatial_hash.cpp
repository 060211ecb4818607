/*
 * Computes a planar length by dividing both components by the larger magnitude before squaring.
 */
#include "common/spatial_hash.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corv {

double safe_hypot(double a, double b) {
    // Without this test (0, NaN) would give 0, because std::max(0, NaN) returns its first
    // argument.
    if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
    const double ax = std::fabs(a);
    const double bx = std::fabs(b);
    const double m = std::max(ax, bx);
    if (m == 0.0) return 0.0;
    const double p = ax / m;
    const double q = bx / m;
    return m * std::sqrt(p * p + q * q);
}

}  // namespace corv
