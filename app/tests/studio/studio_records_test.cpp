// The studio's records read from JSON text, as the preview request and a saved composition arrive,
// and written back by the composition writer.

#include "studio/studio_records.hpp"

#include <functional>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/reason.hpp"
#include "studio/composition_writer.hpp"

namespace corv {
namespace {

using json = nlohmann::json;
using test::reason;

// The failure of reading `text` with Reader ("" when it reads), duplicates visible.
template <auto Reader>
std::string failure_of(std::string_view text) {
    // Reader is a template argument, so each failure_of<...> is a plain function from text to text
    // that fits RecordCase::read. The cursor has to be passed on, or the "same member twice" rows
    // could not be refused.
    return reason(read_record_text(text, [](const json& v, RepeatCursor at) { return Reader(v, at); }));
}

// Takes the same path as failure_of but keeps the result, for tests that look at the values. The
// result may hold a failure, so callers assert on it before dereferencing.
template <auto Reader>
auto read_record(std::string_view text) {
    return read_record_text(text, [](const json& v, RepeatCursor at) { return Reader(v, at); });
}

// Holds the required members only: `height`, `rowCap`, `shapeFrame`, `overlap` and
// `extraClearance` are left out, so rows can add them through with_member without repeating a key.
// `x` is written as an integer on purpose of the later check that it reads as 3.0.
constexpr std::string_view kLettering =
    R"({"text":"Hi","font":"Inter","mode":"auto","layout":"straight","alignment":"center","size":"SS6",)"
    R"("x":3,"y":4.5,"tracking":0,"wordSpacing":1,"color":"#112233"})";
// The four members here are enough for an effect to read; placement, angle, strength, density,
// band and color may be added to it.
constexpr std::string_view kEffect = R"({"preset":"soft_halo","target":"artwork","size":"mixed","seed":3})";
constexpr std::string_view kEffectLayer =
    R"({"id":"effect-1","seed":14,"color":"#7655c5","secondary":"#a65a80","density":0.65,"band":65,)"
    R"("direction":0,"bias":0,"mixed":false,"visible":true})";

// kLettering with one member replaced (value "" removes it) or added.
std::string lettering_with(const std::string& key, const std::string& value) {
    // Working on a parsed object means a key can be replaced but never repeated, and dump() writes
    // the keys in sorted order. Rows that need a duplicate member spell it out in their text
    // instead.
    json v = json::parse(kLettering);
    // The value is JSON text, so a string needs its own quotes, as in R"("merge")". An empty value
    // is never parsed; it only asks for removal, and a JSON null has to be passed as "null".
    if (value.empty()) v.erase(key);
    else v[key] = json::parse(value);
    return v.dump();
}

// Edits the text rather than a parsed object, so member order is kept and a key that is already
// present would appear twice.
std::string with_member(std::string_view object, const std::string& member) {
    std::string out(object);
    // The insertion point is just before the last character, which must be the closing brace. For
    // {"a":1} and "b":2 the comma and member go in at index 6, giving {"a":1,"b":2}. The object
    // needs at least one member, since {} would become {,"b":2}, and nothing may follow the brace.
    out.insert(out.size() - 1, "," + member);
    return out;
}

// One table row. The std::function lets rows for different readers share a table, and `what` names
// the row when it fails.
struct RecordCase {
    const char* what;
    std::function<std::string(std::string_view)> read;
    // Owned rather than viewed, because many rows build their text from temporary strings that end
    // with the initializer.
    std::string text;
    std::string failure;  // "" when the record reads
};

// Uses a non-fatal expectation, so one bad row does not stop the rest of the table.
void check(const RecordCase& c) { EXPECT_EQ(c.read(c.text), c.failure) << c.what << ": " << c.text; }

TEST(StudioRecordsIntent, ReadsAndRefusesIntents) {
    // The order of the names is also the order of the positions, counted from 0: `text` is 0 and
    // `remove` is 5. Reordering the actions would change both this message and the meaning of
    // numeric tags.
    const std::string actions =
        "one of `text`, `studio_text`, `scatter`, `visibility`, `recolor`, `remove`";
    // Leaves out `layer` and `position`, so it doubles as the absent side of the comparison with
    // explicit nulls further down.
    const std::string text_intent = R"({"action":"text","settings":)" + std::string(kLettering) + "}";
    const std::string studio_text = R"({"action":"studio_text","layer":null,"settings":{"draft":{"v":1},)"
                                    R"("mode":"outline","size":"SS6"},"raster":{"width":2,"height":1,"rgba":"AAAAAAAAAAA="}})";
    const auto intent = failure_of<read_studio_intent>;
    // The tag may stand anywhere in an object, as the scatter row shows with `action` last, but
    // comes first in an array. Array lengths in the messages leave the tag out:
    // ["text",null,{...}] has length 2 against the 3 members layer, settings and position, and the
    // row with two more elements has length 4. Each action refuses members that are not its own,
    // so `color` is unknown to both visibility and remove. Repeats are found inside nested
    // settings as well as at the top level.
    const RecordCase cases[] = {
        {"new text layer", intent, text_intent, ""},
        {"studio text", intent, studio_text, ""},
        {"scatter", intent, R"({"layer":"layer-2","settings":)" + std::string(kEffect) + R"(,"action":"scatter"})", ""},
        {"recolor", intent, R"({"action":"recolor","layer":"layer-1","color":"#ABCDEF"})", ""},
        {"remove in array form", intent, R"(["remove","layer-1"])", ""},
        {"visibility in array form", intent, R"(["visibility","l1",false])", ""},
        {"action by position", intent, R"({"action":5,"layer":"layer-1"})", ""},
        {"action position past the end", intent, R"({"action":6,"layer":"layer-1"})",
         "invalid value: integer `6`, expected variant index 0 <= i < 6"},
        {"unknown action", intent, R"({"action":"texts"})", "unknown variant `texts`, expected " + actions},
        {"no action", intent, R"({"layer":"layer-1"})", "missing field `action`"},
        {"action not a text", intent, R"({"action":true,"layer":"layer-1"})",
         "invalid type: boolean `true`, expected variant identifier"},
        {"not a record", intent, R"("remove")", "invalid type: string \"remove\", expected internally tagged enum Intent"},
        {"visibility without a layer", intent, R"({"action":"visibility","layer":null,"visible":true})",
         "invalid type: null, expected a string"},
        {"visibility as a text", intent, R"({"action":"visibility","layer":"l1","visible":"true"})",
         "invalid type: string \"true\", expected a boolean"},
        {"visibility with a colour", intent, R"({"action":"visibility","layer":"l1","visible":true,"color":"#000000"})",
         "unknown field `color`, expected `layer` or `visible`"},
        {"text with a fifth member", intent, with_member(text_intent, R"("extra":1)"),
         "unknown field `extra`, expected one of `layer`, `settings`, `position`"},
        {"text array form too short", intent, R"(["text",null,)" + std::string(kLettering) + "]",
         "invalid length 2, expected struct variant Intent::Text with 3 elements"},
        {"text array form too long", intent, R"(["text",null,)" + std::string(kLettering) + ",null,1]",
         "invalid length 4, expected 3 elements in sequence"},
        {"unknown position", intent, with_member(text_intent, R"("position":"middle")"),
         "unknown variant `middle`, expected one of `above`, `below`, `left`, `right`, `center`"},
        {"bad lettering refuses the intent", intent,
         R"({"action":"text","settings":)" + lettering_with("rowCap", "256") + "}",
         "invalid value: integer `256`, expected u8"},
        {"studio text without raster", intent, R"({"action":"studio_text","settings":{"draft":null,"mode":"fill","size":"SS10"}})",
         "missing field `raster`"},
        {"remove with a colour", intent, R"({"action":"remove","layer":"layer-1","color":"#000000"})",
         "unknown field `color`, expected `layer`"},
        {"same member twice", intent, R"({"action":"remove","layer":"a","layer":"b"})", "duplicate field `layer`"},
        {"action twice", intent, R"({"action":"remove","action":"remove","layer":"a"})", "duplicate field `action`"},
        {"a member twice inside the settings", intent,
         R"({"action":"scatter","settings":{"preset":"p","target":"artwork","size":"mixed","seed":1,"seed":2}})",
         "duplicate field `seed`"},
    };
    for (const RecordCase& c : cases) check(c);

    // A null layer means a new layer just as an absent one does; a null position equals no position.
    auto absent = read_record<read_studio_intent>(text_intent);
    // Both members are added in one call, since with_member inserts its text as it stands.
    auto nulls = read_record<read_studio_intent>(with_member(text_intent, R"("layer":null,"position":null)"));
    ASSERT_TRUE(absent) << reason(absent);
    ASSERT_TRUE(nulls) << reason(nulls);
    // Compares the whole variant, so the alternative, the settings and both optional members must
    // agree.
    EXPECT_EQ(*absent, *nulls);
    EXPECT_FALSE(std::get<studio_intent::Text>(*absent).layer);
    // A position may be given by number too: counted from 0 through above, below, left, right,
    // center, 4 is center.
    auto placed = read_record<read_studio_intent>(with_member(text_intent, R"("position":4)"));
    ASSERT_TRUE(placed) << reason(placed);
    EXPECT_EQ(std::get<studio_intent::Text>(*placed).position, TextPosition::center);

    auto remove = read_record<read_studio_intent>(R"(["remove","layer-1"])");
    ASSERT_TRUE(remove);
    EXPECT_EQ(std::get<studio_intent::Remove>(*remove).layer, "layer-1");
    auto drawn = read_record<read_studio_intent>(studio_text);
    ASSERT_TRUE(drawn);
    // std::get throws when another alternative is held, so this line also checks that the tag
    // chose the studio text form.
    const auto& st = std::get<studio_intent::StudioText>(*drawn);
    EXPECT_EQ(st.raster, (StudioRaster{2, 1, "AAAAAAAAAAA="}));
    // The draft is held as JSON behind a pointer, so its own members are looked up by key instead
    // of being struct fields.
    EXPECT_EQ(st.settings.draft->at("v"), 1);

    // The tag values alone.
    EXPECT_EQ(read_intent_action(json("visibility")).value_or(IntentAction::text), IntentAction::visibility);
    EXPECT_EQ(read_intent_action(json(5u)).value_or(IntentAction::text), IntentAction::remove);
    EXPECT_EQ(reason(read_intent_action(json("texts"))), "unknown variant `texts`, expected " + actions);
    EXPECT_EQ(read_recipe_kind(json("studio_scatter")).value_or(RecipeKind::text), RecipeKind::studio_scatter);
    // Unlike an action, a recipe kind is read by name only, and a position is refused.
    EXPECT_EQ(reason(read_recipe_kind(json(1))), "invalid type: integer `1`, expected variant identifier");
}

TEST(StudioRecordsSettings, ReadsAndRefusesPlainRecords) {
    const auto lettering = failure_of<read_lettering>;
    const auto effect = failure_of<read_effect>;
    const auto effect_layer = failure_of<read_effect_layer>;
    const auto studio_lettering = failure_of<read_studio_lettering>;
    const auto recipe = failure_of<read_recipe>;
    const auto composition = failure_of<read_composition>;
    // The records nest: this recipe goes into the layer below, and that layer into the composition
    // rows, so a failure in a recipe can be seen surfacing from the outermost reader.
    const std::string text_recipe = R"({"kind":"text","settings":)" + std::string(kLettering) + "}";
    const std::string layer = R"({"id":"layer-1","count":3,"visible":true,"recipe":)" + text_recipe + "}";
    // Shared by two rows. The studio scatter row gets this list when handed an effect, which shows
    // that the kind decides which settings reader runs.
    const std::string effect_layer_members =
        "one of `id`, `seed`, `color`, `secondary`, `density`, `band`, `direction`, `bias`, `mixed`, `visible`";
    // Lettering has 16 positions. The 13-element array stops at `color`, leaving three optional
    // members to default, with nulls holding the places of `height` and `rowCap`; the 12-element
    // one lacks the required `color` and is refused. Integer limits are tested at the edge: 256 is
    // one past u8, and 4294967295 is the largest u32. Null suits optional members but not `x`.
    // Lettering and effect layers refuse unknown members, while recipes, layers and compositions
    // accept them. A studio draft may be null but not absent.
    const RecordCase cases[] = {
        {"lettering without the optional members", lettering, std::string(kLettering), ""},
        {"lettering with every optional member", lettering,
         with_member(kLettering, R"("height":20,"rowCap":3,"shapeFrame":[254,177.8],"overlap":"clear","extraClearance":1.5)"),
         ""},
        {"lettering with optional members null", lettering,
         with_member(kLettering, R"("height":null,"rowCap":null,"shapeFrame":null,"overlap":null,"extraClearance":null)"),
         ""},
        {"lettering without wordSpacing", lettering, lettering_with("wordSpacing", ""), "missing field `wordSpacing`"},
        {"lettering with x null", lettering, lettering_with("x", "null"), "invalid type: null, expected f64"},
        {"rowCap 256", lettering, lettering_with("rowCap", "256"), "invalid value: integer `256`, expected u8"},
        {"rowCap 2.5", lettering, lettering_with("rowCap", "2.5"), "invalid type: floating point `2.5`, expected u8"},
        {"shapeFrame of one", lettering, lettering_with("shapeFrame", "[254]"),
         "invalid length 1, expected an array of length 2"},
        {"shapeFrame of three", lettering, lettering_with("shapeFrame", "[254, 177.8, 0]"),
         "invalid length 3, expected an array of length 2"},
        {"shapeFrame of texts", lettering, lettering_with("shapeFrame", R"(["254","177.8"])"),
         "invalid type: string \"254\", expected f64"},
        {"mode with a hyphen", lettering, lettering_with("mode", R"("single-row")"),
         "unknown variant `single-row`, expected one of `auto`, `single_row`, `multi_row`, `outline`, `filled`"},
        {"unknown overlap", lettering, lettering_with("overlap", R"("merge")"),
         "unknown variant `merge`, expected one of `preserve`, `replace`, `clear`"},
        {"lettering is closed", lettering, lettering_with("letterSpacing", "1"),
         "unknown field `letterSpacing`, expected one of `text`, `font`, `mode`, `layout`, `alignment`, `size`, "
         "`height`, `x`, `y`, `tracking`, `wordSpacing`, `rowCap`, `color`, `shapeFrame`, `overlap`, `extraClearance`"},
        {"lettering not a record", lettering, "5", "invalid type: integer `5`, expected struct Lettering"},
        {"lettering array form without the trailing optional members", lettering,
         R"(["Hi","Inter","auto","straight","left","SS6",null,1,2,0,0,null,"#112233"])", ""},
        {"lettering array form missing a required member", lettering,
         R"(["Hi","Inter","auto","straight","left","SS6",null,1,2,0,0,null])",
         "invalid length 12, expected struct Lettering with 16 elements"},
        {"seed -1", effect, with_member(R"({"preset":"p","target":"artwork","size":"mixed"})", R"("seed":-1)"),
         "invalid value: integer `-1`, expected u32"},
        {"seed 4294967295", effect, with_member(R"({"preset":"p","target":"artwork","size":"mixed"})", R"("seed":4294967295)"),
         ""},
        {"custom placement", effect, with_member(kEffect, R"("placement":"custom","angle":-25,"strength":0.9)"), ""},
        {"unknown placement", effect, with_member(kEffect, R"("placement":"diagonal")"),
         "unknown variant `diagonal`, expected one of `preset`, `around`, `top`, `bottom`, `left`, `right`, `custom`"},
        {"effect colour null", effect, with_member(kEffect, R"("color":null,"density":null)"), ""},
        {"effect layer", effect_layer, std::string(kEffectLayer), ""},
        {"effect layer without bias", effect_layer,
         R"({"id":"effect-1","seed":14,"color":"#7655c5","secondary":"#a65a80","density":0.65,"band":65,)"
         R"("direction":0,"mixed":false,"visible":true})",
         "missing field `bias`"},
        {"effect layer with an eleventh member", effect_layer, with_member(kEffectLayer, R"("extra":1)"),
         "unknown field `extra`, expected " + effect_layer_members},
        {"effect layer array form", effect_layer, R"(["a",1,"#fff","#000",1,2,3,4,true,false])", ""},
        {"studio lettering with a null draft", studio_lettering, R"({"draft":null,"mode":"fill","size":"SS6"})", ""},
        {"studio lettering without a draft", studio_lettering, R"({"mode":"fill","size":"SS6"})", "missing field `draft`"},
        {"studio lettering takes any mode text", studio_lettering, R"({"draft":[],"mode":"sparkle","size":"SS99"})", ""},
        {"recipe with an extra member", recipe, with_member(text_recipe, R"("note":"kept aside")"), ""},
        {"recipe without a kind", recipe, R"({"settings":{}})", "missing field `kind`"},
        {"recipe of an unknown kind", recipe, R"({"kind":"glow","settings":{}})",
         "unknown variant `glow`, expected one of `text`, `scatter`, `studio_scatter`, `studio_text`"},
        {"studio scatter carrying an effect", recipe, R"({"kind":"studio_scatter","settings":)" + std::string(kEffect) + "}",
         "unknown field `preset`, expected " + effect_layer_members},
        {"recipe without settings", recipe, R"({"kind":"scatter"})", "missing field `settings`"},
        {"composition with extra members", composition,
         R"({"schema":1,"next":1,"layers":[)" + with_member(layer, R"("extra":true)") + R"(],"note":0})", ""},
        {"composition array form", composition, "[1,0,[]]", ""},
        {"layer array form without pruned", composition, R"({"schema":1,"next":1,"layers":[["layer-1",3,true,)" + text_recipe + "]]}",
         ""},
        {"one bad recipe refuses the composition", composition,
         R"({"schema":1,"next":2,"layers":[)" + layer + R"(,{"id":"layer-2","count":0,"visible":true,"recipe":{"kind":"glow","settings":{}}}]})",
         "unknown variant `glow`, expected one of `text`, `scatter`, `studio_scatter`, `studio_text`"},
        {"composition schema as a float", composition, R"({"schema":1.0,"next":1,"layers":[]})",
         "invalid type: floating point `1.0`, expected u32"},
        {"composition without layers", composition, R"({"schema":1,"next":1})", "missing field `layers`"},
    };
    for (const RecordCase& c : cases) check(c);

    auto read = read_record<read_lettering>(kLettering);
    ASSERT_TRUE(read);
    // The text has the integer 3, which is widened to a double.
    EXPECT_EQ(read->x, 3.0);
    EXPECT_FALSE(read->height);
    EXPECT_FALSE(read->overlap);
    EXPECT_EQ(read->alignment, LetteringAlignment::center);
    auto framed = read_record<read_lettering>(lettering_with("shapeFrame", "[254, 177.8]"));
    ASSERT_TRUE(framed);
    // Both elements end up as doubles, though 254 is written as an integer.
    EXPECT_EQ(framed->shape_frame, (std::array<double, 2>{254.0, 177.8}));

    auto comp = read_record<read_composition>(R"({"schema":1,"next":1,"layers":[)" + layer + "]}");
    ASSERT_TRUE(comp) << reason(comp);
    ASSERT_EQ(comp->layers.size(), 1u);
    // `layer` has no `pruned` member, and its absence reads as false.
    EXPECT_FALSE(comp->layers[0].pruned);
    // The kind is worked out from the recipe that is held, so this checks that the "text" tag led
    // to the matching alternative.
    EXPECT_EQ(recipe_kind(comp->layers[0].recipe), RecipeKind::text);
}

TEST(StudioRecordsSettings, EnumerationsByNameOrPosition) {
    // Names are matched with their case, so SINGLE_ROW is unknown. Numbers count from 0, which
    // makes 2 the last of three alignments and 3 the first one refused. A null position is a
    // successful read of no position, not a failure.
    const RecordCase cases[] = {
        {"alignment by position", failure_of<read_lettering_alignment>, "2", ""},
        {"alignment position past the end", failure_of<read_lettering_alignment>, "3",
         "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {"mode by name", failure_of<read_lettering_mode>, R"("single_row")", ""},
        {"mode in capitals", failure_of<read_lettering_mode>, R"("SINGLE_ROW")",
         "unknown variant `SINGLE_ROW`, expected one of `auto`, `single_row`, `multi_row`, `outline`, `filled`"},
        {"layout by name", failure_of<read_lettering_layout>, R"("curved_arc")", ""},
        {"position by position", failure_of<read_text_position>, "4", ""},
        {"position null", failure_of<read_text_position>, "null", ""},
    };
    for (const RecordCase& c : cases) check(c);
    EXPECT_EQ(read_lettering_alignment(json(2u)).value_or(LetteringAlignment::left), LetteringAlignment::right);
    EXPECT_EQ(read_lettering_layout(json("curved_arc")).value_or(LetteringLayout::straight), LetteringLayout::curved_arc);
    // There are two levels here: the read may fail, and a successful read may hold no position. A
    // failed read falls back to nullopt, which does not equal center.
    EXPECT_EQ(read_text_position(json(4u)).value_or(std::nullopt), TextPosition::center);
}

// Four layers, one of each kind, with the optional members set where `full`.
std::vector<CompositionLayer> sample_layers(bool full) {
    // Optional members are not touched before the `full` branch, so with `full` false they stay
    // empty and show how the writer treats unset values.
    Lettering text;
    text.text = "Ava";
    text.font = "Inter";
    text.mode = LetteringMode::multi_row;
    text.layout = LetteringLayout::arched;
    text.alignment = LetteringAlignment::right;
    text.size = "SS10";
    text.x = 12.5;
    text.y = 3;
    text.tracking = -0.5;
    text.word_spacing = 2;
    text.color = "#112233";
    Effect scatter;
    scatter.preset = "soft_halo";
    scatter.target = "layer-1";
    scatter.size = "ss6";
    // The largest u32, which would not survive a trip through a signed 32-bit integer.
    scatter.seed = 4294967295u;
    // Sets the five optional members of the lettering and the six of the effect. The other two
    // recipes are the same either way.
    if (full) {
        text.height = 20;
        text.row_cap = 3;
        text.shape_frame = std::array<double, 2>{254, 177.8};
        text.overlap = LetteringOverlap::clear;
        text.extra_clearance = 1.5;
        scatter.density = 0.5;
        scatter.band = 30;
        scatter.color = "#ffffff";
        scatter.placement = EffectPlacement::custom;
        scatter.angle = -25;
        scatter.strength = 0.9;
    }
    // Initialized by position: id, seed, color, secondary, density, band, direction, bias, mixed,
    // visible. Neighbouring doubles would swap without a compile error if the struct's fields were
    // reordered.
    EffectLayer radial{"effect-1", 14, "#7655c5", "#a65a80", 0.65, 65, 0, 0, false, true};
    // The draft mixes an integer 1, a float 2.0, nesting and a null, so that the round trip has to
    // carry arbitrary JSON and keep the kind of each number.
    StudioLettering drawn{make_shared_json(json::parse(R"({"lines":["A",{"b":[1,2.0]}],"n":null})")), "outline", "SS6"};
    // The writer test picks layers by index, so this order must stay. `full` also sets the last
    // field, `pruned`, on the first and fourth layers.
    return {
        {"layer-1", 40, true, text, full},
        {"layer-2", 120, false, scatter, false},
        {"layer-3", 7, true, radial, false},
        {"layer-4", 0, true, drawn, full},
    };
}

TEST(StudioRecordsWriter, CompositionLayersRoundTrip) {
    // Both passes are needed: unset members test the nulls and omissions, set members test the
    // values.
    for (const bool full : {false, true}) {
        const auto layers = sample_layers(full);
        auto written = write_composition_layers(layers);
        ASSERT_TRUE(written) << reason(written);
        // Reads the written json value directly, with no text step between writer and reader.
        auto back = read_composition_layers(*written);
        ASSERT_TRUE(back) << reason(back) << " full=" << full;
        EXPECT_EQ(*back, layers) << "full=" << full;
    }

    auto plain = write_composition_layers(sample_layers(false));
    ASSERT_TRUE(plain);
    const json& text = (*plain)[0];
    EXPECT_EQ(text["recipe"]["kind"], "text");
    const json& settings = text["recipe"]["settings"];
    // Unset optional members are written in two ways: these three are left out, while `height` and
    // `rowCap` below are written as null. The reader takes both as unset, so the round trip alone
    // would not notice a change from one to the other.
    for (const char* absent : {"overlap", "extraClearance", "shapeFrame"}) EXPECT_FALSE(settings.contains(absent)) << absent;
    EXPECT_FALSE(text.contains("pruned"));
    EXPECT_TRUE(settings.at("height").is_null());
    EXPECT_TRUE(settings.at("rowCap").is_null());
    EXPECT_EQ(settings.at("mode"), "multi_row");
    const json& scatter = (*plain)[1]["recipe"]["settings"];
    // The effect has the same split: placement, angle and strength are left out, while density,
    // band and color become null.
    for (const char* absent : {"placement", "angle", "strength"}) EXPECT_FALSE(scatter.contains(absent)) << absent;
    for (const char* null_member : {"density", "band", "color"}) EXPECT_TRUE(scatter.at(null_member).is_null()) << null_member;

    auto full = write_composition_layers(sample_layers(true));
    ASSERT_TRUE(full);
    // Json compares numbers by value across integer and float, so the integer 254 here equals a
    // written 254.0.
    EXPECT_EQ((*full)[0]["recipe"]["settings"]["shapeFrame"], json::array({254, 177.8}));
    EXPECT_EQ((*full)[0]["recipe"]["settings"]["overlap"], "clear");
    // `pruned` appears only when it is true; the plain layers above have no such member.
    EXPECT_EQ((*full)[0]["pruned"], true);
    EXPECT_EQ((*full)[1]["recipe"]["settings"]["placement"], "custom");
    // Equality would accept 2 for 2.0, so the round trip cannot show that the float stayed a
    // float. Checking the stored type does.
    EXPECT_EQ((*full)[3]["recipe"]["settings"]["draft"]["lines"][1]["b"][1].type(), json::value_t::number_float);

    // A number that is not finite is written as null; a text the document writer refuses fails.
    auto layers = sample_layers(false);
    // Such a layer is checked apart from the round trip, because the lettering reader refuses a
    // null `x`.
    std::get<Lettering>(layers[0].recipe).x = std::numeric_limits<double>::infinity();
    auto infinite = write_composition_layers(layers);
    ASSERT_TRUE(infinite);
    EXPECT_TRUE((*infinite)[0]["recipe"]["settings"]["x"].is_null());
    // The byte 0xFF never occurs in valid UTF-8. `x` is still infinite here, but the write just
    // above succeeded with it, so the failure comes from the text.
    std::get<Lettering>(layers[0].recipe).text = "\xff";
    EXPECT_EQ(reason(write_composition_layers(layers)), "Native ordered project encoding failed");
}

TEST(StudioRecordsWriter, EffectLayerHasItsTenMembers) {
    // NaN stands in the density so that one write shows both the full set of members and the null
    // for a number that is not finite.
    EffectLayer layer{"effect-2", 15, "#7655c5", "#a65a80", std::nan(""), 65, -180, 1, true, false};
    auto written = write_effect_layer(layer);
    ASSERT_TRUE(written) << reason(written);
    // The count and the loop work together: the loop finds every expected member, and the equal
    // size leaves no room for an extra one.
    ASSERT_EQ(written->size(), kEffectLayerMembers.size());
    for (const std::string_view member : kEffectLayerMembers) EXPECT_TRUE(written->contains(member)) << member;
    EXPECT_TRUE(written->at("density").is_null());
    // The stored type is checked because comparing values would also accept a signed or floating
    // 15.
    EXPECT_EQ(written->at("seed").type(), json::value_t::number_unsigned);
    // NaN is written as null and does not equal even itself, so a finite density has to replace it
    // before the round trip can compare equal.
    layer.density = 0.65;
    auto back = read_effect_layer(*write_effect_layer(layer));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, layer);
}

}  // namespace
}  // namespace corv
