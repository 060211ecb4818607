#include "contour/contour_path.hpp"

#include <gtest/gtest.h>

namespace corv {
namespace {

// A closed square of side 10 (perimeter 40) with a zero-length segment after its second corner.
ContourPath square() {
    ContourPath p;
    p.points = {{0, 0}, {10, 0}, {10, 10}, {10, 10}, {0, 10}, {0, 0}};
    p.cumulative = {0, 10, 20, 20, 30, 40};
    p.perimeter = 40;
    return p;
}

TEST(ContourPath, PointAtArcPosition) {
    const ContourPath p = square();
    struct Case {
        double s;
        PathPoint point;
    };
    for (const Case c : {Case{0, {0, 0}}, Case{40, {0, 0}}, Case{-1, {0, 1}}, Case{10, {10, 0}}, Case{15, {10, 5}},
                         Case{20, {10, 10}}, Case{25, {5, 10}}, Case{85, {5, 0}}, Case{-35, {5, 0}}}) {
        EXPECT_EQ(path_point_at_arc(p, c.s), c.point) << c.s;
        std::size_t cursor = 0;
        EXPECT_EQ(path_point_at(p, c.s, cursor), c.point) << c.s;
    }
}

TEST(ContourPath, CursorMovesForwardAndFallsBack) {
    const ContourPath p = square();
    std::size_t cursor = 0;
    EXPECT_EQ(path_point_at(p, 5, cursor), (PathPoint{5, 0}));
    EXPECT_EQ(cursor, 0u);
    EXPECT_EQ(path_point_at(p, 25, cursor), (PathPoint{5, 10}));
    EXPECT_EQ(cursor, 3u);  // the zero-length segment 2 is passed: s < cumulative[3] fails there
    EXPECT_EQ(path_point_at(p, 12, cursor), (PathPoint{10, 2}));  // behind the cursor: binary search
    EXPECT_EQ(cursor, 1u);
    cursor = 99;  // at or beyond the last segment
    EXPECT_EQ(path_point_at(p, 35, cursor), (PathPoint{0, 5}));
    EXPECT_EQ(cursor, 4u);
    cursor = 4;
    EXPECT_EQ(path_point_at(p, 32, cursor), (PathPoint{0, 8}));
    EXPECT_EQ(cursor, 4u);
}

TEST(ContourPath, ShortSegmentsInterpolateFromTheirStart) {
    ContourPath p;
    p.points = {{0, 0}, {1e-13, 0}, {5, 0}};
    p.cumulative = {0, 1e-13, 5};
    p.perimeter = 5;
    std::size_t cursor = 0;
    EXPECT_EQ(path_point_at_arc(p, 5e-14), (PathPoint{0, 0}));
    EXPECT_EQ(path_point_at(p, 5e-14, cursor), (PathPoint{0, 0}));
}

}  // namespace
}  // namespace corv
