// Where a pin on a shallow convex tip of an inner ring stands: moved along the bisector to the inner
// level, or to where a thin stroke stops getting deeper, never a pitch away; deep corners, concave
// corners and routes along the outline itself keep the ring's own point.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "outline/exact_pair_tests.hpp"
#include "outline/nearest_boundary.hpp"
#include "outline/ring_arc.hpp"
#include "outline/shape_index.hpp"
#include "outline/tip_pin.hpp"

namespace corv {
namespace {

constexpr double kSpikeHole = 3.0;
constexpr double kSpikePitch = 3.6;

double depth_of(const OutlineShape& shape, OutlinePoint q) {
    const std::optional<BoundaryPoint> b = nearest_boundary_point(shape, q.x, q.y);
    return b ? b->distance : -1;
}

// A 40 degree spike with its apex at (50, 10) and base at y = 60, and an inner ring at the inner level
// whose apex was lifted to 0.3 mm from the tip, as the thin-stroke reinforcement does.
struct Spike {
    Ring outline;
    Ring inner;
    Spike() {
        const double t = std::tan(20 * std::numbers::pi / 180);
        const double level = inner_level_mm(kSpikeHole);
        const double inner_apex = 10 + level / std::sin(20 * std::numbers::pi / 180);
        outline = {{50, 10}, {50 + 50 * t, 60}, {50 - 50 * t, 60}};
        const double base = 60 - level;
        inner = {{50, 10.3}, {50 + (base - inner_apex) * t, base}, {50 - (base - inner_apex) * t, base}};
    }
};

TEST(TipPin, ShallowTipMovesAlongItsBisectorToTheInnerLevel) {
    const Spike s;
    const OutlineShape shape = build_shape_index(s.outline, {});
    const std::optional<TipDepth> rule = tip_depth_for(shape, s.inner, s.outline, kSpikeHole);
    ASSERT_TRUE(rule);
    const std::vector<double> cumulative = cumulative_ring_lengths(s.inner);
    const RingCorner apex{0, 50, 10.3, 150, true};
    const OutlinePoint q = tip_pin_centre(*rule, s.inner, cumulative, cumulative.back(), apex, 2.2, kSpikePitch);
    EXPECT_NEAR(q.x, 50, 1e-3);
    EXPECT_GE(depth_of(shape, q), inner_level_mm(kSpikeHole));
    EXPECT_LT(depth_of(shape, q), inner_level_mm(kSpikeHole) + 0.05);
    EXPECT_LT(std::hypot(q.x - 50, q.y - 10.3), kSpikePitch);

    // A corner already at the inner level, and a concave one, keep the ring's own point.
    const RingCorner base{1, s.inner[1].x, s.inner[1].y, 110, true};
    EXPECT_EQ(tip_pin_centre(*rule, s.inner, cumulative, cumulative.back(), base, 2.2, kSpikePitch),
              round_pair_fixed4(base.x, base.y));
    const RingCorner concave{0, 50, 10.3, 150, false};
    EXPECT_EQ(tip_pin_centre(*rule, s.inner, cumulative, cumulative.back(), concave, 2.2, kSpikePitch),
              round_pair_fixed4(50, 10.3));
}

TEST(TipPin, ARouteAlongTheOutlineItselfHasNoTipDepth) {
    const Spike s;
    const OutlineShape shape = build_shape_index(s.outline, {});
    EXPECT_FALSE(tip_depth_for(shape, s.outline, s.outline, kSpikeHole));
    EXPECT_FALSE(tip_depth_for(shape, s.inner, s.outline, 0));
}

TEST(TipPin, ThinStrokeEndStopsWhereTheStrokeStopsGettingDeeper) {
    // A stroke 1 mm wide (half the inner level's depth is out of reach) with a pointed end at x = 10.
    const Ring outline{{10, 50}, {11, 49.5}, {40, 49.5}, {40, 50.5}, {11, 50.5}};
    const Ring inner{{10.2, 50}, {11.5, 49.9}, {39.5, 49.9}, {39.5, 50.1}, {11.5, 50.1}};
    const OutlineShape shape = build_shape_index(outline, {});
    const std::optional<TipDepth> rule = tip_depth_for(shape, inner, outline, kSpikeHole);
    ASSERT_TRUE(rule);
    const std::vector<double> cumulative = cumulative_ring_lengths(inner);
    const RingCorner end{0, 10.2, 50, 170, true};
    const OutlinePoint q = tip_pin_centre(*rule, inner, cumulative, cumulative.back(), end, 2.2, kSpikePitch);
    EXPECT_NEAR(q.y, 50, 1e-3);
    EXPECT_GE(depth_of(shape, q), 0.49);
    EXPECT_LE(q.x, 12.1);  // the plateau begins at x = 11; at most half a millimetre more
}

}  // namespace
}  // namespace corv
