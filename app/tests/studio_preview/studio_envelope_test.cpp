// The preparation of a studio preview: the unified form around an ordinary project, the gates in
// their order with their sentences, the design area and its expansion, and the saved layers.

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "artwork/framing_plan.hpp"
#include "studio_preview/layer_placement.hpp"
#include "studio_preview/stage_checks.hpp"
#include "studio_preview/studio_envelope.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// As the session hands them over: the design's options over the new-project defaults, which
// include the framing of an artwork the design may not have.
json effective_options() {
    // The values mix integers and floating-point numbers, and nlohmann::json compares the two by
    // value, so 254 and 254.0 are equal in the checks below. The diameter of 2.8 and holeExtra of
    // 0.2 are the inputs to the hole diameter of 3.0 expected after wrapping. The scale and offset
    // members are here so that a test can show they are left out of the saved options when the
    // project has no image.
    return json{{"width", 254.0}, {"height", 254.0}, {"density", 100}, {"spaceX", 0}, {"spaceY", 0},
                {"gap", 0.6},     {"diameter", 2.8}, {"holeExtra", 0.2}, {"size", "SS10"},
                {"scale", 100},   {"offsetX", 0},    {"offsetY", 0}};
}

// The two stones differ on purpose: the first brings its own identity and the second has none, so
// one fixture covers both keeping and assigning. The options hold just the area, so any other
// option found in a prepared base must have come from the session's effective options. The member
// mixed70a is there to be dropped from the base when the project is wrapped.
json project() {
    return json{{"options", {{"width", 254.0}, {"height", 254.0}}},
                {"layers", json::array({json{{"color", "#000000"}, {"hidden", false}}})},
                {"stones", json::array({json{{"x", 10.0}, {"y", 10.0}, {"color", 0}, {"id70a", "kept"}},
                                        json{{"x", 20.0}, {"y", 10.0}, {"color", 0}}})},
                {"mixed70a", true}};
}

// Builds one saved text layer in the stored form that the preparation has to parse. The caller
// chooses the id, so two calls with the same id give the duplicate that the gate test needs.
json text_layer(const char* id, std::optional<std::array<double, 2>> frame = std::nullopt) {
    json settings = {{"text", "A"}, {"font", "Arial Bold"}, {"mode", "auto"}, {"layout", "straight"},
                     {"alignment", "left"}, {"size", "SS10"}, {"height", nullptr}, {"x", 0}, {"y", 0},
                     {"tracking", 0}, {"wordSpacing", 0}, {"rowCap", nullptr}, {"color", "#000000"}};
    // Without a frame the member is absent rather than null. That absent state is what lets the
    // expansion test see whether a frame was added.
    if (frame) settings["shapeFrame"] = *frame;
    return json{{"id", id}, {"count", 0}, {"visible", true}, {"recipe", {{"kind", "text"}, {"settings", settings}}}};
}

// An empty path and no mixed data describe a project that still has to be wrapped; unified()
// supplies both, with the project one level down under "base".
StudioSessionView ordinary() { return StudioSessionView{.path = {}, .root = project(), .options = effective_options(), .mixed = std::nullopt}; }

// The same project already inside the unified form. Its format name differs from the one the
// preparation writes, so an accepted case also shows that the name is replaced. Its color cap of 6
// is unlike the 8 a freshly wrapped project receives, which keeps the two sources distinguishable.
StudioSessionView unified(json composition = nullptr) {
    json root = {{"format", "Corvenstead70Development"}, {"version", 1}, {"base", project()},
                 {"typography", {{"objects", json::array()}, {"excluded", json::array()}}},
                 {"integration", {{"color", {{"mode", "legacy"}, {"cap", 6}}}}}};
    // A null argument stands for a project with no saved layers: the member is then not written at
    // all.
    if (!composition.is_null()) root["compositionRR06"] = std::move(composition);
    return StudioSessionView{.path = {"base"},
                             .root = std::move(root),
                             .options = effective_options(),
                             .mixed = json{{"version", 1}, {"catalog70s", "nominal70s-v1"}, {"objects", json::object()}}};
}

TEST(StudioEnginePreparation, OrdinaryProjectIsWrapped) {
    const auto design = prepare_studio_design(ordinary(), std::nullopt, {});
    // The assertion has to be fatal, because the lines after it dereference the result, which
    // holds a design only on success.
    ASSERT_TRUE(design) << design.error();
    const json& doc = design->envelope;
    EXPECT_EQ(doc["format"], "Corvenstead70ADevelopment");
    EXPECT_EQ(doc["version"], 1);
    EXPECT_EQ(doc["typography"], (json{{"objects", json::array()}, {"excluded", json::array()}}));
    EXPECT_EQ(doc["integration"], (json{{"color", {{"mode", "legacy"}, {"cap", 8}}}}));
    EXPECT_FALSE(doc["base"].contains("mixed70a"));
    // The project's own options carry no density, so this value shows the effective options being
    // merged into the saved base.
    EXPECT_EQ(doc["base"]["options"]["density"], 100);
    EXPECT_EQ(design->mixed["catalog70s"], "nominal70s-v1");
    // The whole object is compared, so an extra or missing member fails as well. The hole diameter
    // is derived: 2.8 + 0.2 = 3.0.
    EXPECT_EQ(design->mixed["objects"]["image"],
              (json{{"kind", "image"}, {"size", "SS10"}, {"diameter70s", 2.8}, {"holeExtra", 0.2}, {"holeDiameter70s", 3.0}}));
    ASSERT_EQ(design->stones.size(), 2U);
    EXPECT_EQ(design->stones[0]["id70a"], "kept");
    // The number is the stone's zero-based place in the list, not a count of identities handed
    // out. The first stone kept its own, yet the second still gets 1 rather than 0.
    EXPECT_EQ(design->stones[1]["id70a"], "s70a-rr06-base-1");
    EXPECT_EQ(design->stones[0]["owner70a"], "image");
    EXPECT_EQ(design->stones[1]["owner70a"], "image");
    EXPECT_EQ(design->frame, (std::array{254.0, 254.0}));
    EXPECT_EQ(design->gap, 0.6);
    EXPECT_EQ(design->composition, (Composition{.schema = 1, .next = 0, .layers = {}}));
}

// Every stone of an ordinary project keeps an identity it has and gets its ordinal one otherwise,
// and names the image as its owner, whatever it named before; its other members stay as they were.
// The stones hold names on either side of both members and between them, names sharing their
// first bytes, an empty name and bytes past ASCII.
TEST(StudioEnginePreparation, EveryStoneGetsAnIdentityAndTheImageOwner) {
    // The default json object keeps its members sorted by name, so the order written here has no
    // effect. What matters is which neighbours surround id70a and owner70a: id70 and id70b, for
    // instance, sort directly on either side of id70a. The fourth stone's identity is the number
    // 7, which is kept because presence counts, not type.
    const json stones = json::array({
        json::object(),
        json{{"x", 1.0}, {"y", 2.0}, {"color", 0}},
        json{{"color", 0}, {"owner70a", "t65-a"}, {"layerRR06", "layer-2"}, {"id70a", "kept"}},
        json{{"owner70a", "image"}, {"id70a", 7}},
        json{{"layerRR06", "layer-1"}, {"owner70a", nullptr}, {"j", 1}, {"homeX", 1}},
        json{{"i", 1}, {"id", 2}, {"id70", 3}, {"id70b", 4}, {"idz", 5}, {"o", 6}, {"owner", 7}, {"owner70", 8},
             {"owner70b", 9}, {"owner70a", "other"}},
        json{{"", 1}, {"\xc3\xa9", 2}, {"\x7f", 3}, {"owner70a", 0}},
        json{{"id70a", "s"}, {"\xc3\xa9", 2}},
    });
    auto view = ordinary();
    // A copy goes into the view, so the untouched list remains available to build the expected
    // stones from.
    view.root["stones"] = stones;
    const auto design = prepare_studio_design(std::move(view), std::nullopt, {});
    ASSERT_TRUE(design) << design.error();
    ASSERT_EQ(design->stones.size(), stones.size());
    for (std::size_t i = 0; i < stones.size(); ++i) {
        // The expectation starts from the input stone and changes two members at most, so
        // comparing whole objects also proves that no other member was lost, renamed or altered.
        json expected = stones[i];
        if (!expected.contains("id70a")) expected["id70a"] = "s70a-rr06-base-" + std::to_string(i);
        expected["owner70a"] = "image";
        EXPECT_EQ(design->stones[i], expected) << i;
    }
}

// A design of tens of thousands of stones: every stone, the last one included, takes the identity
// of its own place in the list unless it keeps one, and the image as its owner.
TEST(StudioEnginePreparation, EveryStoneOfALargeDesignTakesItsOwnOrdinal) {
    // The multiples of 997 below 12,345 run from 0 to 11,964, so thirteen stones keep an identity.
    // The last index, 12,344, is not among them and must receive s70a-rr06-base-12344.
    constexpr std::size_t kStones = 12'345;
    json stones = json::array();
    for (std::size_t i = 0; i < kStones; ++i) {
        json s = {{"x", 1.0}, {"y", 1.0}, {"color", 0}};
        if (i % 997 == 0) s["id70a"] = "kept-" + std::to_string(i);
        stones.push_back(std::move(s));
    }
    auto view = ordinary();
    view.root["stones"] = std::move(stones);
    const auto design = prepare_studio_design(std::move(view), std::nullopt, {});
    ASSERT_TRUE(design) << design.error();
    ASSERT_EQ(design->stones.size(), kStones);
    // The search stops at the first mismatch, so a systematic error gives one message showing one
    // stone instead of thousands.
    std::optional<std::size_t> first_wrong;
    for (std::size_t i = 0; i < kStones && !first_wrong; ++i) {
        const json& s = design->stones[i];
        const std::string id = (i % 997 == 0 ? "kept-" : "s70a-rr06-base-") + std::to_string(i);
        // Five members are the three written above plus the identity and the owner, so the size
        // check catches anything added beyond these.
        if (s.size() != 5 || s["id70a"] != id || s["owner70a"] != "image" || s["x"] != 1.0) first_wrong = i;
    }
    EXPECT_EQ(first_wrong, std::nullopt) << design->stones[first_wrong.value_or(0)];
}

TEST(StudioEnginePreparation, Gates) {
    // One row of the table: a session, an optional target area, and the sentence expected back.
    // The name goes into the failure trace, since the rows share the same checks.
    struct Case {
        const char* name;
        StudioSessionView view;
        std::optional<std::array<double, 2>> expansion;
        std::string_view sentence;  // empty: accepted
    };
    // Changes the effective options and leaves the project's own options alone. The 601 wide case
    // therefore has a stored width of 254 and is still refused, so the area gate goes by the
    // effective value.
    const auto with_options = [](const char* key, json value) {
        auto v = ordinary();
        v.options[key] = std::move(value);
        return v;
    };
    // Assigning through a JSON pointer creates a missing member, so a null value here gives a
    // member that is present but null, not an absent one.
    const auto with_root = [](json::json_pointer at, json value) {
        auto v = unified();
        v.root[at] = std::move(value);
        return v;
    };
    auto research = unified();
    research.root["format"] = "Corvenstead65Research";
    auto other_format = unified();
    other_format.root["format"] = "Corvenstead60";
    auto other_path = unified();
    other_path.path = {"design"};
    auto old_catalog = unified();
    old_catalog.mixed = json{{"catalog70s", "nominal70s-v0"}};
    auto template_hole = ordinary();
    // The member is null and is refused all the same, so its mere presence closes this gate. A
    // null repair member, by contrast, is accepted below.
    template_hole.options["templateHole70s"] = nullptr;
    auto older_lettering = ordinary();
    // An empty object is enough to count as older lettering data.
    older_lettering.root["typography65"] = json::object();
    json layers = json::array();
    // Ids run from layer-1 to layer-13 and are distinct, so the duplicate rule cannot be what
    // refuses the long list.
    for (int i = 1; i <= 13; ++i) layers.push_back(text_layer(("layer-" + std::to_string(i)).c_str()));
    json twelve = layers;
    // Index 12 is the thirteenth entry. Removing it leaves twelve layers, the largest list
    // accepted here, next to thirteen, which is refused.
    twelve.erase(12);
    const auto with_composition = [](std::uint32_t schema, json list) {
        return unified(json{{"schema", schema}, {"next", 13}, {"layers", std::move(list)}});
    };
    // Many rows sit close to a limit or pair with an opposite outcome: density 100.0 passes as a
    // number while the text "100" does not. An expansion to 300 x 200 is refused although it is
    // wider, because 200 is less than the present height of 254. Entries that cannot be parsed get
    // a different sentence from readable layers that break a rule on schema, count or identity.
    const Case cases[] = {
        {"density 100.0", with_options("density", 100.0), std::nullopt, ""},
        {"density 99.5", with_options("density", 99.5), std::nullopt, kStudioSpacingGate},
        {"density as text", with_options("density", "100"), std::nullopt, kStudioSpacingGate},
        {"spaceX 0.1", with_options("spaceX", 0.1), std::nullopt, kStudioSpacingGate},
        {"template hole member", template_hole, std::nullopt, kStudioSpacingGate},
        {"unified project", unified(), std::nullopt, ""},
        {"research format", research, std::nullopt, ""},
        {"other format", other_format, std::nullopt, kStudioFormatRefused},
        {"other path", other_path, std::nullopt, kStudioFormatRefused},
        {"repair data", with_root(json::json_pointer("/repair"), json::object()), std::nullopt, kStudioOlderData},
        {"null repair", with_root(json::json_pointer("/repair"), nullptr), std::nullopt, ""},
        {"retained text objects", with_root(json::json_pointer("/typography/objects"), json::array({1})), std::nullopt,
         kStudioOlderData},
        {"older lettering", older_lettering, std::nullopt, kStudioOlderData},
        {"older catalog", old_catalog, std::nullopt, kStudioCatalogMigration},
        {"no diameter", with_options("diameter", nullptr), std::nullopt, "Invalid project diameter."},
        {"stones not a list", with_root(json::json_pointer("/base/stones"), json::object()), std::nullopt,
         "Missing project holes."},
        {"rows not a list", with_root(json::json_pointer("/base/layers"), nullptr), std::nullopt, "Missing project colors."},
        {"no options", with_root(json::json_pointer("/base/options"), json::array()), std::nullopt,
         "Missing project options."},
        {"area 601 wide", with_options("width", 601), std::nullopt, kChooseDesignArea},
        {"expansion 601 x 254", ordinary(), std::array{601.0, 254.0}, kChooseDesignArea},
        {"expansion 300 x 200", ordinary(), std::array{300.0, 200.0}, kStudioAreaTooSmall},
        {"no gap", with_options("gap", "0.6"), std::nullopt, "Invalid project gap."},
        {"12 layers", with_composition(1, twelve), std::nullopt, ""},
        {"13 layers", with_composition(1, layers), std::nullopt, kUnsupportedLayerRecipes},
        {"schema 2", with_composition(2, json::array()), std::nullopt, kUnsupportedLayerRecipes},
        {"one id twice", with_composition(1, json::array({text_layer("layer-1"), text_layer("layer-1")})), std::nullopt,
         kUnsupportedLayerRecipes},
        {"unreadable layers", with_composition(1, json::array({json{{"id", 3}}})), std::nullopt, kInvalidLayerRecipes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The table is const, so the view is copied into the call and a row is not altered by
        // running it.
        const auto design = prepare_studio_design(c.view, c.expansion, {});
        if (c.sentence.empty()) {
            // This check is not fatal, so the remaining rows still run; the design is then read
            // only if there is one.
            EXPECT_TRUE(design) << design.error();
            if (design) {
                EXPECT_EQ(design->envelope["format"], "Corvenstead70ADevelopment");
            }
        } else {
            // Fatal, because the next line reads the error, which exists only when the preparation
            // was refused.
            ASSERT_FALSE(design);
            EXPECT_EQ(design.error(), c.sentence);
        }
    }
}

TEST(StudioEnginePreparation, ExpansionKeepsTheAreaLetteringWasMadeIn) {
    // One layer has no frame and the other already has 100 x 50, to tell a frame being filled in
    // from a frame being overwritten.
    const json composition = {{"schema", 1}, {"next", 2},
                              {"layers", json::array({text_layer("layer-1"), text_layer("layer-2", std::array{100.0, 50.0})})}};
    // A target equal to the present 254 x 254 is not an expansion, so the first layer must still
    // have no frame afterwards.
    const auto same = prepare_studio_design(unified(composition), std::array{254.0, 254.0}, {});
    ASSERT_TRUE(same) << same.error();
    EXPECT_FALSE(std::get<Lettering>(same->composition.layers[0].recipe).shape_frame);
    // The saved options are compared as a whole: area, density and spacing are there, while the
    // gap, stone size and artwork framing of the effective options are not.
    EXPECT_EQ(same->envelope["base"]["options"], (json{{"width", 254.0}, {"height", 254.0}, {"density", 100}, {"spaceX", 0}, {"spaceY", 0}}));

    const auto wider = prepare_studio_design(unified(composition), std::array{300.0, 254.0}, {});
    ASSERT_TRUE(wider) << wider.error();
    EXPECT_EQ(wider->frame, (std::array{300.0, 254.0}));
    // The new width has to appear both in the options handed back and in the saved envelope, or
    // the two would describe different areas.
    EXPECT_EQ(wider->options["width"], 300.0);
    EXPECT_EQ(wider->envelope["base"]["options"]["width"], 300.0);
    // Without image artwork there is no framing to keep.
    EXPECT_FALSE(wider->envelope["base"]["options"].contains("scale"));
    // A layer without a frame was made in the old area, so it receives 254 x 254, not the new 300
    // x 254. The second layer's own frame stays as it was.
    EXPECT_EQ(std::get<Lettering>(wider->composition.layers[0].recipe).shape_frame, (std::array{254.0, 254.0}));
    EXPECT_EQ(std::get<Lettering>(wider->composition.layers[1].recipe).shape_frame, (std::array{100.0, 50.0}));
}

// Image artwork of 400 x 300 pixels framed by `framing` into the 254 mm square.
StudioSessionView framed_image(const json& framing) {
    StudioSessionView view = ordinary();
    view.root["source"] = {{"type", "image"}, {"nativeOriginal147", {{"width", 400}, {"height", 300}}}};
    // The framing is written to the project's options and to the effective ones, so both describe
    // the same placement before the expansion.
    view.root["options"].update(framing);
    view.options.update(framing);
    return view;
}

// The whole image in design millimetres under the options' framing.
json image_box(const json& options) {
    // The box covers the full 400 x 300 pixels with no offset, so the result follows from the
    // options alone. Calling this before and after an expansion makes the two placements
    // comparable.
    const auto box = project_framing_box(json{{"x", 0}, {"y", 0}, {"width", 400}, {"height", 300}}, 400, 300, options);
    EXPECT_TRUE(box) << box.error();
    return box ? *box : json();
}

TEST(StudioEnginePreparation, ExpansionKeepsTheArtworkWhereItsStonesLie) {
    const json plain = {{"cropL", 0}, {"cropR", 0}, {"cropT", 0}, {"cropB", 0}, {"scale", 100}, {"rotation", 0},
                        {"offsetX", 0}, {"offsetY", 0}};
    json cropped = plain;
    // The update replaces the named members and keeps the others, so cropR and cropB stay 0. The
    // uneven crop, rotation and offsets move the image off centre, where a mistake in the
    // compensation would show.
    cropped.update(json{{"cropL", 10}, {"cropT", 5}, {"scale", 80}, {"rotation", 15}, {"offsetX", -12.5}, {"offsetY", 20}});
    for (const json& framing : {plain, cropped}) {
        // The targets grow both sides equally, then the height alone, then the width alone up to
        // 600, so changes to the area's proportions are covered too.
        for (const auto target : {std::array{300.0, 300.0}, std::array{254.0, 400.0}, std::array{600.0, 254.0}}) {
            SCOPED_TRACE(framing.dump() + " to " + std::to_string(target[0]) + " x " + std::to_string(target[1]));
            const StudioSessionView view = framed_image(framing);
            // Measured from the unexpanded options, in millimetres, as the reference for both
            // option sets checked below.
            const json before = image_box(view.options);
            const auto design = prepare_studio_design(view, target, {});
            ASSERT_TRUE(design) << design.error();
            EXPECT_EQ(design->options["width"], target[0]);
            const json& saved = design->envelope["base"]["options"];
            // Across, the image keeps its place and size exactly; down, only as closely as the
            // preview raster's rounding of the shorter side lets one scale serve both (600 x 254 mm
            // has a raster of 1000 x 423 pixels).
            const auto centre = [](const json& box, const char* at, const char* side) {
                return box[at].get<double>() + box[side].get<double>() / 2;
            };
            // The returned options and the saved ones must each place the image where it was, so
            // both go through the same checks.
            for (const json* options : {&design->options, &saved}) {
                const json after = image_box(*options);
                EXPECT_NEAR(centre(after, "x", "width"), centre(before, "x", "width"), 1e-9);
                EXPECT_NEAR(after["width"].get<double>(), before["width"].get<double>(), 1e-9);
                // Half a raster pixel out of 423, as a share of the image height. A box 190.5 mm
                // high, for example, may differ by about 0.225 mm. The other two targets are held
                // to this same bound.
                const double down = before["height"].get<double>() * 0.5 / 423;
                EXPECT_NEAR(centre(after, "y", "height"), centre(before, "y", "height"), down);
                EXPECT_NEAR(after["height"].get<double>(), before["height"].get<double>(), down);
            }
            EXPECT_EQ(saved["rotation"], framing["rotation"]);
        }
    }
    // Drawn that much smaller, the artwork would fall below the smallest scale the framing supports.
    json small = plain;
    // Growing the square from 254 to 600 mm while keeping the image's size needs the scale
    // multiplied by 254 / 600, so 12 would become about 5.08.
    small["scale"] = 12;
    EXPECT_EQ(prepare_studio_design(framed_image(small), std::array{600.0, 600.0}, {}).error(), kStudioArtworkTooSmall);
}

TEST(StudioEnginePreparation, CancelBeforeAnything) {
    // The flag is already set before the call, and the ordinary project would otherwise be
    // accepted, so the cancellation is the one reason for the error.
    const auto flag = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(prepare_studio_design(ordinary(), std::nullopt, flag).error(), kPreviewCanceled);
}

}  // namespace
}  // namespace corv
