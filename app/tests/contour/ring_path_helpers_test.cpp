#include <gtest/gtest.h>

#include <algorithm>

#include "contour/ring_path_helpers.hpp"
#include "ring_scene.hpp"

namespace corv {
namespace {

using test::Ring;
using test::ring_scene;

// A 220 x 20 pixel raster of 100-unit pixels: lattice step 50 units; with pitch 1000 and hole radius
// 300 the threshold is (800 / 50)^2 = 256.
struct StripCase {
    std::uint64_t w = 220, h = 20;
    std::int64_t frame_w = 22000;
    std::vector<std::uint32_t> field = std::vector<std::uint32_t>((2 * 220 + 1) * (2 * 20 + 1), 0);
    bool thin(const ContourPath& path) const { return is_thin_path(path, field, w, h, frame_w, 300, 1000); }
};

TEST(ThinPath, NarrowStripIsThinUntilOneProbeReachesTheThreshold) {
    StripCase strip;
    const ContourPath narrow = test::rectangle_path(1000, 600, 21000, 1400);  // 0.8 pitch wide
    EXPECT_TRUE(strip.thin(narrow));
    std::fill(strip.field.begin(), strip.field.end(), 255u);
    EXPECT_TRUE(strip.thin(narrow));
    std::fill(strip.field.begin(), strip.field.end(), 256u);
    EXPECT_FALSE(strip.thin(narrow));

    // Exactly the probed nodes decide: raising any single one of them makes the strip wide enough.
    std::fill(strip.field.begin(), strip.field.end(), 0u);
    int deciding = 0;
    for (std::size_t i = 0; i < strip.field.size(); ++i) {
        strip.field[i] = 256;
        if (!strip.thin(narrow)) ++deciding;
        strip.field[i] = 0;
    }
    EXPECT_GE(deciding, 24);
    EXPECT_LE(deciding, 48);
}

TEST(ThinPath, BackgroundPathsAndWidePathsAreNeverThin) {
    const StripCase strip;
    ContourPath narrow = test::rectangle_path(1000, 600, 21000, 1400);
    narrow.encloses_background = true;
    EXPECT_FALSE(strip.thin(narrow));
    // Mean width 2A / P = 2 * 20000 * 1000 / 42000 = 952 units >= 880.
    EXPECT_FALSE(strip.thin(test::rectangle_path(1000, 500, 21000, 1500)));
}

test::RingScene ring_path_full_scene(std::uint64_t w, std::uint64_t h) {
    test::TestMask m = test::empty_mask(w, h);
    test::paint_rect(m, 0, 0, w, h);
    return ring_scene(std::move(m));
}

struct Improve {
    test::RingScene scene;
    StoneGrid placed;
    StoneGrid ring_grid;
    StoneGrid scratch;
    explicit Improve(test::RingScene s) : scene(std::move(s)), placed(scene.grid()), ring_grid(scene.grid()),
                                          scratch(scene.grid()) {}
    void run(const ContourPath& path, Ring& ring) {
        improve_ring_path(path, ring.positions, ring.points, scene.raster(), scene.fit, placed, ring_grid, scratch);
    }
};

TEST(ImproveRingPath, FillsAMissingStoneOfACircleRing) {
    const ContourPath path = test::circle_path(5000, 5000, 3000);
    for (const int missing : {5, 15}) {
        Improve improve(test::disc_scene());
        Ring ring = test::uniform_ring(path, 16, 0, {missing});
        const Ring before = ring;
        improve.run(path, ring);
        ASSERT_EQ(ring.points.size(), 16u) << missing;
        const auto stats = score_ring_polyline_labelled(ring.points, improve.scene.raster(), 1000);
        EXPECT_EQ(stats.long_gaps, 0u);
        EXPECT_EQ(stats.leaving, 0u);
        // The new stone sits where the missing one was (before relaxation evens the ring out).
        const double expected = missing * path.perimeter / 16;
        const auto where = std::ranges::find_if(ring.positions, [&](double s) { return std::abs(s - expected) < 300; });
        EXPECT_EQ(where - ring.positions.begin(), missing) << missing;
        for (std::size_t i = 0; i < ring.points.size(); ++i)
            for (std::size_t j = i + 1; j < ring.points.size(); ++j)
                EXPECT_GE(squared_distance(ring.points[i], ring.points[j]), 1'000'000);
    }
}

TEST(ImproveRingPath, RingsWithoutAQualifyingGapAreUnchanged) {
    const ContourPath path = test::circle_path(5000, 5000, 3000);
    Improve improve(test::disc_scene());
    for (const Ring& start : {test::uniform_ring(path, 2), test::uniform_ring(path, 16, 0.4),
                              test::uniform_ring(path, 12)}) {  // 12: chords 1.55 cells, arc gaps 1.57
        Ring ring = start;
        improve.run(path, ring);
        EXPECT_EQ(ring.points, start.points);
        EXPECT_EQ(ring.positions, start.positions);
    }
}

// Stones on a rectangle of full foreground, at the corners and 1300 units apart, with one gap of
// `gap` units on the top and one on the bottom edge (edges 11700 + gap and 13000 long).
Ring rectangle_ring(const ContourPath& path, double gap) {
    std::vector<double> gaps;
    auto add = [&](int count, double g) { gaps.insert(gaps.end(), count, g); };
    add(3, 1300), add(1, gap), add(6, 1300);  // top
    add(10, 1300);                            // right
    add(6, 1300), add(1, gap), add(3, 1300);  // bottom
    add(10, 1300);                            // left
    std::vector<double> positions;
    double s = 0;
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        positions.push_back(s);
        s += gaps[i];
    }
    return test::ring_at(path, positions);
}

TEST(ImproveRingPath, SpreadingNeedsAnArcGapOf172Cells) {
    for (const double gap : {1700.0, 1800.0}) {
        const double width = 11700 + gap;
        const ContourPath path = test::rectangle_path(500, 500, 500 + width, 13500);
        Improve improve(ring_path_full_scene(150, 150));
        Ring ring = rectangle_ring(path, gap);
        ASSERT_DOUBLE_EQ(path.perimeter, 2 * width + 26000);
        const Ring before = ring;
        improve.run(path, ring);
        if (gap == 1700.0) {
            EXPECT_EQ(ring.points, before.points);
        } else {
            // The top gap is spread (its neighbours move 0.26 cell outwards and a stone goes between
            // them); the relaxation that follows evens out the bottom gap as well.
            ASSERT_EQ(ring.points.size(), before.points.size() + 1);
            EXPECT_EQ(ring.points[4], (UnitPoint{500 + 3900 + 900, 500}));
            EXPECT_EQ(score_ring_polyline_labelled(ring.points, improve.scene.raster(), 1000).long_gaps, 0u);
        }
    }
}

TEST(ImproveRingPath, EqualWidestChordsFillTheEarlierPair) {
    // Square ring of 24 stones 1000 apart with two stones missing on different edges; the later gap is
    // blocked by a placed stone, so only the earlier one can be filled.
    const ContourPath path = test::rectangle_path(2000, 2000, 8000, 8000);
    Improve improve(ring_path_full_scene(100, 100));
    stone_grid_insert(improve.placed, 8600, 5000);
    std::vector<double> positions;
    for (int i = 0; i < 24; ++i)
        if (i != 3 && i != 9) positions.push_back(i * 1000.0);
    Ring ring = test::ring_at(path, positions);
    improve.run(path, ring);
    ASSERT_EQ(ring.points.size(), 23u);
    EXPECT_EQ(ring.points[3], (UnitPoint{5000, 2000}));
}

// The square ring of 24 stones 1000 apart along (2000, 2000)-(8000, 8000) with its fourth stone left
// out (a gap over x 4000 to 6000 of the top edge), over a full mask but for a one-pixel background
// column at pixel x `column` (rows 10 to 29): improving it must leave it as it is.
void expect_gap_left_open_over_column(int column) {
    const ContourPath path = test::rectangle_path(2000, 2000, 8000, 8000);
    test::TestMask m = test::empty_mask(100, 100);
    test::paint_rect(m, 0, 0, 100, 100);
    test::paint_rect(m, column, 10, column + 1, 30, 0);
    Improve improve(ring_scene(std::move(m)));
    std::vector<double> positions;
    for (int i = 0; i < 24; ++i)
        if (i != 3) positions.push_back(i * 1000.0);
    Ring ring = test::ring_at(path, positions);
    const Ring before = ring;
    improve.run(path, ring);
    EXPECT_EQ(ring.points, before.points);
}

TEST(ImproveRingPath, GapOverBackgroundIsLeftAlone) {
    // Background right under the gap's midpoint, at (5000, 2000): neither a plain nor a spread
    // insertion fits there.
    expect_gap_left_open_over_column(50);
}

TEST(ImproveRingPath, InsertionThatWorsensTheStatisticsIsDiscarded) {
    // A background column a quarter of the way into the gap (x in [4400, 4500)): the gap leaves the
    // mask as one long segment; split, its first half leaves as a short one, which ranks worse.
    expect_gap_left_open_over_column(44);
}

TEST(GatherByIndex, TakesEntriesInIndexOrder) {
    const std::vector<UnitPoint> points{{1, 2}, {3, 4}, {5, 6}};
    const std::vector<std::uint64_t> values{10, 20, 30};
    const std::vector<std::size_t> order{2, 0, 2};
    EXPECT_EQ(gather_points_by_index(order, points), (std::vector<UnitPoint>{{5, 6}, {1, 2}, {5, 6}}));
    EXPECT_EQ(gather_values_by_index(order, values), (std::vector<std::uint64_t>{30, 10, 30}));
    EXPECT_TRUE(gather_values_by_index({}, values).empty());
}

}  // namespace
}  // namespace corv
