#include "outline/thin_strokes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "outline/level_rings.hpp"
#include "outline/mask_distance.hpp"
#include "mask_fixtures.hpp"

namespace corv {
namespace {

std::vector<double> field_of(const test::Mask& m) { return distance_transform_mask(m.bits, m.w, m.h); }

std::size_t rings_at(const std::vector<double>& f, const test::Mask& m, double level) {
    return extract_level_rings(f, m.w, m.h, static_cast<double>(m.w), static_cast<double>(m.h), level, 0).size();
}

TEST(ThinStrokes, StageValues) {
    EXPECT_EQ(thin_floor(1.0), 0.5);
    EXPECT_EQ(thin_floor(3.0), 0.28 * 3.0);
    EXPECT_EQ(thin_floor(10.0), 0.9);
    EXPECT_EQ(min_component_pixels(1.0), 3u);
    EXPECT_EQ(min_component_pixels(10.0), 15u);
    EXPECT_EQ(min_component_pixels(100.0), 64u);
}

TEST(ThinStrokes, NoForegroundGivesAnUnchangedCopy) {
    const test::Mask m(12, 9);
    const std::vector<double> f = field_of(m);
    EXPECT_EQ(reinforce_thin_strokes(m.bits, f, m.w, m.h, 2.5, 10), f);
    EXPECT_TRUE(reinforce_thin_strokes({}, {}, 0, 0, 2.5, 10).empty());
}

TEST(ThinStrokes, ThinBarIsScaledAndGetsAnInnerRing) {
    test::Mask m(60, 11);
    m.box(2, 4, 58, 7);  // 3 pixels high: ridge 2
    const std::vector<double> f = field_of(m);
    const std::vector<double> out = reinforce_thin_strokes(m.bits, f, m.w, m.h, 2.5, 1.0);
    const double gain = 2.5 / (0.58 * 2.0);
    EXPECT_EQ(out[5 * 60 + 30], 2.0 * gain);
    EXPECT_NEAR(out[5 * 60 + 30], 4.31, 0.01);
    EXPECT_EQ(rings_at(f, m, 2.5), 0u);
    EXPECT_EQ(rings_at(out, m, 2.5), 1u);
    // The unreinforced field is never written.
    EXPECT_EQ(f, field_of(m));
}

TEST(ThinStrokes, ComponentsThatAreNotScaled) {
    // Too small for pass 1 at 20 pixels per mm (minimum 60 pixels): left as it is.
    test::Mask small(9, 9);
    small.box(3, 3, 6, 6);
    std::vector<double> f = field_of(small);
    EXPECT_EQ(reinforce_thin_strokes(small.bits, f, 9, 9, 2.5, 20.0), f);
    // The same block at 1 pixel per mm (minimum 3) is scaled.
    EXPECT_GT(reinforce_thin_strokes(small.bits, f, 9, 9, 2.5, 1.0)[4 * 9 + 4], 2.5);

    // A peak below thinFloor (a field given directly): nothing is scaled or raised.
    test::Mask faint(10, 3);
    faint.box(0, 0, 10, 3);
    f.assign(30, 0.6);
    EXPECT_EQ(reinforce_thin_strokes(faint.bits, f, 10, 3, 1.0, 3.0), f);
}

// Two discs joined by a horizontal bar 2 pixels high.
test::Mask dumbbell(std::uint64_t bar_top) {
    test::Mask m(80, 40);
    m.disc(16, 20, 12);
    m.disc(64, 20, 12);
    m.box(26, bar_top, 54, bar_top + 2);
    return m;
}

TEST(ThinStrokes, DumbbellNeckIsRaisedAndExtended) {
    const test::Mask m = dumbbell(19);
    const std::vector<double> f = field_of(m);
    const double level = 3.0;
    EXPECT_EQ(rings_at(f, m, level), 2u);
    const std::vector<double> out = reinforce_thin_strokes(m.bits, f, m.w, m.h, level, 1.0);
    for (std::uint64_t c = 30; c < 50; ++c) {
        EXPECT_EQ(out[19 * 80 + c], level + RAISED_OFFSET) << c;
        EXPECT_EQ(out[20 * 80 + c], level + RAISED_OFFSET) << c;
    }
    EXPECT_EQ(rings_at(out, m, level), 1u);
}

TEST(ThinStrokes, NeckAtTheImageBorderIsOpenOutside) {
    // Two blocks touching the top edge joined by a bar along the top row pair.
    test::Mask m(60, 30);
    m.box(0, 0, 20, 25);
    m.box(40, 0, 60, 25);
    m.box(20, 0, 40, 2);
    const std::vector<double> f = field_of(m);
    const std::vector<double> out = reinforce_thin_strokes(m.bits, f, m.w, m.h, 3.0, 1.0);
    for (std::uint64_t c = 24; c < 36; ++c) {
        EXPECT_EQ(out[0 * 60 + c], 3.0 + RAISED_OFFSET) << c;
        EXPECT_EQ(out[1 * 60 + c], 3.0 + RAISED_OFFSET) << c;
    }
}

// Pixels are passed eight at a time where none is open; a window holding the end of a component
// already found and the start of another must not be passed. One-pixel bars on one row, the second
// starting 1 to 3 pixels after the first ends (both inside one window of eight): both are scaled.
TEST(ThinStrokes, ComponentsCloseOnOneRowAreEachScaled) {
    for (const std::uint64_t gap : {1u, 2u, 3u}) {
        SCOPED_TRACE(gap);
        test::Mask m(40, 5);
        m.box(3, 2, 13, 3);                // 10 pixels
        m.box(13 + gap, 2, 19, 3);         // 5 to 3 pixels, ending where the window does
        const std::vector<double> f = field_of(m);
        const std::vector<double> out = reinforce_thin_strokes(m.bits, f, m.w, m.h, 2.5, 1.0);
        for (std::uint64_t c = 0; c < m.w; ++c) {
            const std::size_t i = 2 * m.w + c;
            if (m.bits[i] != 0) {
                EXPECT_EQ(out[i], f[i] * (2.5 / 0.58)) << c;
            }
        }
    }
}

// A band pixel on the first row or column has a neighbour across outside the image, which counts as
// lower: the pixel is a neck when its other tests pass. The field is given directly and sits in a
// larger buffer whose values before it are high, so a neighbour wrongly read from memory before the
// field (or from the end of the row before) is higher and stops the neck.
TEST(ThinStrokes, NeckOnTheFirstRowOrColumnReadsOutsideAsLow) {
    struct Case {
        const char* name;
        bool alongTop;  // the strip runs along row 0, else along column 0
    };
    for (const Case c : {Case{"first row", true}, Case{"first column", false}}) {
        SCOPED_TRACE(c.name);
        constexpr std::uint64_t w = 11, h = 11;
        std::vector<double> buffer(w + 1 + w * h, 100.0);
        double* field = buffer.data() + w + 1;
        std::fill(field, field + w * h, 0.0);
        auto cell = [&](std::uint64_t along, std::uint64_t across) -> double& {
            return c.alongTop ? field[across * w + along] : field[along * w + across];
        };
        // A strip of band values 2 .. 7 ending in a body of 5 at 8 (not thin, so not scaled).
        for (std::uint64_t k = 2; k < 8; ++k) cell(k, 0) = 1.0;
        cell(8, 0) = 5.0;
        // Along the first column, the row before ends in a high body pixel at the right edge.
        if (!c.alongTop)
            for (std::uint64_t r = 0; r < h; ++r) field[r * w + w - 1] = 5.0;
        std::vector<std::uint8_t> mask(w * h);
        for (std::size_t i = 0; i < w * h; ++i) mask[i] = field[i] > 0 ? 1 : 0;
        const std::span<const double> view(field, w * h);
        const std::vector<double> out = reinforce_thin_strokes(mask, view, w, h, 2.5, 1.0);
        EXPECT_EQ(c.alongTop ? out[4] : out[4 * w], 2.5 + RAISED_OFFSET);
    }
}

TEST(ThinStrokes, CornerContactsAreJoinedRightFirst) {
    // A one-pixel diagonal stroke: its pixels touch only at corners, are raised as necks, and the
    // foreground pixel beside one contact joins it.
    for (const bool both : {false, true}) {
        test::Mask m(14, 14);
        for (std::uint64_t k = 2; k <= 10; ++k) m.at(k, k) = 1;
        m.at(5, 4) = 1;
        if (both) m.at(4, 5) = 1;
        const std::vector<double> f = field_of(m);
        const std::vector<double> out = reinforce_thin_strokes(m.bits, f, m.w, m.h, 2.0, 6.0);  // components below 5 pixels: not scaled
        EXPECT_EQ(out[4 * 14 + 4], 2.0 + RAISED_OFFSET) << both;
        EXPECT_EQ(out[5 * 14 + 5], 2.0 + RAISED_OFFSET) << both;
        EXPECT_EQ(out[4 * 14 + 5], 2.0 + RAISED_OFFSET) << both;  // right of (4, 4), above (5, 5)
        EXPECT_EQ(out[5 * 14 + 4], f[5 * 14 + 4]) << both;       // the other one stays
        // Contacts without a foreground pixel beside them stay open.
        EXPECT_EQ(out[7 * 14 + 8], 0.0);
    }
}

TEST(ThinStrokes, MarchesCommitOnlyWhenTheyReachTheBodyInTime) {
    // A field given directly: a bar of 1.0 (rows 5 and 6, columns 0 .. 9) runs into a wide region of
    // 2.0, below L = 3 but no neck, in which one body pixel of 10 sits `gap` columns from the bar.
    // Marches may make ceil(3) + 4 = 7 moves.
    auto reinforced_at = [](std::int64_t body_column) {
        const std::uint64_t w = 40, h = 12;
        std::vector<std::uint8_t> mask(w * h, 1);
        std::vector<double> f(w * h, 2.0);
        for (std::uint64_t r = 0; r < h; ++r)
            for (std::uint64_t c = 0; c < 10; ++c) f[r * w + c] = (r == 5 || r == 6) ? 1.0 : 0.0;
        for (std::uint64_t r = 0; r < h; ++r)
            for (std::uint64_t c = 0; c < 10; ++c)
                if (r != 5 && r != 6) mask[r * w + c] = 0;
        f[5 * w + static_cast<std::uint64_t>(body_column)] = 10.0;
        return reinforce_thin_strokes(mask, f, w, h, 3.0, 1.0);
    };
    const std::vector<double> near = reinforced_at(14);  // reached on the 5th move from column 9
    for (std::uint64_t c = 10; c < 14; ++c) EXPECT_EQ(near[5 * 40 + c], 3.0 + RAISED_OFFSET) << c;
    EXPECT_EQ(near[6 * 40 + 12], 2.0);  // row 6's march never meets the body
    const std::vector<double> far = reinforced_at(18);  // would take a 9th move
    for (std::uint64_t c = 10; c < 18; ++c) EXPECT_EQ(far[5 * 40 + c], 2.0) << c;
    EXPECT_EQ(far[5 * 40 + 9], 3.0 + RAISED_OFFSET);  // the bar itself is a neck
}

}  // namespace
}  // namespace corv
