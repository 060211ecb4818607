#include "contour/counter_anchors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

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

// The scan of the counters' box in blocks of rows on a team must give the one-thread scan's groups:
// each mask's counters cross block edges where a joint can go wrong. Blocks are a few rows each
// (two a member), so the tall counters cross several edges at every member count.
TEST(CounterAnchors, ScanInBlocksOnATeamIsTheOneThreadScan) {
    struct Case {
        std::string name;
        TestMask mask;
    };
    std::vector<Case> cases;
    // A slot whose middle column holds the deepest value on many rows, in every block: the first
    // row met must stay the deepest pixel.
    cases.push_back({"tall odd slot", framed_hole(3, 60)});
    // Widening downwards: early blocks keep candidates against their own shallow floor, which the
    // deepest value of a later block raises.
    TestMask wedge = test::empty_mask(44, 46);
    test::paint_rect(wedge, 0, 0, 44, 46);
    for (std::uint64_t y = 2; y < 40; ++y) test::paint_rect(wedge, 21 - y / 2, y, 23 + y / 2, y + 1, 0);
    cases.push_back({"wedge", wedge});
    // Counters side by side and one below the other, with a small one below the threshold between.
    TestMask several = test::empty_mask(40, 50);
    test::paint_rect(several, 0, 0, 40, 50);
    test::paint_rect(several, 2, 2, 12, 40, 0);
    test::paint_rect(several, 15, 5, 17, 8, 0);
    test::paint_rect(several, 20, 3, 37, 20, 0);
    test::paint_rect(several, 20, 24, 37, 47, 0);
    cases.push_back({"several", several});
    // A counters' box of one row, fewer rows than members.
    cases.push_back({"one row", framed_hole(40, 1)});
    cases.push_back({"two rows", framed_hole(20, 2)});
    // Many counters of all sizes.
    TestMask noise = test::noise_mask(70, 64, 11, 0.7);
    cases.push_back({"noise", noise});
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        TestMask blobs = test::blob_mask(90, 80, seed, 10);
        for (auto& b : blobs.bytes) b = b != 0 ? 0 : 1;  // the blobs as holes in ink, framed
        test::paint_rect(blobs, 0, 0, blobs.w, 1);
        test::paint_rect(blobs, 0, blobs.h - 1, blobs.w, blobs.h);
        test::paint_rect(blobs, 0, 0, 1, blobs.h);
        test::paint_rect(blobs, blobs.w - 1, 0, blobs.w, blobs.h);
        cases.push_back({"blob holes " + std::to_string(seed), blobs});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TestMask& m = c.mask;
        const LabelPlane plane = label_components(m.bytes, m.w, m.h);
        const auto fw = static_cast<std::int64_t>(m.w) * kPixel, fh = static_cast<std::int64_t>(m.h) * kPixel;
        const auto one_thread = find_counter_anchors(plane, m.w, m.h, fw, fh, kRadius, true, 4, nullptr, nullptr);
        ASSERT_TRUE(one_thread.has_value());
        EXPECT_FALSE(one_thread->groups.empty());
        for (const unsigned workers : {2u, 3u, 5u, 8u, 12u}) {
            SCOPED_TRACE(workers);
            for (const TeamRound* order : {&test::kForwards, &test::kBackwards}) {
                EXPECT_EQ(find_counter_anchors(plane, m.w, m.h, fw, fh, kRadius, true, workers, nullptr, order),
                          one_thread);
            }
        }
        run_scoped_team(4, [&](const TeamRound& round, const TeamRound&) {
            EXPECT_EQ(find_counter_anchors(plane, m.w, m.h, fw, fh, kRadius, true, 4, nullptr, &round), one_thread);
        });
    }
}

}  // namespace
}  // namespace corv
