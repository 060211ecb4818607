#include "contour/medial_chain_solver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "contour/contour_path.hpp"
#include "medial_scene.hpp"

namespace corv {
namespace {

using test::medial_scene;
using test::MedialScene;
using test::paint_capsule;
using test::TestMask;

ContourAnalysis analysis_of(const MedialScene& s, bool with_skeleton) {
    ContourAnalysis a;
    a.mask = s.mask.bytes;
    a.distance = s.field;
    a.labels = s.plane.labels;
    a.label_pixels = s.plane.label_pixels;
    a.label_kind = s.plane.label_kind;
    if (with_skeleton) a.skeleton = s.branches;
    a.region = 3;
    a.rows.emplace_back();
    return a;
}

MedialStageSettings settings_of(const MedialScene& s) {
    MedialStageSettings st;
    st.profile = built_in_solver_profile();
    st.raster_w = s.mask.w;
    st.raster_h = s.mask.h;
    st.frame_w = s.frame_w();
    st.frame_h = s.frame_h();
    st.cut_hole_radius = s.r;
    st.pitch = s.p;
    return st;
}

struct Stage {
    const MedialScene& scene;
    ContourAnalysis analysis;
    MedialStageSettings settings;
    StoneGrid placement;
    StoneGrid region;
    std::vector<std::uint64_t> counts;
    std::vector<ResearchStone> stones;
    ContourSolveStats stats;
    Stage(const MedialScene& s, bool with_skeleton)
        : scene(s), analysis(analysis_of(s, with_skeleton)), settings(settings_of(s)), placement(s.grid()),
          region(s.grid()), counts(s.counts()) {}
    bool run(std::span<const std::size_t> unplaced = {}) {
        return solve_medial_chains(settings, analysis, placement, region, counts, stones, unplaced, stats);
    }
};

MedialScene stroke_scene() {
    TestMask m = test::empty_mask(120, 60);
    paint_capsule(m, 10, 20, 110, 20, 5);
    paint_capsule(m, 20, 45, 100, 45, 6);
    return medial_scene(std::move(m));
}

TEST(MedialChainSolver, CachedBranchesAreNeverThinnedNorCancelled) {
    const MedialScene s = stroke_scene();
    Stage stage(s, true);
    std::atomic<bool> cancel{true};
    stage.settings.cancel = &cancel;
    ASSERT_TRUE(stage.run());
    EXPECT_EQ(stage.stats.skeleton_ms, 0.0);
    EXPECT_GT(stage.stats.medial_chains, 0u);
    EXPECT_FALSE(stage.stones.empty());
    for (const ResearchStone& st : stage.stones) {
        EXPECT_EQ(st.row, -1);
        EXPECT_EQ(st.region, 3);
        EXPECT_EQ(st.chain_kind, ChainKind::medial);
    }
}

TEST(MedialChainSolver, CancelledThinningPlacesNothing) {
    // A plate thick enough that thinning runs past its first cancel check.
    TestMask plate = test::empty_mask(100, 100);
    test::paint_rect(plate, 5, 5, 95, 95);
    const MedialScene thick = medial_scene(std::move(plate));
    Stage stage(thick, false);
    std::atomic<bool> cancel{true};
    stage.settings.cancel = &cancel;
    EXPECT_FALSE(stage.run());
    EXPECT_TRUE(stage.stones.empty());
    EXPECT_EQ(stage.stats.skeleton_ms, 0.0);
    EXPECT_EQ(stage.stats.medial_ms, 0.0);
    EXPECT_EQ(stage.stats.medial_chains, 0u);
    // Uncancelled, the stage thins and traces itself to the same stones as with cached branches.
    const MedialScene s = stroke_scene();
    Stage traced(s, false);
    ASSERT_TRUE(traced.run());
    Stage cached(s, true);
    ASSERT_TRUE(cached.run());
    EXPECT_EQ(traced.stones, cached.stones);
}

TEST(MedialChainSolver, GapFillSamplesOuterPathsWithItsOwnIds) {
    // A wide plate (no skeleton stones wanted: empty branch list) with one outer path inside it.
    TestMask m = test::empty_mask(100, 100);
    test::paint_rect(m, 5, 5, 95, 95);
    const MedialScene s = medial_scene(std::move(m));
    Stage stage(s, true);
    stage.analysis.skeleton = std::vector<SkeletonBranch>{};
    const std::vector<PathPoint> square{{1500, 1500}, {8500, 1500}, {8500, 8500}, {1500, 8500}, {1500, 1500}};
    stage.analysis.rows[0].push_back(contour_path_from_vertices(square));
    stage.settings.symmetry_axis = SymmetryAxis{true, 5000};
    const std::vector<std::size_t> unplaced{0};
    ASSERT_TRUE(stage.run(unplaced));
    ASSERT_FALSE(stage.stones.empty());
    EXPECT_EQ(stage.stats.medial_chains, 0u);
    for (std::size_t i = 0; i < stage.stones.size(); ++i) {
        EXPECT_EQ(stage.stones[i].ring, kMedialGapFillFirstId + i);
        EXPECT_EQ(stage.stones[i].row, -1);
        for (std::size_t j = i + 1; j < stage.stones.size(); ++j) {
            const ResearchStone &a = stage.stones[i], &b = stage.stones[j];
            EXPECT_GE(squared_distance({a.x, a.y}, {b.x, b.y}), static_cast<i128>(s.p) * s.p);
        }
    }
    // The first sample (at 1/56 of the perimeter along the top edge) lies on the path itself; its
    // mirror follows with the next id.
    EXPECT_EQ(stage.stones[0].y, 1500);
    EXPECT_EQ(stage.stones[1].x, 10000 - stage.stones[0].x);
    EXPECT_EQ(stage.stones[1].ring, kMedialGapFillFirstId + 1);
}

TEST(MedialChainSolver, GapFillOffsetsAndMirrorLimit) {
    TestMask m = test::empty_mask(100, 100);
    test::paint_rect(m, 5, 5, 95, 95);
    const MedialScene s = medial_scene(std::move(m));
    // A tiny path (perimeter below half a pitch) gets four samples; the first is placed on the path,
    // the others are covered by it.
    struct Case {
        std::int64_t axis_offset;  // of the first stone from the axis
        std::size_t stones;
    };
    for (const Case& c : {Case{400, 1}, Case{500, 2}}) {
        Stage stage(s, true);
        stage.analysis.skeleton = std::vector<SkeletonBranch>{};
        const double x0 = 5000.0 + static_cast<double>(c.axis_offset);
        const std::vector<PathPoint> tiny{{x0 - 50, 5000}, {x0 + 50, 5000}, {x0 + 50, 5100}, {x0 - 50, 5100}, {x0 - 50, 5000}};
        stage.analysis.rows[0].push_back(contour_path_from_vertices(tiny));
        // The first sample lies on the top edge at x0, axis_offset from the axis.
        stage.settings.symmetry_axis = SymmetryAxis{true, 5000};
        const std::vector<std::size_t> unplaced{0};
        ASSERT_TRUE(stage.run(unplaced));
        ASSERT_EQ(stage.stones.size(), c.stones) << c.axis_offset;
        EXPECT_EQ(stage.stones[0].x, static_cast<std::int64_t>(x0));
        EXPECT_EQ(stage.stones[0].y, 5000);
    }
    {
        // A blocked sample point moves 0.16 pitch forward along the tangent first.
        Stage stage(s, true);
        stage.analysis.skeleton = std::vector<SkeletonBranch>{};
        const std::vector<PathPoint> line{{3000, 5000}, {3100, 5000}, {3100, 5100}, {3000, 5100}, {3000, 5000}};
        stage.analysis.rows[0].push_back(contour_path_from_vertices(line));
        // A stone of another region just under a pitch behind the first sample (x = 3050).
        stone_grid_insert(stage.placement, 3050 - 900, 5000);
        const std::vector<std::size_t> unplaced{0};
        ASSERT_TRUE(stage.run(unplaced));
        ASSERT_FALSE(stage.stones.empty());
        EXPECT_EQ(stage.stones[0].x, 3050 + 160);
        EXPECT_EQ(stage.stones[0].y, 5000);
    }
    {
        // Labels beyond label_kind give region_kind 0; an empty list of paths still times the stage.
        Stage stage(s, true);
        stage.analysis.label_kind.clear();
        const std::vector<PathPoint> tiny{{5000, 5000}, {5100, 5000}, {5100, 5100}, {5000, 5100}, {5000, 5000}};
        stage.analysis.rows[0].push_back(contour_path_from_vertices(tiny));
        const std::vector<std::size_t> unplaced{0};
        ASSERT_TRUE(stage.run(unplaced));
        ASSERT_FALSE(stage.stones.empty());
        EXPECT_EQ(stage.stones[0].region_kind, 0);
        const double before = stage.stats.medial_ms;
        ASSERT_TRUE(stage.run());
        EXPECT_GE(stage.stats.medial_ms, before);
    }
}

TEST(MedialChainSolver, SkeletonPixelPlacementGroupsByBranchOrByRun) {
    const MedialScene s = stroke_scene();
    for (const bool runs : {false, true}) {
        Stage stage(s, true);
        stage.settings.profile.medial_graph_placement = false;
        stage.settings.profile.medial_chain_runs = runs;
        ASSERT_TRUE(stage.run());
        ASSERT_FALSE(stage.stones.empty());
        for (std::size_t i = 0; i < stage.stones.size(); ++i) {
            const ResearchStone& a = stage.stones[i];
            EXPECT_EQ(a.row, -1);
            if (!runs) {
                EXPECT_LT(a.ring, s.branches.size());
            }
            for (std::size_t j = i + 1; j < stage.stones.size(); ++j) {
                EXPECT_GE(squared_distance({a.x, a.y}, {stage.stones[j].x, stage.stones[j].y}),
                          static_cast<i128>(s.p) * s.p);
            }
        }
        if (runs) {
            // Ids from 0, one per run, counted in the statistics.
            std::uint64_t largest = 0;
            for (const ResearchStone& a : stage.stones) largest = std::max(largest, a.ring);
            EXPECT_EQ(stage.stones[0].ring, 0u);
            EXPECT_EQ(stage.stats.medial_chains, largest + 1);
        } else {
            EXPECT_EQ(stage.stats.medial_chains, 0u);
        }
    }
}

TEST(MedialChainSolver, SkeletonPixelPlacementWidthLimitsAndCrowding) {
    const MedialScene s = stroke_scene();
    const std::uint64_t w = s.mask.w;
    const SkeletonBranch one{20 * w + 60};
    {
        // Crowded by a region stone: no stone, even though other candidates would be clear.
        Stage stage(s, true);
        stage.settings.profile.medial_graph_placement = false;
        stone_grid_insert(stage.region, 6050 + 700, 2050);
        place_skeleton_pixel_stones(stage.settings, stage.analysis, std::vector<SkeletonBranch>{one}, stage.placement,
                                    stage.region, stage.counts, stage.stones, stage.stats);
        EXPECT_TRUE(stage.stones.empty());
    }
    {
        // The pixel centre itself wins when it is free.
        Stage stage(s, true);
        place_skeleton_pixel_stones(stage.settings, stage.analysis, std::vector<SkeletonBranch>{one}, stage.placement,
                                    stage.region, stage.counts, stage.stones, stage.stats);
        ASSERT_EQ(stage.stones.size(), 1u);
        EXPECT_EQ(stage.stones[0].x, 6050);
        EXPECT_EQ(stage.stones[0].y, 2050);
    }
    {
        // Too thin for the hole: no stone.
        Stage stage(s, true);
        stage.settings.cut_hole_radius = 900;
        place_skeleton_pixel_stones(stage.settings, stage.analysis, std::vector<SkeletonBranch>{one}, stage.placement,
                                    stage.region, stage.counts, stage.stones, stage.stats);
        EXPECT_TRUE(stage.stones.empty());
    }
}

}  // namespace
}  // namespace corv
