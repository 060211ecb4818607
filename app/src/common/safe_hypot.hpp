#pragma once
// The overflow-safe Euclidean length that the geometry indexes and the layout engines share. Inline:
// the engines ask it in their innermost loops, and the same operations give the same bits wherever
// they are compiled (no contraction into fused multiply-adds).

#include <cmath>
#include <limits>

namespace corv {

// Length of (a, b) as m * sqrt((|a|/m)^2 + (|b|/m)^2) with m = max(|a|, |b|); 0 for (0, 0). A NaN
// component gives NaN, and so does an infinite one (inf / inf), never infinity.
inline double safe_hypot(double a, double b) {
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
