#include "outline/fixed4.hpp"

#include <cmath>

#include "common/exact_rounding.hpp"

namespace corv {

i128 saturating_i128(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 0x1p127) return kI128Max;
    if (v < -0x1p127) return kI128Min;
    return static_cast<i128>(v);
}

i128 fixed4(double v) {
    // std::round rounds halves away from zero.
    return saturating_i128(std::round(round_to_4_decimals(v) * 10000.0));
}

}  // namespace corv
