#include "contour/contour_path.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "contour/contour_numbers.hpp"
#include "contour/contour_units.hpp"
#include "contour/ring_measures.hpp"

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
        EXPECT_EQ(path_point_bisect(p, c.s), c.point) << c.s;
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

TEST(ContourPath, TangentIsTheUnitDirectionOfTheSegmentHoldingS) {
    const ContourPath p = square();
    struct Case {
        double s;
        PathPoint t;
    };
    for (const Case c : {Case{0, {1, 0}}, Case{5, {1, 0}}, Case{10, {0, 1}}, Case{40, {1, 0}}, Case{-1, {0, -1}},
                         Case{20, {-1, 0}}, Case{25, {-1, 0}}}) {
        EXPECT_EQ(path_tangent_at(p, c.s), c.t) << c.s;
    }
    ContourPath tiny;
    tiny.points = {{0, 0}, {1e-13, 0}, {5, 0}};
    tiny.cumulative = {0, 1e-13, 5};
    tiny.perimeter = 5;
    EXPECT_EQ(path_tangent_at(tiny, 0), (PathPoint{1, 0}));
    ContourPath diagonal;
    diagonal.points = {{0, 0}, {3, 4}};
    diagonal.cumulative = {0, 5};
    diagonal.perimeter = 5;
    EXPECT_EQ(path_tangent_at(diagonal, 1), (PathPoint{0.6, 0.8}));
}

TEST(ContourPath, NearestPosition) {
    const ContourPath p = square();
    struct Case {
        std::int64_t x, y;
        double s;
    };
    for (const Case c : {Case{4, -3, 4}, Case{12, 6, 16}, Case{5, 5, 5}, Case{-2, 7, 33}, Case{-5, -5, 0},
                         Case{0, 1, 39}}) {
        EXPECT_EQ(path_nearest_position(p, c.x, c.y), c.s) << c.x << "," << c.y;
    }
    // (5, 5) is equally far from all four sides: the first segment wins.
    // A point beyond the last vertex of an open run gives exactly the perimeter.
    ContourPath run;
    run.points = {{0, 0}, {10, 0}};
    run.cumulative = {0, 10};
    run.perimeter = 10;
    EXPECT_EQ(path_nearest_position(run, 20, 0), 10.0);
    run.perimeter = 0;
    EXPECT_EQ(path_nearest_position(run, 20, 0), std::nullopt);
    ContourPath one;
    one.points = {{1, 1}};
    one.cumulative = {0};
    one.perimeter = 1;
    EXPECT_EQ(path_nearest_position(one, 0, 0), std::nullopt);
}

TEST(ContourPath, BuiltFromVerticesDropsNearDuplicates) {
    const std::vector<PathPoint> loop = {{0, 0}, {3, 0}, {3, 5e-9}, {3, 4}, {0, 0}};
    const ContourPath p = contour_path_from_vertices(loop);
    EXPECT_EQ(p.points, (std::vector<PathPoint>{{0, 0}, {3, 0}, {3, 4}, {0, 0}}));
    EXPECT_EQ(p.cumulative, (std::vector<double>{0, 3, 7, 12}));
    EXPECT_EQ(p.perimeter, 12);
    EXPECT_EQ(p.label, 0u);
    EXPECT_FALSE(p.encloses_background);
    // The closing vertex within 1e-8 of the last kept point is dropped too: the path ends there.
    const std::vector<PathPoint> near_close = {{0, 0}, {3, 0}, {3, 4}, {0, 5e-9}, {0, 0}};
    const ContourPath q = contour_path_from_vertices(near_close);
    EXPECT_EQ(q.points.back(), (PathPoint{0, 5e-9}));
    EXPECT_EQ(q.points.size(), 4u);
    // Clockwise on screen (y downwards) is positive.
    EXPECT_GT(path_signed_area(p), 0);
    EXPECT_EQ(path_signed_area(p), 6);
}

// The arc reduction and the rounding to units skip their library calls for ordinary values; they
// must give exactly what fmod and std::round give, at the ties, at the ends of the range and for
// values that are not numbers.
TEST(ContourPath, ReductionAndRoundingMatchTheLibrary) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> values{0.0,   -0.0,  0.5,  -0.5, 1.5,   -1.5,  2.5, -2.5, 0.49999999999999994,
                                     -0.49999999999999994, 39.999999999999993, 40.0, 40.5, -40.0, -1e-300,
                                     4503599627370495.5, -4503599627370495.5, 4503599627370496.0,
                                     9007199254740993.0, 9.3e18, -9.3e18, 1e300, kInf, -kInf, nan};
    for (const double perimeter : {40.0, 0.1, 1e-300, -40.0, kInf, nan}) {
        for (const double v : values) {
            SCOPED_TRACE(testing::Message() << v << " on " << perimeter);
            double expected = std::fmod(v, perimeter);
            if (expected < 0) expected += std::fabs(perimeter);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(wrap_along(v, perimeter)), std::bit_cast<std::uint64_t>(expected));
        }
    }
    for (const double v : values) {
        SCOPED_TRACE(v);
        std::int64_t expected = 0;
        const double r = std::round(v);
        if (!std::isnan(r)) {
            expected = r >= 9223372036854775808.0    ? std::numeric_limits<std::int64_t>::max()
                       : r < -9223372036854775808.0 ? std::numeric_limits<std::int64_t>::min()
                                                    : static_cast<std::int64_t>(r);
        }
        EXPECT_EQ(round_to_units(v), expected);
    }
}

// Positions taken in increasing order find their points by walking the path from the previous one:
// the same points as a search, at segment ends, on a zero-length segment and past the perimeter.
TEST(ContourPath, RingPointsInOrderMatchTheSearch) {
    std::vector<PathPoint> circle;
    for (int i = 0; i <= 4000; ++i) {
        const double a = 6.283185307179586 * (i % 4000) / 4000;
        circle.push_back({1'500'000 + 1'200'000 * std::cos(a), 1'500'000 + 1'200'000 * std::sin(a)});
    }
    for (const ContourPath& path : {square(), contour_path_from_vertices(circle)}) {
        SCOPED_TRACE(path.perimeter);
        for (const std::uint64_t m : {std::uint64_t{7}, std::uint64_t{40}, std::uint64_t{5'300}}) {
            std::size_t cursor = 0;
            for (std::uint64_t j = 0; j <= m; ++j) {
                const double s = static_cast<double>(j) * path.perimeter / static_cast<double>(m);
                const UnitPoint walked = ring_point_at(path, s, cursor);
                const UnitPoint searched = ring_point_at(path, s);
                ASSERT_EQ(walked.x, searched.x) << m << " " << j;
                ASSERT_EQ(walked.y, searched.y) << m << " " << j;
            }
        }
        std::size_t cursor = 0;
        for (const double s : {0.0, 10.0, 20.0, 20.0, 30.0, 39.999999999999993, 40.0, 41.0}) {
            const UnitPoint walked = ring_point_at(path, s, cursor);
            EXPECT_EQ(walked.x, ring_point_at(path, s).x) << s;
            EXPECT_EQ(walked.y, ring_point_at(path, s).y) << s;
        }
    }
}

}  // namespace
}  // namespace corv
