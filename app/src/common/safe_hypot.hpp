#pragma once
// The overflow-safe Euclidean length that the geometry indexes and the layout engines share.

namespace corv {

// Length of (a, b) as m * sqrt((|a|/m)^2 + (|b|/m)^2) with m = max(|a|, |b|); 0 for (0, 0). A NaN
// component gives NaN, and so does an infinite one (inf / inf), never infinity.
double safe_hypot(double a, double b);

}  // namespace corv
