#pragma once
// Fixed-width words read from bytes in a stated order, as the image and package formats store them.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corv {

// The 32-bit word stored most significant byte first at p (four readable bytes).
inline std::uint32_t read_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
// The same at offset `at` of `bytes` (at + 4 <= bytes.size()).
inline std::uint32_t read_be32(std::string_view bytes, std::size_t at) {
    return read_be32(reinterpret_cast<const std::uint8_t*>(bytes.data() + at));
}
// The 32-bit word stored least significant byte first at p (four readable bytes).
inline std::uint32_t read_le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

}  // namespace corv
