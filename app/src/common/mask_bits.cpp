#include "common/mask_bits.hpp"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/base64.hpp"

namespace corv {

std::vector<std::uint8_t> pack_mask_bits(std::span<const std::uint8_t> mask) {
    std::vector<std::uint8_t> bits((mask.size() + 7) / 8, 0);
    const std::uint8_t* src = mask.data();
    std::size_t first = 0;
#if defined(__SSE2__)
    // Sixteen mask bytes at once: the bytes that are 0, as a 16-bit mask, inverted.
    const __m128i zero = _mm_setzero_si128();
    const std::size_t blocks = mask.size() / 16;
    for (std::size_t i = 0; i < blocks; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * i));
        const unsigned set = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))) & 0xFFFFu;
        bits[2 * i] = static_cast<std::uint8_t>(set & 0xFFu);
        bits[2 * i + 1] = static_cast<std::uint8_t>(set >> 8);
    }
    first = blocks * 2;
#endif
    const std::size_t whole = mask.size() / 8;
    for (std::size_t i = first; i < whole; ++i) {
        // Eight mask bytes at once, mask byte k in bits 8k..8k+7 of the word: each byte folded to its
        // lowest bit (set when the byte is not 0), then the eight bits gathered into the top byte by
        // one multiplication (byte k's bit lands in bit 56 + k; no two partial products meet).
        std::uint64_t v;
        std::memcpy(&v, src + 8 * i, 8);
        if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
        v |= v >> 4;
        v |= v >> 2;
        v |= v >> 1;
        v &= 0x0101010101010101ULL;
        bits[i] = static_cast<std::uint8_t>((v * 0x0102040810204080ULL) >> 56);
    }
    for (std::size_t i = whole * 8; i < mask.size(); ++i) {
        if (mask[i] != 0) bits[i / 8] = static_cast<std::uint8_t>(bits[i / 8] | (1u << (i % 8)));
    }
    return bits;
}

std::string pack_mask_bits_base64(std::span<const std::uint8_t> mask) { return encode_base64(pack_mask_bits(mask)); }

bool mask_bytes_are_bits(std::span<const std::uint8_t> mask) {
    constexpr std::uint64_t kHighBits = 0xFEFE'FEFE'FEFE'FEFEull;
    const std::size_t whole = mask.size() / 8;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < whole; ++i) {
        std::uint64_t v;
        std::memcpy(&v, mask.data() + 8 * i, 8);
        seen |= v;
    }
    for (std::size_t i = 8 * whole; i < mask.size(); ++i) seen |= mask[i];
    return (seen & kHighBits) == 0;
}

}  // namespace corv
