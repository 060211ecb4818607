#pragma once
// Internal to the JSON reader: the run of byte literals of a compact byte array ("12,255,0,..."),
// read by the kernel the processor allows; tests run every kernel against the plain one.

#include <cstdint>

namespace corv::json_byte_literals {

enum class Kernel { scalar, ssse3, avx2 };

// Whether this processor can run the kernel (scalar always can).
bool supported(Kernel kernel) noexcept;

struct Run {
    const char* text;     // the first byte not taken
    std::uint8_t* bytes;  // after the last byte written
};

// From `text`, the start of a literal, takes every literal that is a byte ("0", or 1-3 digits
// without a leading zero, at most 255) followed at once by a comma, the comma included, and
// writes its value. Stops before the first literal that is anything else, when `out_end` is
// reached, or when fewer than 4 bytes of text are left; every kernel stops at the same place.
// Room for at least 64 bytes at `out` lets the vector kernels work in blocks.
Run take_comma_terminated(const char* text, const char* end, std::uint8_t* out, std::uint8_t* out_end) noexcept;
Run take_comma_terminated_with(Kernel kernel, const char* text, const char* end, std::uint8_t* out,
                               std::uint8_t* out_end) noexcept;

}  // namespace corv::json_byte_literals
