// The registry's colour stages as the program binds them: a real colour step, then the attribution,
// label raster and cluster checks on the record it leaves.

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "artwork/prepared_sources.hpp"
#include "color/color_pipeline.hpp"
#include "color/two_colour_request.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

ColorAnalysisRequest red_and_blue() {
    return testing::two_colour_request(json{{"mode", "auto"}, {"singleColor", "#181818"}},
                                       json{{"stones", json::array()}});
}

TEST(PreparedColorBinding, AnalyzeThenAttribute) {
    const PreparedColorStages stages = program_prepared_color_stages();
    ASSERT_TRUE(stages.analyze && stages.attribute && stages.dependency_record && stages.label_raster &&
                stages.check_clusters);
    PreparedColorRecord record;
    record.request = red_and_blue();
    EXPECT_EQ(stages.dependency_record(record.request).size(), 12u);
    auto analysis = stages.analyze(record.request, PreparedColorStep::combined, false, nullptr);
    ASSERT_TRUE(analysis) << analysis.error();
    EXPECT_EQ(analysis->result["clusters"].size(), 2u);
    // The step had the pixels and the mask for its run and gave them back as they were.
    EXPECT_EQ(record.request.rgba, red_and_blue().rgba);
    EXPECT_EQ(record.request.mask, red_and_blue().mask);
    EXPECT_GT(analysis->resident_bytes, record.request.rgba.size());
    // Charged as the pipeline's own assignment of a copy of the request is.
    const ColorAnalysisRequest original = red_and_blue();
    auto direct = run_combined_color_pipeline(original, nullptr);
    ASSERT_TRUE(direct);
    EXPECT_EQ(analysis->resident_bytes, prepared_color_resident_bytes(*direct));
    record.analysis = std::move(*analysis);

    const json layout = json::parse(R"({"stones":[{"x":4,"y":7},{"x":16,"y":7}]})");
    auto attributed = stages.attribute(record, layout, nullptr);
    ASSERT_TRUE(attributed) << attributed.error();
    const json& stones = (*attributed)["result"]["stones"];
    EXPECT_NE(stones[0]["color"], stones[1]["color"]);
    auto raster = stages.label_raster(record);
    ASSERT_TRUE(raster);
    EXPECT_EQ(raster->size(), 1200u);
    EXPECT_TRUE(stages.check_clusters(record, nullptr));

    // A record the source made single-coloured paints every stone with the single colour.
    record.single_color = true;
    attributed = stages.attribute(record, layout, nullptr);
    ASSERT_TRUE(attributed);
    EXPECT_EQ((*attributed)["result"]["palette"], json::parse(R"(["#181818"])"));

    ColorAnalysisRequest other = red_and_blue();
    auto single = stages.analyze(other, PreparedColorStep::single, false, nullptr);
    ASSERT_TRUE(single) << single.error();
    PreparedColorRecord empty;
    EXPECT_EQ(stages.attribute(empty, layout, nullptr).error(), "Prepared color analysis is unavailable");
}

TEST(PreparedColorBinding, ColourCountAndLabelAtAPointFollowTheOutputColours) {
    const PreparedColorStages stages = program_prepared_color_stages();
    ASSERT_TRUE(stages.color_count && stages.label_at);
    PreparedColorRecord record;
    record.request = red_and_blue();
    EXPECT_EQ(stages.color_count(record), 0u) << "no analysis yet";
    EXPECT_EQ(stages.label_at(record, 5, 5), 0u);
    auto analysis = stages.analyze(record.request, PreparedColorStep::combined, false, nullptr);
    ASSERT_TRUE(analysis) << analysis.error();
    record.analysis = std::move(*analysis);
    EXPECT_EQ(stages.color_count(record), 2u);
    auto raster = stages.label_raster(record);
    ASSERT_TRUE(raster);
    // 40 x 30 pixels over 20 x 15 mm: half a millimetre per pixel, red on the left half.
    const std::uint8_t red = (*raster)[0];
    const std::uint8_t blue = (*raster)[39];
    EXPECT_NE(red, blue);
    EXPECT_NE(red, 0u);
    EXPECT_EQ(stages.label_at(record, 0.25, 0.25), red);
    EXPECT_EQ(stages.label_at(record, 9.75, 7.0), red);
    EXPECT_EQ(stages.label_at(record, 10.25, 7.0), blue);
    // Points on or beyond the frame's edges take the nearest edge cell.
    EXPECT_EQ(stages.label_at(record, 20.0, 15.0), (*raster)[29 * 40 + 39]);
    EXPECT_EQ(stages.label_at(record, -1.0, -1.0), red);
}

}  // namespace
}  // namespace corv
