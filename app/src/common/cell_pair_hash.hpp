#pragma once
// The hash of a whole-number grid cell (first, second) for the cell maps of the export's spacing
// checks and the colour policies' placed stones: both coordinates mixed, so that the cells of one
// row or one column do not share buckets.

#include <cstddef>
#include <cstdint>
#include <utility>

namespace corv {

struct CellPairHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& c) const noexcept {
        const auto a = static_cast<std::uint64_t>(c.first) * 0x9E3779B97F4A7C15ULL;
        const auto b = static_cast<std::uint64_t>(c.second) * 0xC2B2AE3D27D4EB4FULL;
        return static_cast<std::size_t>(a ^ (b + 0x165667B19E3779F9ULL + (a << 6) + (a >> 2)));
    }
};

}  // namespace corv
