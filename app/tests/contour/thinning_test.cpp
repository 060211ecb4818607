#include "contour/thinning.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "common/scoped_workers.hpp"
#include "contour/component_labels.hpp"
#include "contour/contour_fixtures.hpp"

namespace corv {
namespace {

using test::TestMask;

// Zhang and Suen's thinning straight from its definition: every sub-iteration re-examines every pixel
// of the raster (background outside it).
std::vector<std::uint8_t> reference_thinning(std::vector<std::uint8_t> img, std::uint64_t w, std::uint64_t h) {
    auto at = [&](std::int64_t x, std::int64_t y) -> int {
        if (x < 0 || y < 0 || x >= static_cast<std::int64_t>(w) || y >= static_cast<std::int64_t>(h)) return 0;
        return img[static_cast<std::uint64_t>(y) * w + static_cast<std::uint64_t>(x)];
    };
    for (bool changed = true; changed;) {
        changed = false;
        for (int step = 0; step < 2; ++step) {
            std::vector<std::uint64_t> gone;
            for (std::int64_t y = 0; y < static_cast<std::int64_t>(h); ++y)
                for (std::int64_t x = 0; x < static_cast<std::int64_t>(w); ++x) {
                    if (!at(x, y)) continue;
                    const int p[8] = {at(x, y - 1), at(x + 1, y - 1), at(x + 1, y), at(x + 1, y + 1),
                                      at(x, y + 1), at(x - 1, y + 1), at(x - 1, y), at(x - 1, y - 1)};
                    int b = 0, a = 0;
                    for (int k = 0; k < 8; ++k) {
                        b += p[k];
                        a += (!p[k] && p[(k + 1) % 8]) ? 1 : 0;
                    }
                    if (b < 2 || b > 6 || a != 1) continue;
                    const int n = p[0], e = p[2], s = p[4], wv = p[6];
                    const bool del = step == 0 ? (n * e * s == 0 && e * s * wv == 0) : (n * e * wv == 0 && n * s * wv == 0);
                    if (del) gone.push_back(static_cast<std::uint64_t>(y) * w + static_cast<std::uint64_t>(x));
                }
            for (const auto i : gone) img[i] = 0;
            changed = changed || !gone.empty();
        }
    }
    return img;
}

std::vector<std::string> picture(const std::vector<std::uint8_t>& img, std::uint64_t w, std::uint64_t h) {
    std::vector<std::string> rows;
    for (std::uint64_t y = 0; y < h; ++y) {
        std::string row;
        for (std::uint64_t x = 0; x < w; ++x) row += img[y * w + x] ? '#' : '.';
        rows.push_back(row);
    }
    return rows;
}

TEST(Thinning, Blocks) {
    struct Case {
        const char* what;
        std::uint64_t w, h;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"3 x 3 keeps its centre", 3, 3, {"...", ".#.", "..."}},
        {"2 x 2 disappears", 2, 2, {"..", ".."}},
        {"7 x 3", 7, 3, {".......", ".####..", "......."}},
        {"9 x 5", 9, 5, {".........", ".........", "..####...", ".........", "........."}},
        {"a single pixel", 1, 1, {"#"}},
        {"a one-pixel line", 6, 1, {"######"}},
    };
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> full(c.w * c.h, 1);
        for (const bool whole : {false, true}) {
            const auto out = whole ? thin_mask_whole_raster(full, c.w, c.h, nullptr) : thin_mask(full, c.w, c.h, nullptr);
            ASSERT_TRUE(out.has_value());
            EXPECT_EQ(picture(*out, c.w, c.h), c.expected) << c.what << (whole ? " (whole raster)" : "");
        }
    }
    // Blocks away from the border thin the same way.
    TestMask m = test::empty_mask(13, 9);
    test::paint_rect(m, 2, 2, 11, 7);
    const auto out = thin_mask(m.bytes, 13, 9, nullptr);
    EXPECT_EQ(picture(*out, 13, 9)[4], "....####.....");
}

TEST(Thinning, TablesHoldTheTwoDeleteRules) {
    const ThinningTables t = build_thinning_tables();
    // East, south-east and south set: a north-west corner pixel is deleted by both sub-iterations.
    EXPECT_EQ(t[0b0001'1100], 1);
    EXPECT_EQ(t[256 + 0b0001'1100], 1);
    // North, east and south set (B = 3, A = 3): never.
    EXPECT_EQ(t[0b0001'0101], 0);
    // East, south and west with south-east and south-west: the first rule keeps it, the second deletes.
    EXPECT_EQ(t[0b0111'1100], 0);
    EXPECT_EQ(t[256 + 0b0111'1100], 1);
    EXPECT_EQ(t[0xFF], 0);
    EXPECT_EQ(t[0], 0);
}

TEST(Thinning, BothFormsEqualTheDefinition) {
    for (std::uint32_t seed = 0; seed < 200; ++seed) {
        const std::uint64_t w = 8 + seed % 29, h = 6 + seed % 23;
        TestMask m = seed % 4 == 0 ? test::noise_mask(w, h, seed, 0.6) : test::blob_mask(w, h, seed, 7);
        for (auto& b : m.bytes) b = b != 0 ? 1 : 0;
        const auto expected = reference_thinning(m.bytes, w, h);
        const auto boxed = thin_mask(m.bytes, w, h, nullptr);
        const auto whole = thin_mask_whole_raster(m.bytes, w, h, nullptr);
        ASSERT_TRUE(boxed && whole);
        ASSERT_EQ(*boxed, expected) << seed;
        ASSERT_EQ(*whole, expected) << seed;
    }
}

// Every neighbour code once, as the first thing the thinning sees: a pixel with each of the 256
// neighbourhoods, spaced so that the patterns fall on every position relative to the boxed form's
// 8 x 8 blocks and never touch one another.
TEST(Thinning, EveryNeighbourhoodThinsAsTheDefinitionSays) {
    const std::uint64_t w = 16 * 5 + 3, h = 16 * 5 + 1;
    TestMask m = test::empty_mask(w, h);
    const std::int64_t dx[8] = {0, 1, 1, 1, 0, -1, -1, -1}, dy[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
    for (unsigned code = 0; code < 256; ++code) {
        const std::int64_t cx = 2 + 5 * (code % 16), cy = 1 + 5 * (code / 16);
        m.bytes[static_cast<std::uint64_t>(cy) * w + static_cast<std::uint64_t>(cx)] = 1;
        for (unsigned k = 0; k < 8; ++k) {
            if (((code >> k) & 1u) == 0) continue;
            m.bytes[static_cast<std::uint64_t>(cy + dy[k]) * w + static_cast<std::uint64_t>(cx + dx[k])] = 1;
        }
    }
    EXPECT_EQ(*thin_mask(m.bytes, w, h, nullptr), reference_thinning(m.bytes, w, h));
}

// Larger masks than the definition can check quickly: the boxed form against the whole-raster form,
// with the foreground's box at odd offsets from the raster's corner and shapes wider than many blocks.
TEST(Thinning, BoxedFormEqualsTheWholeRasterFormOnLargeMasks) {
    for (std::uint32_t seed = 0; seed < 60; ++seed) {
        const std::uint64_t w = 60 + (seed * 37) % 230, h = 50 + (seed * 53) % 190;
        TestMask m = seed % 5 == 0 ? test::noise_mask(w, h, seed, 0.55 + 0.05 * (seed % 7)) : test::blob_mask(w, h, seed, 9);
        if (seed % 3 == 0) test::paint_disc(m, static_cast<double>(w) * 0.4, static_cast<double>(h) * 0.55,
                                            static_cast<double>(std::min(w, h)) * 0.35);
        if (seed % 4 == 1) {
            // Clear a margin so that the box starts away from the raster's first row and column.
            for (std::uint64_t y = 0; y < h; ++y)
                for (std::uint64_t x = 0; x < w; ++x)
                    if (x < 3 + seed % 11 || y < 5 + seed % 9) m.bytes[y * w + x] = 0;
        }
        const auto boxed = thin_mask(m.bytes, w, h, nullptr);
        const auto whole = thin_mask_whole_raster(m.bytes, w, h, nullptr);
        ASSERT_TRUE(boxed && whole);
        ASSERT_EQ(*boxed, *whole) << seed;
    }
}

using test::kBackwards;
using test::kForwards;

void paint_stroke(TestMask& m, double x0, double y0, double x1, double y1, double radius) {
    for (int k = 0; k <= 200; ++k) {
        const double f = k / 200.0;
        test::paint_disc(m, x0 + f * (x1 - x0), y0 + f * (y1 - y0), radius);
    }
}

void expect_same_bits(const ThinnedBits& a, const ThinnedBits& b, const std::string& what) {
    EXPECT_EQ(a.x0, b.x0) << what;
    EXPECT_EQ(a.y0, b.y0) << what;
    EXPECT_EQ(a.width, b.width) << what;
    EXPECT_EQ(a.height, b.height) << what;
    EXPECT_EQ(a.words, b.words) << what;
    EXPECT_EQ(a.bits, b.bits) << what;
}

// The box cut into bands of 8-pixel rows, each band running several sub-iterations alone over rows
// it holds of its neighbours: the result must be the one-thread form's for every cut, fronts of
// deletions crossing band edges in every direction, bands of one block row, more bands than rows.
TEST(Thinning, BandsGiveTheOneThreadResult) {
    struct Case {
        const char* what;
        TestMask mask;
    };
    std::vector<Case> cases;
    {
        TestMask m = test::empty_mask(130, 110);
        paint_stroke(m, 6, 8, 120, 100, 9);  // a thick diagonal through every band edge
        cases.push_back({"diagonal stroke", m});
    }
    {
        TestMask m = test::empty_mask(120, 100);
        paint_stroke(m, 110, 6, 10, 92, 4);
        paint_stroke(m, 10, 20, 115, 30, 3);
        cases.push_back({"crossing strokes", m});
    }
    cases.push_back({"full raster, touching every border", TestMask{70, 67, std::vector<std::uint8_t>(70 * 67, 1)}});
    {
        TestMask m = test::empty_mask(100, 100);
        test::paint_disc(m, 50, 49, 44);  // about forty passes: several rounds
        cases.push_back({"disc", m});
    }
    {
        TestMask m = test::empty_mask(64, 90);
        test::paint_rect(m, 3, 5, 61, 85);  // ten block rows: four bands of 3, 3, 3 and 1
        cases.push_back({"ten block rows", m});
    }
    {
        TestMask m = test::empty_mask(60, 30);
        test::paint_rect(m, 2, 4, 58, 21);  // three block rows, fewer than the bands
        cases.push_back({"three block rows", m});
    }
    {
        TestMask m = test::empty_mask(50, 12);
        test::paint_rect(m, 0, 3, 50, 9);  // one block row: thinned on one thread
        cases.push_back({"one block row", m});
    }
    cases.push_back({"noise", test::noise_mask(97, 83, 11, 0.62)});
    cases.push_back({"blobs", test::blob_mask(150, 140, 5, 9)});
    cases.push_back({"empty", test::empty_mask(40, 30)});
    for (const Case& c : cases) {
        const TestMask& m = c.mask;
        const std::optional<PixelBox> box = foreground_box(m.bytes, m.w, m.h);
        const auto serial = thin_mask_bits(m.bytes, m.w, box, nullptr);
        ASSERT_TRUE(serial.has_value()) << c.what;
        for (const std::size_t bands : {2, 3, 4, 8, 64}) {
            for (const TeamRound* round : {&kForwards, &kBackwards}) {
                const std::string what =
                    std::string(c.what) + ", " + std::to_string(bands) + " bands" + (round == &kBackwards ? ", backwards" : "");
                const auto banded = thin_mask_bits(m.bytes, m.w, box, nullptr, *round, bands);
                ASSERT_TRUE(banded.has_value()) << what;
                expect_same_bits(*banded, *serial, what);
            }
        }
    }
    // On a team's threads.
    const TestMask& disc = cases[3].mask;
    const std::optional<PixelBox> disc_box = foreground_box(disc.bytes, disc.w, disc.h);
    run_scoped_team(4, [&](const TeamRound& round, const TeamRound&) {
        const auto banded = thin_mask_bits(disc.bytes, disc.w, disc_box, nullptr, round, 4);
        ASSERT_TRUE(banded.has_value());
        expect_same_bits(*banded, *thin_mask_bits(disc.bytes, disc.w, disc_box, nullptr), "disc on a team");
    });
}

TEST(Thinning, AnyNonZeroByteIsForeground) {
    for (std::uint32_t seed = 0; seed < 20; ++seed) {
        const std::uint64_t w = 12 + seed % 17, h = 9 + seed % 13;
        TestMask m = test::blob_mask(w, h, seed, 7);
        std::vector<std::uint8_t> ones = m.bytes;
        std::vector<std::uint8_t> bytes = m.bytes;
        for (std::size_t i = 0; i < ones.size(); ++i) {
            ones[i] = m.bytes[i] != 0 ? 1 : 0;
            bytes[i] = m.bytes[i] != 0 ? static_cast<std::uint8_t>(255 - i % 7) : 0;
        }
        const auto expected = reference_thinning(ones, w, h);
        ASSERT_EQ(*thin_mask(bytes, w, h, nullptr), expected) << seed;
        ASSERT_EQ(*thin_mask_whole_raster(bytes, w, h, nullptr), expected) << seed;
    }
}

TEST(Thinning, CancelFlagIsReadBeforeEveryEighthPass) {
    std::atomic<bool> cancel{true};
    // A 9 x 5 block converges within seven passes: the set flag is never read.
    const std::vector<std::uint8_t> small(45, 1);
    EXPECT_TRUE(thin_mask(small, 9, 5, &cancel).has_value());
    EXPECT_TRUE(thin_mask_whole_raster(small, 9, 5, &cancel).has_value());
    // A disc of radius 20 needs more passes.
    TestMask disc = test::empty_mask(44, 44);
    test::paint_disc(disc, 22, 22, 20);
    EXPECT_FALSE(thin_mask(disc.bytes, 44, 44, &cancel).has_value());
    EXPECT_FALSE(thin_mask_whole_raster(disc.bytes, 44, 44, &cancel).has_value());
    cancel = false;
    EXPECT_TRUE(thin_mask(disc.bytes, 44, 44, &cancel).has_value());
    // In bands the flag is read when the one-thread form reads it: a strip of six block rows that
    // converges within seven passes never reads it, the disc does.
    cancel = true;
    TestMask strip = test::empty_mask(60, 48);
    test::paint_rect(strip, 2, 1, 58, 47);
    for (std::uint64_t y = 1; y < 47; ++y)
        for (std::uint64_t x = 10; x < 58; x += 12) strip.bytes[y * 60 + x] = 0;  // columns nine wide
    EXPECT_TRUE(thin_mask(strip.bytes, 60, 48, &cancel).has_value());
    EXPECT_TRUE(thin_mask_bits(strip.bytes, 60, foreground_box(strip.bytes, 60, 48), &cancel, kForwards, 3));
    EXPECT_FALSE(thin_mask_bits(disc.bytes, 44, foreground_box(disc.bytes, 44, 44), &cancel, kForwards, 3));
    cancel = false;
    // An empty mask: the boxed form answers none, the whole-raster form finds nothing to do.
    cancel = true;
    const std::vector<std::uint8_t> empty(20, 0);
    EXPECT_FALSE(thin_mask(empty, 5, 4, &cancel).has_value());
    EXPECT_EQ(thin_mask_whole_raster(empty, 5, 4, &cancel), empty);
    EXPECT_EQ(thin_mask(empty, 5, 4, nullptr), empty);
}

}  // namespace
}  // namespace corv
