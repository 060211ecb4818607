#include "outline/route_bridging.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "outline_fixtures.hpp"

namespace corv {
namespace {

using test::kP;

// Two groups of three stones on a horizontal line, `gap` pitches apart, in a wide rectangle.
std::vector<OutlinePoint> two_groups(double gap) {
    std::vector<OutlinePoint> out;
    for (int k = 0; k < 3; ++k) out.push_back({20 + k * 1.1 * kP, 50});
    const double start = 20 + 2 * 1.1 * kP + gap * kP;
    for (int k = 0; k < 3; ++k) out.push_back({start + k * 1.1 * kP, 50});
    return out;
}

std::optional<BridgedRoute> bridge(OutlineRunContext& ctx, const std::vector<OutlinePoint>& pts,
                                   std::vector<std::uint8_t> pinned = {}) {
    static const Ring ring = test::rect(5, 30, 95, 70);
    const OutlineShape shape = build_shape_index(ring, {});
    return bridge_route_components(ctx, pts, pinned, ring, {}, shape, {100, 100, 2.0, kP}, {});
}

TEST(RouteBridging, ConnectedOrFarApartGroupsGiveNothing) {
    OutlineRunContext ctx;
    EXPECT_FALSE(bridge(ctx, two_groups(1.1)));  // already one group
    EXPECT_FALSE(bridge(ctx, two_groups(7.6)));
    EXPECT_FALSE(bridge(ctx, two_groups(7.0)));  // only bridges reach that far, up to 6.8 p
}

TEST(RouteBridging, CloseGroupsAreJoinedByMovingOneStone) {
    OutlineRunContext ctx;
    const std::vector<OutlinePoint> pts = two_groups(2.5);
    const auto r = bridge(ctx, pts);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->points.size(), pts.size());
    EXPECT_TRUE(r->graph.connected);
    std::size_t moved = 0;
    for (std::size_t i = 0; i < pts.size(); ++i) moved += r->points[i] == pts[i] ? 0 : 1;
    EXPECT_EQ(moved, 1u);
    // The moved stone is the first stone of the second group, moved by the smallest radius that
    // brings it within 2.38 p of its partner (0.1 p leaves it 2.4 p away).
    EXPECT_NEAR(std::hypot(r->points[3].x - pts[3].x, r->points[3].y - pts[3].y), 0.18 * kP, 1e-3);
}

TEST(RouteBridging, PinnedStonesMoveAtMostThirtyFourHundredths) {
    OutlineRunContext ctx;
    const std::vector<OutlinePoint> pts = two_groups(2.75);
    const auto r = bridge(ctx, pts, std::vector<std::uint8_t>(6, 1));
    if (r) {
        for (std::size_t i = 0; i < pts.size(); ++i) {
            EXPECT_LE(std::hypot(r->points[i].x - pts[i].x, r->points[i].y - pts[i].y), 0.34 * kP + 1e-3);
        }
    }
}

TEST(RouteBridging, DistantGroupsGetABridgeStone) {
    OutlineRunContext ctx;
    const std::vector<OutlinePoint> pts = two_groups(4.4);  // one bridge stone: ceil(4.4 / 2.25) - 1
    const auto r = bridge(ctx, pts);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->points.size(), pts.size() + 1);
    const OutlinePoint mid{(pts[2].x + pts[3].x) / 2, 50};
    EXPECT_NEAR(r->points.back().x, mid.x, 1e-4);  // the straight middle stone first
    EXPECT_NEAR(r->points.back().y, mid.y, 1e-4);
    EXPECT_TRUE(r->graph.connected);
}

TEST(RouteBridging, CancelledRunGivesNothing) {
    OutlineRunContext ctx;
    auto flag = std::make_shared<std::atomic<bool>>(true);
    ctx.cancel = flag;
    EXPECT_FALSE(bridge(ctx, two_groups(2.5)));
}

}  // namespace
}  // namespace corv
