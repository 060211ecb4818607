#pragma once
// Thinning of a binary mask to lines one pixel wide: the two-sub-iteration parallel thinning of Zhang
// and Suen run to convergence, re-examining only what lies next to a change. Two forms with the same
// result: one confined to the foreground's box, which decides blocks of 8 x 8 pixels at once with
// bitwise logic, and one over the whole raster, which keeps lists of pixels and decides each by table.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/scoped_workers.hpp"
#include "contour/edt.hpp"

namespace corv {

// Indexed by the neighbour code (bit 0 north, then clockwise to bit 7 north-west): entries 0..255
// decide the first sub-iteration, 256..511 the second; 1 = delete.
using ThinningTables = std::array<std::uint8_t, 512>;
ThinningTables build_thinning_tables();

// The neighbour code of the pixel at `p` in a raster `w` bytes wide; the eight neighbours must exist.
inline unsigned thinning_neighbour_code(const std::uint8_t* p, std::uint64_t w) {
    const std::uint8_t* up = p - w;
    const std::uint8_t* down = p + w;
    return static_cast<unsigned>(up[0]) | static_cast<unsigned>(up[1]) << 1 | static_cast<unsigned>(p[1]) << 2 |
           static_cast<unsigned>(down[1]) << 3 | static_cast<unsigned>(down[0]) << 4 |
           static_cast<unsigned>(down[-1]) << 5 | static_cast<unsigned>(p[-1]) << 6 |
           static_cast<unsigned>(up[-1]) << 7;
}

// One sub-iteration (`sub` 0 or 1) over the interior (rows and columns 1..size-2) of a 0/1 raster
// of at least 3 x 3: every pixel the table deletes is marked against the raster as it was, then all
// are cleared. `before_row` runs before each row; when it answers false the sub-pass stops with
// nothing cleared and the answer is none. Otherwise the answer is the number of pixels cleared.
// Drivers with their own pass limits and budgets share this one test.
template <class BeforeRow>
std::optional<std::uint64_t> thinning_sub_pass(std::span<std::uint8_t> pixels, std::uint64_t w, std::uint64_t h,
                                               const ThinningTables& tables, int sub,
                                               std::vector<std::uint64_t>& marked, BeforeRow&& before_row) {
    const std::uint8_t* table = tables.data() + 256 * sub;
    std::uint8_t* data = pixels.data();
    marked.clear();
    for (std::uint64_t row = 1; row + 1 < h; ++row) {
        if (!before_row()) return std::nullopt;
        const std::uint64_t base = row * w;
        for (std::uint64_t col = 1; col + 1 < w; ++col) {
            const std::uint8_t* p = data + base + col;
            if (*p != 0 && table[thinning_neighbour_code(p, w)] != 0) marked.push_back(base + col);
        }
    }
    for (std::uint64_t at : marked) data[at] = 0;
    return marked.size();
}

// Mask bytes are 0 or 1 (w*h of them); the result holds 0 and 1. None when the cancel flag is found
// set; it is read before every eighth pass.
std::optional<std::vector<std::uint8_t>> thin_mask(std::span<const std::uint8_t> mask, std::uint64_t w,
                                                   std::uint64_t h, CancelSignal cancel);

// The same thinning left as one bit a pixel over the foreground's box, for readers that only look for
// the few set pixels: row y0 + y of the raster is row 1 + y here, `words` words long, and column
// x0 + x is bit 8 + x of it (bit k of word k / 64). The rows above and below the box and the bits
// beside it are clear. Without foreground `height` is 0.
struct ThinnedBits {
    std::uint64_t x0 = 0, y0 = 0;
    std::uint64_t width = 0, height = 0;
    std::uint64_t words = 0;
    std::vector<std::uint64_t> bits;  // (height + 2) * words

    const std::uint64_t* row(std::uint64_t y) const { return bits.data() + (y - y0 + 1) * words; }
    // Pixels x - 1, x and x + 1 of raster row y as bits 0 to 2, for a column x of the box and any row.
    unsigned three(std::uint64_t y, std::uint64_t x) const {
        if (y + 1 < y0 || y > y0 + height) return 0;
        const std::uint64_t* r = bits.data() + (y + 1 - y0) * words;
        const std::uint64_t at = x - x0 + 7, bit = at % 64;
        std::uint64_t v = r[at / 64] >> bit;
        if (bit > 61) v |= r[at / 64 + 1] << (64 - bit);
        return static_cast<unsigned>(v & 7u);
    }
};
std::optional<ThinnedBits> thin_mask_bits(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h,
                                          CancelSignal cancel);
// The same, for a caller that has found the mask's foreground box already.
std::optional<ThinnedBits> thin_mask_bits(std::span<const std::uint8_t> mask, std::uint64_t w,
                                          const std::optional<PixelBox>& box, CancelSignal cancel);
// The same with the box cut into at most `bands` bands of 8-pixel rows, each round of them run by
// `round` (one body a band, every body on its own thread); the result is the one-thread form's to
// the bit, and the cancel flag is read before the same passes. A box of one block row, or one band,
// is thinned on this thread.
std::optional<ThinnedBits> thin_mask_bits(std::span<const std::uint8_t> mask, std::uint64_t w,
                                          const std::optional<PixelBox>& box, CancelSignal cancel,
                                          const TeamRound& round, std::size_t bands);
std::optional<std::vector<std::uint8_t>> thin_mask_whole_raster(std::span<const std::uint8_t> mask, std::uint64_t w,
                                                                std::uint64_t h, CancelSignal cancel);
inline std::optional<std::vector<std::uint8_t>> thin_mask_in_place(std::span<const std::uint8_t> mask,
                                                                   std::uint64_t w, std::uint64_t h,
                                                                   CancelSignal cancel) {
    return thin_mask_whole_raster(mask, w, h, cancel);
}

}  // namespace corv
