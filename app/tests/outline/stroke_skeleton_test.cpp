#include "outline/stroke_skeleton.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "outline_fixtures.hpp"

namespace corv {
namespace {

using test::kCell;

// A raster of w x h cells of kCell mm, the listed cells set.
struct Raster {
    std::uint64_t w = 0;
    std::uint64_t h = 0;
    std::vector<std::uint8_t> mask;
    MaskComponentLabels labels;

    Raster(std::uint64_t width, std::uint64_t height) : w(width), h(height), mask(width * height, 0) {}
    void set(std::uint64_t x, std::uint64_t y) { mask[y * w + x] = 1; }
    void fill(std::uint64_t x0, std::uint64_t y0, std::uint64_t x1, std::uint64_t y1) {
        for (std::uint64_t y = y0; y < y1; ++y) {
            for (std::uint64_t x = x0; x < x1; ++x) set(x, y);
        }
    }
    const MaskComponentLabels& label() {
        labels = label_mask_components(mask, w, h, static_cast<double>(w) * kCell, static_cast<double>(h) * kCell);
        return labels;
    }
};

// A ring round cells [x0, x1) x [y0, y1), a little inside their outer edges.
Ring around(double x0, double y0, double x1, double y1) {
    return test::rect(x0 * kCell + 0.01, y0 * kCell + 0.01, x1 * kCell - 0.01, y1 * kCell - 0.01);
}

TEST(StrokeSkeleton, BarThinsToOneLineFromItsLeftEnd) {
    Raster r(60, 20);
    r.fill(10, 8, 50, 11);  // 3 cells high, 40 long
    const auto path = extract_stroke_medial_path(around(10, 8, 50, 11), r.label());
    ASSERT_TRUE(path);
    EXPECT_EQ(path->interior_cells.size(), 120u);
    ASSERT_GE(path->points.size(), 30u);
    EXPECT_LT(path->points.front().x, path->points.back().x);
    for (const OutlinePoint& q : path->points) EXPECT_DOUBLE_EQ(q.y, 9.5 * kCell);
    EXPECT_DOUBLE_EQ(path->length, path->cumulative.back());
    EXPECT_DOUBLE_EQ(path->cumulative.front(), 0);
}

TEST(StrokeSkeleton, RefusesTinyHugeSplitAndLoopedStrokes) {
    {
        Raster r(20, 20);
        r.fill(5, 5, 7, 7);  // 4 cells
        EXPECT_FALSE(extract_stroke_medial_path(around(5, 5, 7, 7), r.label()));
    }
    {
        Raster r(120, 60);
        r.fill(5, 5, 105, 35);  // 3,000 cells
        EXPECT_FALSE(extract_stroke_medial_path(around(5, 5, 105, 35), r.label()));
    }
    {
        Raster r(60, 20);
        r.fill(10, 8, 25, 11);
        r.fill(30, 8, 50, 11);  // two components under one ring
        EXPECT_FALSE(extract_stroke_medial_path(around(10, 8, 50, 11), r.label()));
    }
    {
        Raster r(40, 40);
        r.fill(5, 5, 30, 30);
        for (std::uint64_t y = 8; y < 27; ++y) {
            for (std::uint64_t x = 8; x < 27; ++x) r.mask[y * r.w + x] = 0;  // a band 3 cells wide round a hole
        }
        EXPECT_FALSE(extract_stroke_medial_path(around(5, 5, 30, 30), r.label()));
    }
    {
        Raster r(300, 300);
        r.fill(10, 10, 20, 12);
        EXPECT_FALSE(extract_stroke_medial_path(around(0, 0, 300, 300), r.label()));  // window too large
    }
}

TEST(StrokeSkeleton, ShortSpursAreToleratedLongOnesAreNot) {
    for (const std::uint64_t arm : {3u, 7u}) {
        Raster r(70, 30);
        r.fill(10, 10, 60, 13);             // the long bar
        r.fill(30, 13, 33, 13 + arm + 1);  // an arm hanging down from its middle
        const auto path = extract_stroke_medial_path(around(0, 0, 70, 30), r.label());
        if (arm <= 3) {
            EXPECT_TRUE(path) << arm;
        } else {
            EXPECT_FALSE(path) << arm;
        }
    }
}

TEST(StrokeSkeleton, ThinningRules) {
    EXPECT_FALSE(thin_stroke_raster(2, 5, std::vector<std::uint8_t>(10, 1)));
    EXPECT_FALSE(thin_stroke_raster(5, 5, std::vector<std::uint8_t>(24, 1)));
    // A single line stays; border cells are never examined.
    std::vector<std::uint8_t> line(5 * 7, 0);
    for (int x = 1; x < 6; ++x) line[2 * 7 + static_cast<std::size_t>(x)] = 1;
    const auto kept = thin_stroke_raster(7, 5, line);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, line);
    // A 3 x 3 block shrinks to its centre and stays there.
    std::vector<std::uint8_t> block(7 * 7, 0);
    for (int y = 2; y < 5; ++y) {
        for (int x = 2; x < 5; ++x) block[static_cast<std::size_t>(y * 7 + x)] = 1;
    }
    const auto thinned = thin_stroke_raster(7, 7, block);
    ASSERT_TRUE(thinned);
    std::size_t set = 0;
    for (const std::uint8_t b : *thinned) set += b;
    EXPECT_LE(set, 2u);
    EXPECT_GE(set, 1u);
}

}  // namespace
}  // namespace corv

namespace corv {
namespace {

// Zhang-Suen by hand: every step of these fixtures is worked through in the comments.
TEST(StrokeSkeleton, HandCheckedThinningFixtures) {
    // A 4 x 2 block: the first sub-pass clears both end columns and the whole lower row (each has
    // one 0-to-1 transition and no E-S-W triple); (2,1) and (3,1) keep E, S and W set. Then both
    // have a single neighbour and stay.
    std::vector<std::uint8_t> block = {
        0, 0, 0, 0, 0, 0,  //
        0, 1, 1, 1, 1, 0,  //
        0, 1, 1, 1, 1, 0,  //
        0, 0, 0, 0, 0, 0,
    };
    const std::vector<std::uint8_t> block_out = {
        0, 0, 0, 0, 0, 0,  //
        0, 0, 1, 1, 0, 0,  //
        0, 0, 0, 0, 0, 0,  //
        0, 0, 0, 0, 0, 0,
    };
    EXPECT_EQ(thin_stroke_raster(6, 4, block), block_out);
    // A plus sign: the centre has four transitions and stays; each arm has one and goes in the
    // first sub-pass.
    std::vector<std::uint8_t> plus = {
        0, 0, 0, 0, 0,  //
        0, 0, 1, 0, 0,  //
        0, 1, 1, 1, 0,  //
        0, 0, 1, 0, 0,  //
        0, 0, 0, 0, 0,
    };
    std::vector<std::uint8_t> plus_out(25, 0);
    plus_out[12] = 1;
    EXPECT_EQ(thin_stroke_raster(5, 5, plus), plus_out);
    // A one-cell diagonal: the end cells have one neighbour, the inner ones two with two
    // transitions each (towards SE and towards NW): nothing changes.
    std::vector<std::uint8_t> diagonal(36, 0);
    for (int k = 1; k < 5; ++k) diagonal[static_cast<std::size_t>(k * 6 + k)] = 1;
    std::vector<std::uint8_t> expected = diagonal;
    const auto thinned = thin_stroke_raster(6, 6, diagonal);
    ASSERT_TRUE(thinned);
    EXPECT_EQ(*thinned, expected);
}

}  // namespace
}  // namespace corv
