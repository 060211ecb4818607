/*
 * Pins the arithmetic of a stone grid that works in whole units of 0.0001 mm, so that a stone
 * exactly one pitch from another passes and one unit less fails. Coordinates go through fixed4,
 * cell_key files a centre under a square cell one pitch wide, and can_place_fixed4 tests the frame
 * and the neighbouring stones. Insert and move then change the state that later placement queries
 * read, so the order of calls inside a test matters. The last test covers a grid that shares its
 * first stones with other grids through a base.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include "common/exact_rounding.hpp"
#include "outline/exact_grid.hpp"
#include "outline/fixed4.hpp"

namespace corv {
namespace {

TEST(ExactGrid, FrameRuleKeepsTheHoleDiscInside) {
    struct Case {
        double diameter;
        double x;
        bool accepted;
    };
    // A centre must stay at least half the diameter from each edge, and equality passes. Half of
    // 2.5001 is 1.25005, which lies between two grid units, so 1.2500 is refused and 1.2501 is the
    // first centre accepted; on the far side 98.7499 + 1.25005 = 99.99995 fits, while 98.75 ends
    // at 100.00005.
    const Case cases[] = {
        {2.5, 1.25, true},      {2.5, 1.2499, false},   {2.5, 98.75, true},    {2.5, 98.7501, false},
        {2.5001, 1.2500, false}, {2.5001, 1.2501, true}, {2.5001, 98.7499, true}, {2.5001, 98.75, false},
    };
    for (const Case& c : cases) {
        const ExactStoneGrid g = new_exact_grid(100, 100, c.diameter, 2.5);
        EXPECT_EQ(can_place_fixed4(g, c.x, 50), c.accepted) << c.diameter << " " << c.x;
        EXPECT_EQ(can_place_fixed4(g, 50, c.x), c.accepted) << c.diameter << " y " << c.x;
    }
}

TEST(ExactGrid, PitchIsExactAndTouchingStonesPass) {
    ExactStoneGrid g = new_exact_grid(100, 100, 2.0, 2.5);
    // This single stone gets index 0, the index the last check of this test passes as the one to
    // ignore.
    insert_stone_fixed4(g, 50, 50);
    EXPECT_TRUE(can_place_fixed4(g, 52.5, 50));
    EXPECT_FALSE(can_place_fixed4(g, 52.4999, 50));
    EXPECT_TRUE(can_place_fixed4(g, 50, 47.5));
    EXPECT_FALSE(can_place_fixed4(g, 50, 47.5001));
    // 1.5, 2 away: exactly 2.5 diagonally.
    EXPECT_TRUE(can_place_fixed4(g, 51.5, 52));
    // One unit less in x gives 1.4999² + 2² = 6.24970001, just under 2.5² = 6.25, so the squared
    // comparison must not lose its last digits.
    EXPECT_FALSE(can_place_fixed4(g, 51.4999, 52));
    // Ignoring the only stone makes the spot free.
    EXPECT_TRUE(can_place_fixed4(g, 50.1, 50, std::size_t{0}));
}

TEST(ExactGrid, PitchRoundingTable) {
    struct Case {
        double pitch;
        long long fixed;
    };
    // The pitch is rounded up, so stones never end up closer than asked: 2.50001 becomes 25001
    // units. Binary noise must not cost a unit, though: 0.1 + 0.2 is slightly above 0.3 and still
    // gives 3000. NaN, zero, negative and tiny pitches all end at 1, which keeps the cell size
    // usable as a divisor.
    const Case cases[] = {{2.5, 25000}, {0.1 + 0.2, 3000}, {2.50001, 25001}, {NAN, 1}, {0.0, 1}, {-3.0, 1}, {0.00001, 1}};
    for (const Case& c : cases) {
        const ExactStoneGrid g = new_exact_grid(10, 10, 1, c.pitch);
        EXPECT_TRUE(g.pitch_fixed == c.fixed) << c.pitch;
        EXPECT_TRUE(g.pitch_sq == static_cast<i128>(c.fixed) * c.fixed);
        EXPECT_TRUE(g.cell_size == c.fixed);
    }
}

TEST(ExactGrid, RoundingFollowsTheExactBinaryValue) {
    struct Case {
        double in;
        double out;
        long long fixed;
    };
    // The stored binary value decides, not the decimal text: 2.50005 is held slightly below the
    // tie and goes down, 1.00005 slightly above and goes up. 0.03125 is exactly 1/32, a true tie
    // at 312.5 units, and goes away from zero to 313, with the negative value mirroring it.
    const Case cases[] = {
        {2.50005, 2.5, 25000}, {1.00005, 1.0001, 10001}, {0.03125, 0.0313, 313}, {-0.03125, -0.0313, -313},
        {-0.00005, -0.0001, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(round_to_4_decimals(c.in), c.out) << c.in;
        EXPECT_TRUE(fixed4(c.in) == c.fixed) << c.in;
    }
    // Conversion has a defined result for every double: NaN becomes 0, and values beyond the i128
    // range stop at its limits. 1e40 mm would be 1e44 units, far above the maximum of about
    // 1.7e38.
    EXPECT_TRUE(fixed4(NAN) == 0);
    EXPECT_TRUE(fixed4(INFINITY) == kI128Max);
    EXPECT_TRUE(fixed4(-INFINITY) == kI128Min);
    EXPECT_TRUE(fixed4(1e40) == kI128Max);
    EXPECT_TRUE(fixed4(-1e300) == kI128Min);
}

// The direct conversion must equal the slower route through round_to_4_decimals for each input,
// since fixed4_rounded hands out the units and the rounded double together and callers may mix
// them.
TEST(ExactGrid, Fixed4ShortcutAgreesWithTheRoundTrip) {
    std::mt19937_64 rng(5);
    for (int i = 0; i < 200000; ++i) {
        // Random bit patterns over a wide exponent range, and decimal-looking values near ties.
        const int exponent = static_cast<int>(rng() % 160) - 100;
        // Shifting by 11 leaves 53 random bits, a full double mantissa, and ldexp scales it so
        // that the magnitude stays below 2^exponent, with exponents from -100 to 59.
        const double a = std::ldexp(static_cast<double>(rng() >> 11), exponent - 53) * ((rng() & 1) ? -1 : 1);
        // Five decimals between -100 and 99.99999: a fifth decimal of 5 falls next to a
        // four-decimal tie, where a shortcut is most likely to pick the wrong neighbour.
        const double b = static_cast<double>(static_cast<std::int64_t>(rng() % 20000000) - 10000000) / 100000.0;
        for (const double v : {a, b, std::nextafter(b, 0.0), std::nextafter(b, 1e9)}) {
            ASSERT_TRUE(fixed4(v) == fixed4_by_rounding(v)) << v;
            const Fixed4Rounded both = fixed4_rounded(v);
            ASSERT_TRUE(both.units == fixed4_by_rounding(v)) << v;
            // Bits are compared because 0.0 == -0.0 holds for doubles; a lost sign on a small
            // negative value would otherwise go unnoticed.
            ASSERT_EQ(std::bit_cast<std::uint64_t>(both.rounded), std::bit_cast<std::uint64_t>(round_to_4_decimals(v))) << v;
        }
    }
    for (const double v : {0.0, -0.0, 5e-324, -5e-324, 0x1p-1022, 1e-5, -4.9e-5, 109951162.77755, 109951162.77765,
                           1e300, -1e300, double{INFINITY}, -double{INFINITY}}) {
        EXPECT_TRUE(fixed4(v) == fixed4_by_rounding(v)) << v;
        const Fixed4Rounded both = fixed4_rounded(v);
        EXPECT_TRUE(both.units == fixed4_by_rounding(v)) << v;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(both.rounded), std::bit_cast<std::uint64_t>(round_to_4_decimals(v))) << v;
    }
}

TEST(ExactGrid, NonFiniteCentresAreRefused) {
    // With a diameter of 2 the legal centres run from 1 to 99, so neither the 0 that fixed4 gives
    // for NaN nor its saturated infinities could count as a place.
    const ExactStoneGrid g = new_exact_grid(100, 100, 2, 2.5);
    EXPECT_FALSE(can_place_fixed4(g, NAN, 50));
    EXPECT_FALSE(can_place_fixed4(g, 50, INFINITY));
    EXPECT_FALSE(can_place_fixed4(g, -INFINITY, 50));
}

TEST(ExactGrid, NegativeCoordinatesUseFloorCells) {
    // C++ division truncates toward zero, which would put -1 and 1 in the same cell 0. Flooring
    // keeps all cells equally wide: -25000 to -1 is cell -1, and -25001 starts cell -2.
    EXPECT_TRUE(floor_div(-1, 25000) == -1);
    EXPECT_TRUE(floor_div(-25000, 25000) == -1);
    EXPECT_TRUE(floor_div(-25001, 25000) == -2);
    EXPECT_TRUE(floor_div(0, 25000) == 0);
    // A negative frame edge is impossible, but a zero diameter lets centres sit on the frame edge:
    // stones on both sides of zero are tested through their cells when the frame is moved by insert.
    ExactStoneGrid g = new_exact_grid(100, 100, 0, 2.5);
    // Insert does not apply the frame test, so a centre just left of the frame can be stored here.
    insert_stone_fixed4(g, -0.0001, 10);  // cell -1
    EXPECT_TRUE(cell_key({fixed4(-0.0001), 0}, g.cell_size) == (Fixed4CellKey{-1, 0}));
    EXPECT_FALSE(can_place_fixed4(g, 2.0, 10));  // 2.0001 away, in cell 0
    EXPECT_TRUE(can_place_fixed4(g, 2.4999, 10));
    insert_stone_fixed4(g, -2.4, 20);  // still cell -1
    // The gap is 2.4 and the stone sits in the neighbouring cell; at 0.1 it is exactly 2.5 and
    // passes.
    EXPECT_FALSE(can_place_fixed4(g, 0.0, 20));
    EXPECT_TRUE(can_place_fixed4(g, 0.1, 20));
}

TEST(ExactGrid, MoveStoneIgnoresItselfAndRefusesCrowding) {
    ExactStoneGrid g = new_exact_grid(100, 100, 2, 2.5);
    const std::size_t a = insert_stone_fixed4(g, 10, 10);
    const std::size_t b = insert_stone_fixed4(g, 20, 10);
    // A move to the present centre succeeds only because the stone is left out of its own spacing
    // test.
    EXPECT_TRUE(move_stone_fixed4(g, a, 10, 10));
    EXPECT_FALSE(move_stone_fixed4(g, a, 18, 10));  // too close to b
    EXPECT_EQ(g.point(a), (OutlinePoint{10, 10}));
    EXPECT_FALSE(move_stone_fixed4(g, a, 0.5, 10));  // outside the frame
    EXPECT_TRUE(move_stone_fixed4(g, a, 17.50004, 10));  // exactly one pitch after rounding
    EXPECT_EQ(g.point(a), (OutlinePoint{17.5, 10}));
    EXPECT_FALSE(can_place_fixed4(g, 15.5, 10));  // the moved stone is found in its new cell
    EXPECT_TRUE(can_place_fixed4(g, 10, 10));      // and no longer in its old one
    EXPECT_EQ(b, 1u);
    // Index 2 is one past the last stone, the first invalid index.
    EXPECT_FALSE(move_stone_fixed4(g, 2, 50, 50));  // no such stone: refused, nothing added
    EXPECT_EQ(g.stone_count(), 2u);
}

TEST(ExactGrid, MovingABaseStoneDetachesWithIndicesUnchanged) {
    auto base = std::make_shared<SharedGridBase>();
    ExactStoneGrid proto = new_exact_grid(100, 100, 2, 2.5);
    for (const OutlinePoint p : {OutlinePoint{10, 10}, OutlinePoint{20, 10}}) {
        // The base keeps parallel lists, so one stone needs an entry at the same index in each of
        // them. The table entry comes last because its index is the size after the push, minus
        // one.
        const Fixed4Point f{fixed4(p.x), fixed4(p.y)};
        base->source_points.push_back(p);
        base->points.push_back(p);
        base->fixed_points.push_back(f);
        base->outside_table.append(cell_key(f, proto.cell_size), base->points.size() - 1);
    }
    ExactStoneGrid g1 = proto;
    g1.base = base;
    ExactStoneGrid g2 = proto;
    g2.base = base;
    // A grid's own stones are numbered after those of the base: two shared stones make this one
    // index 2.
    const std::size_t own = insert_stone_fixed4(g1, 30, 10);
    EXPECT_EQ(own, 2u);
    TrialGridProfile* none = nullptr;
    // A shared stone cannot be changed in place, as g2 reads the same base. The move therefore
    // gives g1 its own copy of the base stones, drops the base and keeps every index, so indices
    // held by callers stay valid.
    EXPECT_TRUE(move_stone_fixed4(g1, 0, 12, 10, none));
    EXPECT_FALSE(g1.base);
    ASSERT_EQ(g1.stone_count(), 3u);
    EXPECT_EQ(g1.point(0), (OutlinePoint{12, 10}));
    EXPECT_EQ(g1.point(1), (OutlinePoint{20, 10}));
    EXPECT_EQ(g1.point(2), (OutlinePoint{30, 10}));
    EXPECT_FALSE(can_place_fixed4(g1, 28, 10));
    // The other grid still sees the old centre.
    EXPECT_EQ(g2.point(0), (OutlinePoint{10, 10}));
    // For g2 the stone is still at 10, so 11 is too close and 14.5 is free. In g1 it is at 12,
    // which makes 14.4999 one unit too near.
    EXPECT_FALSE(can_place_fixed4(g2, 11, 10));
    EXPECT_TRUE(can_place_fixed4(g2, 14.5, 10));
    EXPECT_FALSE(can_place_fixed4(g1, 14.4999, 10));
}

}  // namespace
}  // namespace corv
