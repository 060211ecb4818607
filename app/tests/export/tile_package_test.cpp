// The tile package: sheet member names and order, separate colours, hidden layers, mirroring, the
// legacy gap, the layout overview image and cancellation.

#include "export/tile_package.hpp"

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/reason.hpp"
#include "export/png_render.hpp"
#include "export/png_reader.hpp"
#include "export/export_input_fixture.hpp"
#include "export/zip_members.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;


// Builds cutter tile packages from small JSON layouts and checks the finished zip by reading its
// member names and bytes back. Stones, layers and options go through tile_input_of into an
// ExportInput; build adds the machine choices, the mirror switch and the cancel flag;
// member_names, member_bytes and decode_png then take the result apart. Two tests leave that path
// and hand a CutterPlan straight to write_tile_layout_png, which lets them set radii and seams
// directly. Failures are compared as text through reason, which is empty on success.
json settings(double width = 254, double height = 100) {
    return {{"width", width}, {"height", height}, {"size", "SS10"}, {"diameter", 2.8}, {"holeExtra", 0.2},
            {"gap", 0.6},     {"density", 100},   {"bagPrice", 8},  {"bagQty", 1440}};
}
json tile_layer(const char* colour, json hidden = false) { return {{"color", colour}, {"hidden", std::move(hidden)}}; }
// colour is an index into the layers array, not a colour text. The stone's position in its own
// array is what the package later shows as its id.
json tile_stone(double x, double y, int colour) { return {{"x", x}, {"y", y}, {"color", colour}}; }

// The closing 5 and 2 come back as the session and revision of the built file, which
// OneFittingSheet checks.
ExportInput tile_input_of(json stones, json layers, json options = settings()) {
    return test::export_input(std::move(stones), std::move(layers), std::move(options), 5, 2);
}

// The usable area is 292.1 mm square and the margin 2 mm. A design 254 mm wide needs 254 + 2 x 2 =
// 258 mm and fits one sheet; one 500 mm wide has to be split.
Choices maker(bool separate = false) {
    Choices c;
    c.profile = {"Maker", "Cricut", "Maker (original)", 304.8, 304.8, 292.1, 292.1, 2, "mat"};
    c.smart = true;
    c.separate_colors = separate;
    return c;
}

// The default argument is evaluated at each call, so every build without its own flag gets a fresh
// one and a flag raised in one test cannot cancel another.
std::expected<ExportFile, std::string> build(const ExportInput& input, const Choices& choices, bool mirror = false,
                                             CancelFlag cancel = make_cancel_flag()) {
    // The clone leaves the caller's input whole, so one input can be built twice with different
    // choices.
    return build_tile_package(clone_export_input(input), choices, mirror, cancel);
}

// The order counts: names are compared position by position with the archive's central directory.
const std::vector<std::string> kDocuments = {"Tile_Layout.png", "Assembly_Guide.pdf", "Tile_Coordinates.json",
                                             "Cutting_Information.txt"};

std::vector<std::string> with_documents(std::vector<std::string> names) {
    names.insert(names.end(), kDocuments.begin(), kDocuments.end());
    return names;
}

TEST(TilePackage, SheetBaseNames) {
    // Row and column count from zero and the name adds one to each, so a new tile reads R1_C1.
    CutterTile tile;
    tile.number = 1;
    EXPECT_EQ(tile_sheet_base_name(tile), "001_R1_C1");
    tile.number = 12;
    tile.row = 1;
    tile.column = 3;
    EXPECT_EQ(tile_sheet_base_name(tile), "012_R2_C4");
    // Three digits are the least width of the number, not a limit: 1000 is written in full. The
    // column is still 3 from the step before, hence C4.
    tile.number = 1000;
    tile.row = 9;
    EXPECT_EQ(tile_sheet_base_name(tile), "1000_R10_C4");
}

TEST(TilePackage, OneFittingSheet) {
    const ExportInput input = tile_input_of(json::array({tile_stone(10, 10, 0), tile_stone(20, 10, 1)}),
                                       json::array({tile_layer("#ff0000"), tile_layer("#00ff00")}));
    auto file = build(input, maker());
    ASSERT_TRUE(file) << reason(file);
    EXPECT_EQ(file->format, "zip");
    EXPECT_EQ(file->owner, "main");
    EXPECT_EQ(file->session, 5u);
    EXPECT_EQ(file->revision, 2u);
    // Two colours share the one sheet because separate_colors is off.
    EXPECT_EQ(member_names(file->bytes), with_documents({"001_R1_C1.svg"}));
    // The sheet is stored in points; the JSON keeps the millimetre text.
    const std::string svg = member_bytes(file->bytes, "001_R1_C1.svg");
    // 258 mm / 25.4 x 72 = 731.33858268 points, the design's 254 mm plus a 2 mm margin on both
    // sides.
    EXPECT_NE(svg.find("width=\"731.33858268pt\""), std::string::npos) << svg.substr(0, 160);
    const std::string coordinates = member_bytes(file->bytes, "Tile_Coordinates.json");
    // The backslashes are part of the searched text: the sheet's SVG sits inside the JSON as a
    // string, so its quotes are escaped there.
    EXPECT_NE(coordinates.find("width=\\\"258mm\\\""), std::string::npos);
    // The sheet starts one margin before the design's left edge, at 0 - 2.
    EXPECT_NE(coordinates.find("\"originX\": -2.0"), std::string::npos);
    // The 64 bytes end just after the first two letters of the third line, so the design size is
    // checked but not what follows.
    EXPECT_EQ(member_bytes(file->bytes, "Cutting_Information.txt").substr(0, 64),
              "Corvenstead private native cutter package\nDesign 254 x 100 mm\nMa");
}

TEST(TilePackage, SeparateColoursSheetsAndHiddenLayers) {
    // 500 mm wide: two sheets; the right one holds no visible stone.
    json stones = json::array({tile_stone(20, 10, 1), tile_stone(10, 10, 0), tile_stone(30, 10, 2), tile_stone(300, 10, 2)});
    const json layers = json::array({tile_layer("#ff0000"), tile_layer("#00ff00"), tile_layer("#0000ff", true)});
    const ExportInput input = tile_input_of(stones, layers, settings(500, 100));
    auto separate = build(input, maker(true));
    ASSERT_TRUE(separate) << reason(separate);
    // A sheet and colour without a visible stone gets no file: the right sheet is absent, and so
    // is the hidden blue layer.
    EXPECT_EQ(member_names(separate->bytes),
              with_documents({"001_R1_C1_Color_00ff00.svg", "001_R1_C1_Color_ff0000.svg"}));
    auto together = build(input, maker(false));
    ASSERT_TRUE(together) << reason(together);
    // With colours together the right sheet is written although its only stone is hidden, so the
    // sheet count follows the design's size here.
    EXPECT_EQ(member_names(together->bytes), with_documents({"001_R1_C1.svg", "002_R1_C2.svg"}));
    // Hidden stones are nowhere; later stones keep their layout index as id.
    const std::string coordinates = member_bytes(together->bytes, "Tile_Coordinates.json");
    // Stones 2 and 3 lie on the hidden layer. Ids are positions in the full stone list, so hiding
    // a layer must not renumber the stones that stay.
    EXPECT_EQ(coordinates.find("\"id\": 2"), std::string::npos);
    EXPECT_EQ(coordinates.find("\"id\": 3"), std::string::npos);
    EXPECT_NE(coordinates.find("\"id\": 1"), std::string::npos);
}

TEST(TilePackage, SeparateColoursOnlyDifferingInLetterCaseShareOneFile) {
    // #ABCDEF and #abcdef are one colour: two files named apart only by letter case would overwrite
    // each other when the archive is unpacked where names ignore case, and one set of holes would be lost.
    json stones = json::array({tile_stone(10, 10, 1), tile_stone(20, 10, 0), tile_stone(30, 10, 2), tile_stone(40, 10, 1)});
    const json layers = json::array({tile_layer("#ABCDEF"), tile_layer("#abcdef"), tile_layer("#AbCdEf")});
    auto file = build(tile_input_of(stones, layers), maker(true));
    ASSERT_TRUE(file) << reason(file);
    // The first stone uses #abcdef, yet the file is named after #ABCDEF, the lowest of the three
    // spellings in byte order.
    EXPECT_EQ(member_names(file->bytes), with_documents({"001_R1_C1_Color_ABCDEF.svg"}));
    const std::string svg = member_bytes(file->bytes, "001_R1_C1_Color_ABCDEF.svg");
    std::size_t circles = 0;
    // Each search restarts one past the last match, so a circle is counted once. All four stones
    // must be in the merged sheet, whichever spelling their layer has.
    for (std::size_t at = svg.find("<circle "); at != std::string::npos; at = svg.find("<circle ", at + 1)) ++circles;
    EXPECT_EQ(circles, 4u) << svg;

    // Colours that differ in more than case keep a file each, in byte order of their texts.
    const json apart = json::array({tile_layer("#ABCDEF"), tile_layer("#abcdee"), tile_layer("#abcdef")});
    auto three = build(tile_input_of(stones, apart), maker(true));
    ASSERT_TRUE(three) << reason(three);
    // Three layers give two files, since the third differs from the first only in case. Capital A
    // (0x41) sorts before small a (0x61), so ABCDEF comes first although the first stone is
    // #abcdee.
    EXPECT_EQ(member_names(three->bytes),
              with_documents({"001_R1_C1_Color_ABCDEF.svg", "001_R1_C1_Color_abcdee.svg"}));
}

TEST(TilePackage, MirrorReplacesX) {
    const ExportInput input = tile_input_of(json::array({tile_stone(10, 10, 0)}), json::array({tile_layer("#ff0000")}));
    auto mirrored = build(input, maker(), true);
    ASSERT_TRUE(mirrored) << reason(mirrored);
    // In a design 254 mm wide, x = 10 becomes 254 - 10 = 244. The comma in the searched text
    // closes the number, so a longer fraction would not match.
    EXPECT_NE(member_bytes(mirrored->bytes, "Tile_Coordinates.json").find("\"x\": 244.0,"), std::string::npos);

}

TEST(TilePackage, LayoutImage) {
    const ExportInput input = tile_input_of(json::array({tile_stone(10, 10, 0), tile_stone(490, 90, 0)}),
                                       json::array({tile_layer("#ff0000")}), settings(500, 100));
    auto file = build(input, maker());
    ASSERT_TRUE(file) << reason(file);
    const auto png = test::decode_png(member_bytes(file->bytes, "Tile_Layout.png"));
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, 1000u);  // 960 + 40
    EXPECT_EQ(png.height, 232u);  // ceil(100 x 1.92) + 40
    bool opaque = true;
    // Alpha is the fourth byte of each pixel, so the walk starts at 3 and steps by 4.
    for (std::size_t p = 3; p < png.rgba.size(); p += 4) opaque = opaque && png.rgba[p] == 255;
    EXPECT_TRUE(opaque);
    // Gives red, green and blue only; alpha is covered by the loop above.
    auto pixel = [&](std::uint32_t x, std::uint32_t y) {
        const std::size_t at = (static_cast<std::size_t>(y) * png.width + x) * 4;
        return std::vector<int>{png.rgba[at], png.rgba[at + 1], png.rgba[at + 2]};
    };
    const std::vector<int> seam = {195, 55, 83};
    // The middle seam at 250 mm: column 20 + 480 = 500, dashed four on, four off from row 20.
    for (std::uint32_t k = 20; k < 60; ++k) {
        // The dash pattern counts from the image's row 0, not from the frame: 20 % 8 = 4, so rows
        // 20 to 23 are a gap and the first dash covers rows 24 to 27.
        if (k % 8 < 4) EXPECT_EQ(pixel(500, k), seam) << k;
        else EXPECT_NE(pixel(500, k), seam) << k;
    }
    EXPECT_EQ(pixel(5, 5), (std::vector<int>{255, 255, 255}));
    // 10 mm x 1.92 = 19.2 pixels, which falls in pixel 19 past the 20-pixel border.
    EXPECT_EQ(pixel(20 + 19, 20 + 19), (std::vector<int>{255, 0, 0}));  // the hole at (10, 10) mm
}

// The overview is the stones' picture flattened onto white pixel by pixel, round(255 (1 - a) + a c),
// with the dashed seams over it: a hundred and fifty holes at fractional places give edge pixels of
// many alphas in three colours.
TEST(TilePackage, LayoutImageIsThePictureFlattenedOntoWhite) {
    CutterPlan plan;
    plan.width = 100;
    plan.height = 60;
    plan.halo = 1.1;
    plan.seams_x = {0, 37.5, 100};
    plan.seams_y = {0, 60};
    const char* colours[] = {"#ff0000", "#00aa44", "#2874cf"};
    std::mt19937 random(5);
    // Centres stay 2 mm off the edges, more than the 1.1 mm radius, so no hole is cut by the
    // design's border.
    std::uniform_real_distribution<double> across(2, 98), down(2, 58);
    for (std::uint64_t i = 0; i < 150; ++i)
        plan.original_stones.push_back({i, across(random), down(random), 1.1, colours[i % 3]});
    auto bytes = write_tile_layout_png(plan, make_cancel_flag());
    ASSERT_TRUE(bytes) << reason(bytes);
    const auto png = test::decode_png(*bytes);
    ASSERT_TRUE(png.ok);
    ASSERT_EQ(png.width, 1000u);
    ASSERT_EQ(png.height, 616u);

    // Pixels per millimetre: 960 / 100 = 9.6. The height follows as 60 x 9.6 + 40 = 616.
    const double s = 9.6;
    const json palette = json::array({tile_layer("#00aa44"), tile_layer("#2874cf"), tile_layer("#ff0000")});
    json list = json::array();
    for (const CutterStone& stone : plan.original_stones) {
        // These indices have to match the order of palette above, or the reference picture gets
        // the wrong colours.
        const int index = stone.color == "#00aa44" ? 0 : stone.color == "#2874cf" ? 1 : 2;
        // The 20-pixel border is added in millimetres, 20 / 9.6, because the renderer is given a
        // canvas that already includes it.
        list.push_back(tile_stone(stone.x + 20 / s, stone.y + 20 / s, index));
    }
    auto picture = render_project_png(1000, 616, 1000 / s, 616 / s, list, palette, 1.1, std::nullopt, false,
                                      make_cancel_flag());
    ASSERT_TRUE(picture) << reason(picture);
    std::vector<std::uint8_t> expected(picture->size());
    std::size_t edges = 0;
    for (std::size_t p = 0; p < picture->size(); p += 4) {
        const double a = (*picture)[p + 3] / 255.0;
        // Counts partly covered pixels, the ones where the flattening formula does real work.
        edges += (*picture)[p + 3] != 0 && (*picture)[p + 3] != 255;
        // With alpha 51, a is 0.2: a channel of 0 becomes 204 and a channel of 255 stays 255.
        for (std::size_t c = 0; c < 3; ++c)
            expected[p + c] = static_cast<std::uint8_t>(std::round(255.0 * (1.0 - a) + a * (*picture)[p + c]));
        expected[p + 3] = 255;
    }
    // Writes all four bytes, so a seam replaces the hole under it instead of blending. It must run
    // after the flattening.
    auto dash = [&](std::size_t x, std::size_t y) {
        const std::uint8_t seam[4] = {195, 55, 83, 255};
        std::memcpy(&expected[(y * 1000 + x) * 4], seam, 4);
    };
    // The outer borders count as seams too: 0, 37.5 and 100 mm give columns 20, 380 and 980.
    for (const double seam : plan.seams_x) {
        const auto column = static_cast<std::size_t>(std::round(20 + s * seam));
        for (std::size_t k = 20; k < 596; ++k)
            if (k % 8 < 4) dash(column, k);
    }
    for (const double seam : plan.seams_y) {
        const auto row = static_cast<std::size_t>(std::round(20 + s * seam));
        for (std::size_t k = 20; k < 980; ++k)
            if (k % 8 < 4) dash(k, row);
    }
    // Without enough edge pixels the comparison below would say little about blending.
    EXPECT_GT(edges, 3000u);
    EXPECT_TRUE(png.rgba == expected);
}

TEST(TilePackage, MixedRadiiOverSevenMillimetres) {
    CutterPlan plan;
    plan.width = 100;
    plan.height = 100;
    plan.halo = 8;
    plan.original_stones = {{0, 20, 20, 8, "#ff0000"}, {1, 60, 60, 1, "#ff0000"}};
    // Radii 8 and 1 in one plan are refused, while the same plan passes once both are 8.
    EXPECT_EQ(reason(write_tile_layout_png(plan, make_cancel_flag())), "Invalid retained PNG radii");
    plan.original_stones[1].r = 8;  // one radius: drawn with it
    EXPECT_EQ(reason(write_tile_layout_png(plan, make_cancel_flag())), "");
}

TEST(TilePackage, Failures) {
    const json layers = json::array({tile_layer("#ff0000")});
    CancelFlag cancel = make_cancel_flag();
    // Raised before the build starts, so the outcome does not depend on timing.
    raise_cancel_flag(cancel);
    EXPECT_EQ(reason(build(tile_input_of(json::array({tile_stone(10, 10, 0)}), layers), maker(), false, cancel)),
              "Native tile export cancelled");
    Choices roll = maker();
    roll.profile.operation = "Roll";
    EXPECT_EQ(reason(build(tile_input_of(json::array({tile_stone(10, 10, 0)}), layers), roll)),
              "Invalid machine, material, design or spacing settings");
    // An empty stone list is an error, not a package with empty sheets.
    EXPECT_EQ(reason(build(tile_input_of(json::array(), layers), maker())), "There are no visible native stones to export");
}

TEST(TilePackage, ChoicesReader) {
    const json profile = {{"name", "n"},          {"manufacturer", "m"}, {"model", "x"},    {"materialWidth", 304.8},
                          {"materialHeight", 304.8}, {"usableWidth", 292.1}, {"usableHeight", 292.1}, {"margin", 2},
                          {"operation", "mat"}};
    json c = {{"profile", profile}, {"smart", true}, {"separateColors", false}};
    auto read = read_tile_choices(c);
    ASSERT_TRUE(read) << reason(read);
    // A seam list left out of the object is accepted and stays unset.
    EXPECT_FALSE(read->seams_x);
    // The array form goes by position, and null is accepted in the fourth place. Unlike the object
    // form it cannot leave a place out: the four-element array below is refused.
    EXPECT_EQ(reason(read_tile_choices(json::array({profile, true, false, nullptr, json::array({5})}))), "");
    EXPECT_NE(reason(read_tile_choices(json::array({profile, true, false, nullptr}))).find("Choices"),
              std::string::npos);
    c["extra"] = 1;
    EXPECT_NE(reason(read_tile_choices(c)).find("unknown field `extra`"), std::string::npos);
    // The extra field has to go first, so that the missing one is the only fault left.
    c.erase("extra");
    c.erase("smart");
    EXPECT_NE(reason(read_tile_choices(c)).find("missing field `smart`"), std::string::npos);
}

}  // namespace
}  // namespace corv
