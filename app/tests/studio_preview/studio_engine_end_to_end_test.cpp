// The preview engine end to end with the real Scatter and lettering engines: every preset in every
// studio size around artwork, lettering in every mode and layout, Scatter around that lettering, and
// lettering drawn in Text Studio.
// Each candidate must be applicable and pass the exact clearance check again on its own, which holds
// the engines to what the engine relies on (stones on the grid, sizes from the table, holes inside).

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "scatter/effect_presets.hpp"
#include "spacing/mixed_size_validation.hpp"
#include "spacing/radius_request.hpp"
#include "studio_preview/studio_engine_fixtures.hpp"

namespace corv {
namespace {

using namespace studio_test;

// The kept document, inspected again from its own members.
void expect_valid_alone(const json& document) {
    const json request = {{"schema", 1},
                          {"algorithm", kRadiusAlgorithm},
                          {"operation", "inspect"},
                          {"points", document["base"]["stones"]},
                          {"model", document["mixed"]},
                          {"layers", document["base"]["layers"]},
                          {"options", effective_options(document["base"]["options"])}};
    const auto read = read_radius_request(request);
    ASSERT_TRUE(read) << read.error();
    const auto report = run_mixed_size_validation(*read, nullptr);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ((*report)["pass"], true) << mixed_report_failure_text(*report);
    EXPECT_EQ((*report)["checked"], document["base"]["stones"].size());
    EXPECT_NE((*report)["truncated"], true);
}

void expect_new_layer(const std::expected<StudioPreviewOutcome, std::string>& r, std::size_t before) {
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->preview.can_apply()) << *r->preview.problem;
    EXPECT_EQ(r->preview.problem, std::nullopt);
    EXPECT_GT(r->document["base"]["stones"].size(), before);
    expect_valid_alone(r->document);
}

TEST(StudioEngineEndToEnd, EveryPresetAndSizeAroundArtwork) {
    const json project = disc_project();
    const std::size_t artwork = project["stones"].size();
    for (const EffectPreset& preset : build_effect_presets()) {
        for (const char* size : {"mixed", "ss6", "ss10", "ss16"}) {
            SCOPED_TRACE(preset.id + " " + size);
            expect_new_layer(run_preview(ordinary_view(project), new_scatter(scatter_settings(preset.id, size))), artwork);
        }
    }
}

TEST(StudioEngineEndToEnd, LetteringInEveryModeAndLayoutThenScatterAroundIt) {
    const json project = disc_project();
    const std::size_t artwork = project["stones"].size();
    for (std::size_t mode = 0; mode < kLetteringModeNames.size(); ++mode) {
        for (std::size_t layout = 0; layout < kLetteringLayoutNames.size(); ++layout) {
            SCOPED_TRACE(std::string(kLetteringModeNames[mode]) + " " + std::string(kLetteringLayoutNames[layout]));
            const auto r = run_preview(ordinary_view(project),
                                       new_text(shine(static_cast<LetteringMode>(mode), static_cast<LetteringLayout>(layout))));
            expect_new_layer(r, artwork);
            if (!r || !r->preview.can_apply() || mode != 0) continue;
            const std::size_t with_text = r->document["base"]["stones"].size();
            expect_new_layer(run_preview(unified_view(r->document),
                                         new_scatter(scatter_settings("soft_halo", "mixed", "layer-1"))),
                             with_text);
        }
    }
}

// Lettering drawn in Text Studio on a design with no stones yet: the page's raster of a 254 x 101.6 mm
// frame (10 x 4 inches) with two dark block letters.
json text_studio_draft() {
    const json letter = {{"id", "l1"}, {"char", "L"}, {"font", "Arial"}, {"x", 10}, {"y", 20},
                         {"size", 72}, {"rotation", 0}, {"stretch", 100}, {"color", "#112233"}};
    return {{"schema", 1}, {"words", "LI"}, {"effects", json::array()}, {"frameWidthIn", 10}, {"frameHeightIn", 4},
            {"letters", json::array({letter})}};
}

StudioRaster block_letters_raster() {
    std::vector<std::uint8_t> rgba(1000 * 400 * 4, 0);
    const auto block = [&](int x0, int y0, int x1, int y1) {
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                const std::size_t at = (static_cast<std::size_t>(y) * 1000 + static_cast<std::size_t>(x)) * 4;
                rgba[at] = rgba[at + 1] = rgba[at + 2] = 20;
                rgba[at + 3] = 255;
            }
        }
    };
    block(200, 100, 260, 300);
    block(200, 240, 360, 300);
    block(500, 100, 560, 300);
    return StudioRaster{.width = 1000, .height = 400, .rgba = encode_base64(rgba)};
}

TEST(StudioEngineEndToEnd, TextStudioLetteringOnAnEmptyDesign) {
    const StudioLettering settings{.draft = make_shared_json(text_studio_draft()), .mode = "fill", .size = "SS10"};
    const auto r = run_preview(ordinary_view(ordinary_project(json::array(), 254, 101.6)),
                               studio_intent::StudioText{.layer = std::nullopt, .settings = settings,
                                                         .raster = block_letters_raster()});
    expect_new_layer(r, 0);
    if (!r || !r->preview.can_apply()) return;
    const json& layer = r->document["compositionRR06"]["layers"][0];
    EXPECT_EQ(layer["recipe"]["kind"], "studio_text");
    EXPECT_EQ(layer["recipe"]["settings"]["draft"], text_studio_draft());
    EXPECT_EQ(layer["count"], r->document["base"]["stones"].size());
}

// Text Studio lettering in contour rows: the studio's own stones (SS6, SS10) have holes the contour
// engine cuts, so the layer is laid; a stone the studio does not lay (SS34 and SS40, whose holes
// contour rows do not cut) is refused by the studio before any engine runs.
TEST(StudioEngineEndToEnd, TextStudioLetteringInContourRows) {
    struct Case {
        const char* size;
        const char* refusal;  // empty: laid
    };
    const Case cases[] = {
        {"SS6", ""},
        {"SS10", ""},
        {"SS34", "Unsupported Text Studio stone size."},
        {"SS40", "Unsupported Text Studio stone size."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const StudioLettering settings{.draft = make_shared_json(text_studio_draft()), .mode = "contour", .size = c.size};
        const auto r = run_preview(ordinary_view(ordinary_project(json::array(), 254, 101.6)),
                                   studio_intent::StudioText{.layer = std::nullopt, .settings = settings,
                                                             .raster = block_letters_raster()});
        if (*c.refusal != '\0') {
            EXPECT_EQ(r ? std::string() : r.error(), c.refusal);
            continue;
        }
        expect_new_layer(r, 0);
    }
}

}  // namespace
}  // namespace corv
