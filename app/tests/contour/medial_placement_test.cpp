#include "contour/medial_placement.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "contour/disc_tests.hpp"
#include "medial_scene.hpp"

namespace corv {
namespace {

using test::medial_scene;
using test::MedialScene;
using test::paint_capsule;
using test::TestMask;

// A horizontal stroke of half width `half` pixels through row centre `cy` from x0 to x1.
MedialScene medial_bar_scene(double half, std::int64_t r = 300, std::int64_t p = 1000, std::uint64_t w = 120,
                      std::uint64_t h = 40) {
    TestMask m = test::empty_mask(w, h);
    paint_capsule(m, 8, static_cast<double>(h) / 2, static_cast<double>(w) - 8, static_cast<double>(h) / 2, half);
    return medial_scene(std::move(m), r, p);
}

// The chain along the bar's middle row, from column `from` to `to` inclusive.
SkeletonBranch middle_row(const MedialScene& s, std::uint64_t from, std::uint64_t to) {
    SkeletonBranch chain;
    for (std::uint64_t c = from; c <= to; ++c) chain.push_back((s.mask.h / 2) * s.mask.w + c);
    return chain;
}

struct Harness {
    const MedialScene& scene;
    MedialPlacementInput in;
    StoneGrid layout;
    StoneGrid region;
    std::vector<std::uint64_t> counts;
    std::vector<ResearchStone> out;
    MedialCall call;
    Harness(const MedialScene& s, bool accelerated, bool refine)
        : scene(s),
          in(s.input(accelerated, refine)),
          layout(s.grid()),
          region(s.grid()),
          counts(s.counts()),
          out(),
          call(in, layout, region, counts, out) {}
};

TEST(MedialPlacement, NoChainsPlacesNothing) {
    const MedialScene s = medial_bar_scene(5);
    MedialPlacementInput in = s.input(true, true);
    in.chains = {};
    StoneGrid layout = s.grid(), region = s.grid();
    std::vector<std::uint64_t> counts = s.counts();
    std::vector<ResearchStone> out;
    EXPECT_EQ(place_medial_stones(in, layout, region, counts, out), 0u);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(layout.size(), 0u);
}

TEST(MedialPlacement, ThickLimitIsInclusive) {
    // The centre value of the bar's middle row, and a pitch putting the limit exactly on it (q = 50).
    const MedialScene probe = medial_bar_scene(6);
    const std::uint64_t mid = (probe.mask.h / 2) * probe.mask.w + 60;
    const std::uint64_t columns = 2 * probe.mask.w + 1;
    const std::uint32_t depth = probe.field.values[(2 * (mid / probe.mask.w) + 1) * columns + 2 * 60 + 1];
    const double root = std::sqrt(static_cast<double>(depth));
    ASSERT_EQ(root, std::floor(root)) << "the bar's centre value should be a square";
    const std::int64_t r = 200;
    const std::int64_t exact_p = 2 * (static_cast<std::int64_t>(root) * 50 - r);
    for (const auto& [p, expect_runs] : std::vector<std::pair<std::int64_t, bool>>{{exact_p, true}, {exact_p - 2, false}}) {
        const MedialScene s = medial_bar_scene(6, r, p);
        Harness hs(s, false, false);
        const SkeletonBranch chain{mid};
        EXPECT_EQ(hs.call.derived.thick_limit == static_cast<double>(depth), p == exact_p);
        EXPECT_EQ(!extract_medial_runs(hs.call, chain).empty(), expect_runs) << p;
    }
}

TEST(MedialPlacement, RunsCloseOnLabelChangeDistanceAndCrowding) {
    MedialScene s = medial_bar_scene(5);
    const std::uint64_t row = s.mask.h / 2;
    // Hand labels: columns from 60 on carry label 2.
    for (std::uint64_t c = 60; c < s.mask.w; ++c) {
        for (std::uint64_t y = 0; y < s.mask.h; ++y) {
            if (s.plane.labels[y * s.mask.w + c] != 0) s.plane.labels[y * s.mask.w + c] = 2;
        }
    }
    s.plane.label_pixels.resize(3);
    {
        Harness hs(s, false, false);
        const auto runs = extract_medial_runs(hs.call, middle_row(s, 50, 70));
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(runs[0].label, 1u);
        EXPECT_EQ(runs[1].label, 2u);
        EXPECT_EQ(runs[0].points.size() + runs[1].points.size(), 21u);
    }
    {
        // Spots 15 pixels (1.5 pitch) apart close the run; 14 (1.4 pitch) do not.
        Harness hs(s, true, false);
        const SkeletonBranch far{row * s.mask.w + 20, row * s.mask.w + 35, row * s.mask.w + 49};
        const auto runs = extract_medial_runs(hs.call, far);
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(runs[0].points.size(), 1u);
        EXPECT_EQ(runs[1].points.size(), 2u);
    }
    {
        // A region stone crowds the pixels around column 30: the run closes there.
        Harness hs(s, false, false);
        stone_grid_insert(hs.region, 3050, static_cast<std::int64_t>(row) * 100 + 50);
        const auto runs = extract_medial_runs(hs.call, middle_row(s, 20, 40));
        ASSERT_EQ(runs.size(), 2u);
        for (const auto& run : runs) {
            for (const UnitPoint& pt : run.points) EXPECT_GT(16 * (pt.x - 3050) * (pt.x - 3050), 9 * 1000 * 1000 - 16 * 300 * 300);
        }
    }
    {
        // Repeated pixels snap to the same spot: no new point, the run stays open.
        Harness hs(s, false, false);
        const SkeletonBranch repeated{row * s.mask.w + 20, row * s.mask.w + 20, row * s.mask.w + 21};
        const auto runs = extract_medial_runs(hs.call, repeated);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].points.size(), 2u);
    }
    {
        // Too thin for the disc: the run is closed and the pixel skipped.
        MedialScene thin = medial_bar_scene(2);
        Harness hs(thin, false, false);
        EXPECT_TRUE(extract_medial_runs(hs.call, middle_row(thin, 20, 40)).empty());
    }
}

TEST(MedialPlacement, OffsetTableBoundsNeverExceedTheDisplacement) {
    for (const auto& [pw, ph] : std::vector<std::pair<double, double>>{{100, 100}, {37.5, 37.5}, {250, 125}}) {
        const MedialOffsetTable table = build_offset_table(pw, ph);
        ASSERT_EQ(table.entries.size(), 81u);
        for (std::size_t i = 0; i < 81; ++i) {
            const SubPixelOffset& e = table.entries[i];
            const double sx = std::abs(e.dx) * 0.25 * pw - 1, sy = std::abs(e.dy) * 0.25 * ph - 1;  // rounding slack
            EXPECT_LE(static_cast<double>(e.bound), std::max(sx, 0.0) * std::max(sx, 0.0) + std::max(sy, 0.0) * std::max(sy, 0.0));
            if (i > 0) {
                EXPECT_LE(table.entries[i - 1].bound, e.bound);
            }
            EXPECT_LE(table.suffix_min[i], e.bound);
        }
        EXPECT_EQ(table.entries[0].dx, 0);
        EXPECT_EQ(table.entries[0].dy, 0);
    }
}

TEST(MedialPlacement, PlainAndAcceleratedFormsGiveTheSameRuns) {
    int compared = 0;
    for (std::uint32_t seed = 1; seed <= 50; ++seed) {
        const MedialScene s = medial_scene(test::capsule_strokes(90, 90, seed, 5, 4.0, 7.0));
        Harness plain(s, false, false);
        Harness fast(s, true, false);
        // A few region stones, so that both scans of the accelerated form run.
        std::mt19937 rng(seed);
        std::uniform_int_distribution<std::int64_t> coord(0, 8999);
        for (int i = 0; i < 6; ++i) {
            const std::int64_t x = coord(rng), y = coord(rng);
            stone_grid_insert(plain.region, x, y);
            stone_grid_insert(fast.region, x, y);
        }
        // Only masks whose chain pixels the fit floor never skips.
        const MedialDerived& d = fast.call.derived;
        bool floor_skips = false;
        const std::uint64_t columns = 2 * s.mask.w + 1;
        for (const SkeletonBranch& chain : s.branches) {
            for (const std::uint64_t t : chain) {
                const std::uint64_t row = t / s.mask.w, col = t % s.mask.w;
                std::uint32_t deepest = 0;
                for (std::uint64_t lr = 2 * row - (row > 0 ? 1 : 0); lr <= std::min(2 * row + 3, 2 * s.mask.h); ++lr)
                    for (std::uint64_t lc = 2 * col - (col > 0 ? 1 : 0); lc <= std::min(2 * col + 3, 2 * s.mask.w); ++lc)
                        deepest = std::max(deepest, s.field.values[lr * columns + lc]);
                if (d.pre_check && deepest < d.fit_floor) floor_skips = true;
            }
        }
        if (floor_skips) continue;
        ++compared;
        for (const SkeletonBranch& chain : s.branches) {
            const auto a = extract_medial_runs(plain.call, chain);
            const auto b = extract_medial_runs(fast.call, chain);
            ASSERT_EQ(a.size(), b.size()) << seed;
            for (std::size_t i = 0; i < a.size(); ++i) {
                EXPECT_EQ(a[i].label, b[i].label);
                EXPECT_EQ(a[i].points, b[i].points) << seed;
            }
        }
    }
    EXPECT_GE(compared, 25);
}

TEST(MedialPlacement, CountSearchSpreadsAndCapsTheSpan) {
    const MedialScene s = medial_bar_scene(6, 300, 1000, 140);
    const std::int64_t y = static_cast<std::int64_t>(s.mask.h / 2) * 100 + 50;
    struct Case {
        double pitches;
        std::size_t stones;
        double first_arc;
        double last_arc;
    };
    for (const Case& c : {Case{5.5, 6, 0.0, 5500.0}, Case{1.13, 2, 5.0, 1125.0}}) {
        Harness hs(s, true, false);
        const auto length = static_cast<std::int64_t>(std::llround(c.pitches * 1000));
        const MedialPolyline line = medial_polyline({{2000, y}, {2000 + length, y}});
        const auto layout = search_medial_stone_count(hs.call, line);
        ASSERT_TRUE(layout.has_value());
        ASSERT_EQ(layout->stones.size(), c.stones);
        EXPECT_NEAR(layout->arcs.front(), c.first_arc, 1e-6);
        EXPECT_NEAR(layout->arcs.back(), c.last_arc, 1e-6);
        const LayoutRating rating = rate_medial_layout(hs.call, *layout);
        EXPECT_EQ(rating.failing, 0u);
        EXPECT_EQ(rating.wide, 0u);
    }
}

TEST(MedialPlacement, GapRepairLeavesEvenLayoutsAndMakesAtMostFourChanges) {
    const MedialScene s = medial_bar_scene(6, 300, 1000, 220);
    const std::int64_t y = static_cast<std::int64_t>(s.mask.h / 2) * 100 + 50;
    const MedialPolyline line = medial_polyline({{1500, y}, {20500, y}});
    {
        Harness hs(s, true, true);
        MedialLayout even;
        for (int i = 0; i < 10; ++i) {
            even.stones.push_back({1500 + 1100 * i, y});
            even.arcs.push_back(1100.0 * i);
        }
        const MedialLayout before = even;
        repair_medial_gaps(hs.call, line, even);
        EXPECT_EQ(even.stones, before.stones);
    }
    {
        // Six stones 2.8 pitch apart: five gaps, each wanting an insertion, one per cycle.
        Harness hs(s, true, true);
        MedialLayout sparse;
        for (int i = 0; i < 6; ++i) {
            sparse.stones.push_back({1500 + 2800 * i, y});
            sparse.arcs.push_back(2800.0 * i);
        }
        repair_medial_gaps(hs.call, line, sparse);
        // Relaxation after each insertion evens the gaps to about 1.7 pitch, too short for another
        // stone: the last cycle moves the first stone inwards instead.
        EXPECT_GE(sparse.stones.size(), 9u);
        EXPECT_LE(sparse.stones.size(), 10u);
        EXPECT_EQ(sparse.stones.back().x, 15500);
        const LayoutRating rating = rate_medial_layout(hs.call, sparse);
        EXPECT_GT(rating.wide, 0u);
        EXPECT_TRUE(std::is_sorted(sparse.arcs.begin(), sparse.arcs.end()));
    }
    {
        // Refinement off: untouched.
        Harness hs(s, true, false);
        MedialLayout sparse{{{1500, y}, {5000, y}}, {0.0, 3500.0}};
        repair_medial_gaps(hs.call, line, sparse);
        EXPECT_EQ(sparse.stones.size(), 2u);
    }
}

TEST(MedialPlacement, AcceptanceChainsByLabelAndMirrorsAtHalfAPitch) {
    MedialScene s = medial_bar_scene(6, 300, 1000, 140);
    const std::int64_t y = static_cast<std::int64_t>(s.mask.h / 2) * 100 + 50;
    for (std::uint64_t c = 70; c < s.mask.w; ++c)
        for (std::uint64_t r = 0; r < s.mask.h; ++r)
            if (s.plane.labels[r * s.mask.w + c] != 0) s.plane.labels[r * s.mask.w + c] = 2;
    s.plane.label_pixels.resize(3);
    {
        // Label 1, a rejected point (too close), label 1 again, then label 2: two chains.
        Harness hs(s, true, false);
        const std::vector<UnitPoint> points{{3000, y}, {3500, y}, {4200, y}, {8000, y}};
        accept_medial_points(hs.call, points);
        ASSERT_EQ(hs.out.size(), 3u);
        EXPECT_EQ(hs.out[0].ring, 0u);
        EXPECT_EQ(hs.out[1].ring, 0u);
        EXPECT_EQ(hs.out[2].ring, 1u);
        EXPECT_EQ(hs.out[2].label, 2u);
        EXPECT_EQ(hs.out[0].row, -1);
        EXPECT_EQ(hs.out[0].region, 7);
        EXPECT_EQ(hs.out[0].chain_kind, ChainKind::medial);
        EXPECT_EQ(hs.call.emitted, 2u);
        EXPECT_EQ(hs.counts[1], 2u);
        EXPECT_EQ(hs.counts[2], 1u);
    }
    for (const auto& [offset, mirrored] : std::vector<std::pair<std::int64_t, bool>>{{500, true}, {499, false}}) {
        Harness hs(s, true, false);
        hs.in.mirror = SymmetryAxis{true, 5000};
        accept_medial_points(hs.call, std::vector<UnitPoint>{{5000 - offset, y}});
        // Exactly half a pitch away the image lies one pitch off: clear. One unit closer: not mirrored.
        EXPECT_EQ(hs.out.size(), mirrored ? 2u : 1u) << offset;
        if (mirrored) {
            EXPECT_EQ(hs.out[1].x, 5000 + offset);
            EXPECT_EQ(hs.out[1].ring, 1u);
        }
    }
    {
        // An image within a cell of a first-pass stone is refused.
        Harness hs(s, true, false);
        hs.in.mirror = SymmetryAxis{true, 5000};
        accept_medial_points(hs.call, std::vector<UnitPoint>{{4000, y}, {6900, y}});
        EXPECT_EQ(hs.out.size(), 2u);
    }
}

TEST(MedialPlacement, ProbeTowardFreeSpot) {
    const MedialScene s = medial_bar_scene(6, 300, 1000, 140);
    const std::int64_t y = static_cast<std::int64_t>(s.mask.h / 2) * 100 + 50;
    Harness hs(s, true, false);
    EXPECT_FALSE(probe_toward_free_spot(hs.call, {5000, y}, {5000, y}, 1).has_value());
    // Step 0.55 p: the farthest of the eight steps that stays on the stroke wins.
    const auto far = probe_toward_free_spot(hs.call, {5000, y}, {4000, y}, 1);
    ASSERT_TRUE(far.has_value());
    EXPECT_EQ(far->x, 5550);
    // A region stone crowding the first step does not stop the farther ones.
    stone_grid_insert(hs.region, 4350, y);
    const auto past_crowding = probe_toward_free_spot(hs.call, {5000, y}, {4000, y}, 1);
    ASSERT_TRUE(past_crowding.has_value());
    EXPECT_EQ(past_crowding->x, 5550);
    // A layout stone within a pitch of the last two steps leaves the sixth (68.75 units a step).
    stone_grid_insert(hs.layout, 6450, y);
    const auto blocked_far = probe_toward_free_spot(hs.call, {5000, y}, {4000, y}, 1);
    ASSERT_TRUE(blocked_far.has_value());
    EXPECT_EQ(blocked_far->x, 5413);
}

TEST(MedialPlacement, SingleStoneNearNeighbourVariant) {
    const MedialScene s = medial_bar_scene(6, 300, 1000, 120);
    const std::int64_t y = static_cast<std::int64_t>(s.mask.h / 2) * 100 + 50;
    std::vector<UnitPoint> vertices;
    for (std::int64_t x = 5000; x <= 5600; x += 100) vertices.push_back({x, y});
    const MedialPolyline line = medial_polyline(vertices);
    struct Case {
        bool refine;
        bool neighbour;
        std::int64_t expected_x;
    };
    // The deepest vertex (all equal here: the one nearest the middle) unless, with refinement, a
    // region stone lies 1.5 pitch from a vertex whose sub-run it covers but farther from the deepest.
    for (const Case& c : {Case{false, true, 5300}, Case{true, false, 5300}, Case{true, true, 5200}}) {
        Harness hs(s, true, c.refine);
        if (c.neighbour) stone_grid_insert(hs.region, 3700, y);
        const auto single = place_single_medial_stone(hs.call, line);
        ASSERT_TRUE(single.has_value());
        EXPECT_EQ(single->x, c.expected_x) << c.refine << c.neighbour;
    }
}

TEST(MedialPlacement, ProbeWindowTiesGoToSmallerXThenY) {
    // On background nothing fits, so the point on the line fails and the window decides; window
    // vertices are never fit-tested.
    const MedialScene s = medial_scene(test::empty_mask(60, 60));
    Harness hs(s, true, false);
    const MedialPolyline across = medial_polyline({{1000, 1000}, {3000, 1000}});
    EXPECT_EQ(probe_medial_point(hs.call, across, 1000, std::nullopt), (UnitPoint{1000, 1000}));
    const MedialPolyline down = medial_polyline({{2000, 3000}, {2000, 1000}});
    EXPECT_EQ(probe_medial_point(hs.call, down, 1000, std::nullopt), (UnitPoint{2000, 1000}));
    // A window vertex within a pitch of a local stone is passed over, unless that stone is ignored.
    stone_grid_insert(hs.call.local, 1000, 1500);
    EXPECT_EQ(probe_medial_point(hs.call, across, 1000, std::nullopt), (UnitPoint{3000, 1000}));
    EXPECT_EQ(probe_medial_point(hs.call, across, 1000, std::size_t{0}), (UnitPoint{1000, 1000}));
}

TEST(MedialPlacement, SharedLayoutGridSeparatesCallsAndStonesKeepTheirRules) {
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        const MedialScene s = medial_scene(test::capsule_strokes(100, 100, seed, 6, 4.0, 8.0));
        MedialPlacementInput in = s.input(true, true);
        if (seed % 2 == 0) in.mirror = SymmetryAxis{true, 5000 + 37 * static_cast<std::int64_t>(seed)};
        std::vector<ResearchStone> first;
        for (int repeat = 0; repeat < (seed <= 2 ? 10 : 1); ++repeat) {
            StoneGrid layout = s.grid(), region = s.grid();
            std::vector<std::uint64_t> counts = s.counts();
            std::vector<ResearchStone> out;
            place_medial_stones(in, layout, region, counts, out);
            // A second region's call sharing the layout grid keeps a pitch from the first's stones.
            StoneGrid region2 = s.grid();
            std::vector<ResearchStone> out2;
            place_medial_stones(in, layout, region2, counts, out2);
            for (const ResearchStone& b : out2)
                for (const ResearchStone& a : out)
                    EXPECT_GE(squared_distance({a.x, a.y}, {b.x, b.y}), static_cast<i128>(s.p) * s.p);
            if (repeat == 0) {
                first = out;
                for (std::size_t i = 0; i < out.size(); ++i) {
                    const ResearchStone& a = out[i];
                    EXPECT_TRUE(disc_fits_exact(s.mask.bytes, s.mask.w, s.mask.h, s.frame_w(), s.frame_h(), a.x, a.y, s.r));
                    EXPECT_EQ(a.label, label_at_point(a.x, a.y, s.mask.w, s.mask.h, s.frame_w(), s.frame_h(), s.plane.labels));
                    for (std::size_t j = i + 1; j < out.size(); ++j) {
                        EXPECT_GE(squared_distance({a.x, a.y}, {out[j].x, out[j].y}), static_cast<i128>(s.p) * s.p);
                    }
                }
            } else {
                EXPECT_EQ(out, first);
            }
        }
        EXPECT_FALSE(first.empty()) << seed;
    }
}

}  // namespace
}  // namespace corv
