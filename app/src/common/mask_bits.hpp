#pragma once
// A byte mask (one byte a pixel, any non-zero byte set) packed one bit a pixel: ceil(n / 8) bytes,
// pixel i in bit (i mod 8) of byte i / 8, the unused high bits of a partial last byte clear. The
// upload and preview replies, the prepared layouts and the filled engine all hand masks on this way.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace corv {

std::vector<std::uint8_t> pack_mask_bits(std::span<const std::uint8_t> mask);
// The packed bytes as standard base64 with padding.
std::string pack_mask_bits_base64(std::span<const std::uint8_t> mask);

// Whether every byte is 0 or 1: the strict masks of the colour stages, checked a word at a time
// because the check reads every pixel of a source whose other passes only sample it.
bool mask_bytes_are_bits(std::span<const std::uint8_t> mask);

}  // namespace corv
