#include "scatter/scatter_field.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/exact_rounding.hpp"
#include "common/splitmix64.hpp"
#include "scatter/scatter_fixtures.hpp"
#include "scatter/shape_distance.hpp"

namespace corv {
namespace {

TEST(ScatterEngineField, MaskLengthMustMatch) {
    const std::vector<std::uint8_t> short_mask(4 * 3 - 1, 0);
    const auto field = build_field(short_mask, 4, 3, 40, 30);
    ASSERT_FALSE(field.has_value());
    EXPECT_EQ(field.error(), "mask length must equal gw * gh");
    // A product that overflows 64 bits is no match for any mask.
    const auto huge = build_field({}, std::uint64_t{1} << 32, std::uint64_t{1} << 32, 40, 30);
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error(), "mask length must equal gw * gh");
}

TEST(ScatterEngineField, CentreOfTheCoveredCells) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> mask;
        std::uint64_t gw, gh;
        double cx, cy;
    };
    const std::vector<Case> cases{
        // Cells (1, 0) and (3, 1) of a 4 x 2 grid over 40 x 20 mm: corners (10, 0) and (30, 10).
        {"two cells", {0, 1, 0, 0, 0, 0, 0, 1}, 4, 2, 20, 5},
        {"no covered cell", std::vector<std::uint8_t>(8, 0), 4, 2, 20, 10},
        {"any non-zero byte covers", {0, 0, 0, 0, 0, 0, 255, 0}, 4, 2, 20, 10},
        {"empty grid", {}, 0, 0, 20, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto field = build_field(c.mask, c.gw, c.gh, 40, 20);
        ASSERT_TRUE(field.has_value());
        EXPECT_EQ(field->cx, c.cx);
        EXPECT_EQ(field->cy, c.cy);
        EXPECT_EQ(field->width, 40);
        EXPECT_EQ(field->height, 20);
        EXPECT_FALSE(field->outline);
    }
}

TEST(ScatterEngineField, CentreOfWideRowsMatchesTheCellSums) {
    // Rows longer than a word, with a tail, bytes with and without their top bit, and whole words
    // empty or covered.
    std::mt19937 random(7);
    for (const std::uint64_t gw : {8U, 19U, 37U}) {
        const std::uint64_t gh = 5;
        std::vector<std::uint8_t> mask(gw * gh, 0);
        for (std::uint8_t& cell : mask) {
            const std::uint32_t draw = random() % 6;
            cell = draw < 3 ? 0 : draw == 3 ? 1 : draw == 4 ? 0x80 : static_cast<std::uint8_t>(random());
        }
        std::fill_n(mask.begin(), 8, std::uint8_t{0});
        std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(gw), 8, std::uint8_t{0xFF});
        std::uint64_t columns = 0;
        std::uint64_t rows = 0;
        std::uint64_t covered = 0;
        for (std::uint64_t j = 0; j < gh; ++j) {
            for (std::uint64_t i = 0; i < gw; ++i) {
                if (mask[j * gw + i] == 0) continue;
                columns += i;
                rows += j;
                ++covered;
            }
        }
        ASSERT_GT(covered, 0U);
        const auto field = build_field(mask, gw, gh, 40, 20);
        ASSERT_TRUE(field.has_value());
        const auto count = static_cast<double>(covered);
        EXPECT_EQ(field->cx, static_cast<double>(columns) / count * (40.0 / static_cast<double>(gw))) << gw;
        EXPECT_EQ(field->cy, static_cast<double>(rows) / count * (20.0 / static_cast<double>(gh))) << gw;
    }
}

TEST(ScatterEngineField, RebuildReplacesTheOutline) {
    ScatterField field = *build_field(std::vector<std::uint8_t>(16, 0), 4, 4, 100, 100);
    const ScatterSegment first{10, 10, 20, 10};
    rebuild_field_distance(field, std::vector{first});
    ASSERT_TRUE(field.outline);
    EXPECT_DOUBLE_EQ(field.outline->distance_below(15, 30, 1e9), 20);
    const ScatterField copy = field;
    const ScatterSegment second{80, 80, 80, 90};
    rebuild_field_distance(field, std::vector{second});
    EXPECT_DOUBLE_EQ(field.outline->distance_below(15, 30, 1e9), std::hypot(65, 50));
    EXPECT_DOUBLE_EQ(field.outline->distance_below(70, 85, 1e9), 10);
    // A copy made before keeps the outline it had.
    EXPECT_DOUBLE_EQ(copy.outline->distance_below(15, 30, 1e9), 20);
}

// The ring search finds the nearest segment wherever the segments lie: inside the area, across it,
// outside it, or as single points; and a limit only ever hides distances at or beyond it.
TEST(ScatterEngineField, OutlineDistanceMatchesAScanOfEverySegment) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> coordinate(-60, 260);
    std::uniform_real_distribution<double> inside(0, 200);
    for (const std::size_t count : {1u, 5u, 60u, 900u}) {
        std::vector<ScatterSegment> segments;
        for (std::size_t i = 0; i < count; ++i) {
            const double x = coordinate(random);
            const double y = coordinate(random);
            const bool point = i % 7 == 3;
            segments.push_back({x, y, point ? x : x + inside(random) / 10 - 10, point ? y : y + inside(random) / 10 - 10});
        }
        if (count == 5) segments.push_back({-50, 100, 250, 101});  // across the whole area
        const OutlineDistanceIndex index(segments, 200, 150);
        for (int q = 0; q < 400; ++q) {
            const double x = inside(random);
            const double y = inside(random) * 0.75;
            const double expected = scatter_test::scanned_segment_distance(segments, x, y);
            EXPECT_DOUBLE_EQ(index.distance_below(x, y, std::numeric_limits<double>::infinity()), expected);
            const double limited = index.distance_below(x, y, 5);
            if (expected < 5) {
                EXPECT_DOUBLE_EQ(limited, expected);
            } else {
                EXPECT_GE(limited, 5);
            }
        }
    }
    const std::vector<ScatterSegment> nowhere{{std::nan(""), 0, 1, 1}};
    EXPECT_EQ(OutlineDistanceIndex(nowhere, 10, 10).segment_count(), 0u);
    EXPECT_EQ(OutlineDistanceIndex(nowhere, 10, 10).distance_below(1, 1, 100), std::numeric_limits<double>::infinity());
}

// The distance to the covered cells from the mask's transform never falls below the true distance
// to the nearest covered cell and, with square cells, stays within a cell diagonal of it; within the reach the
// transform's own border never shows, however close the shape sits to the mask's edge.
TEST(ScatterEngineField, MaskDistanceBoundsTheTrueDistance) {
    struct Case {
        const char* name;
        std::uint64_t gw, gh;
        double width, height, reach;
    };
    const std::vector<Case> cases{
        {"square cells", 120, 80, 60, 40, 12},
        {"oblong cells", 90, 100, 60, 40, 9},
        {"reach past the area", 48, 48, 20, 20, 150},
        {"odd width", 53, 37, 53, 37, 6},
    };
    std::mt19937_64 random(11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> mask(c.gw * c.gh, 0);
        // A few blobs, one touching the mask's left edge.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> covered;
        for (const auto& [ci, cj] : {std::pair<std::uint64_t, std::uint64_t>{0, c.gh / 2}, {c.gw / 2, c.gh / 3},
                                     {c.gw - 6, c.gh - 5}}) {
            for (std::uint64_t j = cj; j < std::min(c.gh, cj + 4); ++j) {
                for (std::uint64_t i = ci; i < std::min(c.gw, ci + 3); ++i) {
                    mask[j * c.gw + i] = 1;
                    covered.emplace_back(i, j);
                }
            }
        }
        const ScatterField field = *build_field(mask, c.gw, c.gh, c.width, c.height);
        const auto shape = ShapeDistance::prepare(field, c.reach, nullptr);
        ASSERT_TRUE(shape.has_value());
        const double cw = c.width / static_cast<double>(c.gw);
        const double ch = c.height / static_cast<double>(c.gh);
        std::uniform_real_distribution<double> ux(0, c.width);
        std::uniform_real_distribution<double> uy(0, c.height);
        for (int q = 0; q < 2000; ++q) {
            const double x = ux(random);
            const double y = uy(random);
            double truth = std::numeric_limits<double>::infinity();
            for (const auto& [i, j] : covered) {
                const double x0 = static_cast<double>(i) * cw;
                const double y0 = static_cast<double>(j) * ch;
                const double dx = std::max({x0 - x, 0.0, x - (x0 + cw)});
                const double dy = std::max({y0 - y, 0.0, y - (y0 + ch)});
                truth = std::min(truth, std::hypot(dx, dy));
            }
            const double measured = shape->distance(x, y);
            if (field_covers(field, x, y)) {
                EXPECT_EQ(measured, 0);
                continue;
            }
            // Beyond the reach any value of at least the reach will do.
            if (measured < c.reach) {
                EXPECT_GE(measured, truth - 1e-9) << x << ", " << y;
            } else {
                EXPECT_GE(truth + std::hypot(cw, ch), c.reach * std::min(cw, ch) / std::max(cw, ch)) << x << ", " << y;
            }
            // With square cells the bound is also tight: within one cell diagonal.
            if (cw == ch && truth + std::hypot(cw, ch) < c.reach) {
                EXPECT_LE(measured, truth + std::hypot(cw, ch));
            }
        }
    }
}

// The shape's box is found from both ends of each row: a run of covered cells anywhere in a row (at
// either edge, inside one group of eight cells or across several, in a row whose width is not a
// multiple of eight) is in reach from just beyond either of its ends.
// Within a reach, the transform that stops at the reach and covers only the measured part gives the
// same distances, bit for bit, as the one of a reach past the whole field, whose window keeps a margin
// around the mask for its border: the lattice's places line up, next to the mask's edges too, and a
// distance at or beyond the smaller reach is turned away by both. Both say a point is covered exactly
// where the field does.
TEST(ScatterEngineField, MaskDistanceWithinTheReachIsTheWholeFieldsDistance) {
    struct Case {
        const char* name;
        std::uint64_t gw, gh;
        double width, height, reach;
    };
    const std::vector<Case> cases{
        {"square cells", 70, 50, 70, 50, 6},
        {"oblong cells", 64, 45, 40, 47, 4.5},
        {"fine cells", 200, 150, 31, 23.25, 2.2},
    };
    std::mt19937_64 random(23);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> mask(c.gw * c.gh, 0);
        // Blobs against the left and top edges and one inside.
        for (const auto& [ci, cj] : {std::pair<std::uint64_t, std::uint64_t>{0, c.gh / 2}, {c.gw / 3, 0},
                                     {c.gw / 2, c.gh / 2}}) {
            for (std::uint64_t j = cj; j < cj + 5; ++j)
                for (std::uint64_t i = ci; i < ci + 4 + j % 3; ++i) mask[j * c.gw + i] = 1;
        }
        const ScatterField field = *build_field(mask, c.gw, c.gh, c.width, c.height);
        const auto near = ShapeDistance::prepare(field, c.reach, nullptr);
        const auto whole = ShapeDistance::prepare(field, 10 * (c.width + c.height), nullptr);
        ASSERT_TRUE(near && whole);
        std::uniform_real_distribution<double> ux(-1, c.width + 1);
        std::uniform_real_distribution<double> uy(-1, c.height + 1);
        const double cw = c.width / static_cast<double>(c.gw);
        const double ch = c.height / static_cast<double>(c.gh);
        std::uniform_int_distribution<int> corner(-1, static_cast<int>(std::max(c.gw, c.gh)) + 1);
        int within = 0;
        for (int q = 0; q < 4000; ++q) {
            // Every fourth point on a cell's corner, where the cell it falls in is decided by rounding.
            const double x = q % 4 == 0 ? corner(random) * cw : ux(random);
            const double y = q % 4 == 0 ? corner(random) * ch : uy(random);
            // The run's own record of the covered cells agrees with the field's.
            EXPECT_EQ(near->measure(x, y).covered, field_covers(field, x, y)) << x << ", " << y;
            EXPECT_EQ(whole->measure(x, y).covered, field_covers(field, x, y)) << x << ", " << y;
            const double measured = near->distance(x, y);
            const double reference = whole->distance(x, y);
            if (reference < c.reach) {
                EXPECT_EQ(measured, reference) << x << ", " << y;
                ++within;
            } else {
                EXPECT_GE(measured, c.reach) << x << ", " << y;
            }
        }
        EXPECT_GT(within, 150);
    }
}

// A mask of gw x gh cells over width x height mm: a ring about `centre` (fractions of the area) of
// the cells `keep()` keeps, and a bar slanted across from `bar`'s first fraction of the width, ending
// at its second fraction of the height. keep() is asked only for cells within the ring.
struct AreaPoint {
    double x, y;
};
template <class Keep>
std::vector<std::uint8_t> ring_and_bar_mask(std::uint64_t gw, std::uint64_t gh, double width, double height,
                                            AreaPoint centre, AreaPoint bar, Keep keep) {
    return scatter_test::mask_of_cell_centres(gw, gh, width, height, [&](double x, double y) {
        const double d = std::hypot(x - centre.x * width, y - centre.y * height);
        const bool ring = d >= 0.1 * width && d <= 0.25 * width && keep();
        const bool across = std::abs(x - bar.x * width - 0.3 * (y - 0.5 * height)) < 1.5 && y < bar.y * height;
        return ring || across;
    });
}

// A band of ordinates is in reach only within its span across: every point outside it, just past
// its ends too, is measured beyond the reach, on square and oblong cells, and where the reach passes
// the area's side.
TEST(ScatterEngineField, ReachAcrossABandHoldsEveryPointInReach) {
    struct Case {
        const char* name;
        std::uint64_t gw, gh;
        double width, height, reach;
    };
    const std::vector<Case> cases{
        {"square cells", 160, 120, 80, 60, 9},
        {"oblong cells", 90, 140, 60, 50, 6},
        {"reach past the area's side", 100, 100, 40, 40, 15},
    };
    std::mt19937_64 random(31);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A ring (its hole is not covered) and a slanted bar.
        const std::vector<std::uint8_t> mask =
            ring_and_bar_mask(c.gw, c.gh, c.width, c.height, {0.4, 0.5}, {0.8, 0.7}, [] { return true; });
        const double cw = c.width / static_cast<double>(c.gw);
        const double ch = c.height / static_cast<double>(c.gh);
        const ScatterField field = *build_field(mask, c.gw, c.gh, c.width, c.height);
        const auto shape = ShapeDistance::prepare(field, c.reach, nullptr);
        ASSERT_TRUE(shape.has_value());
        std::uniform_real_distribution<double> uy(-1, c.height + 1);
        std::uniform_real_distribution<double> ux(-c.reach, c.width + c.reach);
        std::uniform_real_distribution<double> unit(0, 1);
        int outside = 0;
        int narrower = 0;
        for (int band = 0; band < 300; ++band) {
            const double y0 = uy(random);
            const double y1 = y0 + 4 * ch * unit(random);
            const ShapeDistance::Extent span = shape->reach_across_between(y0, y1);
            // Tighter than the shape's box across on some bands.
            narrower += !shape->beyond_reach_across(span.low - cw) || !shape->beyond_reach_across(span.high + cw);
            for (int q = 0; q < 40; ++q) {
                const double y = y0 + (y1 - y0) * unit(random);
                // Half the points just past either end of the span.
                const double x = q % 4 == 0   ? span.low - cw * unit(random)
                                 : q % 4 == 1 ? span.high + cw * unit(random)
                                              : ux(random);
                if (x >= span.low && x <= span.high) continue;
                ++outside;
                EXPECT_GE(shape->distance(x, y), c.reach) << x << ", " << y << " band " << y0 << ".." << y1;
            }
        }
        EXPECT_GT(outside, 3000);
        EXPECT_GT(narrower, 0);
    }
}

// Where a point lies agrees with its measure: beyond is measured beyond the reach, covered exactly
// where the field covers it, within only where it is not covered and measured below the reach, and a
// point to be measured gets measure's very distance; and most points well inside the reach are found
// within without a measure. On square and oblong cells both ways, with the shape against the area's
// edges and corner (points past them too), on cell edges, for a reach of a few cells and a wide one.
TEST(ScatterEngineField, WhereAPointLiesAgreesWithItsMeasure) {
    struct Case {
        const char* name;
        std::uint64_t gw, gh;
        double width, height, reach;
        double cx, cy;  // the ring's centre, as fractions of the area
        bool finds;     // points found within: not for a reach below about three cells
    };
    const std::vector<Case> cases{
        {"square cells", 160, 120, 80, 60, 9, 0.4, 0.5, true},
        {"wide cells", 70, 140, 60, 50, 6, 0.45, 0.5, true},
        {"tall cells", 150, 60, 50, 60, 7, 0.5, 0.45, true},
        {"against the far edges", 128, 128, 64, 64, 10, 0.85, 0.8, true},
        {"against the first corner", 96, 128, 48, 64, 8, 0.1, 0.12, true},
        {"a reach of a few cells", 200, 200, 100, 100, 2.5, 0.5, 0.5, false},
        {"a wide reach", 200, 160, 100, 80, 30, 0.55, 0.5, true},
    };
    std::mt19937_64 random(47);
    std::uniform_real_distribution<double> unit(0, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A ring (its hole is not covered) of scattered cells, and a slanted bar.
        const std::vector<std::uint8_t> mask = ring_and_bar_mask(c.gw, c.gh, c.width, c.height, {c.cx, c.cy},
                                                                 {0.3, 0.3}, [&] { return unit(random) < 0.6; });
        const double cw = c.width / static_cast<double>(c.gw);
        const double ch = c.height / static_cast<double>(c.gh);
        const ScatterField field = *build_field(mask, c.gw, c.gh, c.width, c.height);
        const auto shape = ShapeDistance::prepare(field, c.reach, nullptr);
        ASSERT_TRUE(shape.has_value());
        std::uniform_real_distribution<double> ux(-c.reach, c.width + c.reach);
        std::uniform_real_distribution<double> uy(-c.reach, c.height + c.reach);
        int well_inside = 0;
        int found_within = 0;
        for (int q = 0; q < 60000; ++q) {
            double x = ux(random);
            double y = uy(random);
            // A third of the points on a cell's edge, or just either side of it.
            if (q % 3 == 0) {
                x = std::nextafter(std::round(x / cw) * cw, q % 2 == 0 ? 0.0 : c.width);
                y = std::nextafter(std::round(y / ch) * ch, q % 4 == 0 ? 0.0 : c.height);
            }
            const ShapeDistance::Reach reach = shape->measure(x, y);
            const ShapeDistance::Lie lie = shape->lie_of(x, y);
            const bool in_field = x >= 0 && x < c.width && y >= 0 && y < c.height;
            EXPECT_EQ(lie == ShapeDistance::Lie::covered, in_field && field_covers(field, x, y)) << x << ", " << y;
            EXPECT_EQ(lie == ShapeDistance::Lie::covered, reach.covered) << x << ", " << y;
            if (lie == ShapeDistance::Lie::beyond) {
                EXPECT_GE(reach.distance, c.reach) << x << ", " << y;
            }
            if (lie == ShapeDistance::Lie::within) {
                EXPECT_LT(reach.distance, c.reach) << x << ", " << y;
            }
            if (lie == ShapeDistance::Lie::within || lie == ShapeDistance::Lie::measured) {
                EXPECT_EQ(shape->distance_uncovered(x, y), reach.distance) << x << ", " << y;
            }
            if (!reach.covered && reach.distance < c.reach / 2) {
                ++well_inside;
                found_within += lie == ShapeDistance::Lie::within;
            }
        }
        EXPECT_GT(well_inside, 2000);
        if (c.finds) {
            EXPECT_GT(found_within, well_inside / 2);
        } else {
            EXPECT_EQ(found_within, 0);
        }
    }
}

// A block is found within only where its farthest point is: from a lone covered cell, whose block
// the cell starts, the points of the blocks straight down from it lie farthest at their far corners,
// where the bound on a block's distance is nearly met. Over a sweep of reaches every point found
// within is measured below the reach, and some near the reach are found within.
TEST(ScatterEngineField, BlocksWithinStopWhereTheirFarthestPointDoes) {
    constexpr std::uint64_t kCells = 96;
    constexpr double kSide = 48;  // half-millimetre cells
    std::vector<std::uint8_t> mask(kCells * kCells, 0);
    mask[48 * kCells + 48] = 1;  // the cell [24, 24.5) x [24, 24.5)
    const ScatterField field = *build_field(mask, kCells, kCells, kSide, kSide);
    int near_the_reach = 0;
    for (double reach = 2; reach < 10; reach += 0.02) {
        SCOPED_TRACE(reach);
        const auto shape = ShapeDistance::prepare(field, reach, nullptr);
        ASSERT_TRUE(shape.has_value());
        // The covered block's column of blocks (four cells across), down to past the reach.
        for (double y = 24; y < 24 + reach + 1; y += 0.05) {
            for (double x = 24; x < 26; x += 0.1) {
                if (shape->lie_of(x, y) != ShapeDistance::Lie::within) continue;
                const double distance = shape->measure(x, y).distance;
                ASSERT_LT(distance, reach) << x << ", " << y;
                near_the_reach += distance > 0.8 * reach;
            }
        }
    }
    EXPECT_GT(near_the_reach, 0);
}

// The units a run takes as in reach across are exactly those whose abscissa is not beyond it, for
// every unit of the area: reaches inside the area, past either edge, ending on a whole unit, and a
// field without covered cells.
TEST(ScatterEngineField, UnitsInReachAcrossMatchTheAbscissaTest) {
    struct Case {
        const char* name;
        std::uint64_t first_column, last_column;  // the covered cells of row 0; first > last for none
        double reach;
    };
    const std::vector<Case> cases{
        {"inside", 10, 14, 0.3},
        {"past the left edge", 0, 2, 0.45},
        {"past the right edge", 27, 29, 0.7},
        {"on whole units", 12, 13, 0.25},
        {"no covered cell", 1, 0, 0.5},
    };
    constexpr double kUnitsPerMm = 10'000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> mask(30 * 4, 0);
        for (std::uint64_t i = c.first_column; i <= c.last_column; ++i) mask[i] = 1;
        const ScatterField field = *build_field(mask, 30, 4, 3, 0.4);  // cells of 0.1 mm
        const auto shape = ShapeDistance::prepare(field, c.reach, nullptr);
        ASSERT_TRUE(shape.has_value());
        const std::int64_t last = 30'000;
        const ShapeDistance::UnitSpan span = shape->units_in_reach_across(kUnitsPerMm, last);
        std::int64_t wrong = 0;
        for (std::int64_t u = 0; u <= last; ++u) {
            const bool in_span = u >= span.first && u <= span.last;
            wrong += in_span == shape->beyond_reach_across(static_cast<double>(u) / kUnitsPerMm);
        }
        EXPECT_EQ(wrong, 0) << span.first << ".." << span.last;
    }
}

// A point's lie found from its whole units is the lie of its millimetres, as a run takes them from
// its units: at every unit of rows and columns across the area, at every unit near each cell's first
// and each edge of the box, and at points anywhere. On square and oblong cells both ways, on sides
// that are not a whole number of cells, a long area of few cells, cells of whole units (where the
// first unit of a cell may fall in the cell before), with the shape against the area's edge, with
// its outline, with no covered cell, and for a reach past the whole area.
// Fields for the lies of whole units and of draws: oblong cells, sides not a whole number of cells,
// few cells over a long side, the outline, no covered cell, a reach past the area.
struct UnitLieCase {
    const char* name;
    std::uint64_t gw, gh;
    double width, height, reach;
    double cx, cy;  // the ring's centre, as fractions of the area
    bool covered;   // false: no covered cell
    bool outline;
};

const std::vector<UnitLieCase>& unit_lie_cases() {
    static const std::vector<UnitLieCase> cases{
        {"square cells", 160, 120, 80, 60, 9, 0.4, 0.5, true, false},
        {"wide cells", 70, 140, 60.3, 50.7, 6, 0.45, 0.5, true, false},
        {"tall cells", 151, 61, 50.01, 60.77, 7, 0.5, 0.45, true, false},
        {"a long area of few cells", 3001, 11, 9999.9, 40.3, 5, 0.5, 0.5, true, false},
        // Cells of whole units, 0.8 by 2.2 mm, whose millimetres round some of their first units down.
        {"cells of whole units", 37, 37, 29.6, 81.4, 6, 0.5, 0.5, true, false},
        {"against the far edges", 128, 128, 64, 64, 10, 0.85, 0.8, true, false},
        {"with its outline", 160, 120, 80, 60, 9, 0.4, 0.5, true, true},
        {"no covered cell", 160, 120, 80, 60, 9, 0.4, 0.5, false, false},
        {"an outline alone", 160, 120, 80, 60, 9, 0.4, 0.5, false, true},
        {"a reach past the area", 100, 90, 50, 45, 80, 0.5, 0.5, true, false},
    };
    return cases;
}

constexpr double kUnitsPerMm = 10'000;

// A case's field prepared, with its sides' last units and their cells.
struct UnitLieShape {
    ScatterField field;
    ShapeDistance shape;
    std::int64_t last_x = 0;
    std::int64_t last_y = 0;
    ShapeDistance::UnitCells cells;
};

std::optional<UnitLieShape> unit_lie_shape(const UnitLieCase& c, std::mt19937_64& random) {
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<std::uint8_t> mask = ring_and_bar_mask(c.gw, c.gh, c.width, c.height, {c.cx, c.cy}, {0.3, 0.3},
                                                       [&] { return unit(random) < 0.6; });
    if (!c.covered) std::ranges::fill(mask, 0);
    ScatterField field = *build_field(mask, c.gw, c.gh, c.width, c.height);
    if (c.outline) rebuild_field_distance(field, scatter_test::bar_outlines({{10, 14, 11, 16}, {30, 20, 41, 26}}));
    auto shape = ShapeDistance::prepare(field, c.reach, nullptr);
    if (!shape) return std::nullopt;
    const auto last_x = static_cast<std::int64_t>(std::floor(c.width * kUnitsPerMm + 1e-6));
    const auto last_y = static_cast<std::int64_t>(std::floor(c.height * kUnitsPerMm + 1e-6));
    ShapeDistance::UnitCells cells = shape->unit_cells(kUnitsPerMm, last_x, last_y);
    return UnitLieShape{std::move(field), std::move(*shape), last_x, last_y, std::move(cells)};
}

TEST(ScatterEngineField, LiesOfUnitsAreThoseOfTheirMillimetres) {
    std::mt19937_64 random(61);
    for (const UnitLieCase& c : unit_lie_cases()) {
        SCOPED_TRACE(c.name);
        std::uniform_real_distribution<double> unit(0, 1);
        const std::optional<UnitLieShape> prepared = unit_lie_shape(c, random);
        ASSERT_TRUE(prepared.has_value());
        const ShapeDistance* shape = &prepared->shape;
        const auto [last_x, last_y] = std::pair{prepared->last_x, prepared->last_y};
        const ShapeDistance::UnitCells& cells = prepared->cells;
        std::int64_t asked = 0;
        std::int64_t wrong = 0;
        const auto check = [&](std::int64_t x, std::int64_t y) {
            if (x < 0 || x > last_x || y < 0 || y > last_y) return;
            ++asked;
            const ShapeDistance::Lie lie = shape->lie_of(static_cast<double>(x) / kUnitsPerMm,
                                                         static_cast<double>(y) / kUnitsPerMm);
            if (shape->lie_of_units(cells, x, y) != lie) {
                if (++wrong <= 5) ADD_FAILURE() << "unit " << x << ", " << y;
            }
        };
        std::uniform_int_distribution<std::int64_t> any_x(0, last_x);
        std::uniform_int_distribution<std::int64_t> any_y(0, last_y);
        // Whole rows and columns through the shape's middle, the ring and anywhere.
        const std::int64_t step = std::max<std::int64_t>(1, last_x / 2'000'000);
        for (const double f : {c.cy, c.cy + 0.17, unit(random)}) {
            const auto y = static_cast<std::int64_t>(f * static_cast<double>(last_y));
            for (std::int64_t x = 0; x <= last_x; x += step) check(x, y);
        }
        for (const double f : {c.cx, c.cx - 0.21, unit(random)}) {
            const auto x = static_cast<std::int64_t>(f * static_cast<double>(last_x));
            for (std::int64_t y = 0; y <= last_y; ++y) check(x, y);
        }
        // Near every cell's first unit, along rows and columns anywhere, and near the box's edges.
        for (int k = 0; k < 4; ++k) {
            const std::int64_t y = any_y(random);
            const std::int64_t x = any_x(random);
            for (const std::int64_t start : cells.column_starts) {
                for (std::int64_t d = -2; d <= 2; ++d) check(start + d, y);
            }
            for (const std::int64_t start : cells.row_starts) {
                for (std::int64_t d = -2; d <= 2; ++d) check(x, start + d);
            }
            for (const std::int64_t edge : {cells.x_first, cells.x_first + static_cast<std::int64_t>(cells.x_more)}) {
                for (std::int64_t d = -2; d <= 2; ++d) check(edge + d, y);
            }
            for (const std::int64_t edge : {cells.y_first, cells.y_first + static_cast<std::int64_t>(cells.y_more)}) {
                for (std::int64_t d = -2; d <= 2; ++d) check(x, edge + d);
            }
        }
        for (int q = 0; q < 200'000; ++q) check(any_x(random), any_y(random));
        for (const std::int64_t x : {std::int64_t{0}, last_x}) {
            for (const std::int64_t y : {std::int64_t{0}, last_y}) check(x, y);
        }
        EXPECT_EQ(wrong, 0) << "of " << asked;
    }
}

// The draws' lie against the lie of their units, at the draws where a table entry, a cell or the box
// begins and ends and one either side of each, and at random draws.
TEST(ScatterEngineField, LiesOfDrawsAreThoseOfTheirUnits) {
    std::mt19937_64 random(62);
    for (const UnitLieCase& c : unit_lie_cases()) {
        SCOPED_TRACE(c.name);
        const std::optional<UnitLieShape> prepared = unit_lie_shape(c, random);
        ASSERT_TRUE(prepared.has_value());
        const ShapeDistance* shape = &prepared->shape;
        const auto [last_x, last_y] = std::pair{prepared->last_x, prepared->last_y};
        const ShapeDistance::UnitCells& cells = prepared->cells;
        const std::optional<ShapeDistance::DrawCells> draws = shape->draw_cells(cells, last_x, last_y);
        ASSERT_TRUE(draws.has_value());
        const auto unit_of = [](std::uint64_t m, std::int64_t last) {
            return round_draw(splitmix64_unit(m << 11) * static_cast<double>(last));
        };
        // The top 53 bits of the draws a side is checked at: around each of its entries' ends and the
        // draw its next cell begins at, its box's ends and its cells' first units.
        const auto places = [&](const std::vector<std::uint64_t>& table, const DrawWindow& box,
                                const std::vector<std::int64_t>& starts, std::int64_t last) {
            const unsigned rest_bits = 53 - draws->bits;
            std::vector<std::uint64_t> at{0, kDrawValues - 1, box.low, box.low + box.span};
            for (std::uint64_t k = 0; k < table.size(); ++k) {
                const std::uint64_t next = table[k] & ((std::uint64_t{1} << ShapeDistance::DrawCells::kNextBits) - 1);
                at.push_back(k << rest_bits);
                at.push_back((k << rest_bits) + next);
            }
            for (const std::int64_t start : starts) {
                const DrawWindow from = draw_window_between([&](std::uint64_t m) { return unit_of(m, last) < start; },
                                                            [](std::uint64_t) { return false; });
                at.push_back(from.low);
            }
            std::vector<std::uint64_t> around;
            for (const std::uint64_t m : at) {
                for (const std::uint64_t d : {m - 1, m, m + 1}) {
                    if (d < kDrawValues) around.push_back(d);
                }
            }
            return around;
        };
        const std::vector<std::uint64_t> across = places(draws->columns, draws->x_box, cells.column_starts, last_x);
        const std::vector<std::uint64_t> down = places(draws->rows, draws->y_box, cells.row_starts, last_y);
        std::int64_t asked = 0;
        std::int64_t wrong = 0;
        const auto check = [&](std::uint64_t mx, std::uint64_t my) {
            ++asked;
            // The draws' low 11 bits are not read; give them some.
            const std::uint64_t first = mx << 11 | (mx & 0x7ff);
            const std::uint64_t second = my << 11 | (~my & 0x7ff);
            const ShapeDistance::Lie lie = shape->lie_of_units(cells, unit_of(mx, last_x), unit_of(my, last_y));
            if (shape->lie_of_draws(*draws, first, second) != lie) {
                if (++wrong <= 5) ADD_FAILURE() << "draws " << mx << ", " << my;
            }
        };
        std::uniform_int_distribution<std::uint64_t> any(0, kDrawValues - 1);
        for (int k = 0; k < 3; ++k) {
            const std::uint64_t mx = any(random);
            const std::uint64_t my = any(random);
            for (const std::uint64_t d : down) check(mx, d);
            for (const std::uint64_t d : across) check(d, my);
        }
        // Along the box's middle both ways, and anywhere.
        const auto middle = [](const DrawWindow& box) { return box.low < kDrawValues ? box.low + box.span / 2 : 0; };
        for (const std::uint64_t d : across) check(d, middle(draws->y_box));
        for (const std::uint64_t d : down) check(middle(draws->x_box), d);
        for (int q = 0; q < 200'000; ++q) check(any(random), any(random));
        EXPECT_EQ(wrong, 0) << "of " << asked;
    }
}

// The cells near holes are exactly those of the covered cells' box whose farthest units (so every
// unit, a disc being convex) lie nearer than h.r + extra to one hole's centre: holes of random sizes
// over each field, on its corners, off the area (they mark nothing) and of no reach, extras both ways.
TEST(ScatterEngineField, CellsNearHolesAreThoseWithinAHolesReach) {
    std::mt19937_64 random(63);
    for (const UnitLieCase& c : unit_lie_cases()) {
        SCOPED_TRACE(c.name);
        const std::optional<UnitLieShape> prepared = unit_lie_shape(c, random);
        ASSERT_TRUE(prepared.has_value());
        const ShapeDistance::UnitCells& cells = prepared->cells;
        const std::int64_t last_x = prepared->last_x;
        const std::int64_t last_y = prepared->last_y;
        const std::int64_t cell = std::max(cells.column_starts[1], cells.row_starts[1]);
        std::uniform_int_distribution<std::int64_t> any_x(-last_x / 20, last_x + last_x / 20);
        std::uniform_int_distribution<std::int64_t> any_y(-last_y / 20, last_y + last_y / 20);
        std::uniform_int_distribution<std::int64_t> radius(0, 3 * cell);
        std::vector<ExactHole> holes{{0, 0, 2 * cell}, {last_x, last_y, 2 * cell}, {last_x, 0, cell}, {0, last_y, 0}};
        for (int i = 0; i < 60; ++i) holes.push_back({any_x(random), any_y(random), radius(random)});
        // The covered cells' box, from the mask.
        const ScatterField& field = prepared->field;
        std::int64_t c0 = INT64_MAX, c1 = -1, r0 = INT64_MAX, r1 = -1;
        for (std::uint64_t row = 0; row < field.gh; ++row) {
            for (std::uint64_t column = 0; column < field.gw; ++column) {
                if (field.mask[row * field.gw + column] == 0) continue;
                c0 = std::min(c0, static_cast<std::int64_t>(column));
                c1 = std::max(c1, static_cast<std::int64_t>(column));
                r0 = std::min(r0, static_cast<std::int64_t>(row));
                r1 = std::max(r1, static_cast<std::int64_t>(row));
            }
        }
        // And a hole whose reach meets a cell's farthest unit exactly (3, 4, 5 times k from the
        // centre), which marks nothing, beside one a unit wider, which marks that cell.
        std::vector<ExactHole> exact;
        if (c1 >= 0) {
            const auto column = static_cast<std::size_t>(c0);
            const auto row = static_cast<std::size_t>(r0);
            const std::int64_t width = cells.column_starts[column + 1] - cells.column_starts[column];
            const std::int64_t height = cells.row_starts[row + 1] - cells.row_starts[row];
            const std::int64_t k = std::max((width + 5) / 6, (height + 7) / 8);
            if (3 * k < width && 4 * k < height) {
                const ExactHole hole{cells.column_starts[column + 1] - 1 - 3 * k,
                                     cells.row_starts[row + 1] - 1 - 4 * k, 5 * k};
                exact.push_back(hole);
                exact.push_back(ExactHole{hole.x, hole.y, hole.r + 1});
            }
        }
        for (const auto& [set, extra] : {std::pair{&holes, std::int64_t{0}}, std::pair{&holes, cell / 2},
                                         std::pair{&holes, 2 * cell}, std::pair{&holes, -cell / 3},
                                         std::pair{&exact, std::int64_t{0}}, std::pair{&exact, std::int64_t{-1}}}) {
            SCOPED_TRACE(testing::Message() << (set == &exact ? "at a cell's reach" : "random") << ", " << extra);
            const std::vector<ExactHole>& holes_now = *set;
            const std::vector<std::uint64_t> marks = prepared->shape.cells_near_holes(cells, holes_now, extra);
            const auto near_one = [&](std::int64_t column, std::int64_t row) {
                const auto farthest = [](const std::vector<std::int64_t>& starts, std::int64_t k, std::int64_t at) {
                    const auto i = static_cast<std::size_t>(k);
                    return std::max(std::abs(starts[i] - at), std::abs(starts[i + 1] - 1 - at));
                };
                return std::ranges::any_of(holes_now, [&](const ExactHole& h) {
                    const std::int64_t reach = h.r + extra;
                    if (reach <= 0 || h.x < 0 || h.x > last_x || h.y < 0 || h.y > last_y) return false;
                    const std::int64_t dx = farthest(cells.column_starts, column, h.x);
                    const std::int64_t dy = farthest(cells.row_starts, row, h.y);
                    return dx * dx + dy * dy < reach * reach;
                });
            };
            const auto columns = static_cast<std::int64_t>(cells.column_starts.size()) - 2;
            const auto rows = static_cast<std::int64_t>(cells.row_starts.size()) - 2;
            std::int64_t marked = 0;
            std::int64_t wrong = 0;
            for (std::int64_t row = -1; row <= rows; ++row) {
                for (std::int64_t column = -1; column <= columns; ++column) {
                    const bool in_box = column >= c0 && column <= c1 && row >= r0 && row <= r1;
                    const bool expected = in_box && near_one(column, row);
                    const bool found = prepared->shape.marked_cell(marks, column, row);
                    marked += found;
                    if (found != expected && ++wrong <= 5) ADD_FAILURE() << "cell " << column << ", " << row;
                }
            }
            EXPECT_EQ(wrong, 0);
            if (c.covered && (extra > 0 || (set == &exact && !exact.empty() && extra == 0))) {
                EXPECT_GT(marked, 0);
            }
        }
    }
}

TEST(ScatterEngineField, MaskDistanceReachesBothEndsOfARun) {
    constexpr std::uint64_t kWidth = 61;
    constexpr std::uint64_t kHeight = 9;
    constexpr double kReach = 3;
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> runs{{0, 60}, {1, 20}, {9, 16},  {8, 15},
                                                                     {30, 59}, {40, 60}, {7, 7}, {3, 12}};
    for (const auto& [first, last] : runs) {
        SCOPED_TRACE(testing::Message() << first << " to " << last);
        std::vector<std::uint8_t> mask(kWidth * kHeight, 0);
        for (std::uint64_t i = first; i <= last; ++i) mask[4 * kWidth + i] = 7;
        const ScatterField field = *build_field(mask, kWidth, kHeight, kWidth, kHeight);
        const auto shape = ShapeDistance::prepare(field, kReach, nullptr);
        ASSERT_TRUE(shape.has_value());
        // 1.5 cells beyond an end: the lattice's bound is at most a cell diagonal above that, below the reach.
        std::vector<double> beyond;
        if (first >= 2) beyond.push_back(static_cast<double>(first) - 1.5);
        if (last + 3 <= kWidth) beyond.push_back(static_cast<double>(last) + 2.5);
        for (const double x : beyond) {
            const double measured = shape->distance(x, 4.5);
            EXPECT_GE(measured, 1.5 - 1e-9) << x;
            EXPECT_LT(measured, kReach) << x;
        }
        EXPECT_EQ(shape->distance((static_cast<double>(first) + static_cast<double>(last) + 1) / 2, 4.5), 0);
    }
}

// A kept preparation serves only a field equal to the one it was made for. After the ring's own
// field, each changed field (one cell of the mask either way, the reach or a side longer, or longer
// by one step of the last bit, the cell counts swapped over the same bytes, an outline added) gets what a fresh
// preparation gives it, where that differs from the ring's somewhere; an equal field, a copy, gets
// the kept one, which still answers once its field is gone.
TEST(ScatterEngineField, AKeptPreparationServesOnlyAnEqualField) {
    constexpr std::uint64_t kColumns = 160;
    constexpr std::uint64_t kRows = 120;
    constexpr double kWidth = 80;
    constexpr double kHeight = 60;
    constexpr double kReach = 9;
    std::mt19937_64 random(53);
    std::uniform_real_distribution<double> unit(0, 1);
    const std::vector<std::uint8_t> mask = ring_and_bar_mask(kColumns, kRows, kWidth, kHeight, {0.4, 0.5},
                                                             {0.3, 0.3}, [&] { return unit(random) < 0.6; });
    const ScatterField ring = *build_field(mask, kColumns, kRows, kWidth, kHeight);
    // The first covered cell of row 30, where the changes of one cell are made.
    std::size_t covered_cell = 30 * kColumns;
    while (mask[covered_cell] == 0) ++covered_cell;
    const double cell_x = (static_cast<double>(covered_cell % kColumns) + 0.5) * kWidth / kColumns;
    const double cell_y = 30.5 * kHeight / kRows;
    // Points over the area and past it, a third of them within a few cells of that one.
    std::vector<AreaPoint> points;
    for (int q = 0; q < 20000; ++q) {
        if (q % 3 == 0) {
            points.push_back({cell_x + 3 * (unit(random) - 0.5), cell_y + 3 * (unit(random) - 0.5)});
        } else {
            points.push_back({unit(random) * (kWidth + 2 * kReach) - kReach, unit(random) * (kHeight + 2 * kReach) - kReach});
        }
    }
    // Whether two preparations tell every point the same.
    const auto agree = [&](const ShapeDistance& a, const ShapeDistance& b) {
        return std::ranges::all_of(points, [&](const AreaPoint& p) {
            const ShapeDistance::Reach ra = a.measure(p.x, p.y);
            const ShapeDistance::Reach rb = b.measure(p.x, p.y);
            return ra.distance == rb.distance && ra.covered == rb.covered && a.lie_of(p.x, p.y) == b.lie_of(p.x, p.y);
        });
    };
    const auto ring_fresh = ShapeDistance::prepare(ring, kReach, nullptr);
    ASSERT_TRUE(ring_fresh.has_value());

    struct Case {
        const char* name;
        std::function<void(ScatterField&, double&)> change;
    };
    const std::vector<Case> cases{
        {"a covered cell uncovered", [&](ScatterField& f, double&) { f.mask[covered_cell] = 0; }},
        {"an uncovered cell covered", [&](ScatterField& f, double&) { f.mask[covered_cell - 1] = 1; }},
        {"a longer reach", [](ScatterField&, double& reach) { reach = std::nextafter(reach, 100.0) + 0.5; }},
        {"a reach one step longer", [](ScatterField&, double& reach) { reach = std::nextafter(reach, 100.0); }},
        {"a wider area", [](ScatterField& f, double&) { f.width = std::nextafter(f.width, 100.0) + 1; }},
        {"a taller area", [](ScatterField& f, double&) { f.height = std::nextafter(f.height, 100.0) + 1; }},
        {"a side one step wider", [](ScatterField& f, double&) { f.width = std::nextafter(f.width, 100.0); }},
        {"a side one step taller", [](ScatterField& f, double&) { f.height = std::nextafter(f.height, 100.0); }},
        {"the cell counts swapped", [](ScatterField& f, double&) { std::swap(f.gw, f.gh); }},
        {"an outline", [](ScatterField& f, double&) { rebuild_field_distance(f, scatter_test::bar_outlines({{10, 14, 11, 16}})); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto kept = ShapeDistance::prepare_kept(ring, kReach, nullptr);
        ASSERT_TRUE(kept.has_value());
        ScatterField changed = ring;
        double reach = kReach;
        c.change(changed, reach);
        const auto fresh = ShapeDistance::prepare(changed, reach, nullptr);
        ASSERT_TRUE(fresh.has_value());
        const auto served = ShapeDistance::prepare_kept(changed, reach, nullptr);
        ASSERT_TRUE(served.has_value());
        EXPECT_NE(served->get(), kept->get());
        EXPECT_TRUE(agree(**served, *fresh));
        // The change shows somewhere (a change of one step may show in the bands' and blocks' bounds alone).
        if (std::string_view(c.name).find("one step") == std::string_view::npos) {
            EXPECT_FALSE(agree(*fresh, *ring_fresh));
        }
    }

    // An equal field is served the kept preparation, beside work and all, and it outlives its field.
    std::shared_ptr<const ShapeDistance> kept;
    {
        const ScatterField copy = ring;
        int beside = 0;
        const auto first = ShapeDistance::prepare_kept(copy, kReach, nullptr, [&] { ++beside; });
        const auto again = ShapeDistance::prepare_kept(ScatterField(copy), kReach, nullptr, [&] { ++beside; });
        ASSERT_TRUE(first.has_value() && again.has_value());
        EXPECT_EQ(again->get(), first->get());
        EXPECT_EQ(beside, 2);
        kept = *first;
    }
    EXPECT_TRUE(agree(*kept, *ring_fresh));

    // A reach long enough for the whole lattice of distances is prepared afresh every time, and lets
    // the kept preparation go: such a lattice would be held for as long as the process runs.
    constexpr double kLongReach = 70;
    const auto long_fresh = ShapeDistance::prepare(ring, kLongReach, nullptr);
    const auto long_first = ShapeDistance::prepare_kept(ring, kLongReach, nullptr);
    const auto long_again = ShapeDistance::prepare_kept(ring, kLongReach, nullptr);
    ASSERT_TRUE(long_fresh.has_value() && long_first.has_value() && long_again.has_value());
    EXPECT_NE(long_again->get(), long_first->get());
    EXPECT_TRUE(agree(**long_again, *long_fresh));
    const auto short_again = ShapeDistance::prepare_kept(ring, kReach, nullptr);
    ASSERT_TRUE(short_again.has_value());
    EXPECT_NE(short_again->get(), kept.get());
}

}  // namespace
}  // namespace corv
