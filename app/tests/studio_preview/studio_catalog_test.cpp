// The studio's font and preset catalogue, and the lettering report's JSON form where a report holds
// what the engine leaves unset or cannot measure.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "scatter/effect_presets.hpp"
#include "studio_preview/studio_catalog.hpp"
#include "studio_preview/studio_fixtures.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// These tests compare the JSON built for the page with its sources: the fonts with the font table
// and the page's files, the presets with build_effect_presets, and the lettering report with the
// struct it is written from. The font and preset lists must keep table order, because the checks
// compare them element by element. No state is shared between the tests, so they can run in any
// order.
TEST(StudioStagesCatalog, FontsArePagesFilesInTableOrder) {
    EXPECT_EQ(studio_catalog(studio_test::page_assets().contains).at("fonts"), json::array({"Arial", "Arial Bold"}));
    EXPECT_EQ(studio_catalog(studio_test::page_assets({"/assets/LiberationSans-Regular.ttf"}).contains).at("fonts"),
              json::array({"Arial Bold"}));
    // With no files present the list is still an array, empty and not null.
    EXPECT_EQ(studio_catalog(AssetPresence{}).at("fonts"), json::array());

    const AssetPresence page = studio_test::page_assets().contains;
    EXPECT_EQ(find_studio_font_file("Arial Bold", page), "/assets/LiberationSans-Bold.ttf");
    // Lookup is exact, so another case ("arial") or a trailing space finds nothing. A family in
    // the table, such as "Segoe Script", is also absent when the page has no file for it.
    for (const char* absent : {"arial", "Arial ", "Georgia", "Times New Roman", "Segoe Script", "Impact", ""}) {
        EXPECT_EQ(find_studio_font_file(absent, page), std::nullopt) << absent;
    }
    // The stored family names stay the table's eight.
    ASSERT_EQ(kStudioFontTable.size(), 8u);
    EXPECT_EQ(kStudioFontTable[4].family, "Segoe Script");
}

TEST(StudioStagesCatalog, PresetsInTableOrderWithTheirColours) {
    const json presets = studio_catalog(studio_test::page_assets().contains).at("presets");
    const std::vector<EffectPreset> table = build_effect_presets();
    ASSERT_EQ(presets.size(), 18u);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const EffectPreset& p = table[i];
        json colors = json::array({p.color1, p.color2});
        // The third colour is optional, so an entry has two or three colours and no null
        // placeholder.
        if (p.color3) colors.push_back(*p.color3);
        EXPECT_EQ(presets[i], (json{{"id", p.id}, {"name", p.name}, {"family", p.category}, {"colors", colors}}));
    }
    EXPECT_EQ(presets[0].at("id"), "soft_halo");
    EXPECT_EQ(presets[0].at("name"), "Soft Halo");

    // An empty second colour is left out as well, so the list shrinks to one entry and does not
    // carry an empty string.
    EffectPreset single = table[0];
    single.color2.clear();
    single.color3.reset();
    EXPECT_EQ(preset_catalog_entry(single).at("colors"), json::array({table[0].color1}));
}

TEST(StudioStagesReport, UnsetAndUnmeasuredValuesAreNull) {
    LetteringReport report;
    report.text = "II";
    report.min_counter_inradius_mm.reset();
    // JSON has no NaN or infinity. The json type would hold them as floats, for which is_null is
    // false, so the writer itself has to put null.
    report.kerning_delta_mm = std::numeric_limits<double>::quiet_NaN();
    report.quality.nn1_cv = std::numeric_limits<double>::infinity();
    report.compatibility.recommended_stone_size.reset();
    const json written = lettering_report_to_json(report).value();
    EXPECT_EQ(written.size(), 36u);
    EXPECT_TRUE(written.at("min_counter_inradius_mm").is_null());
    EXPECT_TRUE(written.at("kerning_delta_mm").is_null());
    EXPECT_TRUE(written.at("quality").at("nn1_cv").is_null());
    EXPECT_TRUE(written.at("compatibility").at("recommended_stone_size").is_null());
    EXPECT_EQ(written.at("warnings"), json::array());
    EXPECT_EQ(written.at("text"), "II");
    // A measured zero stays a number; only unset or non-finite values become null.
    EXPECT_EQ(written.at("stroke_w_med_mm"), 0.0);

    report.min_counter_inradius_mm = 0.75;
    report.compatibility.recommended_stone_size = "SS6";
    report.warnings = {"first", "second"};
    const json set = lettering_report_to_json(report).value();
    EXPECT_EQ(set.at("min_counter_inradius_mm"), 0.75);
    EXPECT_EQ(set.at("compatibility").at("recommended_stone_size"), "SS6");
    EXPECT_EQ(set.at("warnings"), json::array({"first", "second"}));
}

}  // namespace
}  // namespace corv
