#pragma once
// The 64-bit finaliser with shifts of 33 (multipliers 0xFF51AFD7ED558CCD and 0xC4CEB9FE1A85EC53):
// a bijection of 64-bit words that carries every input bit into the high and the low bits alike,
// for hash tables that read a key's slot from one end of the word and a filter from the other.

#include <cstdint>

namespace corv {

constexpr std::uint64_t finalize_word_33(std::uint64_t h) noexcept {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    h ^= h >> 33;
    return h;
}

}  // namespace corv
