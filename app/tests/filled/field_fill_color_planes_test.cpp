#include <algorithm>
#include <bit>
#include <limits>
#include <random>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "color/named_stone_colors.hpp"
#include "filled/field_fill_color_base.hpp"
#include "filled/srgb_oklab.hpp"
#include "field_fill_color_fixtures.hpp"
#include "common/refused_threads.hpp"

namespace corv {
namespace {

using color_test::RgbaRaster;
using nlohmann::json;

// Whether the pixel and its eight neighbours are all in the mask.
bool whole_neighbourhood(const RgbaRaster& r, std::size_t x, std::size_t y) {
    bool whole = true;
    for (std::size_t yy = y - 1; yy <= y + 1; ++yy)
        for (std::size_t xx = x - 1; xx <= x + 1; ++xx) whole = whole && r.mask[yy * r.w + xx] != 0;
    return whole;
}

TEST(PaletteRgbToOklab, PublishedValues) {
    const Oklab red = palette_rgb_to_oklab(255, 0, 0);
    EXPECT_NEAR(red.L, 0.6279553606, 1e-9);
    EXPECT_NEAR(red.a, 0.2248630611, 1e-9);
    EXPECT_NEAR(red.b, 0.1258462985, 1e-9);
    const Oklab white = palette_rgb_to_oklab(255, 255, 255);
    EXPECT_NEAR(white.L, 1.0, 1e-7);
    EXPECT_NEAR(white.a, 0.0, 1e-7);
    EXPECT_NEAR(white.b, 0.0, 1e-7);
    const Oklab black = palette_rgb_to_oklab(0, 0, 0);
    EXPECT_EQ(black.L, 0.0);
    // The linear segment of the decoding, and the table agrees with the formula bit for bit.
    EXPECT_EQ(srgb_channel_to_linear(10), 10.0 / 255.0 / 12.92);
    const auto table = srgb_linear_table();
    for (int c = 0; c < 256; ++c) EXPECT_EQ(table[static_cast<std::size_t>(c)], srgb_channel_to_linear(c));
}

TEST(ParseHexOklab, PairsAndFallbacks) {
    const auto same = [](Oklab p, Oklab q) { return p.L == q.L && p.a == q.a && p.b == q.b; };
    const Oklab dark = palette_rgb_to_oklab(24, 24, 24);
    EXPECT_TRUE(same(parse_hex_oklab("#181818"), dark));
    EXPECT_TRUE(same(parse_hex_oklab("#d32f2f"), palette_rgb_to_oklab(0xd3, 0x2f, 0x2f)));
    EXPECT_TRUE(same(parse_hex_oklab("#D32F2F"), palette_rgb_to_oklab(0xd3, 0x2f, 0x2f)));
    EXPECT_TRUE(same(parse_hex_oklab("#zz2f2f"), palette_rgb_to_oklab(24, 0x2f, 0x2f)));
    EXPECT_TRUE(same(parse_hex_oklab("#ffffffextra"), palette_rgb_to_oklab(255, 255, 255)));
    for (const char* text : {"", "red", "#fff", "ffffff", "#fffff", "d32f2fx"}) {
        EXPECT_TRUE(same(parse_hex_oklab(text), dark)) << text;
    }
}

TEST(OklabColorText, InverseOfEveryNamedColourAndClamps) {
    for (const NamedStoneColor& row : NAMED_STONE_COLORS) EXPECT_EQ(oklab_color_text(parse_hex_oklab(row.hex)), row.hex);
    EXPECT_EQ(oklab_color_text(Oklab{2.0, 0.0, 0.0}), "#ffffff");
    EXPECT_EQ(oklab_color_text(Oklab{-1.0, 0.0, 0.0}), "#000000");
    EXPECT_EQ(oklab_color_text(Oklab{0.5, 0.4, 0.0}), oklab_color_text(Oklab{0.5, 0.4, 0.0}));
    EXPECT_EQ(oklab_color_text(Oklab{std::nan(""), 0.0, 0.0}), "#000000");
}

struct SettingsCase {
    const char* settings;
    const char* mode;
    bool original;
    std::size_t budget;
};

TEST(ColorStageSettings, ModesAndBudgets) {
    const SettingsCase cases[] = {
        {"{}", "auto", false, 8},
        {"null", "auto", false, 8},
        {"[1, 2]", "auto", false, 8},
        {R"({"mode": "Single"})", "Single", false, 8},
        {R"({"mode": "manual"})", "manual", false, 8},
        {R"({"mode": 7})", "auto", false, 8},
        {R"({"mode": "limited"})", "limited", false, 4},
        {R"({"mode": "limited", "maxColors": 0})", "limited", false, 1},
        {R"({"mode": "limited", "maxColors": 1})", "limited", false, 1},
        {R"({"mode": "limited", "maxColors": 6})", "limited", false, 6},
        {R"({"mode": "limited", "maxColors": 12})", "limited", false, 8},
        {R"({"mode": "limited", "maxColors": -3})", "limited", false, 4},
        {R"({"mode": "limited", "maxColors": 2.5})", "limited", false, 4},
        {R"({"mode": "limited", "maxColors": 3.0})", "limited", false, 4},
        {R"({"mode": "limited", "maxColors": 1e1})", "limited", false, 4},
        {R"({"mode": "limited", "maxColors": "4"})", "limited", false, 4},
        {R"({"mode": "original"})", "original", true, 8},
        {R"({"mode": "original", "originalCap70": 0})", "original", true, 2},
        {R"({"mode": "original", "originalCap70": 1})", "original", true, 2},
        {R"({"mode": "original", "originalCap70": 5})", "original", true, 5},
        {R"({"mode": "original", "originalCap70": 20})", "original", true, 8},
        {R"({"mode": "original", "originalCap70": 2.5})", "original", true, 8},
        {R"({"mode": "Original"})", "Original", false, 8},
        {R"({"originalMode70": true, "mode": "limited", "maxColors": 1, "originalCap70": 3})", "original", true, 3},
        {R"({"originalMode70": false, "mode": "original"})", "original", true, 8},
        {R"({"originalMode70": 1, "mode": "limited", "maxColors": 2})", "limited", false, 2},
    };
    for (const SettingsCase& c : cases) {
        const ColorStageSettings s = read_color_stage_settings(json::parse(c.settings));
        EXPECT_EQ(s.mode, c.mode) << c.settings;
        EXPECT_EQ(s.original, c.original) << c.settings;
        EXPECT_EQ(s.budget, c.budget) << c.settings;
    }
    const ColorStageSettings s = read_color_stage_settings(json::parse(R"({"singleColor": "red"})"));
    EXPECT_EQ(s.single_color, "red");
    EXPECT_EQ(read_color_stage_settings(json::parse(R"({"singleColor": 5})")).single_color, "#181818");
}

std::vector<std::string> allowed_names(const char* settings) {
    std::vector<std::string> names;
    for (const AllowedColor& c : build_allowed_palette(read_color_stage_settings(json::parse(settings)))) {
        names.emplace_back(c.name);
    }
    return names;
}

TEST(ColorStageSettings, AllowedPalette) {
    EXPECT_EQ(allowed_names(R"({"onlySelected": true, "allowedIds": ["gold", "black", "gold", 7, "none"]})"),
              (std::vector<std::string>{"black", "gold"}));
    EXPECT_EQ(allowed_names(R"({"onlySelected": true, "allowedIds": ["none", "Black"]})").size(), 22u);
    EXPECT_EQ(allowed_names(R"({"onlySelected": true, "allowedIds": []})").size(), 22u);
    EXPECT_EQ(allowed_names(R"({"onlySelected": false, "allowedIds": ["gold"]})").size(), 22u);
    EXPECT_EQ(allowed_names(R"({"onlySelected": "yes", "allowedIds": ["gold"]})").size(), 22u);
    const std::vector<AllowedColor> all = build_allowed_palette(ColorStageSettings{});
    EXPECT_EQ(all.front().name, "black");
    EXPECT_EQ(all.back().name, "gold");
    EXPECT_EQ(all[4].lab.L, parse_hex_oklab("#d32f2f").L);
}

PixelPlanes planes_of(const RgbaRaster& r, std::size_t workers = 3) {
    auto p = build_pixel_planes(r.rgba, r.mask, r.w, r.h, workers, nullptr);
    EXPECT_TRUE(p.has_value());
    return p ? std::move(*p) : PixelPlanes{};
}

std::size_t count_interior(const PixelPlanes& p) {
    std::size_t n = 0;
    for (const std::uint8_t v : p.interior) n += v;
    return n;
}

TEST(PixelPlanes, FlatSquareIsFlatGraphic) {
    RgbaRaster r(100, 100);
    r.fill_all(color_test::kRed);
    const PixelPlanes p = planes_of(r);
    EXPECT_EQ(count_interior(p), 98u * 98u);
    const ImageStatistics s = classify_image_regime(p, r.mask);
    EXPECT_EQ(s.mask_pixels, 10000u);
    EXPECT_EQ(s.flat, 9604u);
    EXPECT_EQ(s.flat_fraction, 0.9604);
    EXPECT_EQ(s.regime, "flat_graphic");
    EXPECT_TRUE(s.global_flat);
    // Oklab only on mask pixels.
    EXPECT_EQ(p.lab[0].L, parse_hex_oklab("#d32f2f").L);
}

TEST(PixelPlanes, RegimeCountsAreThoseOfEveryPixel) {
    // Gradients on and next to the three thresholds, NaN among them, random interior flags and
    // masks from sparse to full, on widths that leave whole groups of four pixels or not.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> values = {0.0F, static_cast<float>(0.015), std::nextafter(static_cast<float>(0.015), 0.0F),
                                       static_cast<float>(0.045), std::nextafter(static_cast<float>(0.045), 0.0F),
                                       static_cast<float>(0.085), std::nextafter(static_cast<float>(0.085), 0.0F),
                                       0.03F, 0.06F, 0.5F, nan, -0.0F};
    std::mt19937 random(11);
    for (const std::size_t w : {7u, 16u, 33u}) {
        for (const unsigned ink : {10u, 60u, 100u}) {
            SCOPED_TRACE(std::to_string(w) + " wide, ink " + std::to_string(ink));
            PixelPlanes p;
            p.width = w;
            p.height = 9;
            const std::size_t n = p.width * p.height;
            p.gradient.resize(n);
            p.interior.resize(n);
            std::vector<std::uint8_t> mask(n);
            for (std::size_t i = 0; i < n; ++i) {
                mask[i] = random() % 100 < ink ? static_cast<std::uint8_t>(1 + random() % 255) : 0;
                p.interior[i] = mask[i] != 0 && random() % 4 != 0 ? 1 : 0;
                p.gradient[i] = values[random() % values.size()];
            }
            std::uint64_t pixels = 0, flat = 0, mid = 0, low = 0;
            for (std::size_t i = 0; i < n; ++i) {
                if (mask[i] == 0) continue;
                ++pixels;
                if (p.interior[i] == 0) continue;
                const float g = p.gradient[i];
                if (g < static_cast<float>(0.015)) {
                    ++flat;
                } else if (g < static_cast<float>(0.085)) {
                    ++mid;
                }
                if (g < static_cast<float>(0.045)) ++low;
            }
            const ImageStatistics s = classify_image_regime(p, mask);
            EXPECT_EQ(s.mask_pixels, pixels);
            EXPECT_EQ(s.flat, flat);
            EXPECT_EQ(s.mid, mid);
            EXPECT_EQ(s.low, low);
        }
    }
}

TEST(PixelPlanes, RegimesOfEmptyThinAndTranslucentDesigns) {
    RgbaRaster empty(20, 20);
    EXPECT_EQ(classify_image_regime(planes_of(empty), empty.mask).regime, "continuous_tone");

    RgbaRaster thin(40, 40);
    thin.fill(5, 10, 35, 12, color_test::kRed);  // two pixels thick
    const PixelPlanes tp = planes_of(thin);
    EXPECT_EQ(count_interior(tp), 0u);
    const ImageStatistics ts = classify_image_regime(tp, thin.mask);
    EXPECT_EQ(ts.flat + ts.mid, 0u);
    EXPECT_EQ(ts.regime, "continuous_tone");

    RgbaRaster glass(20, 20);
    glass.fill_all(color_test::kRed).fill(5, 5, 10, 10, color_test::kRed, 239);
    const PixelPlanes gp = planes_of(glass);
    EXPECT_EQ(count_interior(gp), 18u * 18u - 25u);
    EXPECT_EQ(gp.interior[7 * 20 + 7], 0);
    EXPECT_EQ(gp.gradient[7 * 20 + 7], 0.0f);  // alpha is not part of the colour
}

TEST(PixelPlanes, GradientIsSobelOverThreeChannelsInsideTheMaskOnly) {
    RgbaRaster r(12, 10);
    r.fill(0, 0, 6, 10, color_test::kRed).fill(6, 0, 12, 10, color_test::kBlue);
    r.clear_mask(0, 8, 12, 10);  // rows 8 and 9 outside
    const PixelPlanes p = planes_of(r);
    const Oklab a = palette_rgb_to_oklab(211, 47, 47);
    const Oklab b = palette_rgb_to_oklab(40, 116, 207);
    // Columns 5 and 6 see the step over their whole column: Gx = (B - A) / 2 per channel.
    const double dl = (b.L - a.L) * 4.0 / 8.0;
    const double da = (b.a - a.a) * 4.0 / 8.0;
    const double db = (b.b - a.b) * 4.0 / 8.0;
    const auto expected = static_cast<float>(std::sqrt(dl * dl + da * da + db * db));
    EXPECT_FLOAT_EQ(p.gradient[3 * 12 + 5], expected);
    EXPECT_FLOAT_EQ(p.gradient[3 * 12 + 6], expected);
    EXPECT_EQ(p.gradient[3 * 12 + 4], 0.0f);
    EXPECT_EQ(p.gradient[3 * 12 + 7], 0.0f);
    // The outer rows and columns, and a block touching a zero mask byte, stay 0.
    EXPECT_EQ(p.gradient[0 * 12 + 5], 0.0f);
    EXPECT_EQ(p.gradient[3 * 12 + 0], 0.0f);
    EXPECT_EQ(p.gradient[7 * 12 + 5], 0.0f);
    EXPECT_NE(p.gradient[6 * 12 + 5], 0.0f);
    EXPECT_EQ(p.lab[9 * 12 + 5].L, 0.0);
    EXPECT_EQ(p.interior[7 * 12 + 3], 0);
    EXPECT_EQ(p.interior[6 * 12 + 3], 1);
}

// The plain Sobel magnitude over the Oklab plane, where the 3 x 3 block lies in the mask.
float plain_sobel(const PixelPlanes& p, const std::vector<std::uint8_t>& mask, std::size_t x, std::size_t y) {
    const std::size_t w = p.width;
    for (std::size_t yy = y - 1; yy <= y + 1; ++yy)
        for (std::size_t xx = x - 1; xx <= x + 1; ++xx)
            if (mask[yy * w + xx] == 0) return 0.0f;
    const auto at = [&](std::size_t xx, std::size_t yy) { return p.lab[yy * w + xx]; };
    double sum = 0.0;
    for (double Oklab::*c : {&Oklab::L, &Oklab::a, &Oklab::b}) {
        const double gx = ((at(x + 1, y - 1).*c + 2.0 * (at(x + 1, y).*c) + at(x + 1, y + 1).*c) -
                           (at(x - 1, y - 1).*c + 2.0 * (at(x - 1, y).*c) + at(x - 1, y + 1).*c)) / 8.0;
        const double gy = ((at(x - 1, y + 1).*c + 2.0 * (at(x, y + 1).*c) + at(x + 1, y + 1).*c) -
                           (at(x - 1, y - 1).*c + 2.0 * (at(x, y - 1).*c) + at(x + 1, y - 1).*c)) / 8.0;
        sum += gx * gx + gy * gy;
    }
    return static_cast<float>(std::sqrt(sum));
}

// Flat areas with a single pixel one step off in one channel (or in alpha alone, which is not part of
// the colour) and one pixel outside the mask: every block in the mask that holds the changed pixel
// has the plain magnitude, every other block exactly +0, and the interior flags are the blocks in the
// mask.
TEST(PixelPlanes, FlatBlocksAndOneStepOffTheirColour) {
    struct Case {
        std::size_t channel;  // 0 to 2 the colour bytes, 3 alpha
        std::size_t x, y;
    };
    const Case cases[] = {{0, 4, 4}, {1, 4, 4}, {2, 4, 4}, {2, 3, 3}, {1, 5, 3}, {0, 3, 5}, {2, 5, 5},
                          {0, 1, 1}, {2, 8, 6}, {3, 4, 4}};
    for (const Case& c : cases) {
        RgbaRaster r(10, 8);
        r.fill_all(color_test::kGray);
        std::uint8_t& byte = r.rgba[4 * (c.y * r.w + c.x) + c.channel];
        byte = static_cast<std::uint8_t>(c.channel == 3 ? 250 : byte + 1);
        r.clear_mask(7, 2, 8, 3);
        for (const std::size_t workers : {std::size_t{1}, std::size_t{3}}) {
            const PixelPlanes p = planes_of(r, workers);
            for (std::size_t y = 1; y + 1 < r.h; ++y) {
                for (std::size_t x = 1; x + 1 < r.w; ++x) {
                    const float g = p.gradient[y * r.w + x];
                    const bool holds = x + 1 >= c.x && x <= c.x + 1 && y + 1 >= c.y && y <= c.y + 1;
                    const bool in_mask = !(x + 1 >= 7 && x <= 8 && y + 1 >= 2 && y <= 3);
                    ASSERT_EQ(p.interior[y * r.w + x], in_mask ? 1 : 0) << x << "," << y;
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(g), std::bit_cast<std::uint32_t>(plain_sobel(p, r.mask, x, y)))
                        << c.channel << " at " << x << "," << y;
                    if (!holds || !in_mask || c.channel == 3) {
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(g), 0u);
                    } else if (!(x == c.x && y == c.y)) {
                        ASSERT_NE(g, 0.0f) << x << "," << y;
                    }
                }
            }
        }
    }
}

// Flat stretches of rows are passed four blocks at a time: wherever one colour byte of one of the
// three rows changes, a row's mask byte is cleared, an alpha alone drops below 240 or a whole column
// takes another colour, every pixel keeps the plain magnitude (+0 for a flat block) and its interior
// flag.
TEST(PixelPlanes, FlatStretchesKeepThePlainGradientAndFlags) {
    struct Change {
        const char* name;
        int channel;  // a colour byte, 3 for the alpha, or -1 to clear the mask byte
        bool columns;  // whole columns instead of one pixel a row
    };
    const Change changes[] = {{"red", 0, false},   {"green", 1, false}, {"blue", 2, false},
                              {"alpha", 3, false}, {"mask", -1, false}, {"columns of another blue", 2, true}};
    for (const Change& change : changes) {
        // In each row a pixel changed three columns further on than in the row above, so that every
        // offset against the stretches' steps of four is met in the row above, the row and the row
        // below; or columns at each of those offsets.
        RgbaRaster r(48, 14);
        r.fill_all(color_test::kGray);
        for (std::size_t y = change.columns ? 0 : 1; y + (change.columns ? 0 : 1) < r.h; ++y) {
            if (change.columns) {
                for (const std::size_t x : {7u, 12u, 21u, 30u}) r.rgba[4 * (y * r.w + x) + 2] ^= 8;
                continue;
            }
            const std::size_t i = y * r.w + 2 + 3 * y;
            if (change.channel < 0) {
                r.mask[i] = 0;
            } else {
                std::uint8_t& byte = r.rgba[4 * i + static_cast<std::size_t>(change.channel)];
                byte = static_cast<std::uint8_t>(change.channel == 3 ? 200 : byte + 1);
            }
        }
        for (const std::size_t workers : {1u, 3u}) {
            const PixelPlanes p = planes_of(r, workers);
            for (std::size_t y = 1; y + 1 < r.h; ++y) {
                for (std::size_t x = 1; x + 1 < r.w; ++x) {
                    const bool in_mask = whole_neighbourhood(r, x, y);
                    const std::size_t i = y * r.w + x;
                    ASSERT_EQ(p.interior[i], in_mask && r.rgba[4 * i + 3] >= 240 ? 1 : 0)
                        << change.name << " at " << x << "," << y;
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(p.gradient[i]),
                              std::bit_cast<std::uint32_t>(plain_sobel(p, r.mask, x, y)))
                        << change.name << " at " << x << "," << y;
                }
            }
        }
    }
}

// Background inside a row is passed eight pixels at a time: gaps of every length from one pixel to
// past two steps, at every offset against those steps, each followed by a short run of ink of
// changing colours, in rows whose neighbours are whole, must leave every pixel its plain magnitude
// and its flag.
TEST(PixelPlanes, BackgroundGapsBesideInkKeepThePlainGradientAndFlags) {
    RgbaRaster r(220, 41);
    r.fill_all(color_test::kGray).add_noise(23, 9);
    for (std::size_t j = 0; 3 * j + 1 < r.h - 2; ++j) {
        const std::size_t y = 3 * j + 1;
        std::size_t x = 2 + j;
        for (const std::size_t length : {j + 1, j + 6, j + 11, std::size_t{8}, std::size_t{9}, std::size_t{16}}) {
            r.clear_mask(x, y, x + length, y + 1);
            x += length + 3 + j % 5;
        }
        // The row's background up to the raster's right edge.
        r.clear_mask(std::min(x, r.w), y, r.w, y + 1);
    }
    r.clear_mask(0, 39, r.w, 40);
    for (const std::size_t workers : {1u, 4u}) {
        const PixelPlanes p = planes_of(r, workers);
        for (std::size_t y = 1; y + 1 < r.h; ++y) {
            for (std::size_t x = 1; x + 1 < r.w; ++x) {
                const bool in_mask = whole_neighbourhood(r, x, y);
                const std::size_t i = y * r.w + x;
                ASSERT_EQ(p.interior[i], in_mask ? 1 : 0) << workers << " workers at " << x << "," << y;
                ASSERT_EQ(std::bit_cast<std::uint32_t>(p.gradient[i]),
                          std::bit_cast<std::uint32_t>(plain_sobel(p, r.mask, x, y)))
                    << workers << " workers at " << x << "," << y;
            }
        }
    }
}

// Runs of one colour are converted four pixels at a time: each pixel's value must still be that of
// its own colour bytes (0 outside the mask), whichever pixel breaks the run and wherever it ends.
TEST(PixelPlanes, OklabOfEveryPixelIsThatOfItsOwnBytes) {
    struct Break {
        const char* name;
        int channel;  // the colour byte changed, or 3 for the alpha alone, or -1 for a hole in the mask
    };
    const Break breaks[] = {{"red", 0}, {"green", 1}, {"blue", 2}, {"alpha only", 3}, {"a hole", -1}};
    const auto table = srgb_linear_table();
    for (const Break& b : breaks) {
        // One run of 40 pixels per row, broken at a different place in each row, the last row
        // unbroken up to the raster's end.
        RgbaRaster r(40, 11);
        r.fill_all(color_test::kYellow);
        for (std::size_t y = 0; y + 1 < r.h; ++y) {
            const std::size_t i = y * r.w + 1 + y;
            if (b.channel < 0) {
                r.mask[i] = 0;
            } else {
                r.rgba[4 * i + static_cast<std::size_t>(b.channel)] ^= 1;
            }
        }
        for (const std::size_t workers : {1u, 3u, 7u}) {
            const PixelPlanes p = planes_of(r, workers);
            for (std::size_t i = 0; i < r.w * r.h; ++i) {
                const std::uint8_t* px = r.rgba.data() + 4 * i;
                const Oklab want = r.mask[i] == 0 ? Oklab{0.0, 0.0, 0.0}
                                                  : linear_srgb_to_oklab(table[px[0]], table[px[1]], table[px[2]]);
                ASSERT_TRUE(p.lab[i].L == want.L && p.lab[i].a == want.a && p.lab[i].b == want.b)
                    << b.name << ", " << workers << " workers, pixel " << i;
            }
        }
    }
}

TEST(PixelPlanes, SameForAnyWorkerCount) {
    RgbaRaster r(67, 45);
    r.fill_all(color_test::kGray).fill(10, 5, 50, 30, color_test::kYellow).add_noise(7, 30).clear_mask(0, 0, 4, 45);
    const PixelPlanes one = planes_of(r, 1);
    for (const std::size_t workers : {2u, 3u, 8u, 64u}) {
        const PixelPlanes many = planes_of(r, workers);
        ASSERT_EQ(one.lab.size(), many.lab.size());
        for (std::size_t i = 0; i < one.lab.size(); ++i) {
            ASSERT_EQ(one.lab[i].L, many.lab[i].L);
            ASSERT_EQ(one.lab[i].a, many.lab[i].a);
            ASSERT_EQ(one.lab[i].b, many.lab[i].b);
            ASSERT_EQ(one.gradient[i], many.gradient[i]);
            ASSERT_EQ(one.interior[i], many.interior[i]);
        }
    }
}

// The counts made with the planes, pixel by pixel as the rows are made: consecutive ranges of whole
// rows that cover the raster, several a band, each holding what count_regime_pixels finds over it once
// the planes are made; their sum is the whole raster's regime. The second raster has translucent
// areas (mask pixels that are not interior, inside runs of one colour as well) and a last block of one
// row.
TEST(PixelPlanes, CountsMadeWithThePlanesAreThoseOfTheirRanges) {
    RgbaRaster textured(61, 50);
    textured.fill_all(color_test::kGray).fill(10, 5, 50, 30, color_test::kYellow).add_noise(5, 4);
    textured.fill(20, 30, 40, 44, color_test::kBlue).clear_mask(0, 0, 61, 3).clear_mask(0, 0, 4, 50);
    RgbaRaster translucent(58, 49);
    translucent.fill_all(color_test::kGray).fill(6, 4, 40, 20, color_test::kYellow, 200).add_noise(9, 6);
    translucent.fill(30, 25, 55, 49, color_test::kBlue, 239).fill(8, 30, 20, 46, color_test::kYellow);
    translucent.clear_mask(44, 0, 50, 49);
    const std::pair<const char*, const RgbaRaster*> rasters[] = {{"textured", &textured}, {"translucent", &translucent}};
    for (const auto& [name, raster] : rasters) {
        const RgbaRaster& r = *raster;
        for (const std::size_t workers : {1u, 3u, 8u, 64u}) {
            SCOPED_TRACE(std::string(name) + ", " + std::to_string(workers) + " workers");
            PlaneRegimeCounts counts;
            auto made = build_pixel_planes(r.rgba, r.mask, r.w, r.h, workers, nullptr, {}, &counts);
            ASSERT_TRUE(made.has_value());
            const PixelPlanes& p = *made;
            ASSERT_EQ(counts.ranges.size(), counts.counts.size());
            ASSERT_GT(counts.ranges.size(), 1u);
            std::size_t at = 0;
            ImageStatistics sum;
            for (std::size_t j = 0; j < counts.ranges.size(); ++j) {
                const ItemRange range = counts.ranges[j];
                ASSERT_EQ(range.begin, at) << j;
                ASSERT_GT(range.end, range.begin) << j;
                ASSERT_EQ(range.end % r.w, 0u) << j;
                at = range.end;
                const ImageStatistics want = count_regime_pixels(p, r.mask, range.begin, range.end);
                EXPECT_EQ(counts.counts[j].mask_pixels, want.mask_pixels) << j;
                EXPECT_EQ(counts.counts[j].flat, want.flat) << j;
                EXPECT_EQ(counts.counts[j].mid, want.mid) << j;
                EXPECT_EQ(counts.counts[j].low, want.low) << j;
                sum.mask_pixels += counts.counts[j].mask_pixels;
                sum.flat += counts.counts[j].flat;
                sum.mid += counts.counts[j].mid;
                sum.low += counts.counts[j].low;
            }
            EXPECT_EQ(at, r.w * r.h);
            if (raster == &translucent) {
                EXPECT_EQ(counts.ranges.back().end - counts.ranges.back().begin, r.w);
            }
            const ImageStatistics whole = classify_image_regime(p, r.mask);
            EXPECT_EQ(sum.mask_pixels, whole.mask_pixels);
            EXPECT_EQ(sum.flat, whole.flat);
            EXPECT_EQ(sum.mid, whole.mid);
            EXPECT_EQ(sum.low, whole.low);
            EXPECT_GT(whole.flat, 0u);
            EXPECT_GT(whole.mid, 0u);
            EXPECT_LT(whole.flat, whole.mask_pixels);
        }
    }
}

// The planes' blocks are kept from one raster to the next of its size, holding the last one's
// values: every element must be written again, outside the mask and on the border as inside.
TEST(PixelPlanes, KeptBlocksHoldNothingOfTheRasterBefore) {
    // Large enough for the Oklab and gradient planes to be kept; a size no other test uses.
    constexpr std::size_t kW = 521;
    constexpr std::size_t kH = 509;
    RgbaRaster b(kW, kH);
    b.fill_all(color_test::kBlue).fill(40, 30, 300, 200, color_test::kYellow, 200).add_noise(11, 20);
    b.clear_mask(0, 0, kW, 60).clear_mask(0, 0, 90, kH).clear_mask(250, 250, 400, 400);
    RgbaRaster a(kW, kH);
    a.fill_all(color_test::kRed).add_noise(5, 60);
    struct Copy {
        std::vector<Oklab> lab;
        std::vector<float> gradient;
        std::vector<std::uint8_t> interior;
    };
    const auto copy_of = [](const PixelPlanes& p) {
        return Copy{{p.lab.begin(), p.lab.end()}, {p.gradient.begin(), p.gradient.end()},
                    {p.interior.begin(), p.interior.end()}};
    };
    const Copy first = copy_of(planes_of(b));
    for (const std::size_t workers : {1u, 3u, 8u}) {
        std::size_t kept_beside = 0;
        {
            const PixelPlanes other = planes_of(a, workers);
            kept_beside = kept_field_bytes();
        }
        // The other raster's blocks are kept, for the planes below to take.
        EXPECT_GT(kept_field_bytes(), kept_beside) << workers;
        const PixelPlanes again = planes_of(b, workers);
        ASSERT_EQ(again.lab.size(), first.lab.size());
        for (std::size_t i = 0; i < first.lab.size(); ++i) {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(again.lab[i].L), std::bit_cast<std::uint64_t>(first.lab[i].L)) << i;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(again.lab[i].a), std::bit_cast<std::uint64_t>(first.lab[i].a)) << i;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(again.lab[i].b), std::bit_cast<std::uint64_t>(first.lab[i].b)) << i;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(again.gradient[i]), std::bit_cast<std::uint32_t>(first.gradient[i]))
                << i;
            ASSERT_EQ(again.interior[i], first.interior[i]) << i;
        }
    }
}

// Planes whose background is left unset hold, inside the mask, the values of planes made whole
// (their interior flags everywhere), and after clear_plane_background every value of them, on any
// worker count, where the kept blocks they take still hold another raster's values outside the mask:
// background runs long enough to be streamed and short ones, at a row's start and end, single
// pixels between ink, whole rows at the top and between rows of ink.
TEST(PixelPlanes, BackgroundLeftUnsetIsClearedLater) {
    // Large enough for the Oklab and gradient planes to be kept; a size no other test uses.
    constexpr std::size_t kW = 523;
    constexpr std::size_t kH = 509;
    RgbaRaster b(kW, kH);
    b.fill_all(color_test::kBlue).fill(40, 30, 300, 200, color_test::kYellow, 200).add_noise(11, 20);
    b.clear_mask(0, 0, kW, 40).clear_mask(0, 0, 90, kH).clear_mask(250, 150, 400, 250).clear_mask(kW - 3, 0, kW, kH);
    for (std::size_t x = 420; x < 460; x += 3) b.clear_mask(x, 100, x + 1, kH);
    b.clear_mask(470, 60, 477, 70).clear_mask(480, 60, 489, 300).clear_mask(0, 300, kW, 303).clear_mask(0, 400, kW, 401);
    RgbaRaster a(kW, kH);
    a.fill_all(color_test::kRed).add_noise(5, 60);
    const auto same_lab = [](const Oklab& x, const Oklab& y) {
        return std::bit_cast<std::uint64_t>(x.L) == std::bit_cast<std::uint64_t>(y.L) &&
               std::bit_cast<std::uint64_t>(x.a) == std::bit_cast<std::uint64_t>(y.a) &&
               std::bit_cast<std::uint64_t>(x.b) == std::bit_cast<std::uint64_t>(y.b);
    };
    const PixelPlanes whole = planes_of(b);
    for (const std::size_t workers : {1u, 3u, 8u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        { const PixelPlanes other = planes_of(a, workers); }
        auto unset = build_pixel_planes(b.rgba, b.mask, kW, kH, workers, nullptr, {}, nullptr, PlaneBackground::left_unset);
        ASSERT_TRUE(unset.has_value());
        const auto same_gradient = [&](std::size_t i) {
            return std::bit_cast<std::uint32_t>(unset->gradient[i]) == std::bit_cast<std::uint32_t>(whole.gradient[i]);
        };
        for (std::size_t i = 0; i < kW * kH; ++i) {
            ASSERT_EQ(unset->interior[i], whole.interior[i]) << i;
            if (b.mask[i] != 0) {
                ASSERT_TRUE(same_lab(unset->lab[i], whole.lab[i])) << i;
                ASSERT_TRUE(same_gradient(i)) << i;
            }
        }
        ASSERT_TRUE(clear_plane_background(*unset, b.mask, workers).has_value());
        for (std::size_t i = 0; i < kW * kH; ++i) {
            ASSERT_TRUE(same_lab(unset->lab[i], whole.lab[i])) << i;
            ASSERT_TRUE(same_gradient(i)) << i;
            ASSERT_EQ(unset->interior[i], whole.interior[i]) << i;
        }
    }
}

// The clearing's round waits for nothing but its threads: where the system refuses them it answers
// the worker failure (instead of waiting for a thread that never starts), and clears once threads
// start again.
TEST(PixelPlanes, BackgroundClearedOnceThreadsStartAgain) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer stops a child of a threaded process as soon as it starts a thread";
#endif
    RgbaRaster b(64, 200);
    b.fill_all(color_test::kBlue).clear_mask(0, 0, 64, 90).clear_mask(0, 0, 10, 200);
    auto unset = build_pixel_planes(b.rgba, b.mask, b.w, b.h, 3, nullptr, {}, nullptr, PlaneBackground::left_unset);
    ASSERT_TRUE(unset.has_value());
    const int code = exit_code_where_threads_are_refused([&] {
        const auto refused = clear_plane_background(*unset, b.mask, 4);
        if (refused || !refused.error().starts_with("Native NextGen V4 worker failed: ")) return 6;
        if (!let_threads_start_again()) return 7;
        if (!clear_plane_background(*unset, b.mask, 4)) return 8;
        for (std::size_t i = 0; i < b.w * b.h; ++i) {
            if (b.mask[i] == 0 && (unset->lab[i].L != 0.0 || unset->lab[i].a != 0.0 || unset->lab[i].b != 0.0 ||
                                   unset->gradient[i] != 0.0f)) {
                return 9;
            }
        }
        return 0;
    });
    EXPECT_EQ(code, 0) << "2: a failure thrown, 3: no limit set, 4: a thread started, 6: not the worker failure, "
                          "7: the room not given back, 8: another failure, 9: a background value left";
}

TEST(PixelPlanes, CancelledAfterTheConversion) {
    RgbaRaster r(10, 10);
    r.fill_all(color_test::kRed);
    const CancelFlag cancel = make_cancel_flag();
    raise_cancel_flag(cancel);
    const auto p = build_pixel_planes(r.rgba, r.mask, r.w, r.h, 2, cancel);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), "Native NextGen V4 generation cancelled");
}

}  // namespace
}  // namespace corv
