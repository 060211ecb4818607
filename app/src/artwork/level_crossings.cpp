#include "artwork/level_crossings.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "common/cpu_features.hpp"
#include "common/simd_intrinsics.hpp"

namespace corv {

namespace {

// Bits of samples[c, c + 64) at or above `at_least`, every column read lying inside the row.
inline std::uint64_t full_word(const float* samples, float at_least) {
    std::uint64_t word = 0;
#if defined(__SSE2__)
    const __m128 bound = _mm_set1_ps(at_least);
    for (unsigned g = 0; g < 16; ++g) {
        const auto four = static_cast<std::uint64_t>(_mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(samples + 4 * g), bound)));
        word |= four << (4 * g);
    }
#else
    for (unsigned c = 0; c < 64; ++c) word |= static_cast<std::uint64_t>(samples[c] >= at_least ? 1 : 0) << c;
#endif
    return word;
}

#if defined(__x86_64__)
// The same eight columns a compare where the processor has them.
__attribute__((target("avx2"))) std::uint64_t full_word_wide(const float* samples, float at_least) {
    const __m256 bound = _mm256_set1_ps(at_least);
    std::uint64_t word = 0;
    // Written out: the loop's own counting cost more than its eight compares.
#pragma GCC unroll 8
    for (unsigned g = 0; g < 8; ++g) {
        const __m256 eight = _mm256_loadu_ps(samples + 8 * g);
        word |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(eight, bound, _CMP_GE_OQ))))
                << (8 * g);
    }
    return word;
}

const bool kWideCompares = cpu_has_avx2();
#endif

// Word k of a row whose outside bits are `outside_bits` from column `width` on.
inline std::uint64_t row_word(const float* samples, std::size_t width, float at_least, std::size_t k,
                              std::uint64_t outside_bits) {
    const std::size_t first = 64 * k;
#if defined(__x86_64__)
    if (first + 64 <= width && kWideCompares) return full_word_wide(samples + first, at_least);
#endif
    if (first + 64 <= width) return full_word(samples + first, at_least);
    std::uint64_t word = 0;
    for (std::size_t c = first; c < width; ++c) {
        word |= static_cast<std::uint64_t>(samples[c] >= at_least ? 1 : 0) << (c - first);
    }
    const std::size_t inside = width > first ? width - first : 0;  // below 64 here
    return word | (outside_bits << inside);
}

}  // namespace

float least_float_at_or_above(double level) {
    float f = static_cast<float>(level);
    if (static_cast<double>(f) < level) f = std::nextafter(f, std::numeric_limits<float>::infinity());
    return f;
}

std::size_t level_row_words(std::size_t width) { return width / 64 + 1; }

void level_row_bits(const float* samples, std::size_t width, double level, std::uint64_t* bits) {
    const std::uint64_t outside = 0.0 >= level ? ~std::uint64_t{0} : 0;
    const std::size_t words = level_row_words(width);
    if (samples == nullptr) {
        std::fill(bits, bits + words, outside);
        return;
    }
    const float at_least = least_float_at_or_above(level);
    for (std::size_t k = 0; k < words; ++k) bits[k] = row_word(samples, width, at_least, k, outside);
}

void level_run_bits(const float* samples, std::size_t width, float at_least, std::size_t begin, std::size_t end,
                    std::uint64_t* bits) {
    if (begin >= end) return;
    for (std::size_t k = begin / 64; k <= (end - 1) / 64; ++k) {
        const std::size_t first = 64 * k;
        const std::size_t from = std::max(begin, first) - first;
        const std::size_t to = std::min(end, first + 64) - first;  // 1 to 64
        const std::uint64_t cover = (~std::uint64_t{0} >> (64 - (to - from))) << from;
        bits[k] |= row_word(samples, width, at_least, k, 0) & cover;
    }
}

void append_level_cells(const float* upper, const std::uint64_t* upper_bits, const float* lower,
                        const std::uint64_t* lower_bits, std::size_t width, LevelCells& out) {
    auto sample = [width](const float* row, std::size_t column_plus_one) -> float {
        return row != nullptr && column_plus_one >= 1 && column_plus_one <= width ? row[column_plus_one - 1] : 0.0f;
    };
    const std::size_t words = level_row_words(width);
    // The bit of column -1 is the outside's, as every bit past the row is.
    std::uint64_t up_before = upper_bits[words - 1] >> 63;
    std::uint64_t down_before = lower_bits[words - 1] >> 63;
    const bool both_rows = upper != nullptr && lower != nullptr;
    for (std::size_t k = 0; k < words; ++k) {
        // Cells i = 64k + b: bit b of `*_left` is column i - 1, of `*_right` column i.
        const std::uint64_t up_right = upper_bits[k];
        const std::uint64_t down_right = lower_bits[k];
        if ((up_right | down_right | up_before | down_before) == 0) continue;  // background on both rows
        const std::uint64_t up_left = (up_right << 1) | up_before;
        const std::uint64_t down_left = (down_right << 1) | down_before;
        up_before = up_right >> 63;
        down_before = down_right >> 63;
        std::uint64_t mixed = (up_left ^ up_right) | (up_left ^ down_right) | (up_left ^ down_left);
        if (mixed == 0) continue;  // most words: background, or the inside of a shape
        if (k + 1 == words) mixed &= ~std::uint64_t{0} >> (63 - (width & 63));  // cells up to i = width
        while (mixed != 0) {
            const unsigned b = static_cast<unsigned>(std::countr_zero(mixed));
            mixed &= mixed - 1;
            const std::size_t i = 64 * k + b;
            LevelCell cell;
            cell.i = static_cast<std::uint32_t>(i);
            cell.index = static_cast<std::uint32_t>(((up_left >> b) & 1) | (((up_right >> b) & 1) << 1) |
                                                    (((down_right >> b) & 1) << 2) | (((down_left >> b) & 1) << 3));
            if (both_rows && i >= 1 && i < width) {
                // Both columns inside the image and both rows in it: the common case, read directly.
                cell.value[0] = upper[i - 1];
                cell.value[1] = upper[i];
                cell.value[2] = lower[i];
                cell.value[3] = lower[i - 1];
            } else {
                cell.value[0] = sample(upper, i);
                cell.value[1] = sample(upper, i + 1);
                cell.value[2] = sample(lower, i + 1);
                cell.value[3] = sample(lower, i);
            }
            out.push_back(cell);
        }
    }
}

}  // namespace corv
