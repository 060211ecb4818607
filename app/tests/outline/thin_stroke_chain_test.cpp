/*
 * Runs the thin-stroke pass on synthetic horizontal strokes and checks that it returns an open
 * chain or refuses with null. A scene draws the stroke into a mask, labels the mask and builds the
 * matching ring, so raster and ring describe the same shape. The refusal cases mostly keep the
 * stroke that succeeds in the first test and change one input.
 */
#include "outline/thin_stroke_chain.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "common/json.hpp"

#include "outline_fixtures.hpp"

namespace corv {
namespace {

using test::kP;
using test::kCell;
// The 100 x 40 frame matches the 500 x 200 mask at 0.2 mm a cell; the three sizes have to change
// together.
const ThinStrokeFrame kStrokeFrame{100, 40, 2.0, kP};

struct StrokeScene {
    std::vector<std::uint8_t> mask = std::vector<std::uint8_t>(500 * 200, 0);
    MaskComponentLabels raster;
    Ring ring;

    // A horizontal stroke over cells [c0, c1) x [r0, r1).
    StrokeScene(std::uint64_t c0, std::uint64_t c1, std::uint64_t r0, std::uint64_t r1) {
        for (std::uint64_t y = r0; y < r1; ++y) {
            for (std::uint64_t x = c0; x < c1; ++x) mask[y * 500 + x] = 1;
        }
        // Labelling reads the mask, so it has to come after the fill.
        raster = label_mask_components(mask, 500, 200, 100, 40);
        // The ring lies 0.01 inside the outer cell edges: columns 150 to 350 give x from 30.01 to
        // 69.99, which still encloses the cell centres at 30.1 and 69.9.
        ring = test::rect(static_cast<double>(c0) * kCell + 0.01, static_cast<double>(r0) * kCell + 0.01,
                          static_cast<double>(c1) * kCell - 0.01, static_cast<double>(r1) * kCell - 0.01);
    }
};

// Leaves 25 mm beyond the ends and 13.8 mm beside the 40 mm stroke, so the parent does not crowd
// it.
const Ring kParent = test::rect(5, 5, 95, 35);

TEST(ThinStrokeChain, ABarGetsAnOpenChainAlongItsMiddle) {
    const StrokeScene s(150, 350, 94, 106);  // 40 mm x 2.4 mm
    OutlineRunContext ctx;
    ThinStrokeStats stats;
    const nlohmann::json r = run_p8_p5d4_passes(ctx, s.ring, kParent, kStrokeFrame, {}, s.raster, &stats);
    ASSERT_TRUE(r.is_object());
    const std::size_t n = r["points"].size();
    EXPECT_GE(n, 10u);
    EXPECT_EQ(r["count"], n);
    EXPECT_EQ(r["perimeterCount"], n);
    // An open chain has no closing link, hence one gap and one edge fewer than points.
    EXPECT_EQ(r["gaps"].size(), n - 1);
    EXPECT_EQ(r["explicitGraphEdges"].size(), n - 1);
    EXPECT_EQ(r["topologyType"], "open_medial_chain");
    EXPECT_EQ(r["source"], "p5d4_m5b_thin_stroke");
    EXPECT_EQ(r["meta"]["m5bGeodesicVerified"], true);
    for (const double g : r["gaps"].get<std::vector<double>>()) EXPECT_GE(g, kP - 1e-4);
    EXPECT_GT(stats.candidates, 0u);
    EXPECT_GT(stats.links, 0u);
}

TEST(ThinStrokeChain, RefusesShortHuggingOrTakenStrokes) {
    OutlineRunContext ctx;
    const StrokeScene short_one(150, 188, 94, 106);  // 7.6 mm long: a ring below 8 p
    EXPECT_TRUE(run_p8_p5d4_passes(ctx, short_one.ring, kParent, kStrokeFrame, {}, short_one.raster).is_null());
    const StrokeScene s(150, 350, 94, 106);
    // This parent is only about 0.3 mm from the long sides and 1 mm from the ends.
    const Ring hugging = test::rect(29, 18.5, 71, 21.5);  // within 1.5 p of the stroke all round
    EXPECT_TRUE(run_p8_p5d4_passes(ctx, s.ring, hugging, kStrokeFrame, {}, s.raster).is_null());
    // The exact centre of the stroke, which covers x 30 to 70 and y 18.8 to 21.2.
    const std::vector<OutlinePoint> inside = {{50, 20}};
    EXPECT_TRUE(run_p8_p5d4_passes(ctx, s.ring, kParent, kStrokeFrame, inside, s.raster).is_null());
    std::vector<OutlinePoint> along;  // stones just above the stroke all along it
    // The stones are 2.2 mm off the midline and 2.7 mm apart, so a midline point from x = 30 to 69
    // has one within hypot(1.35, 2.2) = 2.58 mm.
    for (double x = 30; x <= 70; x += 2.7) along.push_back({x, 22.2});
    EXPECT_TRUE(run_p8_p5d4_passes(ctx, s.ring, kParent, kStrokeFrame, along, s.raster).is_null());
    OutlineRunContext cancelled;
    // The flag is set before the run, on a stroke that otherwise gets a chain, so null here comes
    // from the cancellation.
    cancelled.cancel = std::make_shared<std::atomic<bool>>(true);
    EXPECT_TRUE(run_p8_p5d4_passes(cancelled, s.ring, kParent, kStrokeFrame, {}, s.raster).is_null());
}

}  // namespace
}  // namespace corv
