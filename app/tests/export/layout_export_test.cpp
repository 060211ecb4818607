// The layout export as the export job calls it: an owner model built by hand (stones reduced to
// x, y and colour, options over the defaults), the layout SVG and stone bill byte for byte, the
// validation every format shares, and the aligned material package.

#include "export/layout_export.hpp"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/reason.hpp"
#include "common/failure.hpp"
#include "document/owner_model.hpp"
#include "document/read_model_fixtures.hpp"
#include "export/aligned_materials.hpp"
#include "export/export_input_fixture.hpp"
#include "export/tile_package.hpp"
#include "export/zip_members.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

using test::shared_export_value;

json default_settings() {
    return {{"width", 254},  {"height", 254},   {"size", "SS10"}, {"diameter", 2.8}, {"holeExtra", 0.2},
            {"gap", 0.6},    {"density", 100},  {"bagPrice", 8},  {"bagQty", 1440},  {"spaceX", 0},
            {"spaceY", 0},   {"mode", "fill"}};
}

json layer(const char* colour, bool hidden = false) { return {{"color", colour}, {"hidden", hidden}}; }
json stone(json x, json y, json colour) { return {{"x", std::move(x)}, {"y", std::move(y)}, {"color", std::move(colour)}}; }

ExportInput input_of(json stones, json layers, json settings = default_settings()) {
    return test::export_input(std::move(stones), std::move(layers), std::move(settings), 3, 9);
}

std::expected<ExportFile, std::string> run(const ExportInput& input, ExportFormat format, bool mirror = false,
                                           CancelFlag cancel = make_cancel_flag()) {
    return export_layout_g150(clone_export_input(input), format, mirror, cancel);
}

// Layers visible, hidden, visible with two stones on each visible layer, and a stone on the hidden
// layer that overlaps a visible one (hidden stones are not inspected).
ExportInput three_layer_input() {
    return input_of(json::array({stone(10, 10, 0), stone(20, 10, 0), stone(10, 30, 2), stone(10.5, 10, 1),
                                 stone(20.25, 30.5, 2)}),
                    json::array({layer("#FF0000"), layer("#0000ff", true), layer("#00ff00")}));
}

TEST(LayoutExport, SvgGolden) {
    auto file = run(three_layer_input(), ExportFormat::svg);
    ASSERT_TRUE(file) << reason(file);
    EXPECT_EQ(file->format, "svg");
    EXPECT_EQ(file->owner, "main");
    EXPECT_EQ(file->session, 3u);
    EXPECT_EQ(file->revision, 9u);
    EXPECT_EQ(file->bytes,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"254mm\" height=\"254mm\" viewBox=\"0 0 254 254\">\n"
              "<title>Corvenstead Divurarozo Rurade layout</title>\n"
              "<desc>4 holes; 2.8 mm stone; 3.00 mm hole. Verify dimensions before cutting.</desc>\n"
              "  <g id=\"color-1\" fill=\"#FF0000\">\n"
              "    <circle cx=\"10.0000\" cy=\"10.0000\" r=\"1.5000\"/>\n"
              "    <circle cx=\"20.0000\" cy=\"10.0000\" r=\"1.5000\"/>\n"
              "  </g>\n"
              "\n"
              "  <g id=\"color-3\" fill=\"#00ff00\">\n"
              "    <circle cx=\"10.0000\" cy=\"30.0000\" r=\"1.5000\"/>\n"
              "    <circle cx=\"20.2500\" cy=\"30.5000\" r=\"1.5000\"/>\n"
              "  </g>\n"
              "</svg>");
}

TEST(LayoutExport, MirrorMovesOnlyTheCentres) {
    auto plain = run(three_layer_input(), ExportFormat::svg);
    auto mirrored = run(three_layer_input(), ExportFormat::svg, true);
    ASSERT_TRUE(plain && mirrored) << reason(plain) << reason(mirrored);
    const std::string head = plain->bytes.substr(0, plain->bytes.find("  <g"));
    EXPECT_EQ(mirrored->bytes.substr(0, head.size()), head);
    EXPECT_NE(mirrored->bytes.find("<circle cx=\"244.0000\" cy=\"10.0000\""), std::string::npos);
    EXPECT_NE(mirrored->bytes.find("<circle cx=\"233.7500\" cy=\"30.5000\""), std::string::npos);
    EXPECT_EQ(mirrored->bytes.find("cx=\"10.0000\""), std::string::npos);
}

TEST(LayoutExport, StoneBill) {
    json stones = json::array();
    for (int i = 0; i < 100; ++i) stones.push_back(stone(1, 1, 0));
    auto file = run(input_of(stones, json::array({layer("#FF0000")})), ExportFormat::csv);
    ASSERT_TRUE(file) << reason(file);
    EXPECT_EQ(file->format, "csv");
    EXPECT_EQ(file->bytes,
              "Color,Stone size,Stone diameter mm,Hole diameter mm,Quantity,Estimated stone cost USD\r\n"
              "#FF0000,SS10,2.8,3.00,100,0.56");

    // An empty visible layer keeps its row; a hidden one has none.
    auto rows = run(input_of(stones, json::array({layer("#FF0000"), layer("#123456", true), layer("#abcdef")})),
                    ExportFormat::csv);
    ASSERT_TRUE(rows) << reason(rows);
    EXPECT_EQ(rows->bytes,
              "Color,Stone size,Stone diameter mm,Hole diameter mm,Quantity,Estimated stone cost USD\r\n"
              "#FF0000,SS10,2.8,3.00,100,0.56\r\n#abcdef,SS10,2.8,3.00,0,0.00");

    auto header = run(input_of(stones, json::array({layer("#FF0000", true)})), ExportFormat::csv);
    ASSERT_TRUE(header) << reason(header);
    EXPECT_EQ(header->bytes, "Color,Stone size,Stone diameter mm,Hole diameter mm,Quantity,Estimated stone cost USD");
}

TEST(LayoutExport, PngOfTheUniformLayout) {
    json settings = default_settings();
    settings["width"] = 20;
    settings["height"] = 10;
    auto file = run(input_of(json::array({stone(5, 5, 0)}), json::array({layer("#FF0000")}), settings),
                    ExportFormat::png);
    ASSERT_TRUE(file) << reason(file);
    EXPECT_EQ(file->format, "png");
    EXPECT_EQ(file->bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

    // 600 x 600 mm at 300 ppi is above 36,000,000 pixels.
    settings["width"] = 600;
    settings["height"] = 600;
    EXPECT_EQ(reason(run(input_of(json::array({stone(5, 5, 0)}), json::array({layer("#FF0000")}), settings),
                         ExportFormat::png)),
              "Invalid native PNG dimensions");
}

// Each row changes one thing in an otherwise valid one-stone layout and exports it as SVG.
TEST(LayoutExport, ValidationTable) {
    struct Case {
        const char* what;
        std::function<void(json& settings, json& stones, json& layers)> change;
        const char* failure;  // "" accepted
    };
    const Case cases[] = {
        {"width 600", [](json& s, json&, json&) { s["width"] = 600; }, ""},
        {"width 600.0001", [](json& s, json&, json&) { s["width"] = 600.0001; },
         "Native export physical/pricing setting outside accepted bounds"},
        {"width as text", [](json& s, json&, json&) { s["width"] = "254"; }, "Invalid native export numeric setting"},
        {"height missing", [](json& s, json&, json&) { s.erase("height"); }, "Invalid native export numeric setting"},
        {"gap below 0.1", [](json& s, json&, json&) { s["gap"] = 0.09; },
         "Native export physical/pricing setting outside accepted bounds"},
        {"bag quantity 0", [](json& s, json&, json&) { s["bagQty"] = 0; },
         "Native export physical/pricing setting outside accepted bounds"},
        {"bag price as text before size", [](json& s, json&, json&) { s["bagPrice"] = "8"; s["size"] = "SS7"; },
         "Invalid native export numeric setting"},
        {"size SS7", [](json& s, json&, json&) { s["size"] = "SS7"; }, "Invalid native export stone-size identity"},
        {"size ss10", [](json& s, json&, json&) { s["size"] = "ss10"; }, "Invalid native export stone-size identity"},
        {"size custom", [](json& s, json&, json&) { s["size"] = "custom"; }, ""},
        {"calibration consistent",
         [](json& s, json&, json&) {
             s["templateHole70s"] = {{"version", 1}, {"stoneDiameter", 2.8}, {"holeDiameter", 3.0}, {"profile", ""}};
         },
         ""},
        {"calibration hole 3.001",
         [](json& s, json&, json&) {
             s["templateHole70s"] = {{"version", 1}, {"stoneDiameter", 2.8}, {"holeDiameter", 3.001}, {"profile", ""}};
         },
         "Inconsistent native cutting-hole calibration"},
        {"calibration profile of 80 units",
         [](json& s, json&, json&) {
             s["templateHole70s"] = {
                 {"version", 1}, {"stoneDiameter", 2.8}, {"holeDiameter", 3.0}, {"profile", std::string(78, 'a') + "\xF0\x9F\x92\x8E"}};
         },
         ""},
        {"calibration profile of 81 units",
         [](json& s, json&, json&) {
             s["templateHole70s"] = {
                 {"version", 1}, {"stoneDiameter", 2.8}, {"holeDiameter", 3.0}, {"profile", std::string(79, 'a') + "\xF0\x9F\x92\x8E"}};
         },
         "Inconsistent native cutting-hole calibration"},
        {"calibration null", [](json& s, json&, json&) { s["templateHole70s"] = nullptr; },
         "Inconsistent native cutting-hole calibration"},
        {"nine layers",
         [](json&, json&, json& l) {
             for (int i = 0; i < 8; ++i) l.push_back(layer("#000000"));
         },
         "Invalid native export palette/layout"},
        {"eight layers",
         [](json&, json&, json& l) {
             for (int i = 0; i < 7; ++i) l.push_back(layer("#000000"));
         },
         ""},
        {"no layer", [](json&, json& st, json& l) { l = json::array(); st = json::array(); },
         "Invalid native export palette/layout"},
        {"colour with a non-hex digit", [](json&, json&, json& l) { l[0]["color"] = "#GG0000"; },
         "Invalid native export palette/layout"},
        {"colour name", [](json&, json&, json& l) { l[0]["color"] = "red"; }, "Invalid native export palette/layout"},
        {"stone colour 1.0", [](json&, json& st, json&) { st[0]["color"] = 1.0; }, "Invalid native export color index"},
        {"stone colour -1", [](json&, json& st, json&) { st[0]["color"] = -1; }, "Invalid native export color index"},
        {"stone colour past the layers", [](json&, json& st, json&) { st[0]["color"] = 1; },
         "Invalid native export color index"},
        {"out of the frame", [](json&, json& st, json&) { st[0]["x"] = 1; },
         "Native export rejected overlapping or out-of-frame holes"},
        {"two overlapping holes", [](json&, json& st, json&) { st.push_back(stone(12, 10, 0)); },
         "Native export rejected overlapping or out-of-frame holes"},
        {"holes exactly gap apart", [](json&, json& st, json&) { st.push_back(stone(13.6, 10, 0)); }, ""},
    };
    for (const Case& c : cases) {
        json settings = default_settings();
        json stones = json::array({stone(10, 10, 0)});
        json layers = json::array({layer("#FF0000")});
        c.change(settings, stones, layers);
        auto file = run(input_of(stones, layers, settings), ExportFormat::svg);
        EXPECT_EQ(reason(file), c.failure) << c.what;
    }
}

TEST(LayoutExport, TooManyStonesIsALayoutFault) {
    json stones = json::array();
    for (std::size_t i = 0; i <= kMaxExportStones; ++i) stones.push_back(stone(10, 10, 0));
    EXPECT_EQ(reason(run(input_of(stones, json::array({layer("#FF0000")})), ExportFormat::csv)),
              "Invalid native export palette/layout");
}

TEST(LayoutExport, HiddenAndOverlappingLayoutsByFormat) {
    const ExportInput hidden = input_of(json::array({stone(10, 10, 0)}), json::array({layer("#FF0000", true)}));
    EXPECT_EQ(reason(run(hidden, ExportFormat::svg)), "There are no visible native stones to export");
    EXPECT_EQ(reason(run(hidden, ExportFormat::png)), "There are no visible native stones to export");
    EXPECT_EQ(reason(run(hidden, ExportFormat::csv)), "");

    const ExportInput overlapping =
        input_of(json::array({stone(10, 10, 0), stone(11, 10, 0)}), json::array({layer("#FF0000")}));
    EXPECT_EQ(reason(run(overlapping, ExportFormat::svg)), "Native export rejected overlapping or out-of-frame holes");
    EXPECT_EQ(reason(run(overlapping, ExportFormat::png)), "Native export rejected overlapping or out-of-frame holes");
    EXPECT_EQ(reason(run(overlapping, ExportFormat::csv)), "");
}

TEST(LayoutExport, CancelledBeforeAnything) {
    CancelFlag cancel = make_cancel_flag();
    raise_cancel_flag(cancel);
    for (const ExportFormat format : {ExportFormat::svg, ExportFormat::csv, ExportFormat::png,
                                      ExportFormat::calibration, ExportFormat::groups})
        EXPECT_EQ(reason(run(three_layer_input(), format, false, cancel)), "Native cutting export cancelled");
}

TEST(LayoutExport, CalibrationCardsGoThroughTheValidation) {
    auto card = run(three_layer_input(), ExportFormat::calibration);
    ASSERT_TRUE(card) << reason(card);
    EXPECT_EQ(card->format, "svg");
    json settings = default_settings();
    settings["size"] = "SS7";
    EXPECT_EQ(reason(run(input_of(json::array(), json::array({layer("#FF0000")}), settings), ExportFormat::calibration)),
              "Invalid native export stone-size identity");
}

TEST(ExportText, Helpers) {
    EXPECT_TRUE(check_export_layers(json::array({json::array()})));
    EXPECT_FALSE(check_export_layers(json::array({layer("#aBcDeF"), layer("#012345", true)})));
    EXPECT_TRUE(check_export_layers(json::array({layer("#12345")})));
    EXPECT_FALSE(check_export_layers(json::array({{{"color", "#123456"}}, {{"color", "#123456"}, {"hidden", "yes"}}})));
    EXPECT_EQ(group_stones_by_color(json::array({layer("#a"), layer("#A"), layer("#a"), {{"color", 5}}})),
              (std::set<std::string>{"#A", "#a"}));
    EXPECT_EQ(count_stones_of_color(json::array({stone(1, 1, 0), stone(1, 1, 1), stone(1, 1, 1.0), stone(1, 1, 1)}), 1),
              2u);
    EXPECT_FALSE(calibration_hole_mismatch(3.0 + 0.9e-9, 2.8, 0.2));
    EXPECT_TRUE(calibration_hole_mismatch(3.0 + 2e-9, 2.8, 0.2));
    EXPECT_EQ(export_file_stem(ExportFormat::svg), "Corvenstead-native");
    EXPECT_EQ(export_file_stem(ExportFormat::calibration), "Corvenstead-cut-test");
    EXPECT_EQ(export_file_stem(ExportFormat::groups), "Corvenstead-aligned-materials");
}

// Project files from outside carry a layer's hidden flag as 1 or "yes" as well as true, or leave it
// out. The stage draws the layer as json_truthy reads the flag; every export of the opened project
// must take the layer the same way, as if the flag were that boolean, and never refuse the file.
// The one exception is a mixed-size layout's bill of materials, which counts the stones of a layer
// only where its flag is the boolean false.
TEST(LayoutExport, HiddenFlagOfAnOpenedProjectIsReadAsTheStageDrawsIt) {
    const struct {
        const char* what;
        std::optional<json> flag;  // nothing: the layer has no "hidden"
        bool drawn_hidden;
    } flags[] = {
        {"true", json(true), true},    {"false", json(false), false},     {"1", json(1), true},
        {"0", json(0), false},         {"\"yes\"", json("yes"), true},    {"empty text", json(""), false},
        {"null", json(nullptr), false}, {"absent", std::nullopt, false},
    };
    // Three stones 5 mm apart; the middle one is on the second layer, whose flag varies.
    const struct {
        const char* what;
        json document;
        const char* body;
    } projects[] = {
        {"uniform", test::development_document(3), "project"},
        {"mixed-size", test::mixed_project(3), "base"},
    };
    const auto model_of = [](const json& document) -> std::expected<ExportInput, std::string> {
        DocumentSessions sessions;
        const std::uint64_t id = test::open_session(sessions, document);
        if (id == 0) return fail("the project did not open");
        return read_document_owner_model(sessions, test::kOwner, id, 0);
    };
    Choices machine;
    machine.profile = {"Maker", "Cricut", "Maker (original)", 304.8, 304.8, 292.1, 292.1, 2, "mat"};
    machine.smart = true;

    for (const auto& project : projects) {
        for (const auto& f : flags) {
            SCOPED_TRACE(std::string(project.what) + ", hidden " + f.what);
            json document = project.document;
            json& layer = document[project.body]["layers"][1];
            layer.erase("hidden");
            if (f.flag) layer["hidden"] = *f.flag;
            json drawn = project.document;
            drawn[project.body]["layers"][1]["hidden"] = f.drawn_hidden;
            json billed = project.document;
            billed[project.body]["layers"][1]["hidden"] = !(f.flag && f.flag->is_boolean() && !f.flag->get<bool>());
            auto input = model_of(document);
            auto expected = model_of(drawn);
            auto expected_bill = model_of(billed);
            ASSERT_TRUE(input) << reason(input);
            ASSERT_TRUE(expected) << reason(expected);
            ASSERT_TRUE(expected_bill) << reason(expected_bill);
            const bool mixed = project.body == std::string_view("base");

            for (const ExportFormat format : {ExportFormat::svg, ExportFormat::csv, ExportFormat::png}) {
                auto file = run(*input, format);
                auto want = run(mixed && format == ExportFormat::csv ? *expected_bill : *expected, format);
                const std::string_view name = kExportFormatNames[static_cast<std::size_t>(format)];
                ASSERT_TRUE(want) << name << ": " << reason(want);
                EXPECT_TRUE(file) << name << ": " << reason(file);
                if (file) {
                    EXPECT_EQ(file->bytes, want->bytes) << name;
                }
            }
            auto tiles = build_tile_package(clone_export_input(*input), machine, false, make_cancel_flag());
            auto want = build_tile_package(clone_export_input(*expected), machine, false, make_cancel_flag());
            ASSERT_TRUE(want) << "tiles: " << reason(want);
            EXPECT_TRUE(tiles) << "tiles: " << reason(tiles);
            if (tiles) {
                EXPECT_EQ(tiles->bytes, want->bytes) << "tiles";
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Aligned materials

TEST(AlignedMaterials, CaseOnlyColoursShareOneFile) {
    const ExportInput input = input_of(
        json::array({stone(12.3456, 45.6789, 0), stone(20, 20, 1), stone(40, 40, 2)}),
        json::array({layer("#FF0000"), layer("#ff0000"), layer("#00FF00", true)}));
    auto file = export_aligned_materials(input, false, make_cancel_flag());
    ASSERT_TRUE(file) << reason(file);
    EXPECT_EQ(file->format, "zip");
    EXPECT_EQ(file->session, 3u);
    EXPECT_EQ(member_names(file->bytes), (std::vector<std::string>{"Color-ff0000-SS10-hole-3.svg", "Readme.txt"}));
    EXPECT_EQ(member_bytes(file->bytes, "Readme.txt"),
              "Corvenstead aligned material SVGs\nAll files retain the original design area and global stone "
              "positions. Do not resize. Importers may crop empty borders; align using original coordinates or known "
              "reference holes. Hidden colors are excluded.\n"
              "Color-ff0000-SS10-hole-3.svg: 2 holes; reference center (12.345600, 45.678900) mm; visible bounds "
              "(10.845600, 18.500000) to (21.500000, 47.178900) mm\n");
    // The member is the layout export's SVG of that group, in points.
    const std::string svg = member_bytes(file->bytes, "Color-ff0000-SS10-hole-3.svg");
    EXPECT_NE(svg.find("width=\"720pt\""), std::string::npos) << svg.substr(0, 200);
}

// A mixed-size layout: two sizes in one colour (layers differing only in case) give two files, in
// key order (the size names compared byte by byte).
TEST(AlignedMaterials, TwoSizesOfOneColour) {
    auto record = [](const char* size, double diameter, double hole) {
        return json{{"kind", "image"}, {"size", size}, {"diameter70s", diameter}, {"holeExtra", 0.2},
                    {"holeDiameter70s", hole}};
    };
    auto owned = [](const char* owner, double x, int colour) {
        json s = {{"x", x}, {"y", 10}, {"color", colour}, {"owner70a", owner}, {"id70a", "s70a-" + std::to_string(x)}};
        if (std::string(owner).starts_with("rr06-")) s["layerRR06"] = "layer-1";
        return s;
    };
    ExportInput input = input_of(json::array({owned("image", 10, 0), owned("rr06-SS6", 20, 0), owned("image", 30, 1)}),
                                 json::array({layer("#ff0000"), layer("#FF0000")}));
    json settings = default_settings();
    settings["width"] = 100;
    settings["height"] = 80;
    input.options = shared_export_value(settings);
    input.mixed = shared_export_value({{"version", 1},
                          {"catalog70s", "nominal70s-v1"},
                          {"objects", {{"image", record("SS10", 2.8, 3.0)}, {"rr06-SS6", record("SS6", 2.0, 2.2)}}}});
    auto file = export_aligned_materials(input, false, make_cancel_flag());
    ASSERT_TRUE(file) << reason(file);
    EXPECT_EQ(member_names(file->bytes), (std::vector<std::string>{"Color-ff0000-SS10-hole-3.svg",
                                                                   "Color-ff0000-SS6-hole-2.2.svg", "Readme.txt"}));
    const std::string readme = member_bytes(file->bytes, "Readme.txt");
    EXPECT_NE(readme.find("Color-ff0000-SS10-hole-3.svg: 2 holes; reference center (10.000000, 10.000000) mm; "
                          "visible bounds (8.500000, 8.500000) to (31.500000, 11.500000) mm\n"),
              std::string::npos)
        << readme;
    EXPECT_NE(readme.find("Color-ff0000-SS6-hole-2.2.svg: 1 holes; reference center (20.000000, 10.000000) mm"),
              std::string::npos)
        << readme;
}

TEST(AlignedMaterials, FailuresOfTheWholeLayoutComeFirst) {
    const ExportInput hidden = input_of(json::array({stone(10, 10, 0)}), json::array({layer("#FF0000", true)}));
    // The whole-layout check already finds nothing visible.
    EXPECT_EQ(reason(export_aligned_materials(hidden, false, make_cancel_flag())),
              "There are no visible native stones to export");
    const ExportInput overlapping =
        input_of(json::array({stone(10, 10, 0), stone(11, 10, 1)}), json::array({layer("#FF0000"), layer("#00ff00")}));
    EXPECT_EQ(reason(export_aligned_materials(overlapping, false, make_cancel_flag())),
              "Native export rejected overlapping or out-of-frame holes");
}

TEST(AlignedMaterials, MirroredCentres) {
    const ExportInput input = input_of(json::array({stone(10, 20, 0)}), json::array({layer("#abcdef")}));
    auto file = export_aligned_materials(input, true, make_cancel_flag());
    ASSERT_TRUE(file) << reason(file);
    const std::string readme = member_bytes(file->bytes, "Readme.txt");
    EXPECT_NE(readme.find("Color-abcdef-SS10-hole-3.svg: 1 holes; reference center (244.000000, 20.000000) mm"),
              std::string::npos)
        << readme;
}

TEST(AlignedMaterials, ReadCircleCoordinateOnBothCircleForms) {
    const std::string uniform = R"(<circle cx="12.3456" cy="45.6789" r="1.5000"/)";
    const std::string mixed = R"(<circle data-stone-id="s-r" cx="7" cy="8.5" r="0.75"/)";
    EXPECT_EQ(read_circle_coordinate(uniform, "cx").value_or(-1), 12.3456);
    EXPECT_EQ(read_circle_coordinate(uniform, "cy").value_or(-1), 45.6789);
    EXPECT_EQ(read_circle_coordinate(uniform, "r").value_or(-1), 1.5);
    EXPECT_EQ(read_circle_coordinate(mixed, "cx").value_or(-1), 7);
    EXPECT_EQ(read_circle_coordinate(mixed, "cy").value_or(-1), 8.5);
    EXPECT_EQ(read_circle_coordinate(mixed, "r").value_or(-1), 0.75);
    for (const char* tag : {R"(<circle cx="1" cy="2")", R"(<circle cx="1" cy="2" r="x"/)", R"(<circle r="1)",
                            R"(<circle cx="1" cy="2" r="inf"/)", R"(<circle cx="1" cy="2" r=""/)"})
        EXPECT_EQ(reason(read_circle_coordinate(tag, "r")), "Missing native circle coordinate") << tag;
}

}  // namespace
}  // namespace corv
