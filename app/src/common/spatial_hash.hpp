#pragma once
// Planar helpers shared by the exact engines and the geometry indexes.

namespace corv {

// Length of (a, b) without overflow or underflow: m * sqrt((|a|/m)^2 + (|b|/m)^2) with
// m = max(|a|, |b|); (0, 0) is 0; a NaN or infinite component gives NaN.
double safe_hypot(double a, double b);

}  // namespace corv
