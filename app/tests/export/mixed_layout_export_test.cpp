#include "export/mixed_layout_export.hpp"

#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/reason.hpp"
#include "document/read_model_fixtures.hpp"
#include "export/export_input_fixture.hpp"
#include "export/png_reader.hpp"
#include "export/png_render.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;


// Three SS10 image stones (3.0 mm holes) in the 100 x 80 mm frame of the read-model fixtures.
ExportInput mixed_model() {
    ExportInput model = test::export_input(
        json::array({test::mixed_stone(10, 10, "s70a-1", 0), test::mixed_stone(20, 10, "s70a-2", 1),
                     test::mixed_stone(30, 40, "s70a-3", 0)}),
        json::array({{{"color", "#ff0000"}, {"hidden", false}}, {{"color", "#0000ff"}, {"hidden", false}}}),
        test::mixed_options(), 7, 3);
    model.mixed = test::shared_export_value(test::mixed_size_record());
    return model;
}

TEST(MixedLayoutExport, PngIsRenderedAtThreeHundredPpi) {
    auto file = export_mixed_layout(mixed_model(), 2, false, make_cancel_flag());
    ASSERT_TRUE(file) << reason(file);
    EXPECT_EQ(file->format, "png");
    EXPECT_EQ(file->owner, "main");
    EXPECT_EQ(file->session, 7u);
    EXPECT_EQ(file->revision, 3u);
    const test::DecodedPng png = test::decode_png(file->bytes);
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, 1181u);  // 100 mm
    EXPECT_EQ(png.height, 945u);  // 80 mm
    const auto at = [&](double x_mm, double y_mm) {
        const std::size_t x = static_cast<std::size_t>(x_mm * 1181 / 100), y = static_cast<std::size_t>(y_mm * 945 / 80);
        const std::size_t i = (y * png.width + x) * 4;
        return std::vector<int>{png.rgba[i], png.rgba[i + 1], png.rgba[i + 2], png.rgba[i + 3]};
    };
    EXPECT_EQ(at(10, 10), (std::vector<int>{255, 0, 0, 255}));
    EXPECT_EQ(at(20, 10), (std::vector<int>{0, 0, 255, 255}));
    EXPECT_EQ(at(30, 40), (std::vector<int>{255, 0, 0, 255}));
    EXPECT_EQ(at(50, 50), (std::vector<int>{0, 0, 0, 0}));

    // Mirrored: the first stone appears at 100 - 10 mm.
    auto mirrored = export_mixed_layout(mixed_model(), 2, true, make_cancel_flag());
    ASSERT_TRUE(mirrored) << reason(mirrored);
    const test::DecodedPng flipped = test::decode_png(mirrored->bytes);
    ASSERT_TRUE(flipped.ok);
    const std::size_t i = (static_cast<std::size_t>(10 * 945 / 80) * flipped.width + 90 * 1181 / 100) * 4;
    EXPECT_EQ(flipped.rgba[i + 3], 255);
}

TEST(MixedLayoutExport, OtherFormatsAndTheExportLock) {
    EXPECT_EQ(export_mixed_layout(mixed_model(), 1, false, make_cancel_flag()).value_or(ExportFile{}).format, "csv");
    EXPECT_EQ(reason(export_mixed_layout(mixed_model(), 3, false, make_cancel_flag())),
              "Route through native export authority");
    std::lock_guard<std::mutex> busy(png_export_lock());
    EXPECT_EQ(reason(export_mixed_layout(mixed_model(), 2, false, make_cancel_flag())),
              "Another native PNG is rendering; retry when it finishes");
}

}  // namespace
}  // namespace corv
