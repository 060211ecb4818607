// The thin-line diagnostic: the chamfer distance map with the raster's outside as background, the
// width percentiles, the inset at three detail levels, and the domain test against a traced
// counter.

#include "lettering/thin_line_diagnostic.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"

#include "lettering/stroke_masks.hpp"
#include "lettering/stroke_geometry.hpp"

namespace corv {
namespace {

using nlohmann::json;
using testing::StrokeMask;

TEST(ThinLineDiagnostic, DistanceMapCountsTheRasterEdgeAsBackground) {
    struct Case {
        std::uint64_t w, h;
        std::vector<std::uint8_t> mask;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {3, 3, {1, 1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 2, 1, 1, 1, 1}},
        {5, 1, {1, 1, 0, 1, 1}, {1, 1, 0, 1, 1}},
        {5, 5, std::vector<std::uint8_t>(25, 1), {1, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 2, 3, 2, 1, 1, 2, 2, 2, 1, 1, 1, 1, 1, 1}},
        {3, 3, {1, 1, 1, 1, 1, 1, 1, 1, 0}, {1, 1, 1, 1, 1.4142f, 1, 1, 1, 0}},
        {4, 4, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}, {1, 1, 1, 1, 1, 2, 2, 1, 1, 2, 1.4142f, 1, 1, 1, 1, 0}},
    };
    for (const Case& c : cases) {
        WorkBudget budget(kStrokeBudget, make_cancel_flag(), steady_monotonic_clock());
        auto d = stroke_distance_map(c.mask, c.w, c.h, budget);
        ASSERT_TRUE(d);
        EXPECT_EQ(*d, c.expected) << c.w << " x " << c.h;
    }
}

TEST(ThinLineDiagnostic, WidthPercentiles) {
    EXPECT_EQ(stroke_width_percentiles({}), json::parse(R"({"p10":0.0,"median":0.0,"p90":0.0,"max":0.0})"));
    EXPECT_EQ(stroke_width_percentiles({0.7}), json::parse(R"({"p10":0.7,"median":0.7,"p90":0.7,"max":0.7})"));
    // Ten estimates, given unsorted: the 2nd, 6th and 10th smallest.
    EXPECT_EQ(stroke_width_percentiles({10, 3, 8, 1, 6, 2, 9, 4, 7, 5}),
              json::parse(R"({"p10":2.0,"median":6.0,"p90":10.0,"max":10.0})"));
}

// A thick ring, 2 pixels a millimetre: ink from 10 to 20 pixels around the centre of 80 x 80.
struct RingCase {
    StrokeMask mask{80, 80};
    PhysicalSettings physical = testing::stroke_physical(40, 40);
    RingCase() { mask.ring(40, 40, 10, 20); }
    std::expected<json, std::string> diagnose(double detail, std::vector<std::uint64_t> skeleton) const {
        return build_thin_line_diagnostic({mask.bytes, 80, 80, physical, detail, skeleton, 3, 1, 2},
                                          make_cancel_flag());
    }
};

TEST(ThinLineDiagnostic, InsetAtThreeDetailLevels) {
    const RingCase ring;
    const double r = 1.5;
    for (const auto& [detail, inset] : {std::pair{65.0, 0.755 * r}, std::pair{0.0, 0.3 * r}, std::pair{100.0, r}}) {
        auto d = ring.diagnose(detail, {});
        ASSERT_TRUE(d) << d.error();
        EXPECT_DOUBLE_EQ((*d)["existingInsetMM"].get<double>(), inset) << detail;
    }
}

TEST(ThinLineDiagnostic, TheCounterIsOutsideTheDomain) {
    const RingCase ring;
    // On the ring's body 15 pixels right of the centre, in the counter, and outside everything.
    const std::vector<std::uint64_t> probes{40 * 80 + 55, 40 * 80 + 40, 2 * 80 + 2};
    auto d = ring.diagnose(65, probes);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ((*d)["skeletonProbes"], 3);
    EXPECT_EQ((*d)["domainSkeletonProbes"], 1);
    // Only the body's probe holds a 3 mm hole (R = 1.5 + √0.5 / 2 mm, 3.7 pixels) inside the ink.
    EXPECT_EQ((*d)["fullDiskSupportedSkeletonProbes"], 1);
    EXPECT_EQ((*d)["thinningIterations"], 3);
    EXPECT_EQ((*d)["chainCount"], 1);
    EXPECT_EQ((*d)["omittedShortChains"], 2);
    EXPECT_EQ((*d)["pixelMM"], json::parse(R"({"x":0.5,"y":0.5})"));
    EXPECT_EQ((*d)["inkBBoxMM"], json::parse(R"({"x":10.0,"y":10.0,"width":20.0,"height":20.0})"));
    EXPECT_EQ((*d)["inkPixels"], ring.mask.ink());
    // The body's probe sits 5 pixels from either edge of the band: 2 × 5 pixels is 5 mm; the
    // other two probes lie on background.
    EXPECT_NEAR((*d)["widthEstimateMM"]["max"].get<double>(), 5, 0.5);
    EXPECT_EQ((*d)["widthEstimateMM"]["median"], 0.0);
}

TEST(ThinLineDiagnostic, CancelledOnEntry) {
    const RingCase ring;
    CancelFlag cancel = make_cancel_flag();
    raise_cancel_flag(cancel);
    auto d = build_thin_line_diagnostic({ring.mask.bytes, 80, 80, ring.physical, 65, {}, 1, 0, 0}, cancel);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "Native Stroke-Following cancelled");
}

}  // namespace
}  // namespace corv
