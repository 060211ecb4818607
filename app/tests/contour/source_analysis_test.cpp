/*
 * Runs the contour source analysis on small synthetic masks and checks the record it returns:
 * distance field, labels, counter anchors, ring rows and optional skeleton. Most cases build a
 * mask, wrap it in a request with a fixed scale of 1000 frame units per pixel, pick a solver
 * profile and compare the results. Profiles and worker counts are varied to show that speed
 * switches leave the record unchanged, while recovery and counter protection do change it. The
 * thin-region rule, the counter field and the profile defaults are also tested directly.
 */
#include "contour/source_analysis.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "contour/component_labels.hpp"
#include "contour/contour_fixtures.hpp"
#include "contour/offset_rings.hpp"

namespace corv {
namespace {

using test::TestMask;

// Frame units per mask pixel. Radii and pitches below are in these units, so a radius of 1500 is
// 1.5 pixels.
constexpr std::int64_t kSourceAnalysisPixel = 1000;

// Letter-like: a ring with a deep counter, a bar, and a dot inside the counter.
TestMask letters(std::uint64_t w, std::uint64_t h) {
    TestMask m = test::empty_mask(w, h);
    const double s = static_cast<double>(std::min(w, h));
    test::paint_disc(m, 0.4 * s, 0.45 * s, 0.33 * s);
    // The order of painting matters: this disc writes 0 to open the counter, so the dot must come
    // after it or it would be erased. At s = 200 the radii are 66, 34 and 10 pixels, leaving a
    // ring 32 pixels thick and a gap of 24 around the dot.
    test::paint_disc(m, 0.4 * s, 0.45 * s, 0.17 * s, 0);
    test::paint_disc(m, 0.4 * s, 0.45 * s, 0.05 * s);
    test::paint_rect(m, static_cast<std::uint64_t>(0.78 * s), static_cast<std::uint64_t>(0.1 * s),
                     static_cast<std::uint64_t>(0.9 * s), static_cast<std::uint64_t>(0.9 * s));
    return m;
}

// Both frame sides use the same scale, so pixels stay square. The ring count of 3 and the region
// of 4 are repeated as literals in the expectations below; change them together.
ContourSourceRequest source_analysis_request_for(const TestMask& m, std::int64_t radius, std::int64_t pitch, unsigned workers,
                                 bool skeleton = false) {
    ContourSourceRequest q;
    q.w = m.w;
    q.h = m.h;
    q.frame_w = static_cast<std::int64_t>(m.w) * kSourceAnalysisPixel;
    q.frame_h = static_cast<std::int64_t>(m.h) * kSourceAnalysisPixel;
    q.cut_hole_radius = radius;
    q.pitch = pitch;
    q.ring_count = 3;
    q.region = 4;
    q.workers = workers;
    q.want_skeleton = skeleton;
    return q;
}

// Exact comparison, including the order of the paths within each row. The size checks come first
// because b is indexed with a's bounds.
bool same_rows(const std::vector<std::vector<ContourPath>>& a, const std::vector<std::vector<ContourPath>>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t r = 0; r < a.size(); ++r) {
        if (a[r].size() != b[r].size()) return false;
        for (std::size_t i = 0; i < a[r].size(); ++i) {
            const ContourPath &p = a[r][i], &q = b[r][i];
            if (p.points != q.points || p.cumulative != q.cumulative || p.label != q.label ||
                p.encloses_background != q.encloses_background || p.region_kind != q.region_kind) {
                return false;
            }
        }
    }
    return true;
}

// The built-in profile already has recovery_c1 off, so clearing recovery_c2 is what makes the
// difference: with it on, a region too thin for rows is kept instead of excluded.
SolverProfile without_recovery() {
    SolverProfile p = built_in_solver_profile();
    p.recovery_c1 = false;
    p.recovery_c2 = false;
    return p;
}

// The first argument is a squared depth in half pixels: 9 means 3 half pixels, or 1.5 pixels. The
// limit is the radius less 0.354 pixel, here 2000 - 354 = 1646 units, so 1.5 pixels is thin and 2
// pixels is not.
TEST(SourceAnalysis, ThinTest) {
    // 1000 units per pixel, r = 2000: thin when the deepest point lies under 1.646 pixels deep.
    EXPECT_TRUE(region_too_thin(9, 50, 50'000, 2000));    // 1.5 pixels
    EXPECT_FALSE(region_too_thin(16, 50, 50'000, 2000));  // 2 pixels
    EXPECT_TRUE(region_too_thin(0, 50, 50'000, 2000));
    EXPECT_FALSE(region_too_thin(0, 50, 50'000, 354));  // X = 0: never thin
    // One unit more gives X = 1, and a depth of 0 now lies below the limit.
    EXPECT_TRUE(region_too_thin(0, 50, 50'000, 355));
    // Products beyond 128 bits still compare exactly.
    EXPECT_FALSE(region_too_thin(0, 1, INT64_MAX, 1));
    // A pixel is about 1.15e9 units here and the depth about 31,600 pixels, so some 3.6e13 units
    // stand against a radius near 9.2e18.
    EXPECT_TRUE(region_too_thin(4'000'000'000u, 4'000'000'000u, INT64_MAX / 2, INT64_MAX));
}

TEST(SourceAnalysis, EmptyMaskIsExcludedWithoutRecovery) {
    const TestMask m = test::empty_mask(50, 40);
    ContourSolveStats stats;
    const auto a = analyse_contour_source(m.bytes, source_analysis_request_for(m, 2000, 5000, 1), without_recovery(), nullptr, stats);
    ASSERT_TRUE(a.has_value());
    EXPECT_TRUE(a->excluded);
    EXPECT_EQ(a->region, 4);
    EXPECT_EQ(a->mask, m.bytes);
    // The field has 2w + 1 by 2h + 1 samples, one every half pixel with both borders included: 101
    // by 81 for 50 by 40. It is present even for an excluded region.
    EXPECT_EQ(a->distance.values.size(), 101u * 81u);
    EXPECT_TRUE(a->labels.empty());
    EXPECT_TRUE(a->label_pixels.empty());
    EXPECT_TRUE(a->label_kind.empty());
    EXPECT_TRUE(a->rows.empty());
    EXPECT_FALSE(a->skeleton.has_value());
    EXPECT_FALSE(a->counter_anchors.has_value());
    EXPECT_FALSE(a->outer_row_override.has_value());
    EXPECT_EQ(stats.labels_ms, 0.0);
}

TEST(SourceAnalysis, ThinRegionKeptForRecovery) {
    // A bar 3 pixels thick with a hole pattern: too thin for rows at r = 2 pixels.
    TestMask m = test::empty_mask(60, 20);
    test::paint_rect(m, 5, 5, 55, 8);
    test::paint_rect(m, 5, 5, 8, 16);
    const SolverProfile profile = built_in_solver_profile();
    ContourSolveStats stats;
    const auto a = analyse_contour_source(m.bytes, source_analysis_request_for(m, 2000, 5000, 2, true), profile, nullptr, stats);
    ASSERT_TRUE(a.has_value());
    EXPECT_FALSE(a->excluded);
    // One list per requested ring, each empty, unlike the excluded case, which has no lists at
    // all.
    EXPECT_EQ(a->rows.size(), 3u);
    for (const auto& row : a->rows) EXPECT_TRUE(row.empty());
    // Entry 0 belongs to the background and stays 0. The two rectangles share a 3 by 3 corner, so
    // the second adds only 8 of its 11 rows: 150 + 24 = 174 pixels.
    EXPECT_EQ(a->label_pixels, (std::vector<std::uint64_t>{0, 50 * 3 + 3 * 8}));
    EXPECT_EQ(a->label_kind, (std::vector<std::uint8_t>{0, 0}));
    ASSERT_TRUE(a->counter_anchors.has_value());
    EXPECT_TRUE(a->counter_anchors->groups.empty());
    ASSERT_TRUE(a->skeleton.has_value());
    EXPECT_FALSE(a->skeleton->empty());
    // Without the skeleton request none is traced.
    const auto b = analyse_contour_source(m.bytes, source_analysis_request_for(m, 2000, 5000, 2, false), profile, nullptr, stats);
    EXPECT_FALSE(b->skeleton.has_value());
}

TEST(SourceAnalysis, CancelledBeforeAnythingRuns) {
    const TestMask m = letters(120, 100);
    std::atomic<bool> cancel{true};
    ContourSolveStats stats;
    EXPECT_FALSE(analyse_contour_source(m.bytes, source_analysis_request_for(m, 1500, 3600, 4), built_in_solver_profile(), &cancel, stats)
                     .has_value());
    EXPECT_EQ(stats.labels_ms, 0.0);
    // The serial transform cannot be cancelled; the first row can.
    SolverProfile serial = without_recovery();
    // With the parallel transform off, the flag has to be noticed later, while rows are traced;
    // the two calls cover serial and parallel tracing.
    serial.parallel_distance_field = false;
    EXPECT_FALSE(analyse_contour_source(m.bytes, source_analysis_request_for(m, 1500, 3600, 1), serial, &cancel, stats).has_value());
    serial.parallel_ring_tracing = true;
    EXPECT_FALSE(analyse_contour_source(m.bytes, source_analysis_request_for(m, 1500, 3600, 4), serial, &cancel, stats).has_value());
}

TEST(SourceAnalysis, RowsAreTheSameForAnyWorkerCountAndSwitch) {
    // An even and an odd width, so that agreement does not hang on one alignment of the raster.
    for (const std::uint64_t w : {200u, 199u}) {
        const TestMask m = letters(w, 200);
        ContourSolveStats stats;
        const SolverProfile profile = built_in_solver_profile();
        const auto one = analyse_contour_source(m.bytes, source_analysis_request_for(m, 1500, 3600, 1), profile, nullptr, stats);
        const auto eight = analyse_contour_source(m.bytes, source_analysis_request_for(m, 1500, 3600, 8, true), profile, nullptr, stats);
        ASSERT_TRUE(one && eight);
        ASSERT_EQ(one->rows.size(), 3u);
        for (const auto& row : one->rows) EXPECT_FALSE(row.empty());
        EXPECT_TRUE(same_rows(one->rows, eight->rows)) << w;
        EXPECT_EQ(one->distance.values, eight->distance.values);
        EXPECT_EQ(one->labels, eight->labels);
        EXPECT_EQ(one->counter_anchors, eight->counter_anchors);
        // The unbounded, serial and whole-raster roads give the same record.
        SolverProfile plain = profile;
        plain.parallel_distance_field = false;
        plain.bounded_analysis = false;
        plain.bounded_ring_tracing = false;
        plain.parallel_ring_tracing = false;
        plain.table_thinning = false;
        const auto slow = analyse_contour_source(m.bytes, source_analysis_request_for(m, 1500, 3600, 8, true), plain, nullptr, stats);
        EXPECT_TRUE(same_rows(one->rows, slow->rows)) << w;
        EXPECT_EQ(one->distance.values, slow->distance.values);
        EXPECT_EQ(one->label_pixels, slow->label_pixels);
        EXPECT_EQ(one->label_kind, slow->label_kind);
        EXPECT_EQ(one->counter_anchors, slow->counter_anchors);
        // Compared with the eight-worker run because the one-worker run did not request a
        // skeleton.
        EXPECT_EQ(eight->skeleton, slow->skeleton);
        // Components in raster order: the ring, the bar, and the dot inside the counter.
        EXPECT_EQ(one->label_kind, (std::vector<std::uint8_t>{0, 0, 0, 2}));  // ring, bar, dot
        ASSERT_TRUE(one->counter_anchors.has_value());
        EXPECT_EQ(one->counter_anchors->groups.size(), 1u);
        EXPECT_GT(stats.distance_ms, 0.0);
        EXPECT_GT(stats.rings_ms, 0.0);
        EXPECT_GT(stats.skeleton_ms, 0.0);
    }
}

TEST(SourceAnalysis, CounterProtection) {
    const TestMask m = letters(160, 160);
    const std::int64_t r = 1500, p = 3600;
    const auto q = source_analysis_request_for(m, r, p, 4);
    ContourSolveStats stats;
    SolverProfile on = built_in_solver_profile();
    on.counter_protection = true;
    const auto with = analyse_contour_source(m.bytes, q, on, nullptr, stats);
    const auto without = analyse_contour_source(m.bytes, q, built_in_solver_profile(), nullptr, stats);
    ASSERT_TRUE(with && without);
    // Protection changes the rows but not the reported distance field, which stays the plain
    // transform.
    EXPECT_EQ(with->distance.values, without->distance.values);
    EXPECT_FALSE(same_rows(with->rows, without->rows));

    const LabelPlane plane = label_components(m.bytes, m.w, m.h);
    const auto& distance = without->distance.values;
    const auto field = protect_counter_field(plane, distance, m.w, m.h, q.frame_w, q.frame_h, r, p, true, 4, nullptr);
    ASSERT_TRUE(field.has_value());
    // Units per half pixel, the step of the distance field: 160,000 / 320 = 500. The bounds become
    // shallow = (1500 + 1080) / 500 = 5.16 and least = 1500 / 500 = 3. They are squared below
    // because the field holds squared distances.
    const double s = static_cast<double>(q.frame_w) / static_cast<double>(2 * m.w);
    const double shallow = (static_cast<double>(r) + 0.3 * static_cast<double>(p)) / s;
    const double least = static_cast<double>(r) / s;
    std::size_t lowered = 0;
    for (std::size_t n = 0; n < distance.size(); ++n) {
        // Samples shallower than r + 0.3 p must stay untouched. Deeper ones may only drop, and
        // never below the radius itself.
        if (static_cast<double>(distance[n]) < shallow * shallow) {
            ASSERT_EQ((*field)[n], distance[n]) << n;
        }
        ASSERT_LE((*field)[n], distance[n]);
        if ((*field)[n] != distance[n]) {
            ++lowered;
            ASSERT_GE(static_cast<double>((*field)[n]), least * least);
        }
    }
    // Guards against a field that passes the loop simply by changing nothing.
    EXPECT_GT(lowered, 100u);
    // Neither the boolean argument nor the worker count may alter the field.
    EXPECT_EQ(*field, *protect_counter_field(plane, distance, m.w, m.h, q.frame_w, q.frame_h, r, p, false, 1, nullptr));
    // The bar alone has no counter: nothing changes.
    TestMask bar = test::empty_mask(40, 40);
    test::paint_rect(bar, 5, 5, 35, 20);
    const auto bar_field = compute_distance_field_serial(bar.bytes, 40, 40);
    const LabelPlane bar_plane = label_components(bar.bytes, 40, 40);
    EXPECT_EQ(*protect_counter_field(bar_plane, bar_field.values, 40, 40, 40'000, 40'000, r, p, true, 1, nullptr),
              bar_field.values);
    std::atomic<bool> cancel{true};
    EXPECT_FALSE(protect_counter_field(plane, distance, m.w, m.h, q.frame_w, q.frame_h, r, p, true, 4, &cancel));
}

TEST(SourceAnalysis, NewEmptyLists) {
    EXPECT_EQ(new_empty_lists<int>(3), (std::vector<std::vector<int>>(3)));
    EXPECT_TRUE(new_empty_lists<int>(0).empty());
}

// Other tests here lean on these defaults: recovery_c2 keeps the thin region, counter_protection
// being off gives the unprotected baseline, and the parallel and bounded switches being on makes
// the comparison with the plain profile meaningful.
TEST(SolverProfile, BuiltInSwitches) {
    const SolverProfile p = built_in_solver_profile();
    EXPECT_EQ(p.name, "gm06_er02_c2");
    EXPECT_TRUE(p.parallel_distance_field && p.bounded_analysis && p.bounded_ring_tracing && p.parallel_ring_tracing);
    EXPECT_FALSE(p.bilinear_saddles || p.counter_protection || p.recovery_c1 || p.open_arcs);
    EXPECT_TRUE(p.recovery_c2);
    EXPECT_TRUE(analysis_wants_skeleton(p));
}

}  // namespace
}  // namespace corv
