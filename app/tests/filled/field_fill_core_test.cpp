/*
 * Checks that stone placement keeps its layout rules and gives the same points for different
 * worker counts. prepare derives the parameters and then the fields from a case's mask,
 * Prepared::view lends them to place_nextgen_v5, and expect_valid_layout checks the resulting
 * points again in whole units of 0.0001 mm. One test repeats the core's work stage by stage over a
 * single StoneStore, where each stage builds on what the previous one left. The others cover
 * cancellation, rasters that give no stones, the stone limit, and the merging of recovery
 * proposals by itself.
 */
#include "filled/field_fill_core.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "filled/field_fill_fields.hpp"
#include "filled/field_fill_gap_fill.hpp"
#include "filled/field_fill_placement.hpp"
#include "filled/field_fill_point_grid.hpp"
#include "field_fill_fixtures.hpp"

namespace corv {
namespace {

using v5_test::Raster;

struct CoreCase {
    const char* name;
    Raster raster;
    PhysicalSettings physical;
    // Used by each case that names no detail of its own; "islands", "ring, density 80" and "big"
    // set theirs.
    double detail = 65;
};

// Holds the parameters and fields of one case. The view points into the optionals stored here, so
// this object must stay alive and in place while a view is in use; a field that was not computed
// is passed as null.
struct Prepared {
    PlacementParams params;
    NextGenFields fields;
    PlacementFields view(const Raster& r) const {
        return PlacementFields{r.mask, fields.fill(), fields.edge, fields.hole ? &*fields.hole : nullptr,
                               fields.wide ? &*fields.wide : nullptr};
    }
};

Prepared prepare(const CoreCase& c, std::size_t processors) {
    Prepared p;
    p.params = placement_params(c.physical, c.raster.w, c.raster.h, c.detail);
    // The parameters come first because the fields need their sx, sy, r and t. A failure here
    // throws from value() and so fails the test.
    p.fields = compute_nextgen_v5_fields(c.raster.mask, c.raster.w, c.raster.h, p.params.sx, p.params.sy, p.params.r,
                                         p.params.t, nullptr, processors)
                   .value();
    return p;
}

std::expected<PlacementResult, std::string> run_core(const CoreCase& c, std::size_t processors,
                                                     const NextGenCancel& cancel = nullptr) {
    // The fields are always computed without the cancel flag, so a cancellation error from this
    // helper comes from the placement itself.
    const Prepared p = prepare(c, processors);
    return place_nextgen_v5(p.view(c.raster), c.raster.w, c.raster.h, c.physical, c.detail, cancel, processors);
}

// 0.5 mm pixels, hole 3.0 mm, P 3.51.
std::vector<CoreCase> shapes() {
    std::vector<CoreCase> out;
    const PhysicalSettings standard = v5_test::physical(80, 60, 2.8, 0.2, 0.5, 100);
    auto canvas = [] { return v5_test::blank(160, 120, 80.0, 60.0); };
    {
        Raster r = canvas();
        v5_test::paint_disc(r, 37, 29, 22);
        out.push_back({"disc", r, standard});
    }
    {
        Raster r = canvas();
        v5_test::paint_annulus(r, 40, 30, 12, 26);
        out.push_back({"ring", r, standard});
    }
    {  // A letter O: an elliptical stroke about 6 mm wide.
        Raster r = canvas();
        for (std::uint64_t y = 0; y < r.h; ++y) {
            for (std::uint64_t x = 0; x < r.w; ++x) {
                // Pixel centres in mm, scaled by the ellipse's half axes: x = 79 gives 39.75, so u
                // = -0.25 / 18. The outer half axes are 18 and 26 and the inner ones 12 and 20,
                // which leaves 6 mm of stroke along both axes.
                const double u = ((x + 0.5) * 0.5 - 40) / 18, v = ((y + 0.5) * 0.5 - 30) / 26;
                const double ui = ((x + 0.5) * 0.5 - 40) / 12, vi = ((y + 0.5) * 0.5 - 30) / 20;
                if (u * u + v * v <= 1 && ui * ui + vi * vi > 1) r.at(x, y) = 1;
            }
        }
        out.push_back({"letter O", r, standard});
    }
    {  // Strokes two and three pixels wide, straight and slanted.
        Raster r = canvas();
        v5_test::paint_rect(r, 10, 20, 150, 22);
        v5_test::paint_rect(r, 10, 60, 150, 63);
        // Each step paints 3 x 1 pixels one column further right. k / 3 is whole-number division,
        // so the row moves down after every third step: 80 for k = 0 to 2, and 109 for k = 89.
        for (std::uint64_t k = 0; k < 90; ++k) v5_test::paint_rect(r, 20 + k, 80 + k / 3, 23 + k, 81 + k / 3);
        out.push_back({"strokes", r, standard});
    }
    {  // Islands of several sizes.
        Raster r = canvas();
        // Centre x, centre y and radius, in mm.
        const double spots[][3] = {{10, 10, 2.5}, {25, 12, 1.6}, {60, 15, 5}, {15, 45, 8}, {50, 45, 3.2}, {70, 50, 1.2}};
        for (const auto& s : spots) v5_test::paint_disc(r, s[0], s[1], s[2]);
        out.push_back({"islands", r, v5_test::physical(80, 60, 2.0, 0.0, 0.3, 100), 30});
    }
    {  // Mirror-symmetric: a bar with two lobes and a notch, about x = 40.
        Raster r = canvas();
        // Rectangles are given in pixels but discs in mm: 20 to 140 pixels is 10 to 70 mm, centred
        // on x = 40, and the lobes at 22 and 58 each lie 18 mm from it.
        v5_test::paint_rect(r, 20, 50, 140, 70);
        v5_test::paint_disc(r, 22, 20, 10);
        v5_test::paint_disc(r, 58, 20, 10);
        v5_test::paint_disc(r, 40, 45, 6, 0);
        v5_test::paint_rect(r, 78, 72, 82, 115);
        out.push_back({"symmetric", r, standard});
    }
    {  // Lower density and a finer hole on a ring.
        Raster r = canvas();
        v5_test::paint_annulus(r, 40, 30, 6, 27);
        out.push_back({"ring, density 80", r, v5_test::physical(80, 60, 2.0, 0.2, 0.6, 80), 100});
    }
    return out;
}

// An ASSERT in here ends only this helper, and the calling test goes on with its next check.
void expect_valid_layout(const CoreCase& c, const std::vector<SeedPoint>& points) {
    const PlacementParams params = placement_params(c.physical, c.raster.w, c.raster.h, c.detail);
    const ExactQuantities q = exact_quantities(params, c.physical.density);
    StoneStore store;
    for (const SeedPoint& s : points) {
        const i128 x_u = units(s.x), y_u = units(s.y);
        // Converting to units and back must return the very same double; a coordinate between two
        // grid steps would come back changed.
        ASSERT_EQ(units_to_mm(x_u), s.x) << c.name;  // on the 0.0001 mm grid
        ASSERT_EQ(units_to_mm(y_u), s.y) << c.name;
        EXPECT_TRUE(exact_frame_fits(q, x_u, y_u)) << c.name;
        const PixelCoord px = pixel_of(params, s.x, s.y);
        // The mask is stored row by row. Only the pixel under the stone's centre is looked up, not
        // the whole area the stone covers.
        EXPECT_NE(c.raster.mask[px.row * c.raster.w + px.col], 0) << c.name << " at " << s.x << "," << s.y;
        // Only the exact units are filled in, so the pair check below works without the rounded
        // doubles.
        store.exact.push_back({x_u, y_u});
    }
    EXPECT_TRUE(v5_test::all_pairs_clear(store, q)) << c.name;
    EXPECT_LE(points.size(), kNextGenMaxStones);
}

TEST(PlacementCore, LayoutsKeepTheExactRulesAndIgnoreTheWorkerCount) {
    for (const CoreCase& c : shapes()) {
        const auto one = run_core(c, 1);
        const auto eight = run_core(c, 8);
        ASSERT_TRUE(one.has_value()) << c.name << ": " << one.error();
        ASSERT_TRUE(eight.has_value()) << c.name;
        EXPECT_GT(one->points.size(), 0u) << c.name;
        expect_valid_layout(c, one->points);
        // Stops before the loop if the counts differ, since the loop indexes both lists by the
        // first one's size.
        ASSERT_EQ(one->points.size(), eight->points.size()) << c.name;
        for (std::size_t i = 0; i < one->points.size(); ++i) {
            // Exact equality without a tolerance: the worker count may change neither a
            // coordinate's last bit nor the order of the stones.
            EXPECT_EQ(one->points[i].x, eight->points[i].x) << c.name;
            EXPECT_EQ(one->points[i].y, eight->points[i].y) << c.name;
        }
        EXPECT_GE(one->seed_ms, 0.0);
        EXPECT_GE(one->exact_ms, 0.0);
    }
}

TEST(PlacementCore, ResultOrderFollowsTheStages) {
    // The core's result equals the stages run one after the other by hand.
    for (const CoreCase& c : shapes()) {
        const Prepared p = prepare(c, 2);
        const PlacementFields view = p.view(c.raster);
        const auto seeds = run_seed_stages_nextgen_v5(view, c.raster.w, c.raster.h, c.physical, c.detail, nullptr,
                                                      std::chrono::steady_clock::now(), 2);
        ASSERT_TRUE(seeds.has_value());
        // Holds pointers to the seeds' parameters and to the view, so both must outlive it.
        const ExactAcceptance a{&seeds->params, &view, exact_quantities(seeds->params, c.physical.density)};
        StoneStore store;
        // The order matters: each of these steps works on the store as the one before left it.
        accept_exact_seeds(store, a, seeds->seeds);
        fine_fill_nextgen_v5(store, a);
        shape_nextgen_v5(store, a);
        RecoveryInput input;
        // A copy of the stones accepted so far. The recovery reads this copy, while the merge
        // below changes the store.
        const std::vector<SeedPoint> existing = copy_points(store.points);
        input.mask = view.mask;
        input.edge = view.edge;
        input.w = c.raster.w;
        input.h = c.raster.h;
        input.width = seeds->params.width;
        input.height = seeds->params.height;
        input.r = seeds->params.r;
        input.t = seeds->params.t;
        input.pitch = seeds->params.P;
        input.symmetric = seeds->params.symmetric;
        input.axis = seeds->params.axis_x;
        input.existing = existing;
        input.settings = nextgen_recovery_settings();
        const auto proposals = recover_filled_f1f2(input, nullptr);
        ASSERT_TRUE(proposals.has_value());
        // Proposals are not yet stones: the merge decides which of them enter the store.
        ASSERT_TRUE(merge_recovery_proposals(store, a, *proposals, nullptr).has_value());

        const auto core = run_core(c, 2);
        ASSERT_TRUE(core.has_value());
        ASSERT_EQ(core->points.size(), store.size()) << c.name;
        for (std::size_t i = 0; i < store.size(); ++i) {
            // Compared index by index, so the same stones in another order would fail.
            EXPECT_EQ(core->points[i].x, store.points[i].x) << c.name << " " << i;
            EXPECT_EQ(core->points[i].y, store.points[i].y) << c.name << " " << i;
        }
    }
}

TEST(PlacementCore, CancelledAndDegenerate) {
    const CoreCase c = shapes()[0];
    const auto cancel = std::make_shared<std::atomic<bool>>(true);
    const auto cancelled = run_core(c, 2, cancel);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error(), "Native NextGen V4 generation cancelled");

    CoreCase tiny{"tiny", v5_test::blank(2, 2, 10.0, 10.0), v5_test::physical(10, 10, 2.8, 0.2, 0.5, 100)};
    std::fill(tiny.raster.mask.begin(), tiny.raster.mask.end(), 1);
    // Hand-made fields, one value for each of the four 5 mm pixels, serve as both fill and edge.
    // They go straight to the placement, so the field computation is not involved in this case.
    const FieldF32 two(4, 5.0f);
    const PlacementFields view{tiny.raster.mask, two, two, nullptr, nullptr};
    const auto none = place_nextgen_v5(view, 2, 2, tiny.physical, 65, nullptr, 1);
    // A mask that is set everywhere can still hold no stone; that is an empty success, not an
    // error.
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->points.empty());

    CoreCase empty{"empty", v5_test::blank(40, 30, 20.0, 15.0), v5_test::physical(20, 15, 2.8, 0.2, 0.5, 100)};
    const auto nothing = run_core(empty, 1);
    ASSERT_TRUE(nothing.has_value());
    EXPECT_TRUE(nothing->points.empty());
}

TEST(PlacementCore, StopsAtFiftyThousandStones) {
    // 360,000 mm² shared by 50,000 stones is 7.2 mm² each, far more than a stone of 0.8 mm covers,
    // so the limit ends the layout before the space runs out.
    CoreCase big{"big", v5_test::blank(600, 600, 600.0, 600.0), v5_test::physical(600, 600, 0.8, 0.0, 0.51, 100), 0};
    std::fill(big.raster.mask.begin(), big.raster.mask.end(), 1);
    const auto result = run_core(big, 8);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->points.size(), kNextGenMaxStones);
}

// A 40 x 40 mm frame of 1 mm pixels on the mask, P 3.51.
v5_test::Placement merge_frame() {
    Raster r = v5_test::blank(40, 40, 40.0, 40.0);
    std::fill(r.mask.begin(), r.mask.end(), 1);
    // Clears the single pixel from 30 to 31 mm in both directions; the proposal at (30.5, 30.5)
    // falls in its middle.
    r.at(30, 30) = 0;
    return v5_test::Placement(std::move(r), v5_test::physical(40, 40, 2.8, 0.2, 0.5, 100));
}

TEST(RecoveryMerge, ProposalsPassTheFrameMaskAndPitch) {
    v5_test::Placement p = merge_frame();
    StoneStore store;
    // Inserted directly, without the merge's checks, as stone 0 for later proposals to be measured
    // against.
    insert_exact_stone(store, p.acceptance.q, units(10), units(10));
    // The order is part of the test: (22, 20) is dropped only because (20, 20), 2 mm away, was
    // merged before it. The edge cases follow from the hole's radius of 1.5 mm: a centre at 1.5
    // touches the frame, and 38.5001 + 1.5 passes 40 by one unit.
    const std::vector<SeedPoint> proposals = {
        {20, 20},          // merged
        {22, 20},          // closer than the pitch to the one before: dropped
        {1.4999, 20},      // crosses the frame edge by one unit: dropped
        {1.5, 25},         // touches it: merged
        {30.5, 30.5},      // off the mask: dropped
        {10 + 3.51, 10},   // exactly one pitch from the first stone: merged
        {38.5, 38.5001},   // crosses the bottom edge by one unit: dropped
    };
    ASSERT_TRUE(merge_recovery_proposals(store, p.acceptance, proposals, nullptr).has_value());
    // The stone inserted first and the three merged ones.
    ASSERT_EQ(store.size(), 4u);
    EXPECT_EQ(store.points[1].x, 20.0);
    EXPECT_EQ(store.points[2].x, 1.5);
    // Exactly 35100 units from the stone at x = 10: a distance equal to the pitch is allowed.
    EXPECT_EQ(store.points[3].x, 13.51);
    EXPECT_TRUE(v5_test::store_consistent(store, p.acceptance.q));
}

TEST(RecoveryMerge, CancellationIsPolledEvery128Proposals) {
    v5_test::Placement p = merge_frame();
    const auto cancel = std::make_shared<std::atomic<bool>>(true);
    StoneStore store;
    // One proposal is enough, because the flag is already looked at before the first one and not
    // only after 128; the store therefore stays empty.
    const std::vector<SeedPoint> proposals = {{20, 20}};
    const auto merged = merge_recovery_proposals(store, p.acceptance, proposals, cancel);
    ASSERT_FALSE(merged.has_value());
    EXPECT_EQ(merged.error(), "Native NextGen V4 generation cancelled");
    EXPECT_EQ(store.size(), 0u);
    // No proposals: nothing to poll for.
    EXPECT_TRUE(merge_recovery_proposals(store, p.acceptance, {}, cancel).has_value());
    EXPECT_EQ(kRecoveryMergePollStride, 128u);
}

}  // namespace
}  // namespace corv
