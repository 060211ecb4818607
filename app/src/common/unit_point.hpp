#pragma once
// A position on the 0.0001 mm grid in signed 64-bit units: the contour engine's exact positions
// and the precision contract's stone centres are this one record.

#include <cstdint>

namespace corv {

struct UnitPoint {
    std::int64_t x = 0;
    std::int64_t y = 0;
    friend bool operator==(const UnitPoint&, const UnitPoint&) = default;
};

}  // namespace corv
