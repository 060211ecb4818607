/*
 * Checks squared_distance_to_segment against squares worked out by hand, with the nearest point
 * inside the segment, at either end, or on a segment of no length.
 */
#include "common/point_segment_distance.hpp"

#include <gtest/gtest.h>

namespace corv {
namespace {

TEST(PointSegmentDistance, ProjectionClampedToTheEnds) {
    struct Case {
        const char* what;
        double px, py, ax, ay, bx, by;
        double squared;
    };
    // Past the second end the nearest point is (4, 0), so (6, 2) gives 2*2 + 2*2 = 8.
    const Case cases[] = {
        {"beside the segment", 2, 3, 0, 0, 4, 0, 9},
        {"on the segment", 3, 0, 0, 0, 4, 0, 0},
        {"before the first end", -1, 1, 0, 0, 4, 0, 2},
        {"past the second end", 6, 2, 0, 0, 4, 0, 8},
        {"a slanted segment", 0, 2, 0, 0, 2, 2, 2},
        {"the segment reversed", 6, 2, 4, 0, 0, 0, 8},
        {"a segment of no length", 4, 5, 1, 1, 1, 1, 25},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(squared_distance_to_segment(c.px, c.py, c.ax, c.ay, c.bx, c.by), c.squared) << c.what;
    }
}

}  // namespace
}  // namespace corv
