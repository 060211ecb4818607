/*
 * Checks how one setting intent becomes a list of changes to the stored options or source, and how
 * intents are read from JSON. The change tests start from default_options and image_source, alter
 * a copy where needed, and pass both with an intent to artwork_setting_changes_g148 through
 * changes_of or error_of. Those helpers turn the result into plain JSON or text, so a test can
 * compare the list, order included, or the exact refusal sentence. Gap values expected later, such
 * as 0.82 for a 3.9 stone, are the presets checked in the first test. The reader tests stand apart
 * and stop at the parsed variant.
 */
#include "artwork/artwork_settings.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/json_equal.hpp"

namespace corv {
namespace {

using nlohmann::json;
namespace ai = artwork_intent;

// The physical settings of the default project.
json default_options() {
    // These numbers fit together: 2.8 is the SS10 diameter, and with a hole allowance of 0.2 the
    // 0.6 gap is the second spacing preset. Changing one of them alters what the size, diameter
    // and spacing tests expect.
    return json::parse(R"({"width":254,"height":254,"size":"SS10","diameter":2.8,"holeExtra":0.2,"gap":0.6,
        "density":100,"detail":65,"threshold":220,"edge":35,"minFeature":1,"mode":"fill","white":245,
        "brightness":0,"contrast":0,"rotation":0,"scale":100,"offsetX":0,"offsetY":0,"cropL":0,"cropR":0,
        "cropT":0,"cropB":0,"invert":false,"ignoreWhite":true})");
}

// The single cluster is not manual, so colour changes are allowed by default. pendingAuto147 gives
// ColourSettings a key to see removed.
json image_source() {
    return json::parse(R"({"type":"image","data":"data:image/png;base64,AAAA","colorSettings":{"mode":"auto",
        "maxColors":4,"clusters":[{"id":"c1","manual":false}],"pendingAuto147":true}})");
}

// Changes as [[path...], value] pairs, for whole-list comparisons.
json as_json(const SettingChanges& changes) {
    json out = json::array();
    // json::array fixes the type, because a braced list whose items are two-element lists starting
    // with a string would become an object.
    for (const SettingChange& c : changes) out.push_back(json::array({c.path, *c.value}));
    return out;
}

json changes_of(const ArtworkSettingIntent& intent, const json& options = default_options(),
                const json& source = image_source()) {
    auto r = artwork_setting_changes_g148(intent, options, source);
    // The streamed r.error() is evaluated only when the check fails, so it is not read from a
    // successful result.
    EXPECT_TRUE(r) << r.error();
    // The null returned after a refusal differs from the empty array that means no change, so a
    // failed call cannot pass for an unchanged setting.
    return r ? as_json(*r) : json();
}

std::string error_of(const ArtworkSettingIntent& intent, const json& options = default_options(),
                     const json& source = image_source()) {
    auto r = artwork_setting_changes_g148(intent, options, source);
    // An unexpected success gives a marker that matches none of the expected sentences, so the
    // comparison fails without reading an absent error.
    return r ? "<changes>" : r.error();
}

// One expected option change: opt("gap", 0.6) gives [["options","gap"],0.6].
json opt(const char* key, json value) { return json::array({json::array({"options", key}), std::move(value)}); }

// Prints both documents on a mismatch, since the failure is located here and not at the calling
// test.
void expect_same(const json& got, const json& want) {
    EXPECT_TRUE(json_values_equal_numeric(got, want)) << got.dump() << "\n  vs " << want.dump();
}

TEST(SpacingPresets, DefaultAndDerivedStones) {
    // The gaps run tight, classic, standard, open, from smallest to largest. The comparison is
    // exact, so results must equal these two-decimal values with no floating-point residue.
    EXPECT_EQ(*spacing_presets(2.8, 0.2), (SpacingPresets{0.51, 0.6, 0.9, 1.1}));
    EXPECT_EQ(*spacing_presets(3.9, 0.2), (SpacingPresets{0.51, 0.82, 1.23, 1.51}));
    EXPECT_EQ(spacing_presets(8.5, 0.2)->at(0), 0.87);
    // Values just outside each limit: the diameter runs from 0.8 to 12 and the hole allowance from
    // 0 to 2, ends included. NaN has its own row because it compares false with either bound.
    for (const auto& [d, h] : std::vector<std::pair<double, double>>{{0.79, 0}, {12.01, 0}, {2, -0.1}, {2, 2.01},
                                                                     {std::nan(""), 0}}) {
        EXPECT_EQ(spacing_presets(d, h).error(), "Invalid native spacing dimensions") << d << " " << h;
    }
    EXPECT_TRUE(spacing_presets(0.8, 0));
    EXPECT_TRUE(spacing_presets(12, 2));
}

TEST(ArtworkSettings, NumberEqualToTheStoredOptionChangesNothing) {
    // The stored diameter is already 2.8, so nothing is listed, not even the size and gap that a
    // diameter edit otherwise brings along.
    EXPECT_EQ(changes_of(ai::Number{NumberSettingField::diameter, 2.8}), json::array());
    EXPECT_EQ(changes_of(ai::Number{NumberSettingField::width, 254.0}), json::array());  // stored as an integer
    expect_same(changes_of(ai::Number{NumberSettingField::width, 300}), json::array({opt("width", 300.0)}));
}

TEST(ArtworkSettings, DiameterMovesTheGapAlongItsPreset) {
    // A gap equal to a preset keeps its place: 0.6 is the second preset for 2.8, so it becomes
    // 0.82, the second for 3.9. The size turns to custom even though 3.9 is also the SS16
    // diameter.
    expect_same(changes_of(ai::Number{NumberSettingField::diameter, 3.9}),
                json::array({opt("diameter", 3.9), opt("size", "custom"), opt("gap", 0.82)}));
    json custom = default_options();
    custom["gap"] = 0.55;
    // 0.55 matches no preset and is not below 0.51, the tightest gap for the new stone, so it is
    // kept. The gap is still listed although its value stays the same.
    expect_same(changes_of(ai::Number{NumberSettingField::diameter, 3.9}, custom),
                json::array({opt("diameter", 3.9), opt("size", "custom"), opt("gap", 0.55)}));
    // At 8.5 the tightest preset is 0.87, so the custom 0.55 is raised to it.
    expect_same(changes_of(ai::Number{NumberSettingField::diameter, 8.5}, custom),
                json::array({opt("diameter", 8.5), opt("size", "custom"), opt("gap", 0.87)}));
    // A hole allowance change follows the gap too, without touching the size.
    json open = default_options();
    // 1.1 is the fourth preset for 2.8 and 0.2, so index 3 of the presets for the new allowance is
    // expected.
    open["gap"] = 1.1;
    expect_same(changes_of(ai::Number{NumberSettingField::holeExtra, 1.0}, open),
                json::array({opt("holeExtra", 1.0), opt("gap", spacing_presets(2.8, 1.0)->at(3))}));
}

TEST(ArtworkSettings, RangeSentences) {
    struct Case {
        NumberSettingField field;
        double value;
        const char* sentence;
    };
    // Each sentence carries the option's own name and both limits, joined by an en dash. The NaN
    // row gets the same sentence, which a test of the form value < min || value > max would let
    // through.
    const std::vector<Case> cases = {
        {NumberSettingField::gap, 0.05, "Native gap must be within 0.1\u201310"},
        {NumberSettingField::density, 150, "Native density must be within 10\u2013100"},
        {NumberSettingField::brightness, -101, "Native brightness must be within -100\u2013100"},
        {NumberSettingField::diameter, 12.5, "Native diameter must be within 0.8\u201312"},
        {NumberSettingField::cropB, 45.01, "Native cropB must be within 0\u201345"},
        {NumberSettingField::edge, 0, "Native edge must be within 1\u2013255"},
        {NumberSettingField::rotation, std::nan(""), "Native rotation must be within -180\u2013180"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(ai::Number{c.field, c.value}), c.sentence);
    // Both ends belong to the range: 45 and -180 are accepted and, since the stored values are 0,
    // give a change.
    expect_same(changes_of(ai::Number{NumberSettingField::cropB, 45}), json::array({opt("cropB", 45.0)}));
    expect_same(changes_of(ai::Number{NumberSettingField::rotation, -180}), json::array({opt("rotation", -180.0)}));
}

TEST(ArtworkSettings, MissingPhysicalSettings) {
    // A new diameter needs the stored hole allowance to work out the presets, so a valid number
    // can still be refused over another option.
    json no_hole = default_options();
    no_hole.erase("holeExtra");
    EXPECT_EQ(error_of(ai::Number{NumberSettingField::diameter, 3.9}, no_hole), "Missing native hole extra");
    // A number held as text counts as missing and is not converted.
    json text_diameter = default_options();
    text_diameter["diameter"] = "2.8";
    EXPECT_EQ(error_of(ai::Number{NumberSettingField::holeExtra, 0.5}, text_diameter), "Missing native diameter");
    EXPECT_EQ(error_of(ai::Spacing{ArtworkSpacingPreset::open}, text_diameter), "Missing native diameter");
    json no_gap = default_options();
    no_gap["gap"] = nullptr;
    EXPECT_EQ(error_of(ai::Number{NumberSettingField::diameter, 3.9}, no_gap), "Missing native gap");
    // 20 is a number, so it is not reported as missing, but it exceeds the limit of 12 and the
    // sentence from spacing_presets comes back.
    json odd_stone = default_options();
    odd_stone["diameter"] = 20;
    EXPECT_EQ(error_of(ai::Number{NumberSettingField::holeExtra, 0.5}, odd_stone), "Invalid native spacing dimensions");
}

TEST(ArtworkSettings, SpacingPresetSetsTheGap) {
    expect_same(changes_of(ai::Spacing{ArtworkSpacingPreset::standard}), json::array({opt("gap", 0.9)}));
    // Unlike a diameter edit, choosing classic while the gap is already 0.6 lists nothing.
    expect_same(changes_of(ai::Spacing{ArtworkSpacingPreset::classic}), json::array());
    expect_same(changes_of(ai::Spacing{ArtworkSpacingPreset::tight}), json::array({opt("gap", 0.51)}));
}

TEST(ArtworkSettings, NominalSizes) {
    // Choosing the stored size again still lists all three changes, in the order size, diameter,
    // gap.
    expect_same(changes_of(ai::Size{"SS10"}),
                json::array({opt("size", "SS10"), opt("diameter", 2.8), opt("gap", 0.6)}));
    expect_same(changes_of(ai::Size{"SS16"}),
                json::array({opt("size", "SS16"), opt("diameter", 3.9), opt("gap", 0.82)}));
    // custom brings no diameter of its own, so the stored 2.8 stays. For the same reason it is
    // refused below once that option is erased.
    expect_same(changes_of(ai::Size{"custom"}),
                json::array({opt("size", "custom"), opt("diameter", 2.8), opt("gap", 0.6)}));
    // Names must match exactly, case included.
    for (const char* bad : {"SS7", "ss10", "", "Custom"}) {
        EXPECT_EQ(error_of(ai::Size{bad}), "Choose a supported nominal stone size; use diameter for custom stones")
            << bad;
    }
    json no_diameter = default_options();
    no_diameter.erase("diameter");
    EXPECT_EQ(error_of(ai::Size{"custom"}, no_diameter), "Missing native diameter");
}

TEST(ArtworkSettings, FlagAndModeAlwaysYieldTheirChange) {
    // ignoreWhite is already true and mode already fill, yet both are listed: the equality
    // shortcut for numbers does not apply to these kinds.
    expect_same(changes_of(ai::Flag{FlagSettingField::ignoreWhite, true}), json::array({opt("ignoreWhite", true)}));
    expect_same(changes_of(ai::Flag{FlagSettingField::invert, true}), json::array({opt("invert", true)}));
    expect_same(changes_of(ai::Mode{ArtworkMode::fill}), json::array({opt("mode", "fill")}));
    expect_same(changes_of(ai::Mode{ArtworkMode::contour}), json::array({opt("mode", "contour")}));
}

TEST(ArtworkSettings, ColourSettings) {
    const json changes = changes_of(ai::SingleColor{"#ABCDEF"});
    // This has to stop the test, because indexing a const json array does not check the range.
    ASSERT_EQ(changes.size(), 1U);
    // The whole colorSettings object is replaced as one value, so untouched keys such as maxColors
    // have to be carried over into it.
    EXPECT_EQ(changes[0][0], json::array({"source", "colorSettings"}));
    const json& settings = changes[0][1];
    EXPECT_EQ(settings.at("singleColor"), "#abcdef");
    EXPECT_FALSE(settings.contains("pendingAuto147"));
    EXPECT_EQ(settings.at("maxColors"), 4);

    // Length, the leading # and the digits are checked separately: "abcdefg" has the right length
    // of seven but no #, and "#abcdeg" fails on its last digit.
    for (const char* bad : {"#abc", "abcdefg", "#abcdeg", "#ABCDEF0", ""}) {
        EXPECT_EQ(error_of(ai::SingleColor{bad}), "Choose a six-digit native stone color") << bad;
    }
    // 7 and 9 are refused while 8 is accepted below, so the limit is a set of allowed values and
    // not a plain range.
    for (std::uint8_t bad : {std::uint8_t{7}, std::uint8_t{9}, std::uint8_t{1}, std::uint8_t{0}}) {
        EXPECT_EQ(error_of(ai::ColorLimit{bad}), "Unsupported native source-color budget");
    }
    EXPECT_EQ(changes_of(ai::ColorLimit{8})[0][1].at("maxColors"), 8);
    EXPECT_EQ(changes_of(ai::ColorMode{ColorModeSetting::automatic})[0][1].at("mode"), "auto");
    EXPECT_EQ(changes_of(ai::Foreground{ForegroundSetting::stencil})[0][1].at("foreground70d"), "stencil");
    EXPECT_EQ(changes_of(ai::OutlineColor{OutlineColorSetting::single})[0][1].at("outlineColor"), "single");

    // A source without colour settings starts from an empty object.
    const json bare{{"type", "sample"}};
    EXPECT_EQ(changes_of(ai::ColorLimit{3}, default_options(), bare)[0][1], json({{"maxColors", 3}}));
    json null_settings = bare;
    null_settings["colorSettings"] = nullptr;
    EXPECT_EQ(changes_of(ai::ColorLimit{3}, default_options(), null_settings)[0][1], json({{"maxColors", 3}}));
}

TEST(ArtworkSettings, ColourSettingsNeedImportedArtworkWithoutManualMappings) {
    const char* import_first = "Import native artwork before changing its colors";
    // Null, a text source, an array and an object without a type all get the same sentence, so the
    // source may not be assumed to be an object.
    for (const json& source : {json(nullptr), json{{"type", "text"}}, json::array(), json{{"data", "x"}}}) {
        EXPECT_EQ(error_of(ai::ColorMode{ColorModeSetting::single}, default_options(), source), import_first);
    }
    json manual = image_source();
    // One manual cluster is enough to block the change, even beside c1, which is not manual.
    manual["colorSettings"]["clusters"].push_back(json{{"id", "c2"}, {"manual", true}});
    EXPECT_EQ(error_of(ai::SingleColor{"#000000"}, default_options(), manual),
              "Native manual source mappings remain protected; color-choice replacement is guarded");
    // The number 1 does not mark a cluster as manual; the value has to be the boolean true.
    json truthy_only = image_source();
    truthy_only["colorSettings"]["clusters"].push_back(json{{"id", "c2"}, {"manual", 1}});
    EXPECT_EQ(changes_of(ai::SingleColor{"#000000"}, default_options(), truthy_only).size(), 1U);
    // Text in place of the settings object is refused, whereas null or an absent key starts a new
    // object.
    json broken = image_source();
    broken["colorSettings"] = "auto";
    EXPECT_EQ(error_of(ai::SingleColor{"#000000"}, default_options(), broken),
              "Unsupported native source color settings");
}

TEST(ArtworkSettingIntentReader, ReadsEveryKind) {
    // kind is the index of the alternative in the variant, which is also the number accepted for
    // setting: 1 means number in both.
    struct Case {
        const char* text;
        std::size_t kind;
    };
    // Keys may come in any order, an array gives its parts by position, and a named choice may be
    // given by index, as in outline_color 1.
    const std::vector<Case> cases = {
        {R"({"setting":"spacing","value":"open"})", 0},
        {R"({"value":12,"field":"cropL","setting":"number"})", 1},
        {R"({"setting":"flag","field":"invert","value":true})", 2},
        {R"({"setting":"mode","value":"silhouette"})", 3},
        {R"({"setting":"size","value":"SS40"})", 4},
        {R"({"setting":"color_mode","value":"limited"})", 5},
        {R"({"setting":"color_limit","value":8})", 6},
        {R"({"setting":"single_color","hex":"#010203"})", 7},
        {R"({"setting":"foreground","value":"stencil"})", 8},
        {R"({"setting":"outline_color","value":1})", 9},
        {R"(["number","gap",0.7])", 1},
        {R"({"setting":1,"field":20,"value":1})", 1},
    };
    for (const Case& c : cases) {
        auto r = read_artwork_setting_intent(json::parse(c.text));
        ASSERT_TRUE(r) << c.text << ": " << r.error();
        EXPECT_EQ(r->index(), c.kind) << c.text;
    }
    auto number = read_artwork_setting_intent(json::parse(R"({"setting":"number","field":"cropL","value":12})"));
    EXPECT_EQ(std::get<ai::Number>(*number).value, 12.0);
    EXPECT_EQ(std::get<ai::Number>(*number).field, NumberSettingField::cropL);
    // Field 20 is cropB, so the 21 among the refusals is one past the end.
    auto by_index = read_artwork_setting_intent(json::parse(R"({"setting":1,"field":20,"value":1})"));
    EXPECT_EQ(std::get<ai::Number>(*by_index).field, NumberSettingField::cropB);
}

TEST(ArtworkSettingIntentReader, Refusals) {
    // 256 does not fit the eight-bit limit, and a flag does not take 1 for true. Missing and
    // surplus keys are refused as well, so a declaration must match its kind exactly.
    const std::vector<const char*> refused = {
        R"({"setting":"color_limit","value":256})",
        R"({"setting":"color_limit","value":8.5})",
        R"({"setting":"number","field":"cropX","value":1})",
        R"({"setting":"number","field":21,"value":1})",
        R"({"setting":"flag","field":"invert","value":1})",
        R"({"setting":"spacing","value":"loose"})",
        R"({"setting":"spacing"})",
        R"({"setting":"spacing","value":"open","extra":1})",
        R"({"setting":"twist","value":1})",
        R"({"setting":10,"value":1})",
        R"({"value":"open"})",
        R"(["number","gap"])",
        R"("spacing")",
    };
    for (const char* text : refused) EXPECT_FALSE(read_artwork_setting_intent(json::parse(text))) << text;
    EXPECT_EQ(read_artwork_setting_intent(json::parse(R"({"setting":10,"value":1})")).error(),
              "invalid value: integer `10`, expected variant index 0 <= i < 10");
    // The message has to quote the rejected name and also offer the accepted ones, for which cropB
    // stands as a sample.
    const std::string unknown_field =
        read_artwork_setting_intent(json::parse(R"({"setting":"number","field":"cropX","value":1})")).error();
    EXPECT_NE(unknown_field.find("cropX"), std::string::npos);
    EXPECT_NE(unknown_field.find("`cropB`"), std::string::npos);
}

}  // namespace
}  // namespace corv
