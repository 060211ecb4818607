/*
 * Checks how rings of stones are measured and how they are evened out along a contour path. One
 * group scores hand-made rings whose gaps and mask crossings can be worked out on paper, and pins
 * down the order in which scores compare. The other relaxes rings on a circular path and checks
 * that positions and points change together. Where two functions do the same job, plain and
 * labelled scoring or relax and refine, both get equal input and must agree exactly. Scoring and
 * refining also write to a caller-owned scratch grid, so its contents afterwards are checked too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "contour/ring_measures.hpp"
#include "ring_scene.hpp"

namespace corv {
namespace {

using test::circle_path;
using test::disc_scene;
using test::Ring;
using test::ring_scene;
using test::uniform_ring;

// Scores rank lower as better, so quantities to be maximised are stored as kMax minus the count:
// 16 stones become kMax - 16, which sorts ahead of kMax - 15.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Every pixel belongs to the region, so a segment within the raster cannot leave the mask and the
// results depend on the point spacing alone. At 100 units a pixel, 40 pixels span 4000 units.
test::RingScene ring_measures_full_scene(std::uint64_t w, std::uint64_t h) {
    test::TestMask m = test::empty_mask(w, h);
    test::paint_rect(m, 0, 0, w, h);
    return ring_scene(std::move(m));
}

TEST(RingPolyline, ShortChainsGiveTheSentinelsAndCollinearPointsCountTheClosingGap) {
    const auto scene = ring_measures_full_scene(40, 40);
    const std::vector<UnitPoint> two{{1000, 1000}, {2000, 1000}};
    const std::vector<UnitPoint> line{{1000, 1000}, {2000, 1000}, {3000, 1000}};
    // All 128 bits set, shifted right by one, gives the largest signed value, 2^127 - 1.
    const i128 most = static_cast<i128>((~static_cast<u128>(0)) >> 1);
    for (const auto& stats : {score_ring_polyline(two, scene.raster(), 1000),
                              score_ring_polyline_labelled(two, scene.raster(), 1000)}) {
        EXPECT_EQ(stats.long_gaps, (std::uint64_t{1} << 62) - 1);
        EXPECT_EQ(stats.leaving, (std::uint64_t{1} << 62) - 1);
        EXPECT_EQ(stats.short_leaving, (std::uint64_t{1} << 62) - 1);
        EXPECT_TRUE(stats.max_gap_sq == most);
    }
    // The gaps are 1000, 1000 and, from the last point back to the first, 2000. Only the closing
    // one counts as long, and its square is the 4,000,000 expected below.
    for (const auto& stats : {score_ring_polyline(line, scene.raster(), 1000),
                              score_ring_polyline_labelled(line, scene.raster(), 1000)}) {
        EXPECT_EQ(stats.long_gaps, 1u);
        EXPECT_EQ(stats.leaving, 0u);
        EXPECT_EQ(stats.short_leaving, 0u);
        EXPECT_TRUE(stats.max_gap_sq == 4'000'000);
    }
}

TEST(RingPolyline, LeavingSegmentsAreSplitByLength) {
    // A background column between x = 2000 and 2100 cuts the segments that cross it.
    test::TestMask m = test::empty_mask(40, 40);
    test::paint_rect(m, 0, 0, 40, 40);
    // The trailing 0 paints background over the filled region; the end column 21 is exclusive, so
    // the cut is one pixel wide.
    test::paint_rect(m, 20, 0, 21, 40, 0);
    const auto scene = ring_scene(std::move(m));
    // 1.1 cells across the column (short, leaves), 2 cells beside it (long, inside), and the long
    // closing diagonal back across it.
    const std::vector<UnitPoint> ring{{1500, 1000}, {2600, 1000}, {2600, 3000}};
    const auto stats = score_ring_polyline(ring, scene.raster(), 1000);
    EXPECT_EQ(stats.long_gaps, 2u);       // 2000 and the closing diagonal
    EXPECT_EQ(stats.leaving, 2u);         // the first segment and the closing one
    EXPECT_EQ(stats.short_leaving, 1u);   // only the first
    EXPECT_EQ(stats, score_ring_polyline_labelled(ring, scene.raster(), 1000));
}

TEST(RingScores, RejectedScoresNeverBeatAnInitialBest) {
    const auto scene = disc_scene();
    const ContourPath path = circle_path(5000, 5000, 3000);
    const Ring two = uniform_ring(path, 2);
    const RingScore rejected = score_ring_on_path(path, two.points, 3, scene.raster(), 1000);
    EXPECT_EQ(rejected, (RingScore{1, kMax, kMax, kMax, kMax, 0, 0}));
    // A full rejection ties with the initial best or loses to it, so a search using strict
    // less-than never adopts a rejected ring.
    EXPECT_FALSE(rejected < rejected_ring_score());

    StoneGrid scratch = scene.grid();
    const RingScoreContext context{3, scene.raster(), 1000, true};
    const RingPointScore point_rejected = score_ring_points(context, two.points, scratch, {});
    // The leading 1 already loses to a record with rejected at 0, so the zeros in
    // covered_complement and spacing_variance cannot lift a rejected ring above an accepted one.
    EXPECT_EQ(point_rejected, (RingPointScore{1, kMax, kMax, kMax, kMax, 0, kMax, 0}));
    EXPECT_FALSE(cmp_ring_candidates(point_rejected, rejected_ring_point_score()));
}

TEST(RingScores, CandidateOrderIsFieldByFieldAndStrict) {
    const RingPointScore base{0, 1, 1, 1, 20, kMax - 10, kMax - 12, 300};
    EXPECT_FALSE(cmp_ring_candidates(base, base));
    auto with = [&](int field, std::uint64_t v) {
        RingPointScore s = base;
        switch (field) {
            case 0: s.rejected = static_cast<std::uint8_t>(v); break;
            case 1: s.short_leaving = v; break;
            case 2: s.leaving = v; break;
            case 3: s.long_gaps = v; break;
            case 4: s.gap_twentieths = v; break;
            case 5: s.covered_complement = v; break;
            case 6: s.count_complement = v; break;
            default: s.spacing_variance = v; break;
        }
        return s;
    };
    // Raising any one field makes the record worse, whatever the later fields say.
    const std::uint64_t raised[] = {1, 2, 2, 2, 21, kMax - 9, kMax - 11, 301};
    for (int f = 0; f < 8; ++f) {
        RingPointScore worse = with(f, raised[f]);
        // Giving the worse record the best possible last field shows that an earlier field
        // outweighs it. Field 7 is exempt because this would wipe out the very raise under test.
        if (f < 7) worse.spacing_variance = 0;
        EXPECT_TRUE(cmp_ring_candidates(base, worse)) << f;
        EXPECT_FALSE(cmp_ring_candidates(worse, base)) << f;
    }
}

TEST(RingScores, ScoreOnPathCountsCoveredSamplesAndStones) {
    const auto scene = disc_scene();
    const ContourPath path = circle_path(5000, 5000, 3000);
    // Sixteen stones on a circumference of about 18850 units lie 1178 apart along the arc, so no
    // sample is more than about 589 from a stone, inside the 750 limit.
    const Ring ring = uniform_ring(path, 16);
    const RingScore score = score_ring_on_path(path, ring.points, 3, scene.raster(), 1000);
    EXPECT_EQ(score.rejected, 0);
    EXPECT_EQ(score.long_gaps, 0u);
    EXPECT_EQ(score.leaving, 0u);
    EXPECT_EQ(score.count_complement, kMax - 16);
    // chord 2 * 3000 * sin(pi / 16) = 1170.6 units: 23 twentieths
    EXPECT_EQ(score.gap_twentieths, 23u);
    // q = ceil(P / cell * 4) = 76 samples, every one within 0.75 cell of a stone 1.17 cells apart
    EXPECT_EQ(score.covered_complement, kMax - 76);
}

TEST(RingScores, SpacingVarianceOfShortGapsWithPolishOnly) {
    const auto scene = ring_measures_full_scene(60, 60);
    StoneGrid scratch = scene.grid();
    RingScoreContext context{3, scene.raster(), 1000, true};
    // Short gaps of 1.0 and 1.2 cells, then a long gap of 2 cells and a long closing diagonal.
    const std::vector<UnitPoint> mixed{{1000, 1000}, {2000, 1000}, {3200, 1000}, {3200, 3000}};
    // Only the 1000 and 1200 gaps may enter; the 2000 gap and the closing diagonal of about 2973
    // would raise the variance far above this.
    EXPECT_EQ(score_ring_points(context, mixed, scratch, {}).spacing_variance, 1000u);
    const std::vector<UnitPoint> equal{{1000, 1000}, {2000, 1000}, {2000, 2000}, {1000, 2000}};
    EXPECT_EQ(score_ring_points(context, equal, scratch, {}).spacing_variance, 0u);
    // With polish off the same uneven ring reports 0, so spacing no longer separates candidates.
    context.polish = false;
    EXPECT_EQ(score_ring_points(context, mixed, scratch, {}).spacing_variance, 0u);
}

TEST(RingScores, CoverageCountsSamplesNotStones) {
    const auto scene = ring_measures_full_scene(60, 60);
    StoneGrid scratch = scene.grid();
    const RingScoreContext context{3, scene.raster(), 1000, false};
    const std::vector<UnitPoint> ring{{1000, 1000}, {2000, 1000}, {2000, 2000}};
    // The first four samples lie within 283 units of the stone at (1000, 1000); the last is over
    // 4000 from the nearest stone. Four covered samples against three stones tells the two counts
    // apart.
    const std::vector<UnitPoint> samples{{1000, 1000}, {1100, 1000}, {1000, 1100}, {1200, 1200}, {5000, 5000}};
    const RingPointScore score = score_ring_points(context, ring, scratch, samples);
    EXPECT_EQ(score.covered_complement, kMax - 4);
    // After scoring, the scratch grid holds the ring's stones and none of the samples.
    EXPECT_EQ(scratch.size(), 3u);
}

// An even ring must be a fixed point: positions are compared as exact doubles, so even a tiny
// drift over the 12 passes fails.
TEST(RingRelaxation, EvenChordsStayPut) {
    const auto scene = disc_scene();
    const ContourPath path = circle_path(5000, 5000, 3000);
    Ring ring = uniform_ring(path, 16, 0.3);
    const Ring before = ring;
    relax_ring_on_path(path, ring.positions, ring.points, scene.raster(), scene.fit, scene.grid(), 12);
    EXPECT_EQ(ring.points, before.points);
    EXPECT_EQ(ring.positions, before.positions);
}

TEST(RingRelaxation, EvensOutAnUnevenRingKeepingItsStonesApart) {
    const auto scene = disc_scene();
    const ContourPath path = circle_path(5000, 5000, 3000);
    const double p = path.perimeter;
    std::vector<double> positions;
    // Stone 3 is pushed forward a quarter of a step. With steps of about 1346 units, the gap
    // before it grows to about 1683 and the one after shrinks to about 1010.
    for (int i = 0; i < 14; ++i) positions.push_back(i * p / 14 + (i == 3 ? 0.25 * p / 14 : 0));
    Ring ring = test::ring_at(path, positions);
    // Longest chord minus shortest. It starts from the closing chord, which the loop over
    // neighbours does not reach.
    auto spread = [](const std::vector<UnitPoint>& pts) {
        i128 lo = squared_distance(pts.back(), pts.front()), hi = lo;
        for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
            lo = std::min(lo, squared_distance(pts[i], pts[i + 1]));
            hi = std::max(hi, squared_distance(pts[i], pts[i + 1]));
        }
        return std::sqrt(static_cast<double>(hi)) - std::sqrt(static_cast<double>(lo));
    };
    const double before = spread(ring.points);
    relax_ring_on_path(path, ring.positions, ring.points, scene.raster(), scene.fit, scene.grid(), 28);
    EXPECT_LT(spread(ring.points), before / 2);
    for (std::size_t i = 0; i < ring.points.size(); ++i)
        EXPECT_EQ(ring.points[i], ring_point_at(path, ring.positions[i]));
}

TEST(RingRelaxation, TwoStoneRingLeavesEverythingAloneScratchIncluded) {
    const auto scene = disc_scene();
    const ContourPath path = circle_path(5000, 5000, 3000);
    Ring ring = uniform_ring(path, 2, 0.1);
    const Ring before = ring;
    StoneGrid scratch = scene.grid();
    // A marker stone that is not part of the ring: it survives only if refining returns before
    // touching the scratch grid, which for larger rings ends up holding the ring itself.
    stone_grid_insert(scratch, 111, 222);
    refine_ring_candidates(path, ring.positions, ring.points, scene.raster(), scene.fit, scene.grid(), 18, scratch);
    EXPECT_EQ(ring.points, before.points);
    ASSERT_EQ(scratch.size(), 1u);
    EXPECT_EQ(scratch.xs[0], 111);
}

// The cached, fast-tested relaxation lays the same ring as the plain one.
TEST(RingRelaxation, RefineMatchesRelaxOnRandomRings) {
    std::mt19937 rng(28);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int moved_rings = 0;
    for (int t = 0; t < 200; ++t) {
        test::TestMask m = test::empty_mask(100, 100);
        test::paint_disc(m, 50, 50, 45);
        // Odd rounds punch a hole into the disc, so stones may meet background as they move.
        if (t % 2 == 1) test::paint_disc(m, 20 + 60 * unit(rng), 20 + 60 * unit(rng), 3 + 6 * unit(rng), 0);
        const auto scene = ring_scene(std::move(m));
        const ContourPath path = circle_path(5000, 5000, 1800 + 2000 * unit(rng), 240 + t);
        StoneGrid grid = scene.grid();
        for (int b = 0; b < 3; ++b) stone_grid_insert(grid, static_cast<std::int64_t>(1000 + 8000 * unit(rng)),
                                                      static_cast<std::int64_t>(1000 + 8000 * unit(rng)));
        const int n = 3 + static_cast<int>(unit(rng) * 16);
        std::vector<double> positions;
        // Each stone stays within the first 0.8 of its own slot, so positions ascend and
        // neighbours start at least 0.2 of a slot apart.
        for (int i = 0; i < n; ++i) positions.push_back((i + 0.8 * unit(rng)) * path.perimeter / n);
        Ring plain = test::ring_at(path, positions);
        Ring cached = plain;
        const Ring before = plain;
        // Five pass counts against two mask kinds share no common factor, so every count runs both
        // with and without a hole.
        const std::uint32_t passes = std::array<std::uint32_t, 5>{10, 12, 16, 18, 28}[t % 5];
        relax_ring_on_path(path, plain.positions, plain.points, scene.raster(), scene.fit, grid, passes);
        StoneGrid scratch = scene.grid();
        refine_ring_candidates(path, cached.positions, cached.points, scene.raster(), scene.fit, grid, passes,
                               scratch);
        ASSERT_EQ(cached.points, plain.points) << t;
        ASSERT_EQ(cached.positions, plain.positions) << t;
        ASSERT_EQ(scratch.size(), cached.points.size());
        for (std::size_t i = 0; i < cached.points.size(); ++i) {
            EXPECT_EQ(scratch.xs[i], cached.points[i].x);
            EXPECT_EQ(scratch.ys[i], cached.points[i].y);
        }
        if (plain.points != before.points) ++moved_rings;
    }
    // Guards against an empty success: if neither function moved anything, the comparisons above
    // would still hold. More than half of the 200 rings must really change.
    EXPECT_GT(moved_rings, 100);
}

}  // namespace
}  // namespace corv
