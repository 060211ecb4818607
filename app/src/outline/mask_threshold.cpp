#include "outline/mask_threshold.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/simd_intrinsics.hpp"

namespace corv {

namespace {

constexpr std::uint8_t kTransparentAlpha = 48;
// Nibble m holds the number of zero bits among the four of m: the transparent pixels of four whose
// visible ones are the bits of m (a table in a word, where the processor may have no popcount).
constexpr std::uint64_t kClearOfFour = 0x0112122312232334ull;

}  // namespace

std::vector<std::uint8_t> binarize_outline_mask(std::span<const std::uint8_t> rgba, std::uint64_t w, std::uint64_t h,
                                                double threshold, bool colour_aware) {
    const std::size_t count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    std::vector<std::uint8_t> mask(count, 0);
    if (count == 0) return mask;

    // Transparent pixels of each row, counted four at a time; the border ones are a whole first or
    // last row, and the two end pixels of the rows between.
    auto clear = [](const std::uint8_t* pixel) { return pixel[3] <= kTransparentAlpha ? 1u : 0u; };
    std::uint64_t transparent = 0;
    std::uint64_t transparent_border = 0;
    for (std::uint64_t r = 0; r < h; ++r) {
        const std::uint8_t* row = rgba.data() + static_cast<std::size_t>(r * w) * 4;
        std::uint64_t in_row = 0;
        std::uint64_t c = 0;
#if defined(__SSE2__)
        const __m128i opaque_above = _mm_set1_epi32(kTransparentAlpha);
        for (; c + 4 <= w; c += 4) {
            const __m128i alpha = _mm_srli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c * 4)), 24);
            const int visible = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(alpha, opaque_above)));
            in_row += (kClearOfFour >> (4 * visible)) & 0xF;
        }
#endif
        for (; c < w; ++c) in_row += clear(row + c * 4);
        transparent += in_row;
        if (r == 0 || r + 1 == h) {
            transparent_border += in_row;
        } else {
            transparent_border += clear(row) + (w > 1 ? clear(row + (w - 1) * 4) : 0u);
        }
    }
    const double total = static_cast<double>(std::max<std::uint64_t>(1, count));
    const std::uint64_t border_raw = h >= 2 ? 2 * (w + h - 2) : 2 * w;
    const double border = static_cast<double>(std::max<std::uint64_t>(1, border_raw));
    const double t = static_cast<double>(transparent);
    const bool opaque_background =
        t < 0.05 * total || (static_cast<double>(transparent_border) < 0.1 * border && t < 0.15 * total);

    const bool near_white_rule = opaque_background;
    const double base = opaque_background ? threshold : 255.0;
    const double limit = colour_aware ? std::min(base + 35.0, 255.0) : base;
    // A pixel's verdict depends on its four bytes alone, and designs come in runs of one colour: a
    // pixel equal to the one before takes its verdict, four such pixels with one comparison.
    auto verdict = [&](const std::uint8_t* p) -> std::uint8_t {
        if (p[3] <= kTransparentAlpha) return 0;
        const std::uint8_t lo = std::min({p[0], p[1], p[2]});
        const int chroma = static_cast<int>(std::max({p[0], p[1], p[2]})) - lo;
        if (near_white_rule && lo >= 250 && chroma < 18) return 0;
        if (colour_aware && chroma >= 32) return 1;
        const double y = 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
        return std::min(y, 255.0) <= limit ? 1 : 0;
    };
    std::uint32_t last_pixel;
    std::memcpy(&last_pixel, rgba.data(), 4);
    std::uint8_t last = verdict(rgba.data());
    const auto take = [&](std::size_t k) {
        const std::uint8_t* p = rgba.data() + k * 4;
        std::uint32_t pixel;
        std::memcpy(&pixel, p, 4);
        if (pixel != last_pixel) {
            last_pixel = pixel;
            last = verdict(p);
        }
        mask[k] = last;
    };
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 4 <= count; i += 4) {
        const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgba.data() + i * 4));
        const __m128i same = _mm_cmpeq_epi32(four, _mm_set1_epi32(static_cast<int>(last_pixel)));
        if (_mm_movemask_epi8(same) == 0xFFFF) {
            std::memset(mask.data() + i, last, 4);
            continue;
        }
        for (std::size_t k = i; k < i + 4; ++k) take(k);
    }
#endif
    for (; i < count; ++i) take(i);
    return mask;
}

}  // namespace corv
