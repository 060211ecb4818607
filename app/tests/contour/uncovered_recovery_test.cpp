/*
 * Exercises the recovery from its smallest step to the whole pass: judging one candidate point,
 * spacing samples along a chain, cutting skeleton branches into chains, and placing stones on
 * them. The point tests share an all-foreground plate, while the chain and pass tests use a thin
 * stroke whose middle row is the branch. Grids, per-label counters and the stone list are handed
 * to the pass and keep its results, so the blocks build a new fixture each time. The last test
 * runs the recovery on top of a medial placement, with the same grids, and checks the spacing over
 * both sets of stones.
 */
#include "contour/uncovered_recovery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <vector>

#include "contour/disc_tests.hpp"
#include "contour/recovery_candidates.hpp"
#include "medial_scene.hpp"

namespace corv {
namespace {

using test::medial_scene;
using test::MedialScene;
using test::paint_capsule;
using test::TestMask;

// An all-foreground 100 x 100 raster of 100-unit pixels, one label.
struct PlateContext {
    // Has to stay the first member: labels and both grids are initialised from it, and members are
    // initialised in declaration order.
    MedialScene scene = [] {
        TestMask m = test::empty_mask(100, 100);
        test::paint_rect(m, 0, 0, 100, 100);
        return medial_scene(std::move(m));
    }();
    // The plate owns these labels so that a test can relabel a single pixel between two
    // evaluations.
    std::vector<std::uint32_t> labels{scene.plane.labels.begin(), scene.plane.labels.end()};
    StoneGrid region = scene.grid();
    StoneGrid placement = scene.grid();
    PlacedGroups groups;
    StoneFootprint footprint = build_stone_footprint(300, 100, 100, 100, 100);
    // The context points at the plate's own grids, groups and footprint. The plate must therefore
    // outlive it, and a stone inserted into a grid counts in the next evaluation.
    RecoveryContext context() const {
        RecoveryContext c;
        c.fit_radius = 300;
        c.frame_w = scene.frame_w();
        c.frame_h = scene.frame_h();
        c.mask = scene.mask.bytes;
        c.labels = labels;
        c.raster_w = 100;
        c.raster_h = 100;
        c.label = 1;
        c.region_grid = &region;
        c.placement_grid = &placement;
        c.groups = &groups;
        c.distance = scene.field.values;
        c.clearance_scale = 50;
        c.min_clearance = 0;
        c.min_purity = 0.22;
        c.fit_slack_pixels = std::numeric_limits<double>::infinity();
        c.footprint = &footprint;
        return c;
    }
};

TEST(RecoveryCandidates, EvaluationTestsInOrder) {
    PlateContext plate;
    // Pixels are indexed row * width + column, and a pixel is 100 units wide, so this is the one
    // under the point (5050, 5050). It must carry label 1, the label the context asks for.
    ASSERT_EQ(plate.labels[50 * 100 + 50], 1u);
    // The frame margin is inclusive.
    EXPECT_TRUE(evaluate_recovery_candidate(plate.context(), 300, 5000).ok);
    // The frame is 10000 units wide and the fit radius 300, so centres from 300 to 9700 are
    // allowed; 299 and 9701 are each one unit too far out.
    EXPECT_FALSE(evaluate_recovery_candidate(plate.context(), 299, 5000).ok);
    EXPECT_TRUE(evaluate_recovery_candidate(plate.context(), 9700, 9700).ok);
    EXPECT_FALSE(evaluate_recovery_candidate(plate.context(), 9701, 5000).ok);
    // Another label under the point fails even on foreground.
    plate.labels[50 * 100 + 50] = 2;
    EXPECT_FALSE(evaluate_recovery_candidate(plate.context(), 5050, 5050).ok);
    // Put back because the spacing and slack checks below use the same point.
    plate.labels[50 * 100 + 50] = 1;
    // A placed stone exactly one cell away passes; a region stone at three quarters of a cell fails.
    stone_grid_insert(plate.placement, 5050 + 1000, 5050);
    EXPECT_TRUE(evaluate_recovery_candidate(plate.context(), 5050, 5050).ok);
    // One unit closer to the stone at x = 6050 leaves a distance of 999, which is under the cell
    // of 1000.
    EXPECT_FALSE(evaluate_recovery_candidate(plate.context(), 5051, 5050).ok);
    // The two grids treat equality differently. A placement stone at exactly its limit of 1000
    // lets the point pass, while a region stone at exactly 750 blocks it and only 751 passes.
    stone_grid_insert(plate.region, 2050, 2050 + 750);
    EXPECT_FALSE(evaluate_recovery_candidate(plate.context(), 2050, 2050).ok);
    EXPECT_TRUE(evaluate_recovery_candidate(plate.context(), 2050, 2049).ok);
    // A group anchor at exactly r + margin blocks.
    plate.groups.margin = 50;
    plate.groups.groups.push_back(PlacedGroup{{{7000, 7000}}, 10, 0, 6900, 6900, 7100, 7100, 1});
    // The fit radius of 300 plus the margin of 50 gives 350, and that distance still blocks; 351
    // is free.
    EXPECT_FALSE(evaluate_recovery_candidate(plate.context(), 7000 + 350, 7000).ok);
    EXPECT_TRUE(evaluate_recovery_candidate(plate.context(), 7000 + 351, 7000).ok);
    // The fit slack, on a field with a background pixel two rows below (5050, 5050): infinite slack
    // passes, none asks for the full radius, one pixel of slack lowers the bound by 100 units.
    TestMask holed = plate.scene.mask;
    holed.bytes[52 * 100 + 50] = 0;
    const LatticeDistanceField holed_field = compute_distance_field_serial(holed.bytes, 100, 100);
    RecoveryContext slack = plate.context();
    // Only the distance values are swapped. The mask and labels still come from the plate, so the
    // outcomes below turn on the clearance alone.
    slack.distance = holed_field.values;
    const RecoveryCandidate near_hole = evaluate_recovery_candidate(slack, 5050, 5050);
    ASSERT_TRUE(near_hole.ok);
    // The hole pixel covers y from 5200 to 5300, and the point lies at y = 5050, so its near edge
    // is 150 units away.
    EXPECT_EQ(near_hole.clearance, 150.0);
    slack.fit_slack_pixels = 0;
    EXPECT_FALSE(evaluate_recovery_candidate(slack, 5050, 5050).ok);
    // The bound is the radius less the slack: 300 - 1.5 * 100 = 150, which the clearance of 150
    // just meets. With 1.49 pixels the bound is 151 and the point fails.
    slack.fit_slack_pixels = 1.5;
    EXPECT_TRUE(evaluate_recovery_candidate(slack, 5050, 5050).ok);
    slack.fit_slack_pixels = 1.49;
    EXPECT_FALSE(evaluate_recovery_candidate(slack, 5050, 5050).ok);
}

TEST(RecoveryCandidates, FootprintPurityCountsOutsidePixelsAsNeither) {
    PlateContext plate;
    const FootprintPurity inside = score_footprint_purity(plate.footprint, 5050, 5050, plate.scene.mask.bytes, plate.labels, 1);
    EXPECT_EQ(inside.same_share, 1.0);
    EXPECT_EQ(inside.other_count, 0u);
    const FootprintPurity corner = score_footprint_purity(plate.footprint, 50, 50, plate.scene.mask.bytes, plate.labels, 1);
    // Around (50, 50) much of the disc lies beyond the frame. Those pixels stay in the total
    // without counting as foreground, which pulls the share under one half. The two shares agree
    // because the foreground that is left all has label 1.
    EXPECT_LT(corner.same_share, 0.5);
    EXPECT_EQ(corner.same_share, corner.foreground_share);
    // A negative radius still gives one offset, not an empty footprint.
    EXPECT_EQ(build_stone_footprint(-1, 100, 100, 10, 10).offsets.size(), 1u);
}

// Builds a two-point chain along the x axis. The cumulative list has one entry per point and ends
// at the chain's length. A closed chain is closed by its flag alone; its last point does not
// return to the first.
RecoveryChain straight_chain(double length, bool attached, bool closed) {
    RecoveryChain chain;
    chain.points = {{0, 0}, {static_cast<std::int64_t>(length), 0}};
    chain.cumulative = {0, length};
    chain.length = length;
    chain.attached = attached;
    chain.closed_loop = closed;
    return chain;
}

TEST(UncoveredRecovery, SamplesAlongChains) {
    const RecoveryParams params = recovery_second_pass_params(500);
    struct Case {
        double cells;
        bool attached;
        bool closed;
        std::vector<double> expected;  // in cells
    };
    // The cases cover the four ways to sample. A chain of half a cell gets its midpoint. An
    // attached chain of 3.2 cells is sampled at both ends, with three equal steps of about 1.07
    // cells. Unattached, it starts and ends 0.1 cell inside, leaving 3.0 cells for two steps of
    // 1.5. The loop of 10 cells gets nine samples 10/9 apart and none at 10, because that would be
    // the start again. No step is shorter than a cell.
    const std::vector<Case> cases{
        {0.5, false, false, {0.25}},
        {3.2, true, false, {0, 3.2 / 3, 6.4 / 3, 3.2}},
        {3.2, false, false, {0.1, 1.6, 3.1}},
        {10, false, true, {0, 10.0 / 9, 20.0 / 9, 30.0 / 9, 40.0 / 9, 50.0 / 9, 60.0 / 9, 70.0 / 9, 80.0 / 9}},
    };
    for (const Case& c : cases) {
        const std::vector<double> samples =
            recovery_chain_samples(straight_chain(c.cells * 1000, c.attached, c.closed), params, 500, 1000);
        ASSERT_EQ(samples.size(), c.expected.size()) << c.cells;
        for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_NEAR(samples[i], c.expected[i] * 1000, 1e-6);
    }
}

// The recovery's inputs over a scene, its branches and its stone sizes, with the second pass's
// parameters for its radius; the scene, groups and corridors stay alive while they are used.
RecoveryInputs recovery_inputs(const MedialScene& s, const PlacedGroups& groups, const CorridorMap& corridor) {
    RecoveryInputs in;
    in.branches = s.branches;
    in.mask = s.mask.bytes;
    in.distance = s.field.values;
    in.labels = s.plane.labels;
    in.label_pixels = s.plane.label_pixels;
    in.label_kind = s.plane.label_kind;
    in.groups = &groups;
    in.corridor = &corridor;
    in.raster_w = s.mask.w;
    in.raster_h = s.mask.h;
    in.frame_w = s.frame_w();
    in.frame_h = s.frame_h();
    in.r = s.r;
    in.cell = s.p;
    in.params = recovery_second_pass_params(s.r);
    return in;
}

// A thin horizontal stroke (clearance under 1.05 r) with its middle row as the only branch.
struct StrokePass {
    // The corridor, both grids and the counters are initialised from the scene, so it is declared
    // ahead of them.
    MedialScene scene;
    CorridorMap corridor;
    PlacedGroups groups;
    StoneGrid placement;
    StoneGrid region;
    std::vector<std::uint64_t> counters;
    std::vector<ResearchStone> stones;
    // Holds the addresses of this object's groups and corridor, so a copied pass would still refer
    // to the members of the one it was copied from.
    RecoveryInputs inputs;
    // Without explicit branches, the branch is row 15 from column from to column to, both
    // included. Pixel indices are row * width + column, so column 10 becomes 15 * 120 + 10 = 1810.
    explicit StrokePass(std::uint64_t from, std::uint64_t to, std::vector<SkeletonBranch> branches = {})
        : scene([] {
              TestMask m = test::empty_mask(120, 30);
              paint_capsule(m, 6, 15, 114, 15, 3.2);
              return medial_scene(std::move(m), 300, 1000);
          }()),
          corridor(corridor_map(scene.mask.bytes, scene.plane.labels, scene.mask.w, scene.mask.h, scene.frame_w(),
                                scene.frame_h())),
          placement(scene.grid()),
          region(scene.grid()),
          counters(scene.counts()) {
        if (branches.empty()) {
            SkeletonBranch row;
            for (std::uint64_t c = from; c <= to; ++c) row.push_back(15 * scene.mask.w + c);
            branches.push_back(row);
        }
        // The branches must be in the scene before the inputs are built, because the inputs take
        // them from there.
        scene.branches = std::move(branches);
        inputs = recovery_inputs(scene, groups, corridor);
        inputs.region = 4;
    }
    RecoveryOutcome run() { return run_recovery_c1c2(inputs, placement, region, counters, stones); }
};

TEST(UncoveredRecovery, ChainsFromBranches) {
    {
        // Background pixels only: no chain.
        StrokePass pass(0, 0, {{0, 1, 2, 3, 4, 5, 6, 7}});
        const auto chains = collect_recovery_chains(pass.inputs, pass.region, pass.counters);
        ASSERT_TRUE(chains.has_value());
        EXPECT_TRUE(chains->empty());
    }
    {
        // One chain along the stroke, served once with stones a cell or more apart.
        StrokePass pass(10, 110);
        const auto chains = collect_recovery_chains(pass.inputs, pass.region, pass.counters);
        ASSERT_TRUE(chains.has_value());
        ASSERT_EQ(chains->size(), 1u);
        EXPECT_TRUE(chains->front().label_empty);
        // Columns 10 to 110 are 101 pixel centres, hence 100 steps of 100 units.
        EXPECT_NEAR(chains->front().length, 10000, 1e-9);
        const RecoveryOutcome outcome = pass.run();
        EXPECT_TRUE(outcome.completed);
        EXPECT_EQ(outcome.added, pass.stones.size());
        ASSERT_GE(pass.stones.size(), 8u);
        for (std::size_t i = 0; i < pass.stones.size(); ++i) {
            // The fixture sets region 4, and the stones carry the row -(4 + 1) = -5.
            EXPECT_EQ(pass.stones[i].row, -5);
            EXPECT_EQ(pass.stones[i].chain_kind, ChainKind::open_arc);
            EXPECT_EQ(pass.stones[i].ring, 0u);
            for (std::size_t j = i + 1; j < pass.stones.size(); ++j) {
                EXPECT_GE(squared_distance({pass.stones[i].x, pass.stones[i].y}, {pass.stones[j].x, pass.stones[j].y}),
                          i128{1000} * 1000);
            }
        }
    }
    {
        // A placed stone in the middle: the chains on both sides are bounded (attached rule).
        StrokePass pass(10, 110);
        // The centre of column 60 on row 15, so the stone sits on the branch itself and splits it
        // into two sides.
        stone_grid_insert(pass.region, 6050, 1550);
        // Inserting into the grid does not touch the counters, so the stone is counted for label 1
        // by hand to keep the two in step.
        pass.counters[1] = 1;
        const auto chains = collect_recovery_chains(pass.inputs, pass.region, pass.counters);
        ASSERT_TRUE(chains.has_value());
        ASSERT_EQ(chains->size(), 2u);
        EXPECT_TRUE((*chains)[0].attached);
        EXPECT_TRUE((*chains)[1].attached);
        // Pins the order of the result: the longer chain comes first.
        EXPECT_GE((*chains)[0].length, (*chains)[1].length);
    }
    {
        // An isolated chain of 0.3 cell: kept only for a large component, dropped for a tiny one.
        StrokePass pass(50, 53);
        std::vector<std::uint64_t> pixels(pass.scene.plane.label_pixels.begin(), pass.scene.plane.label_pixels.end());
        // The loop rewrites the count after this assignment, so the inputs must refer to this
        // vector and not hold their own numbers.
        pass.inputs.label_pixels = pixels;
        // The counts 9 and 10 sit on either side of the limit: a component of 10 pixels keeps its
        // short chain, one of 9 loses it.
        for (const auto& [count, kept] : std::vector<std::pair<std::uint64_t, bool>>{{10, true}, {3, false}, {9, false}}) {
            pixels[1] = count;
            const auto chains = collect_recovery_chains(pass.inputs, pass.region, pass.counters);
            ASSERT_TRUE(chains.has_value());
            EXPECT_EQ(chains->size(), kept ? 1u : 0u) << count;
        }
    }
}

TEST(UncoveredRecovery, CancelBeforeTheFirstBranch) {
    StrokePass pass(10, 110);
    std::atomic<bool> cancel{true};
    pass.inputs.cancel = &cancel;
    // A pass cancelled from the start reports that it did not complete and that it added nothing.
    EXPECT_EQ(pass.run(), (RecoveryOutcome{false, 0}));
    EXPECT_TRUE(pass.stones.empty());
}

TEST(UncoveredRecovery, SymmetricPassMirrorsOrKeepsSingles) {
    {
        // Axis far to the right: every mirror lands on background, stones stay single.
        StrokePass pass(10, 50);
        pass.inputs.symmetric = true;
        // A mirror point lies at 2 * 11500 - x. The branch spans x from 1050 to 5050, so its
        // mirrors fall between 17950 and 21950, beyond the frame width of 12000.
        pass.inputs.axis_x = 11500;
        ASSERT_TRUE(pass.run().completed);
        EXPECT_FALSE(pass.stones.empty());
    }
    {
        // Axis in the middle of the stroke: stones come in mirrored pairs with their own rings.
        StrokePass pass(10, 110);
        pass.inputs.symmetric = true;
        pass.inputs.axis_x = 6000;
        ASSERT_TRUE(pass.run().completed);
        ASSERT_GE(pass.stones.size(), 2u);
        for (std::size_t i = 0; i < pass.stones.size(); ++i) {
            for (std::size_t j = i + 1; j < pass.stones.size(); ++j) {
                // Mirror mates have to keep the cell as well, so a stone close to the axis cannot
                // have one: x = 5600 would mirror to 6400, only 800 away.
                EXPECT_GE(squared_distance({pass.stones[i].x, pass.stones[i].y}, {pass.stones[j].x, pass.stones[j].y}),
                          i128{1000} * 1000);
            }
        }
    }
}

TEST(UncoveredRecovery, AfterMedialPlacementStonesKeepThePitch) {
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        const MedialScene s = medial_scene(test::capsule_strokes(100, 100, seed, 6, 2.5, 8.0));
        StoneGrid layout = s.grid(), region = s.grid();
        std::vector<std::uint64_t> counts = s.counts();
        std::vector<ResearchStone> out;
        // Both passes get the same grids, counters and stone list. The recovery can only keep its
        // distance from the medial stones because they are already in those grids.
        place_medial_stones(s.input(true, true), layout, region, counts, out);
        const CorridorMap corridor = corridor_map(s.mask.bytes, s.plane.labels, s.mask.w, s.mask.h, s.frame_w(), s.frame_h());
        const PlacedGroups groups;
        RecoveryInputs in = recovery_inputs(s, groups, corridor);
        // Even seeds run the symmetric pass and odd ones the plain pass; the axis at 5000 is the
        // middle of the frame.
        in.symmetric = seed % 2 == 0;
        in.axis_x = 5000;
        ASSERT_TRUE(run_recovery_c1c2(in, layout, region, counts, out).completed);
        for (std::size_t i = 0; i < out.size(); ++i) {
            // A stone must carry the label of the pixel beneath it, which also catches a mirrored
            // stone that lands in another component.
            EXPECT_EQ(out[i].label, label_at_point(out[i].x, out[i].y, s.mask.w, s.mask.h, s.frame_w(), s.frame_h(), s.plane.labels));
            for (std::size_t j = i + 1; j < out.size(); ++j) {
                EXPECT_GE(squared_distance({out[i].x, out[i].y}, {out[j].x, out[j].y}), static_cast<i128>(s.p) * s.p)
                    << seed;
            }
        }
    }
}

}  // namespace
}  // namespace corv
