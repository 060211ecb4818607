/*
 * Checks how a stored project is summed up for its library card: the body is found inside nested
 * envelopes, its flags and stones are counted, and a preview PNG is drawn.
 * `summarize_project_for_library` starts from text and applies the save validation first, while
 * `summarize_project_document` takes parsed JSON and shows the summary's own checks. The later
 * tests call the counting, sizing and drawing functions directly, so that their numbers can be
 * compared with values worked out by hand or with a separate rendering.
 */
#include "library/project_summary.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "common/job_registry.hpp"
#include "document/read_model_fixtures.hpp"
#include "export/png_render.hpp"
#include "library/intake_fixture.hpp"

namespace corv {
namespace {

using nlohmann::json;
using library_test::decode_png;
using library_test::project_text;

// Folds success and failure into one string, so that a table can hold either as its expected
// value.
std::string outcome(const std::expected<ProjectSummary, std::string>& summary) {
    return summary ? std::string("ok") : summary.error();
}

json body_of(int stones = 2) { return test::development_document(stones)["project"]; }

// The body `levels` descents below the top level, through "project" members.
json nested(int levels) {
    // The outer object adds the first descent and each pass one more: `nested(1)` runs no pass,
    // while `nested(8)` runs seven and puts the body eight levels down.
    json inner = body_of();
    for (int i = 1; i < levels; ++i) inner = json{{"project", inner}};
    return json{{"format", "Corvenstead70Development"}, {"version", 1}, {"project", inner}};
}

TEST(ProjectSummary, FindsTheBodyThroughEnvelopes) {
    json top = body_of();
    top["format"] = "Corvenstead70Development";
    // Here the format and the body sit at different levels: `base` and then `project` have to be
    // descended, while the format is read from the top.
    json two_down = {{"format", "Corvenstead70Development"}, {"base", {{"project", body_of()}}}};
    const struct {
        const char* label;
        json document;
        std::string expected;
    } cases[] = {
        {"body at the top", top, "ok"},
        {"project inside base", two_down, "ok"},
        {"eight levels down", nested(8), "ok"},
        {"nine levels down (the save validation's limit comes first)", nested(9), "Native save envelope depth exceeded"},
    };
    for (const auto& c : cases) {
        const auto summary = summarize_project_for_library(project_text(c.document));
        EXPECT_EQ(outcome(summary), c.expected) << c.label;
        if (summary) {
            // Two is the default stone count of `body_of`, so the number shows that the right body
            // was reached.
            EXPECT_EQ(summary->meta.stones, 2u) << c.label;
            EXPECT_EQ(summary->meta.format, "Corvenstead70Development") << c.label;
            EXPECT_EQ(summary->meta.extension, "qms70") << c.label;
            EXPECT_EQ(summary->name, std::optional<std::string>("Test")) << c.label;
        }
    }
    // Without the save validation in front, the summary's own limit becomes visible. It falls at
    // the same depth, eight, but has its own text.
    EXPECT_TRUE(summarize_project_document(nested(8), "qms70").has_value());
    EXPECT_EQ(summarize_project_document(nested(9), "qms70").error(), "Project envelope nesting limit exceeded");
}

TEST(ProjectSummary, DescriptionFlags) {
    // The inner level's mixed70a wins over the outer level's mixed (which would not resolve a size).
    json mixed = test::mixed_project();
    mixed["mixed"] = {{"catalog70s", "none"}};
    // The copy into `base` must come before the erase below, which removes the member it is taken
    // from.
    mixed["base"]["mixed70a"] = mixed["mixed70a"];
    mixed.erase("mixed70a");
    const auto mixed_summary = summarize_project_for_library(project_text(mixed));
    ASSERT_TRUE(mixed_summary) << mixed_summary.error();
    EXPECT_TRUE(mixed_summary->meta.mixed_sizes);
    EXPECT_EQ(mixed_summary->meta.extension, "qms70a");

    const struct {
        json effects;
        // Only null counts as having no effects. The value `false` and an empty object both set
        // the flag, so the test is for presence and not for truth.
        bool expected;
    } effects[] = {{nullptr, false}, {false, true}, {json::object(), true}};
    for (const auto& c : effects) {
        json document = test::development_document();
        document["project"]["effects"] = c.effects;
        const auto summary = summarize_project_for_library(project_text(document));
        ASSERT_TRUE(summary) << summary.error();
        EXPECT_EQ(summary->meta.has_effects, c.expected) << c.effects;
        EXPECT_FALSE(summary->meta.mixed_sizes);
    }

    json text = test::development_document();
    text["project"]["source"] = {{"type", "text"}};
    const auto text_summary = summarize_project_for_library(project_text(text));
    ASSERT_TRUE(text_summary) << text_summary.error();
    EXPECT_TRUE(text_summary->meta.has_text);

    json unnamed = test::development_document();
    unnamed["project"].erase("name");
    const auto unnamed_summary = summarize_project_for_library(project_text(unnamed));
    ASSERT_TRUE(unnamed_summary) << unnamed_summary.error();
    // A missing name leaves the field empty and is no error, so the caller has to supply one.
    EXPECT_FALSE(unnamed_summary->name.has_value());
}

TEST(ProjectSummary, RefusedBodies) {
    // The save validation refuses most of these first; the summary's own checks stand behind it.
    const auto with = [](const std::function<void(json&)>& edit) {
        json document = test::development_document();
        edit(document);
        return document;
    };
    // Width is read first, so missing options, options of the wrong type and a width given as text
    // all end with the same text. `stones` also marks a level as the body: without it no body is
    // found, while a `stones` of the wrong type is found and then refused.
    const struct {
        const char* label;
        json document;
        std::string expected;
    } cases[] = {
        {"no options", with([](json& d) { d["project"].erase("options"); }), "Missing width"},
        {"options not an object", with([](json& d) { d["project"]["options"] = 5; }), "Missing width"},
        {"width a text", with([](json& d) { d["project"]["options"]["width"] = "100"; }), "Missing width"},
        {"no height", with([](json& d) { d["project"]["options"].erase("height"); }), "Missing height"},
        {"no diameter", with([](json& d) { d["project"]["options"].erase("diameter"); }), "Missing diameter"},
        {"stones an object", with([](json& d) { d["project"]["stones"] = json::object(); }), "Missing stones array"},
        {"no layers", with([](json& d) { d["project"].erase("layers"); }), "Missing layers array"},
        {"no body", with([](json& d) { d["project"].erase("stones"); }), "Missing project body"},
        {"empty level", with([](json& d) { d["project"] = json::object(); }), "Missing project body"},
    };
    for (const auto& c : cases) {
        // Takes the parsed document directly, so that the save validation cannot answer first with
        // a text of its own.
        const auto summary = summarize_project_document(c.document, "qms70");
        ASSERT_FALSE(summary) << c.label;
        EXPECT_EQ(summary.error(), c.expected) << c.label;
    }
    const auto refused = summarize_project_for_library("{\"format\": }");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Malformed native project save");
}

TEST(ProjectSummary, CountsStonesPerLayer) {
    // A stone's `color` is an index into this list. Layers 0 and 1 differ only in the case of
    // their colour, 2 and 3 are hidden by `true` and by 1, and 4 has a `hidden` of 0.
    const json layers = json::array({{{"color", "#FF0000"}}, {{"color", "#ff0000"}}, {{"color", "#00FF00"}, {"hidden", true}},
                                     {{"color", "#0000FF"}, {"hidden", 1}}, {{"color", "#0000FE"}, {"hidden", 0}}});
    const struct {
        const char* label;
        json stones;
        std::uint64_t visible;
        std::uint64_t colors;
    } cases[] = {
        {"colour -1 and 1.5 use layer 0", json::array({{{"color", -1}}, {{"color", 1.5}}}), 2, 1},
        {"colour 7 of three layers", json::array({{{"color", 7}}}), 0, 0},
        {"colour texts differ only in case", json::array({{{"color", 0}}, {{"color", 1}}}), 2, 1},
        {"hidden layer", json::array({{{"color", 2}}, {{"color", 2}}}), 0, 0},
        // What the card counts is what the stage draws: 1 from a file hides the layer, 0 does not.
        {"layer hidden by 1", json::array({{{"color", 3}}}), 0, 0},
        {"layer hidden by 0 is shown", json::array({{{"color", 4}}}), 1, 1},
        {"not an object", json::array({5}), 1, 1},
    };
    for (const auto& c : cases) {
        const ProjectStoneCounts counts = count_project_stones(c.stones, layers);
        // The total includes hidden stones and those without a layer; only the other two counts
        // leave them out.
        EXPECT_EQ(counts.stones, c.stones.size()) << c.label;
        EXPECT_EQ(counts.visible, c.visible) << c.label;
        EXPECT_EQ(counts.colors, c.colors) << c.label;
    }
}

TEST(ProjectThumbnail, DrawingSizes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double width_mm, height_mm;
        std::uint32_t width, height;
    } cases[] = {
        {100, 50, 368, 184}, {1, 500, 1, 248}, {500, 1, 368, 1}, {0, 10, 1, 248}, {-1, 10, 368, 1}, {0, 0, 1, 1}, {nan, 5, 1, 1},
    };
    for (const auto& c : cases) {
        const DrawingSize size = project_drawing_size(c.width_mm, c.height_mm);
        EXPECT_EQ(size.width, c.width) << c.width_mm << " x " << c.height_mm;
        EXPECT_EQ(size.height, c.height) << c.width_mm << " x " << c.height_mm;
    }
}

TEST(ProjectThumbnail, CanvasAndComposition) {
    const json stones = json::array({{{"x", 50}, {"y", 25}, {"color", 0}}});
    const json layers = json::array({{{"color", "#FF0000"}}});
    // The drawing holds pointers to `stones` and `layers`, so both must outlive it.
    ProjectDrawing drawing{100, 50, 2.8, 0.2, &stones, &layers, nullptr};
    const auto png = render_project_thumbnail(drawing);
    ASSERT_TRUE(png) << png.error();
    const auto image = decode_png(*png);
    ASSERT_EQ(image.width, 400u);
    ASSERT_EQ(image.height, 280u);
    const std::uint8_t background[4] = {24, 23, 34, 255};
    EXPECT_TRUE(std::equal(background, background + 4, image.at(0, 0)));
    // Column 15 is the last one of the left margin: (400 - 368) / 2 = 16, so the drawing starts
    // one pixel further right.
    EXPECT_TRUE(std::equal(background, background + 4, image.at(15, 140)));
    const std::uint8_t red[4] = {255, 0, 0, 255};
    // The stone at 50 x 25 mm lies at 50 * 3.68 = 184 and 25 * 3.68 = 92 within the drawing. The
    // 184 pixel height is centred on the canvas, which adds (280 - 184) / 2 = 48.
    EXPECT_TRUE(std::equal(red, red + 4, image.at(16 + 184, 48 + 92)));

    // Every pixel is the raster over the background: floor((s*a + c*(255-a) + 127) / 255).
    const auto raster = render_project_png(368, 184, 100, 50, stones, layers, 1.5, std::nullopt, false, make_cancel_flag());
    ASSERT_TRUE(raster);
    std::size_t partial = 0;
    for (std::uint32_t y = 0; y < 184; ++y) {
        for (std::uint32_t x = 0; x < 368; ++x) {
            const std::uint8_t* s = raster->data() + (std::size_t(y) * 368 + x) * 4;
            const std::uint8_t* got = image.at(16 + x, 48 + y);
            const unsigned a = s[3];
            if (a > 0 && a < 255) ++partial;
            for (int c = 0; c < 3; ++c) {
                // Adding 127 rounds to the nearest value. With s = 255, c = 24 and a = 128 the sum
                // is 32640 + 3048 + 127 = 35815, and dividing by 255 gives 140.
                const unsigned expected = a == 0 ? background[c] : (s[c] * a + background[c] * (255 - a) + 127) / 255;
                ASSERT_EQ(got[c], expected) << x << "," << y;
            }
            ASSERT_EQ(got[3], 255);
        }
    }
    // Without partly covered pixels at the stone's edge the blend would have been checked only
    // where it gives a pure colour.
    EXPECT_GT(partial, 0u);
}

TEST(ProjectThumbnail, StoneRadii) {
    // Without holeExtra the radius is (diameter + 0.2) / 2.
    json document = test::development_document(1);
    document["project"]["options"].erase("holeExtra");
    document["project"]["options"]["diameter"] = 1.0;
    const auto summary = summarize_project_document(document, "qms70");
    ASSERT_TRUE(summary) << summary.error();
    const json& body = document["project"];
    const auto drawn = [&](double hole_extra) {
        return render_project_thumbnail({100, 80, 1.0, hole_extra, &body["stones"], &body["layers"], nullptr}).value_or("");
    };
    EXPECT_EQ(summary->thumbnail_png, drawn(0.2));
    // The radii are 0.6 and 0.5 mm, both above the 0.4 mm minimum. Below it both images would be
    // drawn alike, and the check above would prove nothing.
    EXPECT_NE(summary->thumbnail_png, drawn(0.0));

    // A radius below 0.4 mm is drawn at 0.4 mm (1.24 px at 3.1 px/mm): the pixel beside the centre
    // is nearly covered, where 0.05 mm would touch a fiftieth of it.
    const json stones = json::array({{{"x", 50}, {"y", 40}, {"color", 0}}});
    const json layers = json::array({{{"color", "#FFFFFF"}}});
    const auto tiny = render_project_thumbnail({100, 80, 0.1, 0.0, &stones, &layers, nullptr});
    ASSERT_TRUE(tiny) << tiny.error();
    const auto image = decode_png(*tiny);
    // At 3.1 px/mm the drawing is 310 x 248 and starts at 45, 16. The centre is therefore at 45 +
    // 155 = 200 and 16 + 124 = 140, the corner of this pixel.
    EXPECT_GT(image.at(200, 140)[0], 200);
}

TEST(ProjectThumbnail, DegenerateSizesEndWithTheRenderersSentence) {
    const json stones = json::array({{{"x", 1}, {"y", 1}, {"color", 0}}});
    const json layers = json::array({{{"color", "#FFFFFF"}}});
    // `project_drawing_size` still gives at least 1 x 1 pixel for these sizes, so the refusal has
    // to come from the renderer, which is given the millimetres too.
    for (const auto& [w, h] : {std::pair{0.0, 10.0}, {-1.0, 10.0}, {0.0, 0.0}}) {
        const auto png = render_project_thumbnail({w, h, 2.8, 0.2, &stones, &layers, nullptr});
        ASSERT_FALSE(png) << w << " x " << h;
        EXPECT_EQ(png.error(), "Invalid native PNG dimensions");
    }
}

}  // namespace
}  // namespace corv
