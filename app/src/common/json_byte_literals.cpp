#include "common/json_byte_literals.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define CORV_BYTE_LITERALS_X86 1
#include <immintrin.h>
#endif

#include "common/cpu_features.hpp"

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

// The rules of a block of Width bytes on its bit masks (bit i: byte i): the length of text up to
// and with the last comma before the first literal the rules refuse or the first byte that is
// neither a digit nor a comma (0: none), and in `taken` the last digits of the literals before it.
template <unsigned Width>
[[gnu::always_inline]] inline unsigned block_rules(std::uint64_t digits, std::uint64_t commas, std::uint64_t zeros,
                                                   std::uint64_t large, std::uint64_t& taken) {
    constexpr std::uint64_t all = (std::uint64_t{1} << Width) - 1;
    const std::uint64_t starts = (commas << 1) | 1u;
    const std::uint64_t last_digits = digits & (commas >> 1);
    const std::uint64_t refused = (starts & commas)                                           // an empty literal
                                  | (starts & zeros & (digits >> 1))                          // a leading zero
                                  | (digits & (digits >> 1) & (digits >> 2) & (digits >> 3))  // four digits
                                  | (last_digits & large)                                     // above 255
                                  | (~(digits | commas) & all)                                // anything else
                                  | (all + 1);
    const std::uint64_t before = commas & ((std::uint64_t{1} << std::countr_zero(refused)) - 1u);
    if (before == 0) return 0;
    const int last_comma = 63 - std::countl_zero(before);
    taken = last_digits & ((std::uint64_t{1} << last_comma) - 1u);
    return static_cast<unsigned>(last_comma) + 1;
}

// Writes the bytes of `value` (one 16-byte half of a block) at the lanes set in `lanes`, in
// order, and returns where the next byte goes: at most 16 bytes are stored.
__attribute__((target("ssse3,popcnt"))) inline std::uint8_t* pack_lanes(__m128i value, unsigned lanes,
                                                                          std::uint8_t* out) {
    const unsigned low = lanes & 0xFFu;
    const unsigned high = (lanes >> 8) & 0xFFu;
    const __m128i pack_low = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kPackLow[low]));
    const __m128i pack_high = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kPackHigh[high]));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(value, pack_low));
    out += std::popcount(low);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(value, pack_high));
    return out + std::popcount(high);
}

// 16 bytes of text per step: the digits and commas found by compares, every literal's value formed
// at its last digit from the two bytes before it, the rules checked on bit masks of the block, and
// the values of the literals that end at a comma packed together. A block takes the literals before
// the first one the rules refuse or the first byte that is neither a digit nor a comma; a block that
// takes none leaves that literal to the scalar step, which stops where the plain reading stops.
__attribute__((target("ssse3,popcnt"))) Run take_ssse3(const char* p, const char* end, std::uint8_t* out,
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
        if (end - p >= 16 + 3 && out_end - out >= 16) {
            const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i d = _mm_sub_epi8(text, zero_char);
            const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(d, nine), d);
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
            std::uint64_t taken = 0;
            const unsigned length = block_rules<16>(
                static_cast<unsigned>(_mm_movemask_epi8(is_digit)),
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(text, comma_char))),
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(text, zero_char))),
                static_cast<unsigned>(_mm_movemask_epi8(over)), taken);
            if (length != 0) {
                out = pack_lanes(value, static_cast<unsigned>(taken), out);
                p += length;
                continue;
            }
        }
        if (out == out_end || end - p < 4 || !take_one(p, out)) break;
    }
    return {p, out};
}

// The same rules on 64 bytes per step, in two halves of 32, the blocks at fixed steps of the text
// rather than at the start of a literal, so that no block waits for the one before it to be
// measured: a literal may cross from one block into the next. Each refusal is flagged at a byte of
// the literal it refuses, seen from that byte and the ones before it (the last bytes of the block
// before carried over): an empty literal at its comma, a leading zero at the digit after it, four
// digits at the fourth, a value above 255 at the comma that ends it, anything else at itself. Each
// literal's value is formed at the comma that ends it from the three bytes before. The blocks stop
// at the first flag; the text is taken up to the last comma before it, and what follows is the
// scalar step's.
struct Half {
    __m256i ones;
    __m256i is_digit;
    // At each comma, the value of the literal it ends; at any other byte, nothing that counts.
    __m256i value_at_comma;
    __m256i is_comma;
    std::uint64_t digits;
    std::uint64_t commas;
    std::uint64_t zeros;
    std::uint64_t large;
};

// One half of 32 bytes, with the vectors of the 32 bytes before it.
__attribute__((target("avx2"))) inline Half read_half(const char* at, __m256i ones_before, __m256i digit_before) {
    const __m256i tens = _mm256_setr_epi8(0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 0, 0, 0, 0,  //
                                          0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 0, 0, 0, 0);
    const __m256i hundreds = _mm256_setr_epi8(0, 100, static_cast<char>(200), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                              0, 100, static_cast<char>(200), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    // The most that may follow a hundreds digit: anything after 0 or 1 (127 is more than two digits
    // make), 55 after 2, less than nothing after 3 to 9.
    const __m256i most_below = _mm256_setr_epi8(127, 127, 55, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0,  //
                                                127, 127, 55, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0);
    Half h;
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i d = _mm256_sub_epi8(text, _mm256_set1_epi8('0'));
    h.is_digit = _mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(9)), d);
    h.ones = _mm256_and_si256(d, h.is_digit);
    h.is_comma = _mm256_cmpeq_epi8(text, _mm256_set1_epi8(','));
    // The bytes one, two and three before each byte: (upper half of the 32 bytes before, lower half
    // of these) aligned with these. At a comma the rules take, the byte before is a digit; the one
    // two before is the tens digit when it is a digit (a comma holds a zero), and the one three
    // before counts as hundreds only after such a tens digit.
    const __m256i ones_across = _mm256_permute2x128_si256(ones_before, h.ones, 0x21);
    const __m256i digit_across = _mm256_permute2x128_si256(digit_before, h.is_digit, 0x21);
    const __m256i unit = _mm256_alignr_epi8(h.ones, ones_across, 15);
    const __m256i ten = _mm256_alignr_epi8(h.ones, ones_across, 14);
    const __m256i hundred = _mm256_and_si256(_mm256_alignr_epi8(h.ones, ones_across, 13),
                                             _mm256_alignr_epi8(h.is_digit, digit_across, 14));
    const __m256i below_hundred = _mm256_add_epi8(unit, _mm256_shuffle_epi8(tens, ten));
    h.value_at_comma = _mm256_add_epi8(below_hundred, _mm256_shuffle_epi8(hundreds, hundred));
    const __m256i over = _mm256_cmpgt_epi8(below_hundred, _mm256_shuffle_epi8(most_below, hundred));
    h.digits = static_cast<std::uint32_t>(_mm256_movemask_epi8(h.is_digit));
    h.commas = static_cast<std::uint32_t>(_mm256_movemask_epi8(h.is_comma));
    h.zeros = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(text, _mm256_set1_epi8('0'))));
    h.large = static_cast<std::uint32_t>(_mm256_movemask_epi8(over));
    return h;
}

// No two commas the rules take are neighbours (the second would end an empty literal), so each
// pair of bytes holds at most one taken value: the half's 16 pairs as 16-bit lanes, each keeping
// in its low byte the value at its first byte when that is a comma and at its second otherwise.
__attribute__((target("avx2"))) inline __m256i pair_values(const Half& h) {
    const __m256i picked = _mm256_blendv_epi8(_mm256_srli_epi16(h.value_at_comma, 8), h.value_at_comma, h.is_comma);
    return _mm256_and_si256(picked, _mm256_set1_epi16(0xFF));
}

// Writes the bytes of the low (High false) or high 8 bytes of `value` at the lanes set in `lanes`
// (8 bits), in order, and returns where the next byte goes: 8 bytes are stored.
template <bool High>
__attribute__((target("ssse3,popcnt"))) inline std::uint8_t* pack_eight(__m128i value, unsigned lanes,
                                                                          std::uint8_t* out) {
    const std::uint64_t* table = High ? kPackHigh.data() : kPackLow.data();
    const __m128i pack = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&table[lanes]));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(value, pack));
    return out + std::popcount(lanes);
}

// Bit 2k of x moved to bit k. Shifts and masks rather than the bit-extract instruction: some
// processors with the vector kernel's instructions lack it, and others run it in microcode far
// slower than these steps.
constexpr std::uint64_t even_bits(std::uint64_t x) noexcept {
    x &= 0x5555555555555555u;
    x = (x | (x >> 1)) & 0x3333333333333333u;
    x = (x | (x >> 2)) & 0x0F0F0F0F0F0F0F0Fu;
    x = (x | (x >> 4)) & 0x00FF00FF00FF00FFu;
    x = (x | (x >> 8)) & 0x0000FFFF0000FFFFu;
    return (x | (x >> 16)) & 0x00000000FFFFFFFFu;
}
static_assert(even_bits(0x5555555555555555u) == 0xFFFFFFFFu && even_bits(0xAAAAAAAAAAAAAAAAu) == 0 &&
              even_bits(0x4000000000000001u) == 0x80000001u && even_bits(0x0000000000000114u) == 0x16u);

// Returns where the text taken ends; `three_digits` is set when the blocks stopped early after a
// block of literals of three digits each, for the chunks below to go on with.
__attribute__((target("avx2,popcnt"))) const char* take_avx2_blocks(const char* p, const char* end,
                                                                          std::uint8_t*& out_ref, std::uint8_t* out_end,
                                                                          bool& three_digits) {
    // A copy of the output position: stores through a byte pointer might alias the caller's.
    std::uint8_t* out = out_ref;
    // Before the first block: as if a comma ended the byte before p.
    __m256i last_ones = _mm256_setzero_si256();
    __m256i last_digit = _mm256_setzero_si256();
    std::uint64_t last_digits = 0;
    std::uint64_t last_commas = std::uint64_t{1} << 63;
    std::uint64_t last_zero_starts = 0;
    const char* taken_to = p;
    // Every literal of a block then starts 4 bytes or more before the end, as the scalar step needs.
    for (const char* block = p; end - block >= 64 + 3 && out_end - out >= 64; block += 64) {
        const Half a = read_half(block, last_ones, last_digit);
        const Half b = read_half(block + 32, a.ones, a.is_digit);
        const std::uint64_t digits = a.digits | (b.digits << 32);
        const std::uint64_t commas = a.commas | (b.commas << 32);
        const std::uint64_t zeros = a.zeros | (b.zeros << 32);
        const std::uint64_t large = a.large | (b.large << 32);
        const std::uint64_t starts = (commas << 1) | (last_commas >> 63);
        const std::uint64_t zero_starts = zeros & starts;
        const std::uint64_t refused =
            (starts & commas)                                                        // an empty literal
            | (digits & ((zero_starts << 1) | (last_zero_starts >> 63)))             // a leading zero
            | (digits & ((digits << 1) | (last_digits >> 63)) & ((digits << 2) | (last_digits >> 62)) &
               ((digits << 3) | (last_digits >> 61)))                                // four digits
            | (large & commas)                                                       // above 255
            | ~(digits | commas);                                                    // anything else
        const std::uint64_t taken =
            refused == 0 ? commas : commas & ((std::uint64_t{1} << std::countr_zero(refused)) - 1u);
        // Bit k: the pair of bytes 2k and 2k + 1 holds a taken comma. The packed pairs lie as
        // 0-7 and 16-23 in the low 16 bytes, 8-15 and 24-31 in the high.
        const auto pairs = static_cast<unsigned>(even_bits(taken | (taken >> 1)));
        const __m256i packed = _mm256_packus_epi16(pair_values(a), pair_values(b));
        const __m128i low = _mm256_castsi256_si128(packed);
        const __m128i high = _mm256_extracti128_si256(packed, 1);
        out = pack_eight<false>(low, pairs & 0xFFu, out);
        out = pack_eight<false>(high, (pairs >> 8) & 0xFFu, out);
        out = pack_eight<true>(low, (pairs >> 16) & 0xFFu, out);
        out = pack_eight<true>(high, pairs >> 24, out);
        if (taken != 0) taken_to = block + (64 - std::countl_zero(taken));
        if (refused != 0) break;
        // Every literal ended here had three digits (a comma at every fourth byte): the chunks read
        // such text far faster, from the literal after the last comma.
        if (commas == std::uint64_t{0x1111111111111111} << (std::countr_zero(commas) & 3) && digits == ~commas) {
            three_digits = true;
            break;
        }
        last_ones = b.ones;
        last_digit = b.is_digit;
        last_digits = digits;
        last_commas = commas;
        last_zero_starts = zero_starts;
    }
    out_ref = out;
    return taken_to;
}

// Literals of three digits each ("200,131,255,"), as the bright parts of a picture give them: 64
// bytes of text from the start of a literal are then 16 literals with their commas at every fourth
// byte, so each literal's digits lie in place in four bytes and its value is a multiply-add of
// them. A chunk is taken whole when each of its literals is 100 to 255 and ends at its comma (its
// bytes less "1", "0", "0", "," at most 8, 9, 9 and 0); the chunks stop at the start of the first
// one that is not, which the blocks then read byte by byte.
__attribute__((target("avx2"))) const char* take_three_digit_chunks(const char* p, const char* end,
                                                                    std::uint8_t*& out_ref,
                                                                    std::uint8_t* out_end) {
    std::uint8_t* out = out_ref;
    const __m256i lowest = _mm256_set1_epi32(0x2C303031);  // "100,"
    const __m256i most = _mm256_set1_epi32(0x00090908);
    const __m256i weights = _mm256_set1_epi32(0x00010A64);  // 100, 10, 1, 0
    const __m256i pair_sum = _mm256_set1_epi16(1);
    const __m256i most_above_hundred = _mm256_set1_epi16(155);
    // The values packed twice lie as literals 0-3, 8-11 (low 16 bytes) and 4-7, 12-15 (high).
    const __m256i in_order = _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5);
    while (end - p >= 64 && out_end - out >= 16) {
        const __m256i a = _mm256_sub_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), lowest);
        const __m256i b = _mm256_sub_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), lowest);
        const __m256i outside = _mm256_or_si256(_mm256_subs_epu8(a, most), _mm256_subs_epu8(b, most));
        // Each literal's value less 100: 100 (d0 - 1) + 10 d1 + d2, at most 899 once it is in bounds.
        const __m256i above_a = _mm256_madd_epi16(_mm256_maddubs_epi16(a, weights), pair_sum);
        const __m256i above_b = _mm256_madd_epi16(_mm256_maddubs_epi16(b, weights), pair_sum);
        const __m256i above = _mm256_packus_epi32(above_a, above_b);
        const __m256i bad = _mm256_or_si256(outside, _mm256_cmpgt_epi16(above, most_above_hundred));
        if (!_mm256_testz_si256(bad, bad)) break;
        const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(above, above), in_order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_add_epi8(_mm256_castsi256_si128(packed), _mm_set1_epi8(100)));
        out += 16;
        p += 64;
    }
    out_ref = out;
    return p;
}

Run take_avx2(const char* p, const char* end, std::uint8_t* out, std::uint8_t* out_end) {
    for (;;) {
        p = take_three_digit_chunks(p, end, out, out_end);
        bool three_digits = false;
        p = take_avx2_blocks(p, end, out, out_end, three_digits);
        if (three_digits) continue;
        if (out == out_end || end - p < 4 || !take_one(p, out)) break;
    }
    return {p, out};
}

#endif

using KernelFunction = Run (*)(const char*, const char*, std::uint8_t*, std::uint8_t*);

KernelFunction kernel_for(Kernel kernel) {
#if defined(CORV_BYTE_LITERALS_X86)
    if (kernel == Kernel::ssse3) return take_ssse3;
    if (kernel == Kernel::avx2) return take_avx2;
#endif
    (void)kernel;
    return take_scalar;
}

KernelFunction best_kernel() {
    static const KernelFunction best = supported(Kernel::avx2)    ? kernel_for(Kernel::avx2)
                                       : supported(Kernel::ssse3) ? kernel_for(Kernel::ssse3)
                                                                  : take_scalar;
    return best;
}

}  // namespace

bool supported(Kernel kernel) noexcept {
#if defined(CORV_BYTE_LITERALS_X86)
    __builtin_cpu_init();
    switch (kernel) {
        case Kernel::scalar: return true;
        case Kernel::ssse3: return __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
        case Kernel::avx2:
            return cpu_has_avx2() && __builtin_cpu_supports("popcnt");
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
