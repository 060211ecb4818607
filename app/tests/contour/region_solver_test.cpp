/*
 * Builds small raster masks, lays stones along their outermost contour row through
 * test::solve_outer_row and checks the outcome, with two direct checks of the band stage and the
 * label lookup. An OuterRowScene carries the state between steps: the context is adjusted first,
 * the solve then fills stones, placement, unplaced and stats and may reshape the region's first
 * row. Reshaping leaves the traced paths in outer_row_override, so tests that compare shapes copy
 * the row before solving. Most solves end in expect_sound, which measures the stones against the
 * mask and the pitch without relying on the solver's own tallies.
 */
#include "contour/region_solver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "contour/band_stage.hpp"
#include "contour/disc_tests.hpp"
#include "contour/mirror_symmetry.hpp"
#include "contour/ring_path_helpers.hpp"
#include "contour/ring_scene.hpp"
#include "contour/outer_row_scene.hpp"

namespace corv {
namespace {

using test::OuterRowScene;
using test::TestMask;

struct RegionFixture {
    std::string name;
    TestMask mask;
};

// The two annuli differ only in their last argument, and that picks different band handling: 22
// ends in a twin band, while 17 ends in a reshaped row without one. The tests for those two cases
// below use the same shapes, so changing the numbers here drops that coverage from the general
// test.
std::vector<RegionFixture> fixtures() {
    return {
        {"H", test::letter_h(200, 34)},
        {"O", test::letter_o(200, 30)},
        {"A", test::letter_a(200, 26)},
        {"two bars", test::two_bars(200, 30, 20)},
        {"annulus", test::annulus(200, 80, 22)},
        {"narrow annulus", test::annulus(200, 80, 17)},
    };
}

// Checks hole fit, tags and spacing for each stone. It reads the scene after the solve, so it
// works for any symmetry axis or region index. The spacing part sees s.stones only; stones put
// straight into s.placement need their own check.
void expect_sound(const OuterRowScene& s, const std::string& name) {
    // The cast comes before the multiplication so that the product is formed in 128 bits and can
    // be compared directly with squared_distance.
    const i128 p_sq = static_cast<i128>(s.context.pitch) * s.context.pitch;
    const RegionRaster r = s.raster();
    for (std::size_t a = 0; a < s.stones.size(); ++a) {
        const ResearchStone& st = s.stones[a];
        EXPECT_TRUE(disc_fits_exact(r.mask, r.w, r.h, r.frame_w, r.frame_h, st.x, st.y, s.context.cut_hole_radius))
            << name << " stone " << a;
        // This has to be an ASSERT, because the next statement indexes the row with st.ring. It
        // leaves only this helper, and the calling test continues.
        ASSERT_LT(st.ring, s.region.rows.front().size()) << name;
        // After a reshape the override holds the traced paths, so the tags are compared with
        // those; without one, the row itself is still the traced one.
        const ContourPath& path = (s.region.outer_row_override ? *s.region.outer_row_override
                                                               : s.region.rows.front())[st.ring];
        EXPECT_EQ(st.label, path.label) << name;
        EXPECT_EQ(st.region_kind, path.region_kind) << name;
        EXPECT_EQ(st.row, 0) << name;
        EXPECT_EQ(st.chain_kind, ChainKind::closed_ring) << name;
        // Starting at a + 1 visits each pair once and never measures a stone against itself. A
        // distance of exactly one pitch passes.
        for (std::size_t b = a + 1; b < s.stones.size(); ++b)
            EXPECT_GE(squared_distance({st.x, st.y}, {s.stones[b].x, s.stones[b].y}), p_sq)
                << name << " stones " << a << ", " << b;
    }
}

TEST(RegionSolver, FixturesKeepClearanceFitAndTags) {
    for (const RegionFixture& f : fixtures()) {
        // Both ways of calling must work: with a caller's workspace and with a null pointer.
        for (const bool with_workspace : {false, true}) {
            OuterRowScene s = test::outer_row_scene(f.mask);
            RingWorkspace ws = new_ring_workspace(s.context.pitch, s.context.frame_w, s.context.frame_h);
            RegionSolverTally tally;
            auto done = test::solve_outer_row(s, 0, with_workspace ? &ws : nullptr, &tally);
            ASSERT_TRUE(done.has_value()) << done.error();
            EXPECT_TRUE(*done);
            EXPECT_FALSE(s.stones.empty()) << f.name;
            expect_sound(s, f.name);
            // The per-entry counts must add up to the number of stones laid, so a stone added
            // without being counted, or counted twice, shows up here.
            std::uint64_t counted = 0;
            for (const std::uint64_t c : s.counts) counted += c;
            EXPECT_EQ(counted, s.stones.size()) << f.name;

            // A fresh scene and a fresh workspace must give identical stones in identical order.
            // The second run passes no tally, so the comparison also shows that collecting one
            // does not influence the layout.
            OuterRowScene again = test::outer_row_scene(f.mask);
            RingWorkspace ws2 = new_ring_workspace(s.context.pitch, s.context.frame_w, s.context.frame_h);
            ASSERT_TRUE(test::solve_outer_row(again, 0, with_workspace ? &ws2 : nullptr).has_value());
            EXPECT_EQ(again.stones, s.stones) << f.name;
        }
    }
}

}  // namespace
}  // namespace corv

namespace corv {
namespace {

// An empty row counts as finished work and returns true. A cancelled solve is not an error either:
// the result holds a value, but that value is false.
TEST(RegionSolver, EmptyRowAndCancel) {
    OuterRowScene s = test::outer_row_scene(test::letter_o(200, 30));
    // This must be a copy, since the row it comes from is cleared on the next line and restored
    // from it for the cancel half.
    const std::vector<ContourPath> traced = s.region.rows.front();
    s.region.rows.front().clear();
    auto done = test::solve_outer_row(s);
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(*done);
    EXPECT_TRUE(s.stones.empty());
    EXPECT_EQ(s.placement.size(), 0u);
    EXPECT_FALSE(s.region.outer_row_override);
    EXPECT_GE(s.stats.region_solver_ms, 0);
    EXPECT_EQ(s.stats.rings_ms, 0);

    s.region.rows.front() = traced;
    std::atomic<bool> cancel{true};
    s.context.cancel = &cancel;
    // The finished solve above left a value of at least 0, so -1 can only survive if the cancelled
    // call does not write the field.
    s.stats.region_solver_ms = -1;
    done = test::solve_outer_row(s);
    ASSERT_TRUE(done.has_value());
    EXPECT_FALSE(*done);
    EXPECT_TRUE(s.stones.empty());
    EXPECT_EQ(s.stats.region_solver_ms, -1);  // not updated on cancel
}

// With a single path there is no second path to pair with, so the band stage must make no probes
// and the row must stay as traced, with no override.
TEST(RegionSolver, OnePathRunsNoBandStage) {
    OuterRowScene s = test::outer_row_scene(test::letter_h(200, 34));
    ASSERT_EQ(s.region.rows.front().size(), 1u);
    RegionSolverTally tally;
    ASSERT_TRUE(test::solve_outer_row(s, 0, nullptr, &tally).value());
    EXPECT_EQ(tally.probes, 0u);
    EXPECT_FALSE(s.region.outer_row_override);
}

TEST(RegionSolver, TwinBandReplacesBothPathsAndKeepsAnExistingOverride) {
    OuterRowScene s = test::outer_row_scene(test::annulus(200, 80, 22));
    const std::vector<ContourPath> traced = s.region.rows.front();
    RegionSolverTally tally;
    ASSERT_TRUE(test::solve_outer_row(s, 0, nullptr, &tally).value());
    EXPECT_EQ(tally.twin_bands, 1u);
    ASSERT_TRUE(s.region.outer_row_override);
    // The override receives the paths as they were before reshaping, while the row now holds the
    // new shapes.
    EXPECT_EQ(s.region.outer_row_override->front().points, traced.front().points);
    EXPECT_NE(s.region.rows.front()[0].points, traced[0].points);
    EXPECT_NE(s.region.rows.front()[1].points, traced[1].points);
    // Stones of ring 0 must be exactly half of all stones, meaning both paths of the twin band
    // carry the same number.
    const auto ring0 = std::count_if(s.stones.begin(), s.stones.end(), [](const ResearchStone& st) { return st.ring == 0; });
    EXPECT_EQ(static_cast<std::size_t>(ring0) * 2, s.stones.size());

    // A second region solve over the reshaped row keeps the override it finds.
    OuterRowScene t = test::outer_row_scene(test::annulus(200, 80, 22));
    // The annulus traces two paths and the sentinel has one, so a size of 1 after the solve proves
    // that the override was not overwritten. The row is still reshaped, as the last check shows.
    std::vector<ContourPath> sentinel{test::rectangle_path(0, 0, 10, 10)};
    t.region.outer_row_override = sentinel;
    ASSERT_TRUE(test::solve_outer_row(t).value());
    EXPECT_EQ(t.region.outer_row_override->size(), 1u);
    EXPECT_NE(t.region.rows.front()[0].points, traced[0].points);
}

// No twin band forms at this width, yet the override is set, so the row was reshaped by another
// variant.
TEST(RegionSolver, RidgeVariantOnANarrowBand) {
    OuterRowScene s = test::outer_row_scene(test::annulus(200, 80, 17));
    const std::vector<ContourPath> traced = s.region.rows.front();
    RegionSolverTally tally;
    ASSERT_TRUE(test::solve_outer_row(s, 0, nullptr, &tally).value());
    EXPECT_EQ(tally.twin_bands, 0u);
    ASSERT_TRUE(s.region.outer_row_override);
    // The ridge variant of the outer path runs inside it, toward the band's middle.
    const ContourPath& shaped = s.region.rows.front()[0];
    // Sums the distances from the annulus centre at (300000, 300000). Each sum is divided by its
    // own point count below, because the reshaped path need not have as many points as the traced
    // one.
    double inside = 0;
    for (const PathPoint q : shaped.points) inside += std::hypot(q.x - 300'000, q.y - 300'000);
    double traced_mean = 0;
    for (const PathPoint q : traced[0].points) traced_mean += std::hypot(q.x - 300'000, q.y - 300'000);
    EXPECT_LT(inside / static_cast<double>(shaped.points.size()),
              traced_mean / static_cast<double>(traced[0].points.size()));
}

// Two discs, mirror images across x = 300000 (pixel 100), in one region.
TestMask twin_discs(double right_shift) {
    // The centres 55 and 145 add up to 200, twice the axis pixel 100, so the discs mirror each
    // other when right_shift is 0. A shift moves the right disc alone and breaks the symmetry.
    TestMask m = test::empty_mask(200, 200);
    test::paint_disc(m, 55, 100, 35);
    test::paint_disc(m, 145 + right_shift, 100, 35);
    return m;
}

TEST(RegionSolver, MirrorPartnerTakesTheMirroredStones) {
    OuterRowScene s = test::outer_row_scene(twin_discs(0));
    s.context.symmetry_axis = {true, 300'000};
    ASSERT_EQ(s.region.rows.front().size(), 2u);
    ASSERT_TRUE(test::solve_outer_row(s).value());
    std::vector<UnitPoint> first, second;
    // Splitting by ring keeps the order in which the stones were laid, which the index comparison
    // below depends on.
    for (const ResearchStone& st : s.stones) (st.ring == 0 ? first : second).push_back({st.x, st.y});
    ASSERT_GE(first.size(), 3u);
    ASSERT_EQ(first.size(), second.size());
    // Mirroring reverses the direction of travel, so stone k of the partner matches stone n - 1 -
    // k of the first disc. The x coordinate maps to 2 * 300000 - x: a stone at 200000 has its
    // image at 400000.
    for (std::size_t k = 0; k < first.size(); ++k)
        EXPECT_EQ(second[k], (UnitPoint{600'000 - first[first.size() - 1 - k].x, first[first.size() - 1 - k].y}));

    // Shifted by 2 pixels the pair still forms, but the mirrored stones leave the disc: the partner is
    // laid in its own turn.
    OuterRowScene t = test::outer_row_scene(twin_discs(2.5));
    t.context.symmetry_axis = {true, 300'000};
    ASSERT_TRUE(test::solve_outer_row(t).value());
    std::vector<UnitPoint> a, b;
    for (const ResearchStone& st : t.stones) (st.ring == 0 ? a : b).push_back({st.x, st.y});
    ASSERT_GE(b.size(), 3u);
    // Starting from the size comparison keeps the loop from indexing b out of range when the two
    // rings differ in length.
    bool all_mirrored = a.size() == b.size();
    for (std::size_t k = 0; all_mirrored && k < a.size(); ++k)
        all_mirrored = b[k] == UnitPoint{600'000 - a[a.size() - 1 - k].x, a[a.size() - 1 - k].y};
    EXPECT_FALSE(all_mirrored);
    expect_sound(t, "shifted twin discs");
}

// The disc spans rows 10 to 70 and the bar starts at row 90, so they stay separate shapes for all
// four widths. A path listed in unplaced must have no stones at all, not a partial ring, and must
// also count as thin by is_thin_path.
TEST(RegionSolver, ThinPathsAreCommittedCleanOrHandedOn) {
    for (const double width : {11.0, 12.0, 13.0, 15.0}) {
        TestMask m = test::empty_mask(200, 200);
        test::paint_rect(m, 20, 90, 180, 90 + static_cast<std::uint64_t>(width));
        test::paint_disc(m, 100, 40, 30);
        OuterRowScene s = test::outer_row_scene(m);
        ASSERT_TRUE(test::solve_outer_row(s).value());
        const RegionRaster r = s.raster();
        for (std::size_t i = 0; i < s.region.rows.front().size(); ++i) {
            std::vector<UnitPoint> ring;
            for (const ResearchStone& st : s.stones)
                if (st.ring == i) ring.push_back({st.x, st.y});
            const bool handed_on = std::find(s.unplaced.begin(), s.unplaced.end(), i) != s.unplaced.end();
            if (handed_on) {
                EXPECT_TRUE(ring.empty()) << width;
                EXPECT_TRUE(is_thin_path(s.region.rows.front()[i], r.field, r.w, r.h, r.frame_w, test::kOuterHole,
                                         test::kOuterPitch));
            }
        }
        EXPECT_EQ(s.unplaced.size(), 1u) << width;  // the bar, too thin for a clean ring
        expect_sound(s, "thin bar");
    }
}

// Runs the same crowded scene as region 0 and as region 1, so the index alone decides whether the
// path may be nudged.
TEST(RegionSolver, ClearanceNudgeNeverInTheFirstRegion) {
    for (const std::uint64_t index : {0u, 1u}) {
        OuterRowScene s = test::outer_row_scene(test::letter_o(200, 30));
        // Another region's stones just outside the O, every 1.5 pitch round it, crowd its outer path.
        const ContourPath& outer = s.region.rows.front()[0];
        for (double t = 0; t < outer.perimeter; t += 1.5 * test::kOuterPitch) {
            const PathPoint q = path_point_bisect(outer, t);
            // The direction is taken from the frame centre, so each planted stone sits 20000 units
            // further out along the radius through its path point.
            const double dx = q.x - 300'000, dy = q.y - 300'000, len = std::hypot(dx, dy);
            stone_grid_insert(s.placement, round_to_units(q.x + dx / len * 20'000),
                              round_to_units(q.y + dy / len * 20'000));
        }
        ASSERT_TRUE(test::solve_outer_row(s, index).value());
        // Only a later region pushes its path inward away from the other region's stones.
        EXPECT_EQ(s.region.outer_row_nudged, index == 1);
        const i128 p_sq = static_cast<i128>(test::kOuterPitch) * test::kOuterPitch;
        // The planted stones exist only in the placement grid and not in s.stones, so the spacing
        // is checked over the grid here rather than with expect_sound.
        for (std::size_t k = 0; k < s.placement.size(); ++k)
            for (std::size_t j = k + 1; j < s.placement.size(); ++j)
                EXPECT_GE(squared_distance({s.placement.xs[k], s.placement.ys[k]},
                                           {s.placement.xs[j], s.placement.ys[j]}),
                          p_sq);
    }
}

// First shows that the unmodified input does probe and finds path 1 as partner. Each copy after
// that breaks one condition, so a result without probes can be put down to that change.
TEST(BandStage, AppliesOnlyToLongSquarePixelPaths) {
    OuterRowScene s = test::outer_row_scene(test::annulus(200, 80, 22));
    const std::vector<ContourPath>& paths = s.region.rows.front();
    const PathSampleGrid samples = build_path_sample_grid(paths, s.context.pitch, s.context.frame_w, s.context.frame_h);
    BandStageInput in{0, paths, s.raster(), s.context.cut_hole_radius, s.context.pitch, true, true, &samples};
    const BandStageResult full = measure_band_variants(in);
    EXPECT_GT(full.probes, 0u);
    ASSERT_TRUE(full.pair);
    EXPECT_EQ(full.pair->partner, 1u);

    BandStageInput no_grid = in;
    no_grid.samples = nullptr;
    BandStageInput off = in;
    off.ridge_pairs = off.edge_pairs = false;
    BandStageInput skewed = in;
    // Stretching the frame in one direction only makes the pixels no longer square.
    skewed.raster.frame_h += 1;
    std::vector<ContourPath> short_paths = paths;
    // The perimeter is 2 * (26000 + 27000) = 106000 units. Only path 0 is replaced, the one the
    // input asks about.
    short_paths[0] = test::rectangle_path(300'000, 300'000, 300'000 + 26'000, 300'000 + 27'000);  // under 3 pitches
    BandStageInput shorter = in;
    shorter.paths = short_paths;
    for (const BandStageInput& c : {no_grid, off, skewed, shorter}) {
        const BandStageResult r = measure_band_variants(c);
        EXPECT_EQ(r.probes, 0u);
        EXPECT_FALSE(r.ridge_variant || r.edge_variant || r.pair);
    }
}

// Each pixel covers 100 x 100 units and labels are stored row by row. The point (-50, 150) takes
// column 0 and row 1, so index 1 * 2 + 0 = 2 and label 3; (150, -1) takes column 1 and row 0, so
// index 1 and label 2.
TEST(LabelAtPoint, OuterRowPointsLeftOfOrAboveTheFrameTakeColumnOrRowZero) {
    const std::vector<std::uint32_t> labels{1, 2, 3, 4};  // 2 x 2 raster on a 200 x 200 frame
    EXPECT_EQ(label_at_point(-50, 150, 2, 2, 200, 200, labels), 3u);
    EXPECT_EQ(label_at_point(150, -1, 2, 2, 200, 200, labels), 2u);
    EXPECT_EQ(label_at_point(-1, -1, 2, 2, 200, 200, labels), 1u);
    EXPECT_EQ(label_at_point(199, 199, 2, 2, 200, 200, labels), 4u);
}

}  // namespace
}  // namespace corv

namespace corv {
namespace {

TEST(RegionSolver, SymmetricLetterGetsSymmetricRings) {
    // The "O": both paths straddle the axis. (An "H" keeps the ordinary ring: evenly spaced stones
    // crowd each other across its inner corners, so no symmetric ring passes.)
    const TestMask h = test::letter_o(200, 30);
    OuterRowScene s = test::outer_row_scene(h);
    const SymmetryAxis axis = detect_mirror_axis(h.bytes, h.w, h.h, s.context.frame_w);
    ASSERT_TRUE(axis.symmetric);
    EXPECT_EQ(axis.axis_x, 300'000);
    s.context.symmetry_axis = axis;
    ASSERT_TRUE(test::solve_outer_row(s).value());
    ASSERT_GE(s.stones.size(), 8u);
    for (const ResearchStone& st : s.stones) {
        // The match is exact, with no rounding tolerance: with the axis at 300000, a stone at x =
        // 250000 needs one at 350000 with the same y. A stone on the axis is its own mirror image.
        const bool twin = std::any_of(s.stones.begin(), s.stones.end(), [&](const ResearchStone& o) {
            return o.y == st.y && o.x == 2 * axis.axis_x - st.x;
        });
        EXPECT_TRUE(twin || st.x == axis.axis_x) << st.x << ", " << st.y;
    }
    expect_sound(s, "symmetric O");
}

}  // namespace
}  // namespace corv

namespace corv {
namespace {

TEST(RegionSolver, SeededBlobsStaySound) {
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        TestMask m = test::blob_mask(160, 160, seed, 7);
        // Collapses the nonzero bytes to 1, so the whole foreground carries one value.
        for (auto& b : m.bytes) b = b != 0 ? 1 : 0;
        OuterRowScene s = test::outer_row_scene(m);
        if (s.region.rows.empty()) continue;
        const SymmetryAxis axis = detect_mirror_axis(m.bytes, m.w, m.h, s.context.frame_w);
        // Even seeds force an axis down the middle of the frame whether or not the blobs are
        // symmetric, so the layout must stay sound even when mirroring does not suit the shape.
        // Odd seeds use whatever was detected.
        s.context.symmetry_axis = seed % 2 == 0 ? SymmetryAxis{true, s.context.frame_w / 2} : axis;
        RingWorkspace ws = new_ring_workspace(s.context.pitch, s.context.frame_w, s.context.frame_h);
        // The index runs through 0, 1 and 2 while the workspace alternates, so the twelve seeds
        // cover each of the six combinations twice. Seeds 2, 4 and 6, for example, use a workspace
        // with index 2, 1 and 0.
        auto done = test::solve_outer_row(s, seed % 3, seed % 2 == 0 ? &ws : nullptr);
        ASSERT_TRUE(done.has_value()) << done.error();
        EXPECT_TRUE(*done);
        expect_sound(s, "blob " + std::to_string(seed));
        for (const std::size_t i : s.unplaced)
            EXPECT_TRUE(std::none_of(s.stones.begin(), s.stones.end(), [&](const ResearchStone& st) { return st.ring == i; }));
    }
}

}  // namespace
}  // namespace corv
