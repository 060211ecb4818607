/*
 * Runs sharp_ring_turn over a table of arc positions on one square and checks whether it reports a
 * corner, where it lies, and how far and which way the ring turns there. The cumulative lengths,
 * total length and 42 degree cosine are computed once and shared by the rows. An empty corner in a
 * row means no turn is expected.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "outline/ring_arc.hpp"
#include "outline/ring_turn.hpp"
#include "outline_fixtures.hpp"

namespace corv {
namespace {

// An 8 x 8 square, anticlockwise from (0, 0): every arc position and chord below is exact in binary.
TEST(SharpRingTurn, CornersCountAndStraightRunsAndShortChordsDoNot) {
    const Ring square = test::rect(0, 0, 8, 8);
    const auto cum = cumulative_ring_lengths(square);
    const double L = cum.back();
    const double sharp = sharp_turn_cosine(42);
    struct Case {
        const char* what;
        double s;
        double arm;
        double cos_threshold;
        std::optional<OutlinePoint> corner;
    };
    const Case cases[] = {
        {"a corner", 8, 1, sharp, OutlinePoint{8, 0}},
        {"the chord back wraps past arc 0", 0, 1, sharp, OutlinePoint{0, 0}},
        {"chords of exactly 0.25 still measure", 8, 0.25, sharp, OutlinePoint{8, 0}},
        {"chords shorter than 0.25 do not", 8, 0.125, sharp, std::nullopt},
        {"a straight run", 4, 1, sharp, std::nullopt},
        {"a right angle is not sharper than 95 degrees", 8, 1, sharp_turn_cosine(95), std::nullopt},
        {"no threshold cosine, no turn", 8, 1, sharp_turn_cosine(2000), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<RingTurn> turn = sharp_ring_turn(square, cum, L, c.s, c.arm, c.cos_threshold);
        // A mismatch ends the whole test here, so past this line both optionals are set or both
        // are empty.
        ASSERT_EQ(turn.has_value(), c.corner.has_value());
        if (!turn) continue;
        EXPECT_EQ(turn->at, *c.corner);
        EXPECT_NEAR(turn->turn_deg, 90.0, 1e-9);
        // At (8, 0) with arm 1 the chords are (1, 0) and (0, 1), so the cross product is 1 * 1 - 0
        // * 0 = 1.
        EXPECT_EQ(turn->cross, c.arm * c.arm);  // turning left, with the ring
    }
    EXPECT_TRUE(std::isnan(sharp_turn_cosine(2000)));
}

}  // namespace
}  // namespace corv
