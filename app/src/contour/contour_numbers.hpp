#pragma once
// Small numeric helpers the contour modules share: the cancel flag, saturating counts, arc wrapping
// and the conversions between exact and floating positions.

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "common/elapsed_time.hpp"
#include "common/exact_rounding.hpp"
#include "contour/contour_path.hpp"
#include "contour/contour_units.hpp"

namespace corv {

// The start offsets, as fractions of one pitch, that the ring searches try in turn.
inline constexpr std::array<double, 8> kRingPhases{0, 0.25, 0.5, 0.75, 0.125, 0.375, 0.625, 0.875};

inline bool cancel_requested(const std::atomic<bool>* cancel) {
    return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

// ceil(v) as a count: 0 for values <= 0 and NaN, saturating at the largest 64-bit count.
inline std::uint64_t ceil_count(double v) { return saturating_u64(std::ceil(v)); }

// An arc position folded into [0, |perimeter|).
inline double wrap_along(double value, double perimeter) {
    // Most values are already on the path: fmod gives them back unchanged, without its library call.
    if (value >= 0 && value < perimeter) return value;
    double r = std::fmod(value, perimeter);
    if (r < 0) r += std::fabs(perimeter);
    return r;
}

inline UnitPoint rounded_units(PathPoint p) { return {round_to_units(p.x), round_to_units(p.y)}; }
inline PathPoint path_point_of(UnitPoint p) { return {static_cast<double>(p.x), static_cast<double>(p.y)}; }
inline double unit_distance(UnitPoint a, UnitPoint b) { return std::sqrt(static_cast<double>(squared_distance(a, b))); }

}  // namespace corv
