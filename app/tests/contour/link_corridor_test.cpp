#include "contour/link_corridor.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corv {
namespace {

// Rows of '#' (foreground) and '.' (background).
struct Picture {
    std::uint64_t w = 0, h = 0;
    std::vector<std::uint8_t> bytes;
    explicit Picture(const std::vector<std::string>& rows) : w(rows[0].size()), h(rows.size()) {
        for (const auto& r : rows)
            for (char ch : r) bytes.push_back(ch == '#' ? 1 : 0);
    }
};

// Pixels of 100 units: the centre of pixel (column c, row r) is (100c + 50, 100r + 50).
std::int64_t corridor_centre(std::int64_t pixel) { return 100 * pixel + 50; }

TEST(CorridorLabels, NumberedByFirstPixelInRasterOrder) {
    const Picture p({"..#..#",
                     ".#...#",
                     "#..#..",
                     "......"});
    const CorridorMap map = label_corridors(p.bytes, p.w, p.h, 600, 400);
    // The diagonal chain from (2,0) down to (0,2) is one component; (5,0)-(5,1) another; (3,2) a third.
    const std::vector<std::uint32_t> expected = {0, 0, 1, 0, 0, 2,
                                                 0, 1, 0, 0, 0, 2,
                                                 1, 0, 0, 3, 0, 0,
                                                 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(map.labels, expected);
    EXPECT_EQ(map.frame_w, 600.0);
}

TEST(CorridorConnects, Cases) {
    const Picture u({"#######",
                     "##...##",
                     "##...##",
                     "##...##",
                     "#######"});
    const CorridorMap map = label_corridors(u.bytes, u.w, u.h, 700, 500);
    struct Case {
        std::int64_t ax, ay, bx, by;
        bool connects;
        const char* what;
    };
    const Case cases[] = {
        {corridor_centre(0), corridor_centre(0), corridor_centre(0) + 30, corridor_centre(0) + 20, true, "same pixel"},
        {corridor_centre(0), corridor_centre(0), corridor_centre(6), corridor_centre(0), true, "along the top bar"},
        {corridor_centre(1), corridor_centre(2), corridor_centre(5), corridor_centre(2), false, "across the hole"},
        {corridor_centre(0), corridor_centre(1), corridor_centre(0), corridor_centre(3), true, "down the left arm"},
        {corridor_centre(3), corridor_centre(2), corridor_centre(0), corridor_centre(0), false, "a stone on background"},
        {-10, corridor_centre(0), corridor_centre(1), corridor_centre(0), false, "a stone outside the raster"},
        {corridor_centre(0), corridor_centre(0), 700, corridor_centre(0), false, "a stone just beyond the right edge"},
    };
    for (const Case& c : cases) EXPECT_EQ(corridor_connects(map, c.ax, c.ay, c.bx, c.by), c.connects) << c.what;
}

TEST(CorridorConnects, DiagonalStepsAndGaps) {
    // Two blocks touching only at one corner: (1,1) and (2,2) meet at the point (200, 200).
    const Picture corner({"##..",
                          "##..",
                          "..##",
                          "..##"});
    const CorridorMap map = label_corridors(corner.bytes, 4, 4, 400, 400);
    EXPECT_EQ(map.labels[0], map.labels[15]);
    EXPECT_TRUE(corridor_connects(map, 150, 150, 250, 250));  // through the corner itself
    // Slightly off the diagonal: samples near the corner fall in the corner halves of the background
    // pixels (1,2) and (2,1).
    // The line y = x + 0.3 (pixels) samples (1.85, 2.15) in pixel (1, 2), within its half towards (2, 2).
    EXPECT_TRUE(corridor_connects(map, 120, 150, 250, 280));
    // The line y = x - 1.4 crosses background pixels away from any such corner.
    EXPECT_FALSE(corridor_connects(map, 150, 10, 350, 210));

    // A one-pixel background gap with foreground on its left and right.
    const Picture gap({"#.#",
                       "###"});
    const CorridorMap g = label_corridors(gap.bytes, 3, 2, 300, 200);
    EXPECT_EQ(g.labels[0], g.labels[2]);
    EXPECT_FALSE(corridor_connects(g, 50, 50, 250, 50));
}

TEST(CorridorConnects, DetourBeyondTheBudget) {
    // A U whose arms face each other across two background columns: the straight line fails.
    const Picture u({"#..#",
                     "#..#",
                     "#..#",
                     "####"});
    const CorridorMap map = label_corridors(u.bytes, 4, 4, 400, 400);
    EXPECT_FALSE(corridor_connects(map, corridor_centre(0), corridor_centre(0), corridor_centre(3), corridor_centre(0)));
    // Along the bottom the straight line and a short path exist.
    EXPECT_TRUE(corridor_connects(map, corridor_centre(0), corridor_centre(3), corridor_centre(3), corridor_centre(3)));
    // A bent stroke whose straight line stays on it diagonally but whose path is long enough.
    const Picture l({"#...",
                     "#...",
                     "#...",
                     "####"});
    const CorridorMap lm = label_corridors(l.bytes, 4, 4, 400, 400);
    EXPECT_FALSE(corridor_connects(lm, corridor_centre(0), corridor_centre(0), corridor_centre(3), corridor_centre(3)));  // the line leaves
}

}  // namespace
}  // namespace corv
