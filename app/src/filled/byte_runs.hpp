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

// The four bytes from p (any alignment).
inline std::uint32_t four_bytes_at(const std::uint8_t* p) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
}

// Whether none of the word's four bytes is zero.
inline bool no_zero_byte_of_four(std::uint32_t v) { return ((v - 0x01010101U) & ~v & 0x80808080U) == 0; }

// The number of lanes set in a mask of four lanes (as a four-wide comparison's sign bits give it).
inline unsigned lanes_set(int four_lane_mask) {
    constexpr unsigned char kCount[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
    return kCount[four_lane_mask & 15];
}

// Whether none of the word's eight bytes is zero.
inline bool no_zero_byte(std::uint64_t v) {
    return ((v - 0x0101010101010101ULL) & ~v & 0x8080808080808080ULL) == 0;
}

}  // namespace corv
