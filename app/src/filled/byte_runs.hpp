#pragma once
// Eight pixels of a byte raster as one word: the filled engine's scans pass stretches of
// background, or of pixels already taken, eight at a time.

#include <cstdint>
#include <cstring>

namespace corv {

// The eight bytes from p (any alignment).
inline std::uint64_t eight_bytes_at(const std::uint8_t* p) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, 8);
    return v;
}

// Whether none of the word's eight bytes is zero.
inline bool no_zero_byte(std::uint64_t v) {
    return ((v - 0x0101010101010101ULL) & ~v & 0x8080808080808080ULL) == 0;
}

}  // namespace corv
