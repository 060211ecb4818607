#include "outline/mask_threshold.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mask_fixtures.hpp"

namespace corv {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

// A w x h image filled with `fill`, with the listed pixels overwritten.
struct Image {
    std::uint64_t w, h;
    std::vector<std::uint8_t> rgba;
    Image(std::uint64_t width, std::uint64_t height, Pixel fill) : w(width), h(height), rgba(width * height * 4) {
        for (std::size_t i = 0; i < w * h; ++i) std::copy(fill.begin(), fill.end(), rgba.begin() + i * 4);
    }
    void set(std::uint64_t c, std::uint64_t r, Pixel p) { std::copy(p.begin(), p.end(), rgba.begin() + (r * w + c) * 4); }
};

constexpr Pixel kPaper{255, 255, 255, 255};
constexpr Pixel kClear{0, 0, 0, 0};

TEST(MaskThreshold, Table) {
    struct Case {
        std::string name;
        Image image;
        double threshold;
        bool colour_aware;
        // (column, row, expected) checks
        std::vector<std::array<std::uint64_t, 3>> expect;
    };
    std::vector<Case> cases;
    {
        Image im(10, 10, kPaper);
        im.set(1, 1, {180, 180, 180, 255});  // luminance 180: ink
        im.set(2, 1, {181, 181, 181, 255});  // 181: paper
        im.set(3, 1, {0, 0, 0, 255});
        im.set(4, 1, {250, 255, 252, 255});  // near white
        im.set(5, 1, {0, 0, 0, 30});         // transparent
        cases.push_back({"ink on paper", im, 180, false, {{1, 1, 1}, {2, 1, 0}, {3, 1, 1}, {4, 1, 0}, {5, 1, 0}, {0, 0, 0}}});
    }
    {
        // 40 % transparent, the whole border transparent: threshold 255, white is ink.
        Image im(10, 10, kClear);
        for (std::uint64_t r = 1; r < 9; ++r)
            for (std::uint64_t c = 1; c < 9; ++c) im.set(c, r, kPaper);
        im.set(2, 2, {255, 255, 255, 49});
        im.set(3, 3, {255, 255, 255, 48});
        // 36 border + 4 more transparent = 40 %.
        for (std::uint64_t c = 4; c < 7; ++c) im.set(c, 5, kClear);
        cases.push_back({"transparent background", im, 180, false, {{1, 1, 1}, {2, 2, 1}, {3, 3, 0}, {0, 0, 0}, {5, 5, 0}}});
    }
    {
        // 3 % transparent, all of it on the border: the caller's threshold stands.
        Image im(10, 10, kPaper);
        im.set(0, 0, kClear), im.set(1, 0, kClear), im.set(2, 0, kClear);
        im.set(5, 5, {100, 100, 100, 255});
        cases.push_back({"few transparent", im, 180, false, {{4, 4, 0}, {5, 5, 1}, {0, 0, 0}}});
    }
    {
        // A light saturated yellow: luminance about 237, chroma 95.
        Image im(10, 10, kPaper);
        im.set(5, 5, {255, 245, 160, 255});
        im.set(6, 6, {240, 240, 240, 255});  // grey 240: below 220 + 35 = 255
        cases.push_back({"colour aware", im, 220, true, {{5, 5, 1}, {6, 6, 1}, {0, 0, 0}}});
        cases.push_back({"colour blind", im, 220, false, {{5, 5, 0}, {6, 6, 0}}});
    }
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> mask =
            binarize_outline_mask(c.image.rgba, c.image.w, c.image.h, c.threshold, c.colour_aware);
        ASSERT_EQ(mask.size(), c.image.w * c.image.h) << c.name;
        for (const auto& e : c.expect) EXPECT_EQ(mask[e[1] * c.image.w + e[0]], e[2]) << c.name << " at " << e[0] << "," << e[1];
    }
}

// Whether the background counts as opaque decides what white paper is: ink on a transparent
// background, paper on an opaque one. Each rule is met by one transparent pixel fewer than its
// limit and missed at the limit, with the pixels placed where only that rule decides: border first
// (the first row, the last row, then both ends of the rows between) or inside first. Widths 1 to 9
// put them in the runs of four and in the row's tail; alpha 49 is visible and never counts.
TEST(MaskThreshold, TransparentCountsEitherSideOfEachRule) {
    struct Rule {
        const char* name;
        double share;       // of all pixels, or of the border when `ofBorder`
        bool ofBorder;
        bool borderFirst;   // where the transparent pixels go
        bool topUp;         // inside pixels added up to 10 % of all, between the other two limits
        std::vector<std::uint64_t> widths;
    };
    constexpr std::uint64_t kHeight = 40;
    const Rule rules[] = {
        {"fewer than 5 % transparent", 0.05, false, true, false, {5, 6, 7, 8, 9}},
        {"fewer than 15 % transparent, few on the border", 0.15, false, false, false, {1, 3, 4, 5, 6, 7, 8, 9}},
        {"fewer than 10 % of the border transparent", 0.1, true, true, true, {2, 3, 4, 5, 6, 7, 8, 9}},
    };
    for (const Rule& rule : rules) {
        for (const std::uint64_t w : rule.widths) {
            const std::uint64_t total = w * kHeight;
            const std::uint64_t ring = 2 * (w + kHeight - 2);
            // The smallest count that misses the rule.
            const double bound = rule.share * static_cast<double>(rule.ofBorder ? ring : total);
            std::uint64_t limit = 0;
            while (static_cast<double>(limit) < bound) ++limit;
            std::vector<std::pair<std::uint64_t, std::uint64_t>> border, inside;
            for (std::uint64_t c = 0; c < w; ++c) border.emplace_back(c, 0);
            for (std::uint64_t c = 0; c < w; ++c) border.emplace_back(c, kHeight - 1);
            for (std::uint64_t r = 1; r + 1 < kHeight; ++r) {
                border.emplace_back(0, r);
                if (w > 1) border.emplace_back(w - 1, r);
                for (std::uint64_t c = 1; c + 1 < w; ++c) inside.emplace_back(c, r);
            }
            std::vector<std::pair<std::uint64_t, std::uint64_t>> order = rule.borderFirst ? border : inside;
            const auto& rest = rule.borderFirst ? inside : border;
            order.insert(order.end(), rest.begin(), rest.end());
            for (const std::uint8_t alpha : {std::uint8_t{48}, std::uint8_t{49}}) {
                for (const std::uint64_t placed : {limit - 1, limit}) {
                    SCOPED_TRACE(std::string(rule.name) + ", width " + std::to_string(w) + ", alpha " +
                                 std::to_string(alpha) + ", " + std::to_string(placed) + " placed");
                    Image img(w, kHeight, kPaper);
                    std::uint64_t n = 0;
                    for (; n < placed; ++n) img.set(order[n].first, order[n].second, {255, 255, 255, alpha});
                    // The border rule needs the total between 5 % and 15 %: inside pixels make it up.
                    for (std::size_t k = 0; rule.topUp && k < inside.size() && 10 * n < total; ++k, ++n)
                        img.set(inside[k].first, inside[k].second, {255, 255, 255, alpha});
                    const std::uint8_t white_is = alpha == 48 && placed == limit ? 1 : 0;
                    const std::vector<std::uint8_t> mask = binarize_outline_mask(img.rgba, w, kHeight, 180, false);
                    for (std::size_t i = 0; i < mask.size(); ++i) {
                        ASSERT_EQ(mask[i], img.rgba[i * 4 + 3] > 48 ? white_is : 0) << i;
                    }
                }
            }
        }
    }
}

TEST(MaskThreshold, RunsOfColoursGetEachPixelsOwnVerdict) {
    // Colours whose verdicts differ by one byte, in runs of every length from 1 to 9 and in every
    // order, on wide paper (under 5 % transparent, so the caller's threshold holds): each pixel of
    // the rows must get the verdict it gets alone.
    const Pixel colours[] = {{180, 180, 180, 255}, {181, 181, 181, 255}, {181, 181, 181, 48},
                             {180, 180, 180, 49},  {250, 255, 252, 255}, {249, 255, 252, 255},
                             {255, 245, 160, 255}, {0, 0, 0, 0}};
    for (const bool colour_aware : {false, true}) {
        Image im(997, 60, kPaper);
        std::uint64_t c = 0, r = 0;
        for (std::size_t a = 0; a < std::size(colours); ++a) {
            for (std::size_t b = 0; b < std::size(colours); ++b) {
                for (std::uint64_t run = 1; run <= 9; ++run) {
                    for (std::uint64_t k = 0; k < run + 1; ++k, ++c) im.set(c % im.w, r + c / im.w, k < run ? colours[a] : colours[b]);
                }
            }
        }
        const std::vector<std::uint8_t> mask = binarize_outline_mask(im.rgba, im.w, im.h, 180, colour_aware);
        for (std::uint64_t i = 0; i < im.w * im.h; ++i) {
            const Image alone(1, 1, {im.rgba[i * 4], im.rgba[i * 4 + 1], im.rgba[i * 4 + 2], im.rgba[i * 4 + 3]});
            const std::uint8_t expected = alone.rgba[3] <= 48 ? 0 : binarize_outline_mask(alone.rgba, 1, 1, 180, colour_aware)[0];
            ASSERT_EQ(mask[i], expected) << "pixel " << i << (colour_aware ? " colour aware" : "");
        }
    }
}

TEST(MaskThreshold, EngineInputComesBackAsTheMask) {
    test::Mask m(40, 30);
    m.disc(20, 15, 9);
    m.disc(20, 15, 4, 0);
    m.box(0, 0, 40, 2);
    EXPECT_EQ(binarize_outline_mask(m.rgba(), m.w, m.h, 180, false), m.bits);
    EXPECT_EQ(binarize_outline_mask(m.rgba(), m.w, m.h, 220, true), m.bits);
    EXPECT_TRUE(binarize_outline_mask({}, 0, 7, 180, false).empty());
}

}  // namespace
}  // namespace corv
