#include "contour/link_corridor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contour/component_labels.hpp"

namespace corv {
namespace {

// Rows of '#' (foreground) and '.' (background), with the component labels a region's analysis
// keeps for them.
struct Picture {
    std::uint64_t w = 0, h = 0;
    std::vector<std::uint8_t> bytes;
    LabelPlane plane;
    explicit Picture(const std::vector<std::string>& rows) : w(rows[0].size()), h(rows.size()) {
        for (const auto& r : rows)
            for (char ch : r) bytes.push_back(ch == '#' ? 1 : 0);
        plane = label_components(bytes, w, h);
    }
    CorridorMap map(std::int64_t frame_w, std::int64_t frame_h) const {
        return corridor_map(bytes, plane.labels, w, h, frame_w, frame_h);
    }
};

// Pixels of 100 units: the centre of pixel (column c, row r) is (100c + 50, 100r + 50).
std::int64_t corridor_centre(std::int64_t pixel) { return 100 * pixel + 50; }

TEST(CorridorConnects, OnlyWithinOneComponentOfTheLabels) {
    const Picture p({"..#..#",
                     ".#...#",
                     "#..#..",
                     "......"});
    const CorridorMap map = p.map(600, 400);
    EXPECT_EQ(map.frame_w, 600.0);
    // (5,0)-(5,1) is one component; (3,2) another, a pixel off its corner.
    EXPECT_TRUE(corridor_connects(map, corridor_centre(5), corridor_centre(0), corridor_centre(5), corridor_centre(1)));
    EXPECT_FALSE(corridor_connects(map, corridor_centre(5), corridor_centre(1), corridor_centre(3), corridor_centre(2)));
    EXPECT_FALSE(corridor_connects(map, corridor_centre(1), corridor_centre(1), corridor_centre(3), corridor_centre(2)));
}

TEST(CorridorConnects, LabelsOfAnotherSizeThanTheRasterConnectNothing) {
    const Picture p({"####",
                     "####"});
    const std::vector<std::uint32_t> none;
    const std::vector<std::uint32_t> short_plane(p.plane.labels.begin(), p.plane.labels.end() - 1);
    for (const auto* labels : {&none, &short_plane}) {
        const CorridorMap map = corridor_map(p.bytes, *labels, p.w, p.h, 400, 200);
        EXPECT_FALSE(corridor_connects(map, corridor_centre(0), corridor_centre(0), corridor_centre(3), corridor_centre(1)))
            << labels->size() << " labels";
    }
    // The plane of the raster's own size still connects the block.
    EXPECT_TRUE(corridor_connects(p.map(400, 200), corridor_centre(0), corridor_centre(0), corridor_centre(3),
                                  corridor_centre(1)));
}

TEST(CorridorConnects, Cases) {
    const Picture u({"#######",
                     "##...##",
                     "##...##",
                     "##...##",
                     "#######"});
    const CorridorMap map = u.map(700, 500);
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
    const CorridorMap map = corner.map(400, 400);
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
    const CorridorMap g = gap.map(300, 200);
    EXPECT_EQ(g.labels[0], g.labels[2]);
    EXPECT_FALSE(corridor_connects(g, 50, 50, 250, 50));
}

TEST(CorridorConnects, DetourBeyondTheBudget) {
    // A U whose arms face each other across two background columns: the straight line fails.
    const Picture u({"#..#",
                     "#..#",
                     "#..#",
                     "####"});
    const CorridorMap map = u.map(400, 400);
    EXPECT_FALSE(corridor_connects(map, corridor_centre(0), corridor_centre(0), corridor_centre(3), corridor_centre(0)));
    // Along the bottom the straight line and a short path exist.
    EXPECT_TRUE(corridor_connects(map, corridor_centre(0), corridor_centre(3), corridor_centre(3), corridor_centre(3)));
    // A bent stroke whose straight line stays on it diagonally but whose path is long enough.
    const Picture l({"#...",
                     "#...",
                     "#...",
                     "####"});
    const CorridorMap lm = l.map(400, 400);
    EXPECT_FALSE(corridor_connects(lm, corridor_centre(0), corridor_centre(0), corridor_centre(3), corridor_centre(3)));  // the line leaves
}

}  // namespace
}  // namespace corv
