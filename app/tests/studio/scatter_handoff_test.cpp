// The Text Studio Scatter handoff: a reviewed design checked, its recipes composed again, converted
// and merged into a unified document; and the upkeep of the draft's recipes.

#include "studio/scatter_handoff.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "common/ordered_json_writer.hpp"
#include "studio/effect_fixtures.hpp"

namespace corv {
namespace {

using json = nlohmann::json;
using namespace effect_test;

// Takes a reviewed lettering design through build_scatter_handoff and its recipes through
// update_editable_recipe, and checks the refusals, the merged document and its written text.
// studio_design builds one valid design around a list of recipes, and the tests change it before
// ordered turns it into a value with its member order. The handoff puts the effects' stones and
// colour rows behind those of the lettering. Comparing document_text covers member order, which
// comparing JSON values does not.
json recipe_json(const EffectLayer& r) { return write_effect_layer(r).value(); }

// A reviewed SS10 lettering of 24 holes, 4 mm apart, in the middle of a 5 x 4 inch frame.
json studio_design(json effects) {
    // At 10,000 units per mm the block starts at 49.5, 46.8 and spans 28 by 8 mm, so its centre is
    // 63.5, 50.8, half of 127 by 101.6 mm.
    json stones = block(495'000, 468'000, 8, 3, 40'000);
    // Mode and size stand both in the options and in the draft's settings, and the frame both in
    // mm and in inches (5 x 25.4 = 127, 4 x 25.4 = 101.6). The handoff wants the copies to agree,
    // so a test that changes the mode or the frame in one place gets a refusal.
    return json{
        {"format", "Corvenstead70Development"},
        {"typography", {{"objects", json::array()}, {"excluded", json::array()}}},
        {"integration", {{"color", {{"mode", "auto"}, {"cap", 6}}}}},
        {"base",
         {{"options",
           {{"density", 100},
            {"spaceX", 0},
            {"spaceY", 0},
            {"mode", "filled"},
            {"size", "SS10"},
            {"width", 127.0},
            {"height", 101.6},
            {"diameter", 2.8},
            {"holeExtra", 0.2},
            {"gap", 0.6}}},
          {"layers", json::array({json{{"color", "#112233"}, {"hidden", false}}})},
          {"stones", std::move(stones)},
          {"source",
           {{"textStudioTS07",
             {{"schema", 1},
              {"kind", "CorvensteadTextStudio"},
              {"settings", {{"mode", "filled"}, {"size", "SS10"}}},
              {"composition",
               {{"schema", 1}, {"frameWidthIn", 5}, {"frameHeightIn", 4}, {"effects", std::move(effects)}}}}}}}}}};
}

json two_recipes() {
    return json::array({recipe_json(recipe("effect-1", 1, 1, 40)), recipe_json(recipe("effect-2", 2, 1, 40, true))});
}

// The document as the program holds it: its value and the order it was written in.
OrderedDocument ordered(const json& value) {
    // A plain json object sorts its members by name, so the order is kept beside the value.
    // Writing the value and reading the text back fills both from the same bytes.
    OrderedDocument doc;
    const std::string text = encode_ordered_project_json(value, nullptr).value();
    // ASSERT_TRUE returns without a value, so it cannot be used in a function that returns one.
    EXPECT_TRUE(read_json_with_order(text, doc.value, doc.order));
    return doc;
}

std::string document_text(const OrderedDocument& doc) { return encode_ordered_project_json(doc.value, &doc.order).value(); }

// This helper and the next return references for editing in place. On a non-const json a missing
// member is created as null along the way, so the path must already exist.
json& options(json& doc) { return doc["base"]["options"]; }
json& draft(json& doc) { return doc["base"]["source"]["textStudioTS07"]; }

// Each case makes one change, or raises the cancel flag, on a design that otherwise hands off, and
// the expected text tells which check refused it.
TEST(StudioEffectsHandoff, Checks) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        std::string failure;  // empty: hands off
        bool cancelled = false;
        std::size_t rows = 0;  // when set: the colour rows of the unified document
    };
    const std::string k_frame(kDesignFrameChanged);
    const std::string k_owner(kPreexistingOwnership);
    const std::string k_limit(kScatterColorLimit);
    // Replaces the colour rows by count rows that cycle through the distinct colours: 42 and 2
    // alternate #112200 and #112201. The padding keeps six digits for an index below 10.
    const auto base_rows = [](json& d, int count, int distinct) {
        json rows = json::array();
        for (int i = 0; i < count; ++i) {
            rows.push_back(json{{"color", "#1122" + std::string(i % distinct < 10 ? "0" : "") +
                                              std::to_string(i % distinct)},
                                {"hidden", false}});
        }
        d["base"]["layers"] = rows;
    };
    // Some refusals sit beside a value that passes: the width may be off by 0.0015 mm but not by
    // 0.003 mm. A band of 3 composes but gives a layer without holes, while 81 is refused by the
    // composition itself. Schema 1.0 fails although it equals 1, so the number's type counts.
    const Case cases[] = {
        {"two recipes", [](json&) {}, ""},
        {"cancelled", [](json&) {}, "Effects preview cancelled.", true},
        {"already unified", [](json& d) { d["format"] = "Corvenstead70ADevelopment"; }, std::string(kHandoffNeedsNewDesign)},
        {"a composition already", [](json& d) { d["compositionRR06"] = json::object(); },
         std::string(kHandoffNeedsNewDesign)},
        {"typography objects", [](json& d) { d["typography"]["objects"].push_back(1); },
         std::string(kHandoffNeedsNewDesign)},
        {"draft schema 1.0", [](json& d) { draft(d)["schema"] = 1.0; }, std::string(kMissingStudioDraft)},
        {"draft of another kind", [](json& d) { draft(d)["kind"] = "Text"; }, std::string(kMissingStudioDraft)},
        {"recipe with an extra member", [](json& d) { draft(d)["composition"]["effects"][0]["extra"] = 1; },
         std::string(kInvalidSavedRecipes)},
        {"recipes missing", [](json& d) { draft(d)["composition"].erase("effects"); }, std::string(kInvalidSavedRecipes)},
        {"density 99", [](json& d) { options(d)["density"] = 99; }, std::string(kKeepReviewedOptions)},
        {"another mode than reviewed", [](json& d) { options(d)["mode"] = "outline"; },
         std::string(kKeepReviewedOptions)},
        {"a template hole", [](json& d) { options(d)["templateHole70s"] = 3; }, std::string(kKeepReviewedOptions)},
        {"width 127.0015", [](json& d) { options(d)["width"] = 127.0015; }, ""},
        {"width 127.003", [](json& d) { options(d)["width"] = 127.003; }, k_frame},
        {"frame height missing", [](json& d) { draft(d)["composition"].erase("frameHeightIn"); },
         "Invalid preview geometry field frameHeightIn"},
        {"SS10 with 0.3 allowance", [](json& d) { options(d)["holeExtra"] = 0.3; },
         std::string(kUnsupportedHoleCalibration)},
        {"SS16 lettering",
         [](json& d) {
             // Both copies of the size change together, so they still agree and the hole
             // calibration is what fails.
             options(d)["size"] = "SS16";
             draft(d)["settings"]["size"] = "SS16";
         },
         std::string(kUnsupportedHoleCalibration)},
        {"no colour rows", [](json& d) { d["base"].erase("layers"); }, std::string(kMissingLetteringPalette)},
        {"no stones", [](json& d) { d["base"]["stones"] = json::array(); }, std::string(kGenerateLetteringFirst)},
        {"a composition failure", [](json& d) { draft(d)["composition"]["effects"][1]["band"] = 81; },
         "Unsupported or duplicate effect settings."},
        {"a layer without holes", [](json& d) { draft(d)["composition"]["effects"][1]["band"] = 3; },
         std::string(kEmptyScatterLayer)},
        {"an image owner", [](json& d) { d["base"]["stones"][3]["owner70a"] = "image"; }, ""},
        {"a size owner", [](json& d) { d["base"]["stones"][3]["owner70a"] = "rr06-SS6"; }, k_owner},
        {"a text stone", [](json& d) { d["base"]["stones"][3]["text65"] = "A"; }, k_owner},
        {"a layer stone", [](json& d) { d["base"]["stones"][3]["layerRR06"] = nullptr; }, k_owner},
        {"budget of 5", [](json& d) { d["integration"]["color"]["cap"] = 5; }, std::string(kUnsupportedColorBudget)},
        {"a row without a colour", [](json& d) { d["base"]["layers"][0].erase("color"); },
         std::string(kInvalidRetainedColor)},
        {"six base colours with cap 6", [&](json& d) { base_rows(d, 6, 6); }, k_limit},
        {"42 rows and 6 new ones",
         [&](json& d) {
             // Three recipes bring two rows each, so 42 + 6 = 48 rows still fit. The 42 rows hold
             // just two colours and the cap is raised to 8, which keeps the colour budget from
             // refusing the design.
             base_rows(d, 42, 2);
             d["integration"]["color"]["cap"] = 8;
             draft(d)["composition"]["effects"].push_back(recipe_json(recipe("effect-3", 3, 1, 40)));
         },
         "",
         false,
         48},
        {"44 rows and 6 new ones",
         [&](json& d) {
             // With the same colours and recipes, 44 + 6 = 50 rows are too many, so rows are
             // limited apart from distinct colours.
             base_rows(d, 44, 2);
             d["integration"]["color"]["cap"] = 8;
             draft(d)["composition"]["effects"].push_back(recipe_json(recipe("effect-3", 3, 1, 40)));
         },
         k_limit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json design = studio_design(two_recipes());
        c.change(design);
        const CancelFlag cancel = make_cancel_flag();
        if (c.cancelled) raise_cancel_flag(cancel);
        auto handed = build_scatter_handoff(ordered(design), cancel);
        if (c.failure.empty()) {
            ASSERT_TRUE(handed) << handed.error();
            if (c.rows != 0) {
                EXPECT_EQ(handed->value["base"]["layers"].size(), c.rows);
            }
        } else {
            ASSERT_FALSE(handed);
            EXPECT_EQ(handed.error(), c.failure);
        }
    }
}

TEST(StudioEffectsHandoff, NoRecipesLeavesTheDesignAsItIs) {
    json design = studio_design(json::array());
    // Density 99 is refused when there are recipes; here it passes, because an empty list is
    // settled without the option check.
    options(design)["density"] = 99;
    const OrderedDocument doc = ordered(design);
    auto handed = build_scatter_handoff(doc, make_cancel_flag());
    ASSERT_TRUE(handed) << handed.error();
    EXPECT_EQ(document_text(*handed), document_text(doc));
}

TEST(StudioEffectsHandoff, MergesTheEffectsIntoAUnifiedDocument) {
    json design = studio_design(two_recipes());
    // Present with a null value, to see that the handoff removes the member itself and not just
    // its content.
    design["base"]["mixed70a"] = nullptr;
    // Stone 2 already has an id and keeps it; a stone without one is named by its index, as stone
    // 7 shows.
    design["base"]["stones"][2]["id70a"] = "s70a-kept";
    auto handed = build_scatter_handoff(ordered(design), make_cancel_flag());
    ASSERT_TRUE(handed) << handed.error();
    const json& doc = handed->value;

    EXPECT_EQ(doc["format"], "Corvenstead70ADevelopment");
    EXPECT_FALSE(doc["base"].contains("mixed70a"));
    const json& stones = doc["base"]["stones"];
    // Fatal, because index 24, the first stone after the lettering, is read below.
    ASSERT_GT(stones.size(), 24u);
    EXPECT_EQ(stones[7]["id70a"], "s70a-rr06-base-7");
    EXPECT_EQ(stones[7]["owner70a"], "image");
    EXPECT_EQ(stones[2]["id70a"], "s70a-kept");
    EXPECT_EQ(stones[24]["id70a"], "s70a-rr06-layer-1-0");
    EXPECT_EQ(stones[24]["layerRR06"], "layer-1");
    const json& rows = doc["base"]["layers"];
    EXPECT_EQ(rows[0]["color"], "#112233");
    EXPECT_GT(rows.size(), 1u);

    const json& objects = doc["mixed"]["objects"];
    EXPECT_EQ(doc["mixed"]["version"], 1);
    EXPECT_EQ(doc["mixed"]["catalog70s"], "nominal70s-v1");
    // The lettering becomes the owner image, described by its reviewed size and allowance. The
    // diameter is compared exactly, so the expected value is written as the sum of the two.
    EXPECT_EQ(objects["image"], (json{{"kind", "image"},
                                      {"size", "SS10"},
                                      {"diameter70s", 2.8},
                                      {"holeExtra", 0.2},
                                      {"holeDiameter70s", 2.8 + 0.2}}));
    EXPECT_TRUE(objects.contains("rr06-SS6"));

    const json& composition = doc["compositionRR06"];
    EXPECT_EQ(composition["schema"], 1);
    EXPECT_EQ(composition["next"], 2);
    ASSERT_EQ(composition["layers"].size(), 2u);
    std::size_t counted = 0;
    for (std::size_t i = 0; i < 2; ++i) {
        const json& layer = composition["layers"][i];
        EXPECT_EQ(layer["id"], "layer-" + std::to_string(i + 1));
        EXPECT_EQ(layer["recipe"]["kind"], "studio_scatter");
        // Each layer carries the full recipe it came from, in the order of the draft's list.
        EXPECT_EQ(layer["recipe"]["settings"], two_recipes()[i]);
        EXPECT_EQ(layer["visible"], true);
        counted += layer["count"].get<std::size_t>();
    }
    // The merge neither loses nor adds a stone: the layers' counts and the 24 lettering stones
    // make up the whole list.
    EXPECT_EQ(counted + 24, stones.size());

    // Every stone of the unified document keeps its clearance: SS10 lettering, effect holes 0.6 mm
    // apart (both clearances are 0.6 mm here).
    std::vector<Hole> holes;
    for (const json& s : stones) {
        // The radius is worked out from the owner: SS6 is 1.1, SS10 is 1.5 and any other owner is
        // taken as 2.0. Stones without layerRR06 are the SS10 lettering.
        const double radius = s.contains("layerRR06") ? (s["owner70a"] == "rr06-SS6" ? 1.1 : (s["owner70a"] == "rr06-SS10" ? 1.5 : 2.0)) : 1.5;
        holes.push_back({units(s["x"].get<double>()), units(s["y"].get<double>()), units(radius),
                         s.contains("layerRR06")});
    }
    // Both limits are 0.6 mm at 10,000 units per mm, and an empty text means that no conflict was
    // found.
    EXPECT_EQ(first_conflict(holes, 6'000, 6'000), "");

    // The same design handed off again gives the same bytes.
    auto again = build_scatter_handoff(ordered(design), make_cancel_flag());
    ASSERT_TRUE(again);
    EXPECT_EQ(document_text(*again), document_text(*handed));
}

TEST(StudioEffectsRecipeUpkeep, ReplaceAndRemove) {
    json effects = two_recipes();
    effects.push_back(recipe_json(recipe("effect-3", 3)));
    const OrderedDocument original = ordered(studio_design(effects));

    // Replaced: the ten members in their order, in the recipe's place.
    OrderedDocument doc = original;
    EffectLayer changed = recipe("effect-2", 2, 0.5, 40, true, "#010203", "#040506");
    changed.visible = false;
    ASSERT_TRUE(update_editable_recipe(doc, changed, false));
    // Refers into doc.value, so it is no longer valid once doc is assigned again.
    const json& list = draft(doc.value)["composition"]["effects"];
    EXPECT_EQ(list[1], recipe_json(changed));
    // Searched in the text, since the order of members and the form of numbers, such as 40.0, do
    // not show when values are compared.
    EXPECT_NE(document_text(doc).find(R"({"id":"effect-2","seed":2,"color":"#010203","secondary":"#040506","density":0.5,)"
                                R"("band":40.0,"direction":0.0,"bias":0.0,"mixed":true,"visible":false})"),
              std::string::npos)
        << document_text(doc);

    // Removed: the others keep their order.
    doc = original;
    ASSERT_TRUE(update_editable_recipe(doc, recipe("effect-1", 1), true));
    const json& rest = draft(doc.value)["composition"]["effects"];
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0]["id"], "effect-2");
    EXPECT_EQ(rest[1]["id"], "effect-3");
    // The value and its order are stored apart, so the written text is checked after the removal
    // as well.
    EXPECT_LT(document_text(doc).find(R"("id":"effect-2")"), document_text(doc).find(R"("id":"effect-3")"));

    // Refused: the list stays as it was.
    json twice = studio_design(two_recipes());
    // Two recipes with one id leave no single one to replace, so the call refuses and changes
    // nothing.
    draft(twice)["composition"]["effects"][1]["id"] = "effect-1";
    doc = ordered(twice);
    const std::string before = document_text(doc);
    auto inconsistent = update_editable_recipe(doc, recipe("effect-1", 1), false);
    ASSERT_FALSE(inconsistent);
    EXPECT_EQ(inconsistent.error(), kEditableRecipeInconsistent);
    EXPECT_EQ(document_text(doc), before);
    auto unknown = update_editable_recipe(doc, recipe("effect-9", 1), true);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), kEditableRecipeInconsistent);

    json bare = studio_design(two_recipes());
    // Without the list the error is a different one from that for a list in which the recipe
    // cannot be settled.
    draft(bare)["composition"].erase("effects");
    doc = ordered(bare);
    auto missing = update_editable_recipe(doc, recipe("effect-1", 1), true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), kEditableRecipeMissing);
}

TEST(StudioEffectsHandoff, SmallHelpers) {
    EXPECT_FALSE(is_non_image_owner(nullptr));
    EXPECT_FALSE(is_non_image_owner("image"));
    // Case counts, so Image is some other owner. So is 0, which is falsy but not null.
    EXPECT_TRUE(is_non_image_owner("Image"));
    EXPECT_TRUE(is_non_image_owner(0));

    EXPECT_TRUE(has_empty_effect_layer(json::array({json{{"stones", json::array({1})}}, 3})));
    EXPECT_TRUE(has_empty_effect_layer(json::array({json{{"stones", json::array()}}})));
    EXPECT_FALSE(has_empty_effect_layer(json::array({json{{"stones", json::array({1})}}})));

    // Hidden rows count too, and the two spellings of one colour merge, so three rows give two
    // colours.
    auto colors = collect_retained_colors(json::parse(
        R"([{"color":"#AABBCC","hidden":true},{"color":"#aabbcc"},{"color":"#000000"}])"));
    ASSERT_TRUE(colors);
    EXPECT_EQ(*colors, (std::set<std::string>{"#000000", "#aabbcc"}));
    // One bad colour refuses the whole list, even after a good one.
    EXPECT_EQ(collect_retained_colors(json::parse(R"([{"color":"#000000"},{"color":"red"}])")).error(),
              kInvalidRetainedColor);

    // As many layers as the shorter list; missing summary members are null.
    auto layers = build_studio_scatter_layers(json::parse(R"([{"id":"layer-1"},{"id":"layer-2"}])"),
                                              {recipe("effect-1", 1)});
    ASSERT_TRUE(layers);
    ASSERT_EQ(layers->size(), 1u);
    EXPECT_EQ((*layers)[0]["count"], nullptr);
    EXPECT_EQ((*layers)[0]["visible"], nullptr);
    EXPECT_EQ((*layers)[0]["recipe"]["kind"], "studio_scatter");
}

}  // namespace
}  // namespace corv
