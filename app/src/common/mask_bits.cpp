#include "common/mask_bits.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#define CORV_MASK_BITS_AVX2 1
#include <immintrin.h>
#endif

#include "common/base64.hpp"
#include "common/cpu_features.hpp"

namespace corv {

namespace {

// One bit per byte of 8 mask bytes, byte k in bit k (set when the byte is not 0). With mask byte k
// in bits 8k..8k+7 of the word, each byte is folded to its lowest bit, then the eight bits are
// gathered into the top byte by one multiplication (byte k's bit lands in bit 56 + k; no two
// partial products meet).
std::uint64_t set_bits_of_8(const std::uint8_t* src) {
    std::uint64_t v;
    std::memcpy(&v, src, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    v |= v >> 4;
    v |= v >> 2;
    v |= v >> 1;
    v &= 0x0101010101010101ULL;
    return (v * 0x0102040810204080ULL) >> 56;
}

}  // namespace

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
        bits[i] = static_cast<std::uint8_t>(set_bits_of_8(src + 8 * i));
    }
    for (std::size_t i = whole * 8; i < mask.size(); ++i) {
        if (mask[i] != 0) bits[i / 8] = static_cast<std::uint8_t>(bits[i / 8] | (1u << (i % 8)));
    }
    return bits;
}

namespace {

// One bit per byte of 48 mask bytes, byte k in bit k (set when the byte is not 0).
std::uint64_t set_bits_of_48(const std::uint8_t* src) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    std::uint64_t bits = 0;
    for (int i = 0; i < 3; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * i));
        const auto set = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))) & 0xFFFFu;
        bits |= std::uint64_t{set} << (16 * i);
    }
    return bits;
#else
    std::uint64_t bits = 0;
    for (int k = 0; k < 6; ++k) bits |= set_bits_of_8(src + 8 * k) << (8 * k);
    return bits;
#endif
}

#ifdef CORV_MASK_BITS_AVX2
// Twelve packed bytes (the low bytes of `packed`) as sixteen letters: each letter's 6-bit index is
// moved into its own byte by a byte shuffle and two multiplications, then the letter offset of its
// range is added.
__attribute__((target("ssse3"), always_inline)) inline __m128i base64_letters(__m128i packed) {
    const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
    const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                          '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    const __m128i in = _mm_shuffle_epi8(packed, spread);
    const __m128i high6 = _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
    const __m128i low6 = _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
    const __m128i indices = _mm_or_si128(high6, low6);
    __m128i range = _mm_subs_epu8(indices, _mm_set1_epi8(51));
    const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), indices);
    range = _mm_or_si128(range, _mm_and_si128(upper, _mm_set1_epi8(13)));
    return _mm_add_epi8(_mm_shuffle_epi8(offsets, range), indices);
}

// Ninety-six mask bytes make twelve packed bytes, sixteen letters; thirty-two mask bytes to one
// compare.
__attribute__((target("avx2"))) void pack_base64_blocks_avx2(const std::uint8_t* src, std::size_t blocks, char* out) {
    const __m256i zero = _mm256_setzero_si256();
    for (std::size_t i = 0; i < blocks; ++i, src += 96, out += 16) {
        std::uint32_t set[3];
        for (int k = 0; k < 3; ++k) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32 * k));
            set[k] = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, zero)));
        }
        const __m128i packed = _mm_set_epi32(0, static_cast<int>(set[2]), static_cast<int>(set[1]), static_cast<int>(set[0]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), base64_letters(packed));
    }
}

#endif

}  // namespace

std::string pack_mask_bits_base64(std::span<const std::uint8_t> mask) {
    // Forty-eight mask bytes make six packed bytes, two whole groups of base64: those are packed and
    // encoded in one pass, twelve bits to two letters by one table, the packed bytes never stored;
    // the rest goes through the plain packing and encoding.
    static const std::array<std::uint16_t, 4096> kPairs = [] {
        constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::array<std::uint16_t, 4096> pairs{};
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            const char two[2] = {kLetters[i >> 6], kLetters[i & 63]};
            std::memcpy(&pairs[i], two, 2);
        }
        return pairs;
    }();
    std::size_t wide = 0;
#ifdef CORV_MASK_BITS_AVX2
    if (cpu_has_avx2()) wide = mask.size() / 96;
#endif
    const std::size_t blocks = (mask.size() - 96 * wide) / 48;
    std::string text;
    text.reserve(base64_encoded_length((mask.size() + 7) / 8));
    text.resize_and_overwrite(16 * wide + 8 * blocks, [&](char* out, std::size_t size) {
        const std::uint8_t* src = mask.data();
#ifdef CORV_MASK_BITS_AVX2
        if (wide != 0) pack_base64_blocks_avx2(src, wide, out);
#endif
        src += 96 * wide;
        out += 16 * wide;
        for (std::size_t i = 0; i < blocks; ++i, src += 48, out += 8) {
            const std::uint64_t bits = set_bits_of_48(src);
            for (int g = 0; g < 2; ++g) {
                const auto three = static_cast<std::uint32_t>(bits >> (24 * g));
                // Packed bytes b0, b1, b2 (b0 in the low bits) as the group b0 b1 b2, b0 first.
                const std::uint32_t w = ((three & 0xFFu) << 16) | (three & 0xFF00u) | ((three >> 16) & 0xFFu);
                std::memcpy(out + 4 * g, &kPairs[w >> 12], 2);
                std::memcpy(out + 4 * g + 2, &kPairs[w & 0xFFFu], 2);
            }
        }
        return size;
    });
    append_base64(text, pack_mask_bits(mask.subspan(96 * wide + 48 * blocks)));
    return text;
}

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
