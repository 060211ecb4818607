#include "contour/component_labels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "contour/contour_fixtures.hpp"

namespace corv {
namespace {

using test::TestMask;

// Rows of '#' (foreground) and '.' (background).
TestMask drawn(const std::vector<std::string>& rows) {
    TestMask m{rows[0].size(), rows.size(), {}};
    for (const auto& row : rows)
        for (const char c : row) m.bytes.push_back(c == '#' ? 1 : 0);
    return m;
}

struct PlaneSummary {
    std::vector<std::uint64_t> label_pixels;
    std::vector<std::uint64_t> counter_pixels;
    std::vector<std::uint8_t> label_kind;
};

TEST(LabelComponents, Cases) {
    struct Case {
        const char* what;
        std::vector<std::string> rows;
        PlaneSummary expected;
    };
    const Case cases[] = {
        {"one pixel", {"...", ".#.", "..."}, {{0, 1}, {0}, {0, 0}}},
        {"corner-touching pixels are one component", {"....", ".#..", "..#.", "...."}, {{0, 2}, {0}, {0, 0}}},
        {"a pixel enclosed by eight", {".....", ".###.", ".#.#.", ".###.", "....."}, {{0, 8}, {0, 1}, {0, 0}}},
        {"background touching the outside only diagonally is a counter",
         {"....", ".##.", "#.#.", ".#..", "...."},
         {{0, 5}, {0, 1}, {0, 0}}},
        {"ring with a dot", {".......", ".#####.", ".#...#.", ".#.#.#.", ".#...#.", ".#####.", "......."},
         {{0, 16, 1}, {0, 8}, {0, 0, 2}}},
        {"a shape on the border with a notch open to the border", {"###", "#.#", "#.#"}, {{0, 7}, {0}, {0, 0}}},
        {"a closed hole on the border is a counter", {"###", "#.#", "###"}, {{0, 8}, {0, 1}, {0, 0}}},
        {"empty", {"...", "..."}, {{0}, {0}, {0}}},
    };
    for (const Case& c : cases) {
        const TestMask m = drawn(c.rows);
        for (const bool whole : {false, true}) {
            const LabelPlane p = whole ? label_components_whole_raster(m.bytes, m.w, m.h)
                                       : label_components(m.bytes, m.w, m.h);
            EXPECT_EQ(p.label_pixels, c.expected.label_pixels) << c.what;
            EXPECT_EQ(p.counter_pixels, c.expected.counter_pixels) << c.what;
            EXPECT_EQ(p.label_kind, c.expected.label_kind) << c.what;
            ASSERT_EQ(p.labels.size(), m.w * m.h);
            ASSERT_EQ(p.counter_mask.size(), m.w * m.h);
            for (std::size_t i = 0; i < m.bytes.size(); ++i) {
                EXPECT_EQ(p.labels[i] != 0, m.bytes[i] != 0) << c.what;
                EXPECT_EQ(p.counter_mask[i] != 0, p.counter_labels[i] != 0) << c.what;
                EXPECT_FALSE(m.bytes[i] != 0 && p.counter_mask[i] != 0) << c.what;
            }
        }
    }
}

TEST(LabelComponents, NumberedInRasterOrderOfFirstPixels) {
    const TestMask m = drawn({"..#", "#..", "..#"});
    const LabelPlane p = label_components(m.bytes, m.w, m.h);
    EXPECT_EQ(std::vector<std::uint32_t>(p.labels.begin(), p.labels.end()),
              (std::vector<std::uint32_t>{0, 0, 1, 2, 0, 0, 0, 0, 3}));
    const TestMask ring = drawn({".......", ".#####.", ".#...#.", ".#.#.#.", ".#...#.", ".#####.", "......."});
    const LabelPlane r = label_components(ring.bytes, ring.w, ring.h);
    EXPECT_EQ(r.labels[3 * 7 + 3], 2u);
    EXPECT_EQ(r.counter_labels[2 * 7 + 2], 1u);
    EXPECT_EQ(r.counter_labels[3 * 7 + 3], 0u);  // the dot is not part of the hole
}

TEST(LabelComponents, ZeroSizeGivesTheEmptyPlane) {
    const LabelPlane p = label_components({}, 0, 5);
    EXPECT_TRUE(p.labels.empty());
    EXPECT_EQ(p.label_pixels, std::vector<std::uint64_t>{0});
    EXPECT_EQ(p.label_kind, std::vector<std::uint8_t>{0});
}

TEST(LabelComponents, BoundedEqualsWholeRaster) {
    for (std::uint32_t seed = 0; seed < 200; ++seed) {
        const std::uint64_t w = 10 + seed % 23, h = 8 + seed % 17;
        const TestMask m = seed % 3 == 0 ? test::noise_mask(w, h, seed, 0.55) : test::blob_mask(w, h, seed, 7);
        TestMask binary = m;
        for (auto& b : binary.bytes) b = b != 0 ? 1 : 0;
        const LabelPlane bounded = label_components(m.bytes, w, h);
        ASSERT_EQ(bounded, label_components_whole_raster(m.bytes, w, h)) << seed;
        ASSERT_EQ(bounded, label_components(binary.bytes, w, h)) << seed;
    }
}

// Rows far wider than the sixteen bytes the run search reads at once, with runs starting and ending
// at every offset and foreground bytes other than 1.
TEST(LabelComponents, BoundedEqualsWholeRasterOnWideRows) {
    for (std::uint32_t seed = 0; seed < 40; ++seed) {
        const std::uint64_t w = 33 + (seed * 29) % 170, h = 6 + seed % 11;
        const TestMask m = seed % 2 == 0 ? test::noise_mask(w, h, seed, 0.2 + 0.02 * seed) : test::blob_mask(w, h, seed, 9);
        ASSERT_EQ(label_components(m.bytes, w, h), label_components_whole_raster(m.bytes, w, h)) << seed;
    }
}

// The counter planes of a raster this size come back, once a plane ends, to the next plane of the
// size, and so do the component labels of a raster of a megabyte or more: each must read as zero
// outside its own counters and components whatever the planes before it held (copies and planes let
// go in any order among them).
TEST(LabelComponents, PlanesOfOneSizeInTurnEqualTheWholeRasterForm) {
    // planes of 81 KB and 325 KB; then labels of 1.1 MB, a kept block
    for (const auto& [w, h] : {std::pair<std::uint64_t, std::uint64_t>{320, 260}, {600, 480}}) {
        std::vector<LabelPlane> held;
        for (std::uint32_t seed = 0; seed < 12; ++seed) {
            const TestMask m = seed % 2 == 0 ? test::blob_mask(w, h, seed, 40) : test::noise_mask(w, h, seed, 0.6);
            const LabelPlane bounded = label_components(m.bytes, w, h);
            ASSERT_EQ(bounded, label_components_whole_raster(m.bytes, w, h)) << w << " " << seed;
            if (seed % 3 == 0) held.push_back(bounded);  // a copy outlives its plane
            if (seed % 4 == 3) held.clear();
        }
    }
}

// The plane whose runs are found and whose labels are written in blocks of rows on a team is the
// one-thread plane: components and counters that meet only across a block's edge, or only in a late
// row, long after their first runs; touching diagonally across an edge (eight-connected ink) or not
// at all (four-connected background); a box on the raster's border (nothing to grow into) or well
// inside it (rows outside it written as zero); fewer rows than members; noise and blobs.
TEST(LabelComponents, InBlocksOnATeamIsTheOneThreadPlane) {
    std::vector<TestMask> masks = {
        drawn({"..........", ".#......#.", ".#......#.", ".#......#.", ".#......#.", ".#......#.", ".#......#.",
               ".#......#.", ".#......#.", ".#......#.", ".#......#.", ".########.", ".........."}),
        drawn({"#.........", ".#........", "..#.......", "...#......", "....#.....", ".....#....", "......#...",
               ".......#..", "........#.", ".........#"}),
        drawn({"##########", "#........#", "#.######.#", "#.#....#.#", "#.#.##.#.#", "#.#.##.#.#", "#.#....#.#",
               "#.######.#", "#........#", "##########"}),
        drawn({"...........", "...........", "...#####...", "...#...#...", "....#.#....", "...#...#...",
               "...#####...", "...........", "...........", "...........", "...........", "..........."}),
        drawn({"..#..#..#..", "...........", "..........."}),
        drawn({"###", "###"}),
        drawn({"....", "....", "...."}),
    };
    for (std::uint32_t seed = 0; seed < 24; ++seed) {
        const std::uint64_t w = 8 + (seed * 13) % 70, h = 2 + (seed * 7) % 53;
        masks.push_back(seed % 2 == 0 ? test::noise_mask(w, h, seed, 0.3 + 0.05 * (seed % 7))
                                      : test::blob_mask(w, h, seed, 12));
    }
    // A round whose first member does its part and whose others fail: done again on this thread.
    const TeamRound failing = [](std::size_t count, const std::function<void(std::size_t)>& body) {
        body(0);
        if (count > 1) throw std::runtime_error("a member failed");
    };
    for (std::size_t k = 0; k < masks.size(); ++k) {
        const TestMask& m = masks[k];
        const std::optional<PixelBox> box = foreground_box(m.bytes, m.w, m.h);
        const LabelPlane plain = label_components(m.bytes, m.w, m.h);
        for (const unsigned workers : {1u, 2u, 3u, 5u, 8u, 12u}) {
            for (const TeamRound* order : {&test::kForwards, &test::kBackwards, &failing}) {
                ASSERT_EQ(label_components(m.bytes, m.w, m.h, box, *order, workers), plain) << k << " " << workers;
            }
        }
        run_scoped_team(4, [&](const TeamRound& round, const TeamRound&) {
            ASSERT_EQ(label_components(m.bytes, m.w, m.h, box, round, 4), plain) << k;
        });
    }
}

TEST(ForegroundBox, SpansEveryForegroundPixel) {
    const TestMask m = drawn({"......", "...#..", ".#....", "....#.", "......"});
    EXPECT_EQ(foreground_box(m.bytes, m.w, m.h), (PixelBox{1, 4, 1, 3}));
    EXPECT_EQ(foreground_box(drawn({"..."}).bytes, 3, 1), std::nullopt);
    // A few pixels anywhere in rows of many widths: the box of a plain scan.
    for (std::uint32_t seed = 0; seed < 60; ++seed) {
        const std::uint64_t w = 1 + (seed * 13) % 90, h = 1 + seed % 7;
        const TestMask sparse = test::noise_mask(w, h, seed, 0.03 + 0.01 * (seed % 5));
        std::optional<PixelBox> plain;
        for (std::uint64_t y = 0; y < h; ++y)
            for (std::uint64_t x = 0; x < w; ++x) {
                if (sparse.at(y, x) == 0) continue;
                if (!plain) plain = PixelBox{x, x, y, y};
                plain->min_x = std::min(plain->min_x, x);
                plain->max_x = std::max(plain->max_x, x);
                plain->max_y = y;
            }
        EXPECT_EQ(foreground_box(sparse.bytes, w, h), plain) << seed;
    }
}

// The box found in blocks of rows on a team is the plain scan's: foreground in the first or last rows
// only, in one middle row, in a block's edge rows, touching the border, none at all, fewer rows than
// members.
TEST(ForegroundBox, InBlocksOnATeamIsTheOneThreadBox) {
    std::vector<TestMask> masks = {
        drawn({"......", "...#..", ".#....", "....#.", "......"}),
        drawn({"#.....", "......", "......", "......", "......", "......", "......", ".....#"}),
        drawn({"......", "......", "......", "..#...", "......", "......", "......", "......"}),
        drawn({"......", "......", "......", "......"}),
        drawn({"..#..."}),
        drawn({"######", "######"}),
    };
    for (std::uint32_t seed = 0; seed < 30; ++seed) {
        const std::uint64_t w = 1 + (seed * 13) % 90, h = 1 + (seed * 7) % 41;
        masks.push_back(test::noise_mask(w, h, seed, 0.002 + 0.01 * (seed % 5)));
    }
    for (std::size_t k = 0; k < masks.size(); ++k) {
        const TestMask& m = masks[k];
        const std::optional<PixelBox> plain = foreground_box(m.bytes, m.w, m.h);
        for (const unsigned workers : {1u, 2u, 3u, 5u, 8u, 12u}) {
            for (const TeamRound* order : {&test::kForwards, &test::kBackwards}) {
                EXPECT_EQ(foreground_box(m.bytes, m.w, m.h, *order, workers), plain) << k << " " << workers;
            }
        }
        run_scoped_team(4, [&](const TeamRound& round, const TeamRound&) {
            EXPECT_EQ(foreground_box(m.bytes, m.w, m.h, round, 4), plain) << k;
        });
    }
}

}  // namespace
}  // namespace corv
