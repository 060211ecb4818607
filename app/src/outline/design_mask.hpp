#pragma once
// A mask borrowed from its owner: one byte per pixel, row by row from the top, with its size. What
// a byte means is the reader's (non-zero design for the outline passes, above the ink threshold for
// the source warning).

#include <cstdint>
#include <span>

namespace corv {

struct DesignMask {
    std::span<const std::uint8_t> bytes;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

}  // namespace corv
