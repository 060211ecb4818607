/*
 * Divides both components by the larger magnitude before squaring, so neither square exceeds 1:
 * (3, 4) gives 4 * sqrt(0.5625 + 1) = 5.
 */
#include "common/safe_hypot.hpp"

#include <cmath>
#include <limits>

namespace corv {

double safe_hypot(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
    const double aa = std::fabs(a);
    const double ab = std::fabs(b);
    const double m = aa > ab ? aa : ab;
    if (m == 0.0) return 0.0;
    const double qa = aa / m;
    const double qb = ab / m;
    return m * std::sqrt(qa * qa + qb * qb);
}

}  // namespace corv
