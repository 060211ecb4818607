#pragma once
// Word-level access to binary64 values, as the bit-exact math routines need it.

#include <bit>
#include <cstdint>

namespace corv::float_bits {

constexpr std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }
constexpr double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }
// Equal bit for bit: a NaN equals a NaN of the same pattern, and -0 is not +0, so a value kept for
// a later call is taken again only when the call would read exactly the same number.
constexpr bool same_bits(double a, double b) { return bits(a) == bits(b); }

constexpr std::int32_t high_word(double x) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits(x) >> 32));
}
constexpr std::uint32_t low_word(double x) { return static_cast<std::uint32_t>(bits(x)); }

constexpr double from_words(std::uint32_t high, std::uint32_t low) {
    return from_bits((static_cast<std::uint64_t>(high) << 32) | low);
}
constexpr double with_high_word(double x, std::uint32_t high) { return from_words(high, low_word(x)); }
constexpr double with_low_word(double x, std::uint32_t low) {
    return from_words(static_cast<std::uint32_t>(high_word(x)), low);
}

}  // namespace corv::float_bits
