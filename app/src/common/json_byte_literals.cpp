#include "common/json_byte_literals.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define CORV_BYTE_LITERALS_X86 1
#include <immintrin.h>
#endif

namespace corv::json_byte_literals {

namespace {

// One literal at p (at least 4 bytes of text left): its value written and p moved past its comma,
// or false when it is not a byte followed at once by a comma. The value of the first one, two or
// three digits is chosen by masks: a branch on the length would be mispredicted at every other
// pixel.
[[gnu::always_inline]] inline bool take_one(const char*& p, std::uint8_t*& out) {
    const unsigned c0 = static_cast<unsigned char>(p[0]) - unsigned{'0'};
    const unsigned c1 = static_cast<unsigned char>(p[1]) - unsigned{'0'};
    const unsigned c2 = static_cast<unsigned char>(p[2]) - unsigned{'0'};
    const unsigned d0 = c0 < 10;
    const unsigned d01 = d0 & (c1 < 10);
    const unsigned length = d0 + d01 + (d01 & (c2 < 10));
    const unsigned two = c0 * 10 + c1;
    const unsigned three = two * 10 + c2;
    const unsigned v = c0 + ((two - c0) & (0u - unsigned{length >= 2})) + ((three - two) & (0u - unsigned{length == 3}));
    // One digit, or no leading zero; at most 255; a comma right after.
    const bool plain = (length != 0) & ((length == 1) | (c0 != 0)) & (v <= 255) & (p[length] == ',');
    if (!plain) return false;
    *out++ = static_cast<std::uint8_t>(v);
    p += length + 1;
    return true;
}

Run take_scalar(const char* p, const char* end, std::uint8_t* out, std::uint8_t* out_end) {
    while (out != out_end && end - p >= 4) {
        if (!take_one(p, out)) break;
    }
    return {p, out};
}

#if defined(CORV_BYTE_LITERALS_X86)

// For each mask of 8 lanes, the indices of its set lanes in order (then lanes left unused), as a
// byte shuffle; the second table for the upper 8 lanes of a 16-byte block.
template <unsigned Base>
constexpr std::array<std::uint64_t, 256> pack_table() {
    std::array<std::uint64_t, 256> table{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        std::uint64_t entry = 0;
        unsigned filled = 0;
        for (unsigned lane = 0; lane < 8; ++lane) {
            if ((mask >> lane) & 1u) entry |= std::uint64_t{Base + lane} << (8 * filled++);
        }
        for (; filled < 8; ++filled) entry |= std::uint64_t{0x80} << (8 * filled);
        table[mask] = entry;
    }
    return table;
}
constexpr std::array<std::uint64_t, 256> kPackLow = pack_table<0>();
constexpr std::array<std::uint64_t, 256> kPackHigh = pack_table<8>();

// 16 bytes of text per step: the digits and commas found by compares, every literal's value formed
// at its last digit from the two bytes before it, the rules checked on bit masks of the block, and
// the values of the literals that end at a comma packed together. A block takes the literals before
// the first one the rules refuse or the first byte that is neither a digit nor a comma; a block that
// takes none leaves that literal to the scalar step, which stops where the plain reading stops.
__attribute__((target("ssse3"))) Run take_ssse3(const char* p, const char* end, std::uint8_t* out,
                                                std::uint8_t* out_end) {
    const __m128i zero_char = _mm_set1_epi8('0');
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i comma_char = _mm_set1_epi8(',');
    const __m128i two = _mm_set1_epi8(2);
    const __m128i fifty_five = _mm_set1_epi8(55);
    const __m128i tens = _mm_setr_epi8(0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 0, 0, 0, 0);
    const __m128i hundreds = _mm_setr_epi8(0, 100, static_cast<char>(200), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    for (;;) {
        // Every literal of a block then starts 4 bytes or more before the end, as the scalar step needs.
        if (end - p >= 19 && out_end - out >= 16) {
            const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i d = _mm_sub_epi8(text, zero_char);
            const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(d, nine), d);
            const __m128i is_comma = _mm_cmpeq_epi8(text, comma_char);
            const __m128i ones = _mm_and_si128(d, is_digit);
            // The digit before and two before, where they belong to the same literal: a comma
            // between them holds a zero, and the hundreds need the tens digit to be a digit.
            const __m128i ten = _mm_slli_si128(ones, 1);
            const __m128i hundred = _mm_and_si128(_mm_slli_si128(ones, 2), _mm_slli_si128(is_digit, 1));
            const __m128i below_hundred = _mm_add_epi8(ones, _mm_shuffle_epi8(tens, ten));
            const __m128i value = _mm_add_epi8(below_hundred, _mm_shuffle_epi8(hundreds, hundred));
            // Above 255: a hundreds digit above 2, or 2 with more than 55 after it.
            const __m128i over = _mm_or_si128(_mm_cmpgt_epi8(hundred, two),
                                              _mm_and_si128(_mm_cmpeq_epi8(hundred, two),
                                                            _mm_cmpgt_epi8(below_hundred, fifty_five)));
            const unsigned digits = static_cast<unsigned>(_mm_movemask_epi8(is_digit));
            const unsigned commas = static_cast<unsigned>(_mm_movemask_epi8(is_comma));
            const unsigned zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(text, zero_char)));
            const unsigned large = static_cast<unsigned>(_mm_movemask_epi8(over));
            const unsigned starts = (commas << 1) | 1u;
            const unsigned last_digits = digits & (commas >> 1);
            const unsigned refused = (starts & commas)                                       // an empty literal
                                     | (starts & zeros & (digits >> 1))                      // a leading zero
                                     | (digits & (digits >> 1) & (digits >> 2) & (digits >> 3))  // four digits
                                     | (last_digits & large)                                 // above 255
                                     | (~(digits | commas) & 0xFFFFu)                        // anything else
                                     | 0x10000u;
            const unsigned before = commas & ((1u << std::countr_zero(refused)) - 1u);
            if (before != 0) {
                const int last_comma = 31 - std::countl_zero(before);
                const unsigned taken = last_digits & ((1u << last_comma) - 1u);
                const unsigned low = taken & 0xFFu;
                const unsigned high = taken >> 8;
                const __m128i pack_low = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kPackLow[low]));
                const __m128i pack_high = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kPackHigh[high]));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(value, pack_low));
                out += std::popcount(low);
                _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(value, pack_high));
                out += std::popcount(high);
                p += last_comma + 1;
                continue;
            }
        }
        if (out == out_end || end - p < 4 || !take_one(p, out)) break;
    }
    return {p, out};
}

#endif

using KernelFunction = Run (*)(const char*, const char*, std::uint8_t*, std::uint8_t*);

KernelFunction kernel_for(Kernel kernel) {
#if defined(CORV_BYTE_LITERALS_X86)
    if (kernel == Kernel::ssse3) return take_ssse3;
#endif
    (void)kernel;
    return take_scalar;
}

KernelFunction best_kernel() {
    static const KernelFunction best = supported(Kernel::ssse3) ? kernel_for(Kernel::ssse3) : take_scalar;
    return best;
}

}  // namespace

bool supported(Kernel kernel) noexcept {
#if defined(CORV_BYTE_LITERALS_X86)
    __builtin_cpu_init();
    switch (kernel) {
        case Kernel::scalar: return true;
        case Kernel::ssse3: return __builtin_cpu_supports("ssse3");
    }
    return false;
#else
    return kernel == Kernel::scalar;
#endif
}

Run take_comma_terminated(const char* text, const char* end, std::uint8_t* out, std::uint8_t* out_end) noexcept {
    return best_kernel()(text, end, out, out_end);
}

Run take_comma_terminated_with(Kernel kernel, const char* text, const char* end, std::uint8_t* out,
                               std::uint8_t* out_end) noexcept {
    return kernel_for(kernel)(text, end, out, out_end);
}

}  // namespace corv::json_byte_literals
