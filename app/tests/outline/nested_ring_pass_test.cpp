/*
 * Tests the search for one ring of stones inside a band of material, both through run_p5_passes
 * and through its separate steps. The steps propose a ring from a guide line or from a loop in the
 * mask's skeleton, and accept_p5_candidate then judges a proposal by its shape, its clearance and
 * how well it covers the edges. A null result does not say why nothing was laid, so a Sink
 * captures the progress lines and the tests read the reason and the tries from them. Most shapes
 * are variants of one square band.
 */
#include "outline/nested_ring_pass.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "outline_fixtures.hpp"

namespace corv {
namespace {

using test::kP;
const P5Frame kP5Frame{100, 100, 2.0, kP};

// A square band 2.8 mm (1.08 p) wide: a ring along its middle covers both of its edges, corners
// included (0.78 p reaches 1.4 mm across and along).
struct Band {
    Ring outer = test::rect(30, 30, 70, 70);
    std::vector<Ring> holes = {test::rect(32.8, 32.8, 67.2, 67.2)};
    // Lies 20 mm outside the outer ring on each side, far enough for the band to count as
    // eligible.
    Ring enclosing = test::rect(10, 10, 90, 90);
};

struct Sink {
    std::ostringstream out;
    OutlineRunContext ctx;
    // The context points at this object's own stream, so a Sink must stay where it was built.
    // After a move the context would still write to the old stream.
    Sink() { ctx.progress = &out; }
    std::string lines() const { return out.str(); }
};

TEST(NestedRingPass, CoverageShareCountsSamplesWithin78Hundredths) {
    const Ring square = test::rect(0, 0, 10, 10);
    EXPECT_EQ(ring_coverage_share(square, {}, kP), 0.0);
    const std::vector<OutlinePoint> corner = {{0, 0}};
    // With p about 2.6 mm, one stone reaches about 2 mm along each of the two sides at its corner.
    // That is about 4 of the 40 mm perimeter, a share near 0.1.
    const double share = ring_coverage_share(square, corner, kP);
    EXPECT_GT(share, 0.0);
    EXPECT_LT(share, 0.2);
    // A one-point ring has no length to sample, so its share is 0 even though the stone is just
    // 1.4 mm away.
    EXPECT_EQ(ring_coverage_share(Ring{{1, 1}}, corner, kP), 0.0);
}

TEST(NestedRingPass, EligibilityAndPresence) {
    const Band b;
    {
        Sink s;
        // A contour without holes is no band, so it is turned away before a layout is tried.
        EXPECT_TRUE(run_p5_passes(s.ctx, b.outer, {}, b.enclosing, kP5Frame, {}, std::nullopt).is_null());
        EXPECT_EQ(s.lines(), "KV_P5_SKIP eligibility\n");
    }
    {
        Sink s;  // hugging its enclosing ring
        // The enclosing ring is 1 mm outside the band here, against 20 mm in the fixture.
        const Ring tight = test::rect(29, 29, 71, 71);
        EXPECT_TRUE(run_p5_passes(s.ctx, b.outer, b.holes, tight, kP5Frame, {}, std::nullopt).is_null());
        EXPECT_EQ(s.lines(), "KV_P5_SKIP eligibility\n");
    }
    {
        Sink s;  // a hole below 4 p^2
        // The hole measures 4 mm^2, and 4 p^2 is about 27 mm^2.
        const std::vector<Ring> small = {test::rect(49, 49, 51, 51)};
        EXPECT_TRUE(run_p5_passes(s.ctx, b.outer, small, b.enclosing, kP5Frame, {}, std::nullopt).is_null());
        EXPECT_EQ(s.lines(), "KV_P5_SKIP eligibility\n");
    }
    {
        Sink s;
        // This stone sits in the left wall of the band, midway between x = 30 and x = 32.8, so the
        // contour already has a stone of its own.
        const std::vector<OutlinePoint> in_material = {{31.4, 50}};
        EXPECT_TRUE(run_p5_passes(s.ctx, b.outer, b.holes, b.enclosing, kP5Frame, in_material, std::nullopt).is_null());
        EXPECT_EQ(s.lines(), "KV_P5_SKIP already_present\n");
    }
    {
        Sink s;  // a stone in the hole is not the contour's own
        const std::vector<OutlinePoint> in_hole = {{50, 50}};
        const nlohmann::json r = run_p5_passes(s.ctx, b.outer, b.holes, b.enclosing, kP5Frame, in_hole, std::nullopt);
        EXPECT_EQ(s.lines().find("already_present"), std::string::npos);
    }
}

TEST(NestedRingPass, ABandGetsItsRingFromTheFirstTries) {
    const Band b;
    Sink s;
    const nlohmann::json r = run_p5_passes(s.ctx, b.outer, b.holes, b.enclosing, kP5Frame, {}, std::nullopt);
    ASSERT_TRUE(r.is_object()) << s.lines();
    EXPECT_EQ(s.lines().find("KV_P5_TRY_PIXEL_CYCLE"), std::string::npos);
    const std::string source = r["source"];
    // The first try writes no line when it succeeds, so an empty log goes with the p5a source. One
    // guide line means the second try was the one accepted.
    if (s.lines().empty()) {
        EXPECT_EQ(source, "p5a_compound_nested_recovery");
        EXPECT_EQ(r["meta"]["selectedRoute"], "p5a_compound_nested_recovery");
    } else {
        EXPECT_EQ(s.lines(), "KV_P5_TRY_GUIDE\n");
        EXPECT_EQ(source, "p5b_local_guide");
    }
    // This is the outer ring's perimeter, 4 x 40 mm. A ring along the middle of the band would
    // measure 148.8 mm.
    EXPECT_DOUBLE_EQ(r["arcLength"].get<double>(), 160.0);
}

TEST(NestedRingPass, LocalGuideLaysAnEvenRingThroughTheMaterial) {
    const Band b;
    OutlineRunContext ctx;
    const auto r = try_local_guide(ctx, b.outer, b.holes, kP5Frame, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->topologyType, "closed_medial_ring");
    EXPECT_EQ(r->source, "p5b_local_guide");
    EXPECT_EQ(r->perimeterCount, r->points.size());
    const OutlineShape shape = build_shape_index(b.outer, b.holes);
    const P5Context x{kP5Frame, {}, shape, b.outer, b.holes};
    EXPECT_TRUE(accept_p5_candidate(ctx, r, x));
    // Too short a guide: nothing.
    const Ring tiny = test::rect(30, 30, 33, 33);
    const std::vector<Ring> tiny_hole = {test::rect(31, 31, 32, 32)};
    EXPECT_FALSE(try_local_guide(ctx, tiny, tiny_hole, kP5Frame, {}));
}

TEST(NestedRingPass, AcceptanceTests) {
    const Band b;
    const OutlineShape shape = build_shape_index(b.outer, b.holes);
    const P5Context x{kP5Frame, {}, shape, b.outer, b.holes};
    OutlineRunContext ctx;
    EXPECT_FALSE(accept_p5_candidate(ctx, std::nullopt, x));
    RouteRecord two;
    two.points = {{34, 34}, {34, 37}};
    two.edges = {{0, 1}};
    two.topologyType = "open_medial_chain";
    EXPECT_FALSE(accept_p5_candidate(ctx, two, x));
    // A good ring along the middle of the band.
    RouteRecord ring;
    // The middle line is 1.4 mm from both edges, so each side is 37.2 mm long.
    const Ring mid = test::rect(31.4, 31.4, 68.6, 68.6);
    for (int k = 0; k < 4; ++k) {
        const OutlinePoint a = mid[static_cast<std::size_t>(k)];
        const OutlinePoint c = mid[static_cast<std::size_t>((k + 1) % 4)];
        // Thirteen steps a side give a spacing of 37.2 / 13 = 2.86 mm, about 1.1 p. The end corner
        // is left out because the next side starts with it; adding it here would place two stones
        // on one spot.
        for (int j = 0; j < 13; ++j) ring.points.push_back({a.x + (c.x - a.x) * j / 13, a.y + (c.y - a.y) * j / 13});
    }
    const std::size_t n = ring.points.size();
    // The modulo links stone 51 back to stone 0 and so closes the ring.
    for (std::size_t i = 0; i < n; ++i) ring.edges.emplace_back(i, (i + 1) % n);
    ring.topologyType = "closed_medial_ring";
    EXPECT_TRUE(accept_p5_candidate(ctx, ring, x));
    // A centre inside the hole.
    RouteRecord in_hole = ring;
    // The stone moves 1.8 mm off the middle line, 0.4 mm past the hole's edge at 32.8. It is still
    // about 3.4 mm from its neighbours, so the pitch is not what fails.
    in_hole.points[5] = {in_hole.points[5].x, 33.2};  // just inside the hole
    EXPECT_FALSE(accept_p5_candidate(ctx, in_hole, x));
    // A placed stone in the way.
    const std::vector<OutlinePoint> placed = {ring.points[3]};
    const P5Context crowded{kP5Frame, placed, shape, b.outer, b.holes};
    EXPECT_FALSE(accept_p5_candidate(ctx, ring, crowded));
    // A large hole left uncovered: the same ring in a contour with a second, far hole.
    const std::vector<Ring> holes2 = {test::rect(32.8, 32.8, 67.2, 67.2), test::rect(100, 100, 106, 106)};
    const Ring wide = test::rect(30, 30, 110, 110);
    const OutlineShape shape2 = build_shape_index(wide, holes2);
    const P5Context x2{kP5Frame, {}, shape2, wide, holes2};
    EXPECT_FALSE(accept_p5_candidate(ctx, ring, x2));
}

// A mask of a square band (cells of 0.5 mm on a 100 mm frame).
std::vector<std::uint8_t> band_mask(std::uint64_t size) {
    // The size must be at least 140, because the loops write cells up to 139 in both directions.
    // At 200 cells the band spans 30 to 70 mm, the same outer square as in Band.
    std::vector<std::uint8_t> m(size * size, 0);
    for (std::uint64_t y = 60; y < 140; ++y) {
        for (std::uint64_t x = 60; x < 140; ++x) {
            const bool in_hole = x >= 66 && x < 134 && y >= 66 && y < 134;  // 3 mm of band
            if (!in_hole) m[y * size + x] = 1;
        }
    }
    return m;
}

TEST(NestedRingPass, PixelCycleFollowsTheSkeletonLoop) {
    const Band b;
    const std::vector<std::uint8_t> bytes = band_mask(200);
    Sink s;
    const auto r = try_pixel_cycle(s.ctx, b.outer, b.holes, kP5Frame, {}, DesignMask{bytes, 200, 200});
    // Finding the text at position 0 makes this a prefix test, so the cycle list must be the first
    // thing written.
    EXPECT_EQ(s.lines().rfind("KV_P5_PIXEL_CYCLES [", 0), 0u) << s.lines();
    EXPECT_EQ(s.lines().find(','), std::string::npos);  // one loop
    ASSERT_TRUE(r);
    EXPECT_EQ(r->source, "p5c_pixel_cycle");
    for (const RouteLink& e : r->edges) {
        const OutlinePoint a = r->points[e.first];
        const OutlinePoint c = r->points[e.second];
        const double d = std::hypot(a.x - c.x, a.y - c.y);
        EXPECT_GE(d, kP - 1e-4);
        EXPECT_LE(d, 1.85 * kP);
    }
}

TEST(NestedRingPass, PixelCycleRefusals) {
    const Band b;
    {
        Sink s;
        // The byte count matches 2 x 50, so it is the width of two cells that gets this mask
        // refused. The next mask is one byte short of 10 x 10. Both are turned away before the
        // cycle line is written.
        const std::vector<std::uint8_t> narrow(2 * 50, 1);
        EXPECT_FALSE(try_pixel_cycle(s.ctx, b.outer, b.holes, kP5Frame, {}, DesignMask{narrow, 2, 50}));
        const std::vector<std::uint8_t> short_bytes(99, 1);
        EXPECT_FALSE(try_pixel_cycle(s.ctx, b.outer, b.holes, kP5Frame, {}, DesignMask{short_bytes, 10, 10}));
        EXPECT_EQ(s.lines(), "");
    }
    {
        Sink s;  // a solid square: its skeleton has no loop
        std::vector<std::uint8_t> solid(200 * 200, 0);
        for (std::uint64_t y = 60; y < 140; ++y) {
            // The painted cells form a bar 10 wide and 80 tall. This mask passes the size checks,
            // so the cycle line does appear, with an empty list.
            for (std::uint64_t x = 60; x < 70; ++x) solid[y * 200 + x] = 1;
        }
        EXPECT_FALSE(try_pixel_cycle(s.ctx, b.outer, b.holes, kP5Frame, {}, DesignMask{solid, 200, 200}));
        EXPECT_EQ(s.lines(), "KV_P5_PIXEL_CYCLES []\n");
    }
}

TEST(NestedRingPass, AtMostSixLoopsLongestFirst) {
    // Eight one-cell-wide square loops of growing size in a row.
    const std::uint64_t w = 200;
    const std::uint64_t h = 30;
    std::vector<std::uint8_t> cells(w * h, 0);
    std::uint64_t x0 = 2;
    for (std::uint64_t k = 0; k < 8; ++k) {
        // Sides run from 4 to 11 cells, so the loops are 16 to 44 cells long. The six kept are
        // those of 44 down to 24.
        const std::uint64_t side = 4 + k;
        for (std::uint64_t i = 0; i <= side; ++i) {
            cells[2 * w + x0 + i] = 1;
            cells[(2 + side) * w + x0 + i] = 1;
            cells[(2 + i) * w + x0] = 1;
            cells[(2 + i) * w + x0 + side] = 1;
        }
        // Leaves two empty columns between neighbours, so that no two loops join, even diagonally.
        x0 += side + 3;
    }
    const auto cycles = find_skeleton_cycles(cells, w, h);
    ASSERT_EQ(cycles.size(), 6u);
    const std::vector<std::size_t> lengths = collect_cycle_lengths(cycles);
    EXPECT_EQ(lengths.front(), 4u * 11u);
    // Ascending order read from the back means longest first from the front.
    EXPECT_TRUE(std::is_sorted(lengths.rbegin(), lengths.rend()));
}

TEST(NestedRingPass, NoMaskNeverTriesThePixelCycle) {
    // A band 8 mm wide: a ring along either edge or the middle leaves an edge uncovered, so no
    // try is accepted.
    const Ring outer = test::rect(30, 30, 70, 70);
    const std::vector<Ring> holes = {test::rect(38, 38, 62, 62)};
    Sink s;
    EXPECT_TRUE(run_p5_passes(s.ctx, outer, holes, test::rect(10, 10, 90, 90), kP5Frame, {}, std::nullopt).is_null());
    // The middle of the band is 4 mm from either edge and a stone covers about 2 mm. With no mask
    // the log goes straight from the guide try to the skip.
    EXPECT_EQ(s.lines(), "KV_P5_TRY_GUIDE\nKV_P5_SKIP no_valid_layout\n");
}

}  // namespace
}  // namespace corv

namespace corv {
namespace {

TEST(NestedRingPass, AGuideLongerThan793PitchesGetsNoRing) {
    // 512 stones at most: a guide of about 2,068 mm would need spacings above 1.55 p.
    const Ring outer = test::rect(10, 10, 530, 530);
    const std::vector<Ring> holes = {test::rect(12.8, 12.8, 527.2, 527.2)};
    OutlineRunContext ctx;
    // The frame is 600 mm wide so that the ring, which reaches 530, fits and its length alone
    // decides.
    EXPECT_FALSE(try_local_guide(ctx, outer, holes, {600, 600, 2.0, kP}, {}));
    // The same band at a quarter of the size is laid.
    const Ring small = test::rect(10, 10, 140, 140);
    const std::vector<Ring> small_holes = {test::rect(12.8, 12.8, 137.2, 137.2)};
    // This guide is about 509 mm long, near 196 pitches, well within what 512 stones can span.
    EXPECT_TRUE(try_local_guide(ctx, small, small_holes, {600, 600, 2.0, kP}, {}));
}

}  // namespace
}  // namespace corv
