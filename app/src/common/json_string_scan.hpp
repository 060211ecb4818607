#pragma once

// The fast path of reading a JSON string: passing over the bytes that need no attention.

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corv {

// Advances over bytes that need no attention inside a string: printable ASCII other than the
// quote and the backslash. Long texts (data URLs of many megabytes) spend nearly all their
// time here, so it looks at 16 bytes per step where the machine allows.
inline const char* skip_plain_string_bytes(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // A signed compare below 0x20 catches control characters and every byte >= 0x80.
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmplt_epi8(v, space));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        if (mask != 0) return p + std::countr_zero(mask);
        p += 16;
    }
#else
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t high = 0x8080808080808080ULL;
        while (end - p >= 8) {
            std::uint64_t x;
            std::memcpy(&x, p, 8);
            const std::uint64_t q = x ^ (ones * '"');
            const std::uint64_t b = x ^ (ones * '\\');
            // The lowest flagged byte is exact; borrows only disturb bytes above it.
            const std::uint64_t hit = ((q - ones) & ~q) | ((b - ones) & ~b) | ((x - ones * 0x20) & ~x) | x;
            const std::uint64_t mask = hit & high;
            if (mask != 0) return p + (std::countr_zero(mask) >> 3);
            p += 8;
        }
    }
#endif
    while (p < end) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
        ++p;
    }
    return p;
}

}  // namespace corv
