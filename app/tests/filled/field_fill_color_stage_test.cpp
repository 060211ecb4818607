/*
 * Runs the colour stage on small synthetic rasters of known colours and checks the palette, the
 * palette index of each stone, the clusters and the detected regime. input_of joins a raster and a
 * list of centres into the stage's input; run adds parsed JSON settings and unwraps the result for
 * the tests to compare. The test of cancellation and size errors calls the stage directly, because
 * run records any error as a test failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"

#include "filled/field_fill_color.hpp"
#include "field_fill_color_fixtures.hpp"

namespace corv {
namespace {

using color_test::RgbaRaster;
using nlohmann::json;

// A 60 x 40 mm frame over the raster; stones of 2.8 mm at a pitch of 3.51 mm.
ColorStageInput input_of(const RgbaRaster& r, const std::vector<SeedPoint>& centres) {
    ColorStageInput in;
    in.centres = centres;
    in.rgba = r.rgba;
    // The mask is a view into the raster (a test shortens it with first()), so the raster must
    // outlive the returned input.
    in.mask = r.mask;
    in.width = r.w;
    in.height = r.h;
    // The frame is fixed whatever the raster's size: 30 x 20 pixels give 0.5 pixels per mm, 300 x
    // 200 give 5.
    in.frame_width = 60.0;
    in.frame_height = 40.0;
    in.diameter = 2.8;
    in.pitch = 3.51;
    return in;
}

std::vector<SeedPoint> grid_centres(double step, double width, double height) {
    std::vector<SeedPoint> out;
    for (double y = step / 2; y < height; y += step) {
        for (double x = step / 2; x < width; x += step) out.push_back(SeedPoint{x, y});
    }
    return out;
}

ColorStageResult run(const RgbaRaster& r, const std::vector<SeedPoint>& centres, const char* settings,
                     std::size_t workers = 2) {
    auto result = color_nextgen_v5(input_of(r, centres), json::parse(settings), nullptr, ColorStageTuning{workers});
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // After a failure the caller gets a default result, so its own checks fail too instead of
    // reading an absent value.
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
    return result ? std::move(*result) : ColorStageResult{};
}

// Three flat blocks side by side: red, blue and yellow, 20 mm wide each at 5 pixels per mm.
RgbaRaster three_blocks() {
    RgbaRaster r(300, 200);
    r.fill(0, 0, 100, 200, color_test::kRed).fill(100, 0, 200, 200, color_test::kBlue);
    r.fill(200, 0, 300, 200, color_test::kYellow);
    return r;
}

TEST(ColorStage, SingleColourResults) {
    RgbaRaster r(30, 20);
    r.fill_all(color_test::kRed);
    const ColorStageResult none = run(r, {}, R"({"mode": "original"})");
    EXPECT_EQ(none.palette, std::vector<std::string>{"#181818"});
    EXPECT_TRUE(none.stone_colors.empty());
    EXPECT_TRUE(none.clusters.empty());
    EXPECT_EQ(none.detected_regime, "single");

    // Identical centres are accepted: each of the hundred still gets its own entry in
    // stone_colors.
    const std::vector<SeedPoint> hundred(100, SeedPoint{10, 10});
    const ColorStageResult single = run(r, hundred, R"({"mode": "single", "singleColor": "red"})");
    // A named single colour reaches the palette exactly as written, "red", and is not turned into
    // a hex code.
    EXPECT_EQ(single.palette, std::vector<std::string>{"red"});
    EXPECT_EQ(single.stone_colors, std::vector<std::uint32_t>(100, 0));
    EXPECT_EQ(single.detected_regime, "single");

    RgbaRaster blank(30, 20);
    // Nothing is painted, so singleColor supplies the palette although the mode is not "single";
    // the regime differs from that mode's as well.
    const ColorStageResult empty = run(blank, hundred, R"({"singleColor": "#00ff00"})");
    EXPECT_EQ(empty.palette, std::vector<std::string>{"#00ff00"});
    EXPECT_EQ(empty.stone_colors, std::vector<std::uint32_t>(100, 0));
    EXPECT_EQ(empty.detected_regime, "continuous_tone");

    RgbaRaster nothing(0, 0);
    EXPECT_EQ(run(nothing, hundred, "{}").detected_regime, "continuous_tone");

    const ColorStageResult flat = run(r, hundred, "{}");
    EXPECT_EQ(flat.palette, std::vector<std::string>{"#d32f2f"});
    ASSERT_EQ(flat.clusters.size(), 1u);
    EXPECT_EQ(flat.clusters[0]["mappedId"], "red");
    EXPECT_EQ(flat.detected_regime, "flat_graphic");
}

TEST(ColorStage, CancelAndMismatchedRaster) {
    RgbaRaster r(30, 20);
    r.fill_all(color_test::kRed);
    const std::vector<SeedPoint> one = {{5, 5}};
    const CancelFlag cancel = make_cancel_flag();
    // Raised before the call, so the outcome does not depend on timing.
    raise_cancel_flag(cancel);
    EXPECT_EQ(color_nextgen_v5(input_of(r, one), json::object(), cancel).error(),
              "Native NextGen V4 generation cancelled");
    // The single-colour paths of no centres or mode "single" never look at the flag.
    EXPECT_TRUE(color_nextgen_v5(input_of(r, {}), json::object(), cancel).has_value());
    ColorStageInput shorter = input_of(r, one);
    // A 30 x 20 raster has 600 pixels; a mask of 599 entries is refused.
    shorter.mask = shorter.mask.first(599);
    EXPECT_EQ(color_nextgen_v5(shorter, json::object(), nullptr).error(), "Native NextGen V4 raster size mismatch");
}

TEST(ColorStage, ThreeBlocksGiveThreeColoursInFirstUseOrder) {
    const RgbaRaster r = three_blocks();
    // Each row crosses the blocks from left to right, so first use numbers red 0, blue 1 and
    // yellow 2.
    const std::vector<SeedPoint> centres = grid_centres(3.51, 60.0, 40.0);
    const ColorStageResult result = run(r, centres, "{}");
    EXPECT_EQ(result.palette, (std::vector<std::string>{"#d32f2f", "#2874cf", "#f2cf24"}));
    EXPECT_EQ(result.detected_regime, "flat_graphic");
    ASSERT_EQ(result.stone_colors.size(), centres.size());
    for (std::size_t i = 0; i < centres.size(); ++i) {
        // No centre lies on a border: the columns nearest to x = 20 are at 19.305 and 22.815,
        // those nearest to x = 40 at 36.855 and 40.365.
        const std::uint32_t block = centres[i].x < 20.0 ? 0 : (centres[i].x < 40.0 ? 1 : 2);
        EXPECT_EQ(result.stone_colors[i], block) << centres[i].x;
    }
    // The stones of the right block only: yellow comes first.
    std::vector<SeedPoint> right;
    for (const SeedPoint& c : centres) {
        // The limit of 41 leaves out the column at 40.365, whose stones of radius 1.4 mm reach
        // into the blue block.
        if (c.x > 41.0) right.push_back(c);
    }
    const ColorStageResult yellow = run(r, right, "{}");
    EXPECT_EQ(yellow.palette, std::vector<std::string>{"#f2cf24"});
    ASSERT_EQ(yellow.clusters.size(), 1u);
    EXPECT_EQ(yellow.clusters[0]["mappedHex"], "#f2cf24");
}

TEST(ColorStage, NoisyImageIsTheSameForAnyWorkerCount) {
    RgbaRaster r = three_blocks();
    r.add_noise(11, 40);
    // A step of 1.7 gives 35 x 24 = 840 centres, closer together than the pitch in the input.
    const std::vector<SeedPoint> centres = grid_centres(1.7, 60.0, 40.0);
    const ColorStageResult one = run(r, centres, R"({"mode": "original"})", 1);
    const ColorStageResult eight = run(r, centres, R"({"mode": "original"})", 8);
    EXPECT_EQ(one.palette, eight.palette);
    EXPECT_EQ(one.stone_colors, eight.stone_colors);
    EXPECT_EQ(one.detected_regime, eight.detected_regime);
    // Noise may split the three blocks into more colours, so only a range is checked; the exact
    // comparison is between the two worker counts.
    EXPECT_GE(one.palette.size(), 3u);
    EXPECT_LE(one.palette.size(), 8u);
}

}  // namespace
}  // namespace corv
