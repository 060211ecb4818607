#include "contour/counter_anchors.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "contour/component_labels.hpp"
#include "contour/contour_fixtures.hpp"

namespace corv {
namespace {

using test::TestMask;

// Pixels of 1000 units; with r = 2000 the threshold is floor(2.6703... * 4) = 10 pixels.
constexpr std::int64_t kPixel = 1000;
constexpr std::int64_t kRadius = 2000;

// A ring of ink one pixel wide around a hole of hw x hh pixels at (2, 2).
TestMask framed_hole(std::uint64_t hw, std::uint64_t hh) {
    TestMask m = test::empty_mask(hw + 4, hh + 4);
    test::paint_rect(m, 1, 1, hw + 3, hh + 3);
    test::paint_rect(m, 2, 2, hw + 2, hh + 2, 0);
    return m;
}

std::optional<PlacedGroups> anchors(const TestMask& m, bool bounded = true, CancelSignal cancel = nullptr) {
    const LabelPlane plane = label_components(m.bytes, m.w, m.h);
    return find_counter_anchors(plane, m.w, m.h, static_cast<std::int64_t>(m.w) * kPixel,
                                static_cast<std::int64_t>(m.h) * kPixel, kRadius, bounded, 4, cancel);
}

std::int64_t centre(std::uint64_t index) { return static_cast<std::int64_t>(index) * kPixel + kPixel / 2; }

TEST(CounterAnchors, Threshold) {
    EXPECT_EQ(counter_anchor_threshold(10 * kPixel, 10 * kPixel, 10, 10, kRadius), 10u);
    EXPECT_EQ(counter_anchor_threshold(10 * kPixel, 10 * kPixel, 10, 10, 100), 6u);
    EXPECT_EQ(counter_anchor_threshold(10 * kPixel, 10 * kPixel, 10, 10, 0), 6u);
}

TEST(CounterAnchors, NoSizeableCounterRunsNoTransform) {
    // A set cancel flag would stop any distance transform: an answer shows none was run.
    std::atomic<bool> cancel{true};
    TestMask disc = test::empty_mask(30, 30);
    test::paint_disc(disc, 15, 15, 10);
    for (const TestMask& m : {disc, framed_hole(3, 3)}) {
        const auto result = anchors(m, true, &cancel);
        ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(result->groups.empty());
        EXPECT_EQ(result->margin, 750);
    }
    EXPECT_FALSE(anchors(framed_hole(2, 5), true, &cancel).has_value());
}

TEST(CounterAnchors, CounterOfExactlyTheThresholdIsIncluded) {
    const auto ten = anchors(framed_hole(2, 5));
    ASSERT_TRUE(ten.has_value());
    ASSERT_EQ(ten->groups.size(), 1u);
    const PlacedGroup& g = ten->groups[0];
    EXPECT_EQ(g.pixel_count, 10u);
    EXPECT_EQ(g.counter, 1u);
    EXPECT_EQ(g.min_x, centre(2));
    EXPECT_EQ(g.max_x, centre(3));
    EXPECT_EQ(g.min_y, centre(2));
    EXPECT_EQ(g.max_y, centre(6));
    EXPECT_TRUE(anchors(framed_hole(3, 3))->groups.empty());  // nine pixels
}

TEST(CounterAnchors, OnePixelWideCounter) {
    for (const bool bounded : {true, false}) {
        const auto result = anchors(framed_hole(12, 1), bounded);
        ASSERT_EQ(result->groups.size(), 1u);
        const PlacedGroup& g = result->groups[0];
        EXPECT_EQ(g.points, (std::vector<UnitPoint>{{centre(2), centre(2)}}));  // its first pixel
        EXPECT_EQ(g.depth, kPixel / 2);
    }
}

TEST(CounterAnchors, LongOddSlotGetsFourPointsOnItsMiddleRow) {
    // A slot 3 pixels high and 40 long: the middle row lies at full depth (3 half-pixels) from column 3
    // to 38; points follow at least r = 2 pixels apart, from the left.
    const auto result = anchors(framed_hole(40, 3));
    ASSERT_EQ(result->groups.size(), 1u);
    const PlacedGroup& g = result->groups[0];
    EXPECT_EQ(g.points, (std::vector<UnitPoint>{
                            {centre(3), centre(3)}, {centre(5), centre(3)}, {centre(7), centre(3)}, {centre(9), centre(3)}}));
    EXPECT_EQ(g.depth, 1500);
    EXPECT_EQ(g.pixel_count, 120u);
}

TEST(CounterAnchors, GroupsInCounterOrder) {
    TestMask m = test::empty_mask(30, 12);
    test::paint_rect(m, 1, 1, 29, 11);
    test::paint_rect(m, 3, 3, 9, 9, 0);    // 36 pixels
    test::paint_rect(m, 12, 3, 14, 5, 0);  // 4 pixels: too small
    test::paint_rect(m, 18, 3, 26, 8, 0);  // 40 pixels
    const auto result = anchors(m, false);
    ASSERT_EQ(result->groups.size(), 2u);
    EXPECT_EQ(result->groups[0].counter, 1u);
    EXPECT_EQ(result->groups[1].counter, 3u);
    EXPECT_EQ(result->groups[0].pixel_count, 36u);
    EXPECT_EQ(result->groups[1].pixel_count, 40u);
    EXPECT_EQ(result, anchors(m, true));
    for (const PlacedGroup& g : result->groups) {
        EXPECT_GE(g.points.size(), 1u);
        EXPECT_LE(g.points.size(), 4u);
        for (const UnitPoint& p : g.points) {
            EXPECT_GE(p.x, g.min_x);
            EXPECT_LE(p.x, g.max_x);
        }
    }
}

}  // namespace
}  // namespace corv
