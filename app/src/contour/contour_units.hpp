#pragma once
// Positions of the contour engine: signed 64-bit integers of 0.0001 mm, and the one rule by which a
// computed floating-point position becomes such a position.

#include <cstdint>

#include "common/exact_rounding.hpp"
#include "common/int128.hpp"
#include "common/unit_point.hpp"

namespace corv {

// Rounds half away from zero; NaN gives 0 and values beyond the signed 64-bit range saturate.
std::int64_t round_to_units(double value);

// Squared distance, exact in 128 bits (floor_div is common's).
inline i128 squared_distance(UnitPoint a, UnitPoint b) {
    const i128 dx = static_cast<i128>(a.x) - b.x;
    const i128 dy = static_cast<i128>(a.y) - b.y;
    return dx * dx + dy * dy;
}

}  // namespace corv
