#pragma once
// The smallest box of whole pixels (or grid cells) that holds every one added to it: the content
// bounds, the connected components and the ink boxes of the raster passes all measure it alike.

#include <algorithm>
#include <cstdint>
#include <limits>

namespace corv {

// Inclusive bounds in columns (x) and rows (y); empty until a pixel is added.
struct InclusivePixelBox {
    std::uint64_t min_x = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t min_y = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t max_x = 0;
    std::uint64_t max_y = 0;

    bool empty() const { return min_x > max_x; }
    void add(std::uint64_t x, std::uint64_t y) {
        min_x = std::min(min_x, x);
        max_x = std::max(max_x, x);
        min_y = std::min(min_y, y);
        max_y = std::max(max_y, y);
    }
    // The pixels across and down; only for a box that is not empty.
    std::uint64_t width() const { return max_x - min_x + 1; }
    std::uint64_t height() const { return max_y - min_y + 1; }
};

}  // namespace corv
