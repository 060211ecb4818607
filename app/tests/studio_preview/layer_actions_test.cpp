// Showing, hiding, recolouring and removing a studio layer on the preview's copies: which rows are
// appended, which stones move, which layers refuse, and the Text Studio draft kept in step.

#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "studio_preview/layer_actions.hpp"
#include "studio_preview/stage_checks.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

EffectLayer studio_effect() {
    return EffectLayer{.id = "fx-1", .seed = 7, .color = "#112233", .secondary = "#445566", .density = 0.5,
                       .band = 6, .direction = 0, .bias = 0, .mixed = true, .visible = true};
}

CompositionLayer layer_of(const char* id, std::uint64_t count, Recipe recipe) {
    CompositionLayer layer;
    layer.id = id;
    layer.count = count;
    layer.recipe = std::move(recipe);
    return layer;
}

Lettering lettering_recipe(const char* color) {
    Lettering l;
    l.text = "A";
    l.color = color;
    return l;
}

Effect effect_around(const char* target) {
    Effect e;
    e.preset = "soft_halo";
    e.target = target;
    return e;
}

StudioLettering studio_lettering() {
    StudioLettering l;
    l.mode = "auto";
    l.size = "SS10";
    return l;
}

json stone(const char* layer, std::uint64_t row, double x) {
    return json{{"layerRR06", layer}, {"color", row}, {"x", x}, {"y", 5.0}, {"homeX", x}, {"homeY", 5.0}};
}

// layer-1 text (stones on rows 0 and 1), layer-2 a Scatter effect around layer-1 (row 0, shared),
// layer-3 a Text Studio effect kept in the draft (row 2), layer-4 Text Studio lettering (row 3); one
// artwork stone on row 0.
struct Design {
    json stones = json::array({stone("layer-1", 0, 1), stone("layer-2", 0, 2), stone("layer-1", 1, 3),
                               json{{"color", 0}, {"x", 4.0}, {"y", 5.0}}, stone("layer-3", 2, 5),
                               stone("layer-1", 1, 6), stone("layer-4", 3, 7)});
    json rows = json::array({json{{"color", "#000000"}, {"hidden", false}}, json{{"color", "#ff0000"}, {"hidden", true}},
                             json{{"color", "#112233"}, {"hidden", false}}, json{{"color", "#00ff00"}, {"hidden", false}}});
    Composition composition{
        .schema = 1,
        .next = 4,
        .layers = {
            layer_of("layer-1", 3, lettering_recipe("#000000")),
            layer_of("layer-2", 1, effect_around("layer-1")),
            layer_of("layer-3", 1, studio_effect()),
            layer_of("layer-4", 1, studio_lettering()),
        }};
    OrderedDocument envelope{
        .value = json{{"base", {{"source", {{"textStudioTS07", {{"composition", {{"effects", json::array()}}}}}}}}}},
        .order = {}};

    Design() { draft_effects().push_back(*write_effect_layer(studio_effect())); }
    json& draft_effects() { return envelope.value["base"]["source"]["textStudioTS07"]["composition"]["effects"]; }
    LayerActionCopies copies() { return {stones, rows, composition, envelope}; }
    const CompositionLayer* layer(std::string_view id) const {
        for (const auto& l : composition.layers)
            if (l.id == id) return &l;
        return nullptr;
    }
};

TEST(StudioEngineLayerActions, HidingAndShowingAppendsOneRowPerOldRow) {
    Design d;
    ASSERT_TRUE(apply_visibility(d.copies(), {.layer = "layer-1", .visible = false}));
    EXPECT_FALSE(d.layer("layer-1")->visible);
    ASSERT_EQ(d.rows.size(), 6U);
    EXPECT_EQ(d.rows[4], (json{{"color", "#000000"}, {"hidden", true}}));
    EXPECT_EQ(d.rows[5], (json{{"color", "#ff0000"}, {"hidden", true}}));
    // Stones of one old row share one new row; the shared row 0 and its other users are untouched.
    EXPECT_EQ(d.stones[0]["color"], 4);
    EXPECT_EQ(d.stones[2]["color"], 5);
    EXPECT_EQ(d.stones[5]["color"], 5);
    EXPECT_EQ(d.stones[1]["color"], 0);
    EXPECT_EQ(d.stones[3]["color"], 0);
    EXPECT_EQ(d.rows[0]["hidden"], false);
    EXPECT_EQ(d.stones.size(), 7U);  // hidden stones stay in the document

    ASSERT_TRUE(apply_visibility(d.copies(), {.layer = "layer-1", .visible = true}));
    ASSERT_EQ(d.rows.size(), 8U);
    EXPECT_EQ(d.rows[6], (json{{"color", "#000000"}, {"hidden", false}}));
    EXPECT_EQ(d.rows[7], (json{{"color", "#ff0000"}, {"hidden", false}}));
    EXPECT_EQ(d.stones[0]["color"], 6);
    EXPECT_EQ(d.stones[5]["color"], 7);
}

TEST(StudioEngineLayerActions, TextStudioEffectsKeepTheDraftInStep) {
    Design d;
    ASSERT_TRUE(apply_visibility(d.copies(), {.layer = "layer-3", .visible = false}));
    EXPECT_FALSE(std::get<EffectLayer>(d.layer("layer-3")->recipe).visible);
    EXPECT_EQ(d.draft_effects()[0]["visible"], false);

    ASSERT_TRUE(apply_recolor(d.copies(), {.layer = "layer-3", .color = "#A0B0C0"}));
    const auto& effect = std::get<EffectLayer>(d.layer("layer-3")->recipe);
    EXPECT_EQ(effect.color, "#a0b0c0");
    EXPECT_EQ(effect.secondary, "#a0b0c0");
    EXPECT_EQ(d.draft_effects()[0]["secondary"], "#a0b0c0");
    // The new row follows the layer's visibility.
    EXPECT_EQ(d.rows.back(), (json{{"color", "#a0b0c0"}, {"hidden", true}}));

    ASSERT_TRUE(apply_remove(d.copies(), {.layer = "layer-3"}));
    EXPECT_TRUE(d.draft_effects().empty());
    EXPECT_EQ(d.layer("layer-3"), nullptr);

    // A draft that lost the recipe refuses with the recipe's own sentence.
    Design lost;
    lost.draft_effects() = json::array();
    EXPECT_EQ(apply_visibility(lost.copies(), {.layer = "layer-3", .visible = false}).error(), kEditableRecipeInconsistent);
}

TEST(StudioEngineLayerActions, RecolourNormalisesAndSparesStonesEditedByHand) {
    Design d;
    d.stones[2]["perStoneManual59"] = true;
    ASSERT_TRUE(apply_recolor(d.copies(), {.layer = "layer-1", .color = "#ABCDEF"}));
    EXPECT_EQ(std::get<Lettering>(d.layer("layer-1")->recipe).color, "#abcdef");
    ASSERT_EQ(d.rows.size(), 5U);
    EXPECT_EQ(d.rows[4], (json{{"color", "#abcdef"}, {"hidden", false}}));
    EXPECT_EQ(d.stones[0]["color"], 4);
    EXPECT_EQ(d.stones[2]["color"], 1);
    EXPECT_EQ(d.stones[5]["color"], 4);
    EXPECT_EQ(d.stones[1]["color"], 0);

    ASSERT_TRUE(apply_recolor(d.copies(), {.layer = "layer-2", .color = "#010203"}));
    EXPECT_EQ(std::get<Effect>(d.layer("layer-2")->recipe).color, "#010203");
    EXPECT_EQ(d.stones[1]["color"], 5);
}

TEST(StudioEngineLayerActions, RemovalOfTargetedLetteringWaitsForItsEffects) {
    Design d;
    EXPECT_EQ(apply_remove(d.copies(), {.layer = "layer-1"}).error(), kLayerEditedOrTargeted);
    EXPECT_EQ(d.composition.layers.size(), 4U);
    ASSERT_TRUE(apply_remove(d.copies(), {.layer = "layer-2"}));
    ASSERT_TRUE(apply_remove(d.copies(), {.layer = "layer-1"}));
    ASSERT_EQ(d.composition.layers.size(), 2U);
    EXPECT_EQ(d.composition.layers[0].id, "layer-3");
    EXPECT_EQ(d.composition.layers[1].id, "layer-4");
    // The artwork and other layers' stones stay, in their order.
    ASSERT_EQ(d.stones.size(), 3U);
    EXPECT_FALSE(d.stones[0].contains("layerRR06"));
    EXPECT_EQ(d.stones[1]["layerRR06"], "layer-3");
    EXPECT_EQ(d.stones[2]["layerRR06"], "layer-4");
    EXPECT_EQ(d.composition.next, 4U);  // ids are never handed out again
}

// A Scatter layer whose stones were all deleted by hand holds nothing a user made, so it may go;
// any layer that still has a stone, or is not a Scatter layer, stays protected.
TEST(StudioEngineLayerActions, ScatterLayerWithoutStonesMayBeRemoved) {
    Design d;
    d.stones.erase(1);  // layer-2's only stone
    ASSERT_TRUE(apply_remove(d.copies(), {.layer = "layer-2"}));
    ASSERT_EQ(d.composition.layers.size(), 3U);
    EXPECT_EQ(d.layer("layer-2"), nullptr);
    EXPECT_EQ(d.stones.size(), 6U);
    // With its effect gone the lettering it surrounded is free to go too.
    EXPECT_TRUE(apply_remove(d.copies(), {.layer = "layer-1"}));
    // Stones taken by a later layer (pruned) and the rest deleted by hand: nothing of it is left either.
    Design pruned;
    pruned.stones.erase(1);
    pruned.composition.layers[1].pruned = true;
    EXPECT_TRUE(apply_remove(pruned.copies(), {.layer = "layer-2"}));

    struct Case {
        const char* name;
        void (*prepare)(Design&);
        const char* layer;
    };
    const Case kept[] = {
        {"a Scatter layer with one of its two stones left", [](Design& d) { d.composition.layers[1].count = 2; },
         "layer-2"},
        {"a text layer whose stones were all deleted",
         [](Design& d) {
             d.composition.layers.erase(d.composition.layers.begin() + 1);
             d.stones = json::array({d.stones[3], d.stones[4], d.stones[6]});
         },
         "layer-1"},
        {"a Text Studio effect with one of its two stones left", [](Design& d) { d.composition.layers[2].count = 2; },
         "layer-3"},
        {"Text Studio lettering whose stone was deleted", [](Design& d) { d.stones.erase(6); }, "layer-4"},
    };
    for (const Case& c : kept) {
        SCOPED_TRACE(c.name);
        Design design;
        c.prepare(design);
        const auto result = apply_remove(design.copies(), {.layer = c.layer});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), kLayerEditedOrTargeted);
        EXPECT_NE(design.layer(c.layer), nullptr);
    }
}

// A Text Studio effect whose stones were all deleted by hand goes the same way: its recipe leaves the
// draft as for any removed effect, and the lettering and its stones stay as they were. When the draft
// cannot follow, the layer stays and the draft is untouched.
TEST(StudioEngineLayerActions, TextStudioEffectWithoutStonesMayBeRemoved) {
    Design d;
    d.stones.erase(4);  // layer-3's only stone
    const json stones_before = d.stones;
    ASSERT_TRUE(apply_remove(d.copies(), {.layer = "layer-3"}));
    EXPECT_EQ(d.layer("layer-3"), nullptr);
    EXPECT_NE(d.layer("layer-4"), nullptr);
    EXPECT_EQ(d.stones, stones_before);
    EXPECT_EQ(d.draft_effects(), json::array());

    Design lost;
    lost.stones.erase(4);
    lost.draft_effects() = json::array();
    const json envelope_before = lost.envelope.value;
    EXPECT_EQ(apply_remove(lost.copies(), {.layer = "layer-3"}).error(), kEditableRecipeInconsistent);
    EXPECT_NE(lost.layer("layer-3"), nullptr);
    EXPECT_EQ(lost.envelope.value, envelope_before);
}

TEST(StudioEngineLayerActions, Refusals) {
    struct Case {
        const char* name;
        void (*prepare)(Design&);
        std::expected<void, std::string> (*act)(Design&);
        std::string_view sentence;
    };
    const auto none = [](Design&) {};
    const Case cases[] = {
        {"visibility of an unknown id", none,
         [](Design& d) { return apply_visibility(d.copies(), {.layer = "layer-9", .visible = false}); }, kSelectSavedLayer},
        {"recolour of an unknown id", none,
         [](Design& d) { return apply_recolor(d.copies(), {.layer = "layer-9", .color = "#000000"}); }, kSelectSavedLayer},
        {"removal of an unknown id", none, [](Design& d) { return apply_remove(d.copies(), {.layer = "layer-9"}); },
         kSelectSavedLayer},
        {"recolour with a short colour", none,
         [](Design& d) { return apply_recolor(d.copies(), {.layer = "layer-1", .color = "#abc"}); }, kEnterSixDigitColor},
        {"recolour of Text Studio lettering", none,
         [](Design& d) { return apply_recolor(d.copies(), {.layer = "layer-4", .color = "#000000"}); }, kTextStudioRecolor},
        {"colour index past the rows", [](Design& d) { d.stones[0]["color"] = 4; },
         [](Design& d) { return apply_visibility(d.copies(), {.layer = "layer-1", .visible = false}); },
         kMissingRetainedColor},
        {"colour that is not an index", [](Design& d) { d.stones[2]["color"] = "#000000"; },
         [](Design& d) { return apply_visibility(d.copies(), {.layer = "layer-1", .visible = false}); },
         kMissingRetainedColor},
        {"removal of a moved stone's layer", [](Design& d) { d.stones[6]["x"] = 7.5; },
         [](Design& d) { return apply_remove(d.copies(), {.layer = "layer-4"}); }, kLayerEditedOrTargeted},
        {"removal of a pruned layer", [](Design& d) { d.composition.layers[3].pruned = true; },
         [](Design& d) { return apply_remove(d.copies(), {.layer = "layer-4"}); }, kLayerEditedOrTargeted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Design d;
        c.prepare(d);
        const auto result = c.act(d);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.sentence);
    }
    // Text Studio lettering may still be hidden and removed.
    Design d;
    EXPECT_TRUE(apply_visibility(d.copies(), {.layer = "layer-4", .visible = false}));
    EXPECT_TRUE(apply_remove(d.copies(), {.layer = "layer-4"}));
}

TEST(StudioEngineLayerActions, LayerStoneWalks) {
    json stones = json::array({json{{"layerRR06", "a"}}, json{{"layerRR06", 1}}, json::object(),
                               json{{"layerRR06", "a"}, {"perStoneManual59", nullptr}}, json{{"layerRR06", "b"}},
                               json{{"layerRR06", "a"}}});
    EXPECT_EQ(next_layer_stone(stones, "a", 0), 0U);
    EXPECT_EQ(next_layer_stone(stones, "a", 1), 3U);
    EXPECT_EQ(next_layer_stone(stones, "a", 6), 6U);
    // A stone that merely carries the member, even as null, counts as edited by hand.
    EXPECT_EQ(next_unedited_layer_stone(stones, "a", 1), 5U);
    EXPECT_EQ(remove_layer_stones(stones, "a"), 3U);
    EXPECT_EQ(stones, (json::array({json{{"layerRR06", 1}}, json::object(), json{{"layerRR06", "b"}}})));
}

}  // namespace
}  // namespace corv
