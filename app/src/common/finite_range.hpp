#pragma once
// The range test of settings and coordinates read from outside: a NaN or an infinity is never in
// range, whatever the bounds.

#include <cmath>

namespace corv {

// Whether v is finite and from `low` to `high`, both included.
inline bool finite_within(double v, double low, double high) noexcept {
    return std::isfinite(v) && v >= low && v <= high;
}

}  // namespace corv
