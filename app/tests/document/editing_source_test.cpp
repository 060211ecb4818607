/*
 * Checks how an opened project document is turned into an EditingSource, or refused with an exact
 * error text, and checks the smaller functions that decide on colours, gaps and sized stones. Two
 * builders produce a valid project, bare or in an envelope, and the tests change one detail of it
 * so that a refusal can be traced to that detail. read_source opens the document in a session,
 * applies the change to the live document and then reads. The in-place test instead opens finished
 * text, because there the position of bytes within the text matters.
 */
#include "document/editing_source.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/json_equal.hpp"
#include "common/reason.hpp"
#include "document/read_model_fixtures.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::compact;
using test::kOwner;
using test::reason;

// Shared by the in-place tests, where a sized stone must lead to this refusal. The same words are
// spelled out in the other tables, so a change of wording has to be made there too.
constexpr const char* kUnsupportedText =
    "Owned configured generation requires supported uniform artwork; explicit single override requires empty artwork";

// Valid settings chosen so that copying and rewriting can be told apart. The single colour has
// capital letters, the foreground mode and allowed ids differ from those that an explicit colour
// brings, and neither `onlySelected` nor `manual` is set, since either would block an explicit
// colour. json::array is written out for the clusters so that a list of one object stays an array.
json color_settings() {
    return {{"mode", "auto"},          {"maxColors", 4},
            {"onlySelected", false},   {"singleColor", "#A0B1C2"},
            {"outlineColor", "source"}, {"foreground70d", "stencil"},
            {"allowedIds", {"red", "dark-purple"}},
            {"clusters",
             json::array({{{"id", "c1"},
                           {"sourceHex", "#000000"},
                           {"mappedHex", "#ffffff"},
                           {"manual", false},
                           {"weight", 0.5},
                           {"mappedId", "custom"}}})}};
}

// A plain artwork project with an image source and no stones.
json artwork_project() {
    // The gap of 0.6 is above the 0.51 minimum for a 2.8 stone with 0.2 extra, so a plain read
    // leaves it alone. No `mode` is set in the options; tests that depend on a layout mode add
    // their own.
    return {{"format", "CorvensteadDivurarozoRurade"},
            {"version", 1},
            {"options",
             {{"width", 100}, {"height", 80}, {"diameter", 2.8}, {"holeExtra", 0.2}, {"gap", 0.6}, {"density", 100}}},
            {"layers", json::array({{{"color", "#112233"}, {"hidden", false}}})},
            {"stones", json::array()},
            {"source", {{"type", "image"}, {"data", "data:image/png;base64,AAAA"}, {"colorSettings", color_settings()}}}};
}

// The same body inside a development envelope.
json artwork_envelope() {
    // The empty typography lists and the colour policy of mode "legacy" with cap 8 are what lets
    // this format through: removing typography, adding a text object, or lowering the cap to 6
    // each leads to a refusal below.
    return {{"format", "Corvenstead70Development"},
            {"version", 1},
            {"typography", {{"objects", json::array()}, {"excluded", json::array()}}},
            {"integration", {{"color", {{"mode", "legacy"}, {"cap", 8}}}}},
            {"base", artwork_project()}};
}

// The change is made after opening, on the session's live document, so it reaches the read without
// being part of the opened input. Without `color` the saved settings are used; with it they are
// replaced. The sessions object is destroyed on return while callers go on to use options, stones
// and layers, so the result has to keep those parts alive by itself.
std::expected<EditingSource, std::string> read_source(const json& document, void (*change)(json&) = nullptr,
                                                      std::optional<std::string_view> color = std::nullopt) {
    DocumentSessions sessions;
    const std::uint64_t id = test::open_session(sessions, document);
    if (change != nullptr) change(test::live_document(sessions, id));
    return read_editing_source_g138(sessions, kOwner, id, 0, color);
}

TEST(EditingSource, MinimumGap) {
    EXPECT_EQ(minimum_owned_gap(2.8, 0.2), 0.51);
    EXPECT_EQ(minimum_owned_gap(6.0, 0.4), 0.64);
    EXPECT_EQ(minimum_owned_gap(8.0, 0.5), 0.85);
    EXPECT_EQ(minimum_owned_gap(5.08, 0.0), 0.51);

    struct Case {
        double diameter;
        double hole_extra;
        double gap;
        // The larger of the requested gap and the minimum. For the 2.8 stone, 0.2 is raised to
        // 0.51 and 0.6 stays; a request equal to the minimum, 0.64 for the 6.0 stone, also stays.
        double effective;
    };
    for (const Case c : {Case{2.8, 0.2, 0.2, 0.51}, Case{2.8, 0.2, 0.6, 0.6}, Case{6.0, 0.4, 0.2, 0.64},
                         Case{6.0, 0.4, 0.64, 0.64}}) {
        json document = artwork_project();
        document["options"]["diameter"] = c.diameter;
        document["options"]["holeExtra"] = c.hole_extra;
        document["options"]["gap"] = c.gap;
        auto source = read_source(document);
        ASSERT_TRUE(source) << reason(source);
        const json& gap = (*source->options)["gap"];
        EXPECT_TRUE(gap.is_number_float());
        EXPECT_EQ(gap.get<double>(), c.effective) << c.diameter << " " << c.gap;
    }
    // An integer gap comes back as a float.
    json whole = artwork_project();
    whole["options"]["gap"] = 1;
    auto source = read_source(whole);
    ASSERT_TRUE(source);
    // Compared as text because nlohmann::json treats the integer 1 and the float 1.0 as equal, so
    // a comparison of values would not notice the type.
    EXPECT_EQ(compact((*source->options)["gap"]), "1.0");
}

TEST(EditingSource, SavedSettingsAreReadAndCopied) {
    auto source = read_source(artwork_project());
    ASSERT_TRUE(source) << reason(source);
    EXPECT_EQ(source->owner, kOwner);
    // Lowercased here, while the copied settings checked below still hold the capitals as saved.
    EXPECT_EQ(source->single_color, "#a0b1c2");
    EXPECT_TRUE(source->saved_colors);
    EXPECT_TRUE(json_equal_exact(*source->color_settings, color_settings()));
    // Not taken from the saved `maxColors`, which is 4. The count drops to 1 when the saved mode
    // is "single", or when an outline layout has its outline colour set to "single" even though
    // the colour mode is still "auto".
    EXPECT_EQ((*source->options)["colors"], 8u);
    EXPECT_EQ((*source->options)["text"], "SHINE");  // from the template
    EXPECT_TRUE(source->image_stone_positions.empty());
    EXPECT_FALSE(source->mixed_repair_input);
    EXPECT_FALSE(source->color_math_profile);
    EXPECT_EQ(compact(*source->stones), "[]");
    EXPECT_EQ(compact(*source->layers), R"([{"color":"#112233","hidden":false}])");

    auto single = read_source(artwork_project(), [](json& d) { d["source"]["colorSettings"]["mode"] = "single"; });
    ASSERT_TRUE(single);
    EXPECT_EQ((*single->options)["colors"], 1u);
    // Both changes are needed for this case: the fixture's outline colour is "source", and the
    // layout mode is what makes the outline setting count.
    auto outline = read_source(artwork_project(), [](json& d) {
        d["options"]["mode"] = "outline";
        d["source"]["colorSettings"]["outlineColor"] = "single";
    });
    ASSERT_TRUE(outline) << reason(outline);
    EXPECT_EQ((*outline->options)["colors"], 1u);

    auto enveloped = read_source(artwork_envelope());
    ASSERT_TRUE(enveloped) << reason(enveloped);
}

// An explicit colour is trimmed and lowercased, then fresh settings are built around it in place
// of the saved ones. It is accepted just for artwork without stones whose saved settings hold no
// manual or limited mapping, because those mappings would be lost in the replacement.
TEST(EditingSource, ExplicitColour) {
    auto source = read_source(artwork_project(), nullptr, "  #ABCDEF \t");
    ASSERT_TRUE(source) << reason(source);
    EXPECT_EQ(source->single_color, "#abcdef");
    EXPECT_FALSE(source->saved_colors);
    // The saved ids, cluster and "stencil" foreground are gone. The keys stand in alphabetical
    // order because nlohmann::json keeps its objects sorted, so this text does not depend on the
    // order of insertion.
    EXPECT_EQ(compact(*source->color_settings),
              R"({"allowedIds":["black","purple","orange","green"],"clusters":[],"foreground70d":"artwork",)"
              R"("maxColors":4,"mode":"single","onlySelected":false,"outlineColor":"source","singleColor":"#abcdef"})");
    EXPECT_EQ((*source->options)["colors"], 1u);

    EXPECT_EQ(reason(read_source(artwork_project(), nullptr, "#abc")), "Choose a six-digit single color");
    // No-break spaces around the colour are white space too.
    EXPECT_EQ(reason(read_source(artwork_project(), nullptr, "\xC2\xA0#00ff00\xE3\x80\x80")), "");

    EXPECT_EQ(reason(read_source(artwork_project(),
                                 [](json& d) { d["stones"] = json::array({{{"x", 5}, {"y", 5}, {"color", 0}}}); },
                                 "#000000")),
              "Owned configured generation requires supported uniform artwork; explicit single override requires empty artwork");
    // `onlySelected` and a manual cluster are tested apart, since either one alone is enough to
    // refuse. They share one error text, so the message does not tell which of them was found.
    EXPECT_EQ(reason(read_source(artwork_project(), [](json& d) { d["source"]["colorSettings"]["onlySelected"] = true; },
                                 "#000000")),
              "Owned generation preserves manual/limited source mappings by refusing this transition");
    EXPECT_EQ(reason(read_source(artwork_project(),
                                 [](json& d) { d["source"]["colorSettings"]["clusters"][0]["manual"] = true; }, "#000000")),
              "Owned generation preserves manual/limited source mappings by refusing this transition");
    // Without the explicit colour a manual cluster is kept as saved.
    EXPECT_EQ(reason(read_source(artwork_project(),
                                 [](json& d) { d["source"]["colorSettings"]["clusters"][0]["manual"] = true; })),
              "");
}

// Runs one change per row against a fresh bare project or envelope and compares the whole error
// text. Rows with an empty error are the accepted neighbours of a refused state, which keeps a
// check from growing too strict.
TEST(EditingSource, RefusedProjectStates) {
    struct Case {
        const char* name;
        bool envelope;
        // Receives the root of the document. In an envelope the artwork therefore has to be
        // reached through `base`, while in a bare project its fields lie at the root.
        void (*change)(json&);
        const char* error;
    };
    // Several rows separate a key that is present from a key that has a value. A null `mixed` at
    // the envelope root is refused, and so is a null `templateHole70s`, because being there is
    // enough; a null `integration` passes, while the number 3 does not. The place counts as well:
    // a null `mixed` inside `base` is accepted. For `maxColors`, 7 is refused although 8 and the
    // fixture's 4 are accepted, so the rule is not a plain upper limit.
    const Case cases[] = {
        {"plain project in another format", false, [](json& d) { d["format"] = "Corvenstead65Research"; },
         "Owned generation requires a legacy artwork body"},
        {"envelope of another format", true, [](json& d) { d["format"] = "Corvenstead70ADevelopment"; },
         "Unsupported owned generation envelope"},
        {"envelope without typography", true, [](json& d) { d.erase("typography"); },
         "Owned generation refuses text objects or exclusions"},
        {"envelope with a text object", true, [](json& d) { d["typography"]["objects"].push_back({{"id", "t"}}); },
         "Owned generation refuses text objects or exclusions"},
        {"original colours", true, [](json& d) { d["integration"]["color"]["mode"] = "original"; },
         "Wrapped original colors or reduced whole-design budgets remain guarded"},
        {"reduced budget", true, [](json& d) { d["integration"]["color"]["cap"] = 6; },
         "Wrapped original colors or reduced whole-design budgets remain guarded"},
        {"research envelope needs no colour policy", true,
         [](json& d) {
             // This format is accepted as an envelope even without a colour policy, yet the same
             // name is refused on a bare project and on the body inside an envelope.
             d["format"] = "Corvenstead65Research";
             d.erase("integration");
         },
         ""},
        {"null mixed at the root", true, [](json& d) { d["mixed"] = nullptr; },
         "Owned generation refuses mixed/repair wrappers"},
        {"repair at the root", true, [](json& d) { d["repair"] = json::object(); },
         "Owned generation refuses mixed/repair wrappers"},
        {"null mixed in the body", true, [](json& d) { d["base"]["mixed"] = nullptr; }, ""},
        {"typography in the body", false, [](json& d) { d["typography"] = json::object(); },
         "Owned configured generation requires supported uniform artwork; explicit single override requires empty artwork"},
        {"wrapped body of another format", true, [](json& d) { d["base"]["format"] = "Corvenstead65Research"; },
         "Unsupported wrapped artwork format"},
        {"sized stone", false,
         [](json& d) { d["stones"] = json::array({{{"x", 5}, {"y", 5}, {"color", 0}, {"size70a", "SS10"}}}); },
         "Owned configured generation requires supported uniform artwork; explicit single override requires empty artwork"},
        {"integration a number", false, [](json& d) { d["integration"] = 3; }, "Unsupported native integration metadata"},
        {"integration null", false, [](json& d) { d["integration"] = nullptr; }, ""},
        {"no source", false, [](json& d) { d["source"] = nullptr; },
         "Owned generation needs an existing image/sample source"},
        {"image without data", false, [](json& d) { d["source"].erase("data"); }, "Missing bounded original image source"},
        {"gif image", false, [](json& d) { d["source"]["data"] = "data:image/gif;base64,AAAA"; },
         "Unsupported original image data type"},
        {"known sample", false,
         [](json& d) { d["source"] = {{"type", "sample"}, {"name", "crown"}, {"colorSettings", color_settings()}}; }, ""},
        {"unknown sample", false, [](json& d) { d["source"] = {{"type", "sample"}, {"name", "star"}}; },
         "Unsupported sample source"},
        {"options missing", false, [](json& d) { d.erase("options"); }, "Missing native settings"},
        {"spaced layout", false, [](json& d) { d["options"]["spaceX"] = 0.5; },
         "Owned generation currently supports ordinary uncalibrated Filled/Silhouette/Outline/Contour only"},
        {"calibrated hole", false, [](json& d) { d["options"]["templateHole70s"] = nullptr; },
         "Owned generation currently supports ordinary uncalibrated Filled/Silhouette/Outline/Contour only"},
        {"unknown mode", false, [](json& d) { d["options"]["mode"] = "scatter"; },
         "Owned generation currently supports ordinary uncalibrated Filled/Silhouette/Outline/Contour only"},
        {"no saved single colour", false, [](json& d) {
             // Two faults at once, to pin down the order of checks: the missing single colour is
             // reported before the bad mode can be reported as an invalid policy.
             d["source"]["colorSettings"].erase("singleColor");
             d["source"]["colorSettings"]["mode"] = "bogus";
         },
         "Choose a six-digit single color"},
        {"maxColors 7", false, [](json& d) { d["source"]["colorSettings"]["maxColors"] = 7; },
         "Invalid saved native source-color policy"},
        {"maxColors 8", false, [](json& d) { d["source"]["colorSettings"]["maxColors"] = 8; }, ""},
        {"diameter text", false, [](json& d) { d["options"]["diameter"] = "2.8"; }, "Invalid native diameter"},
        {"holeExtra null", false, [](json& d) { d["options"]["holeExtra"] = nullptr; }, "Invalid native hole"},
        {"gap text", false, [](json& d) { d["options"]["gap"] = "0.6"; }, "Invalid native gap"},
        {"profile not a text", false,
         [](json& d) { d["integration"] = {{"nativeGeneration70x", {{"colorMathProfile70z", 5}}}}; },
         "Invalid saved color math profile; layout retained"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reason(read_source(c.envelope ? artwork_envelope() : artwork_project(), c.change)), c.error) << c.name;
    }
}

// Starts from settings known to be valid, so each refusal comes from the single change in its row.
// The rows also pin strict types: 4.0 is refused where the integer 4 passes, and 0 does not stand
// in for false.
TEST(EditingSource, SourceColourSettingsSchema) {
    EXPECT_TRUE(validate_source_color_settings(color_settings()));
    struct Case {
        const char* name;
        void (*change)(json&);
    };
    const Case refused[] = {
        {"not an object", [](json& s) { s = json::array(); }},
        {"mode", [](json& s) { s["mode"] = "manual"; }},
        {"maxColors float", [](json& s) { s["maxColors"] = 4.0; }},
        {"maxColors 1", [](json& s) { s["maxColors"] = 1; }},
        {"onlySelected", [](json& s) { s["onlySelected"] = 0; }},
        {"singleColor", [](json& s) { s["singleColor"] = "#12345g"; }},
        {"outlineColor", [](json& s) { s["outlineColor"] = "none"; }},
        {"foreground null", [](json& s) { s["foreground70d"] = nullptr; }},
        {"allowedIds empty", [](json& s) { s["allowedIds"] = json::array(); }},
        {"allowedIds unknown", [](json& s) { s["allowedIds"].push_back("magenta"); }},
        {"nine clusters", [](json& s) {
             // Eight copies are added to the cluster already there, which makes nine. Appending an
             // array's own first element is fine here, as std::vector's push_back copes with a
             // reference into itself.
             for (int i = 0; i < 8; ++i) s["clusters"].push_back(s["clusters"][0]);
         }},
        {"cluster id too long", [](json& s) { s["clusters"][0]["id"] = std::string(81, 'c'); }},
        {"cluster weight", [](json& s) { s["clusters"][0]["weight"] = 1.5; }},
        {"cluster mappedId", [](json& s) { s["clusters"][0]["mappedId"] = "magenta"; }},
        {"cluster manual", [](json& s) { s["clusters"][0]["manual"] = nullptr; }},
    };
    for (const Case& c : refused) {
        json settings = color_settings();
        c.change(settings);
        EXPECT_EQ(reason(validate_source_color_settings(settings)), "Invalid saved native source-color policy") << c.name;
    }
    // Leaving the foreground mode out is valid, whereas the table above refuses it when it is
    // null.
    json without_foreground = color_settings();
    without_foreground.erase("foreground70d");
    without_foreground["allowedIds"] = json::array();
    // The 22 names accepted as allowed ids. The fixture's cluster maps to "custom", which is not
    // among them, so the ids valid for a cluster and for this list are not the same set.
    for (const char* name : {"red", "gray", "lime", "teal", "blue", "navy", "pink", "gold", "black", "white", "green",
                             "brown", "cream", "silver", "orange", "yellow", "purple", "dark-red", "dark-green",
                             "light-blue", "light-pink", "dark-purple"})
        without_foreground["allowedIds"].push_back(name);
    EXPECT_TRUE(validate_source_color_settings(without_foreground));
    EXPECT_EQ(invalid_source_color_policy_error(), "Invalid saved native source-color policy");
}

// Builds a record of how a layout was generated. The parameters are the parts in which the contour
// and filled records differ, plus the profile to be kept or dropped; the rest is the same for
// both, so a test can spoil a record by changing one fixed field.
json generation(const char* kernel, const char* method, const char* partition, const char* profile) {
    return {{"colorMathProfile70z", profile},
            {"kernel", kernel},
            {"method", method},
            {"partition", partition},
            {"schema", 1},
            {"preparation", "normal70d-mask-v1"},
            {"sourcePreparation", "source70y-v1"},
            {"finalization", "precision57b-v1"},
            {"colorPolicy70z", "configured-source-color70z-v1"},
            {"colorStage70z", "prepared-native-only"}};
}

// A saved profile is dropped when its record is valid, belongs to another layout family than the
// requested mode, and the body has no stones. Existing stones keep it, and so does a record that
// fails validation, since it is then not recognised as belonging to another family. For example,
// the contour record in "fill" mode is kept with one stone and dropped with none.
TEST(EditingSource, SavedColourMathProfile) {
    const json contour = generation("contour-generation70w-v1", "ordered-source-contours70w-v1",
                                    "prepared-native-contour-editor70z-v1", "rr22-portable-rounded-rgb-research-v1");
    // Schema 2 in place of 1 is enough to make the record count as invalid.
    json invalid = contour;
    invalid["schema"] = 2;
    const json filled = generation("integrated-packed70w-v1", "inherited70j-area-v1",
                                   "prepared-native-filled-editor70z-v1", "v8-rounded-static-rgb-v1");
    const json stone = {{"x", 5}, {"y", 5}, {"color", 0}};
    struct Case {
        const char* name;
        json generation;
        const char* mode;
        bool stones;
        bool kept;
    };
    const Case cases[] = {
        {"other family with stones", contour, "fill", true, true},
        {"other family without stones", contour, "fill", false, false},
        {"other family, silhouette", contour, "silhouette", false, false},
        {"invalid provenance without stones", invalid, "fill", false, true},
        {"same family without stones", contour, "contour", false, true},
        {"filled kernel in an outline layout", filled, "outline", false, false},
        {"filled kernel in a fill layout", filled, "fill", false, true},
    };
    for (const Case& c : cases) {
        json body = {{"integration", {{"nativeGeneration70x", c.generation}}},
                     {"stones", c.stones ? json::array({stone}) : json::array()}};
        auto profile = read_saved_color_math_profile(body, std::string_view(c.mode));
        // There are two layers to tell apart: the outer result says whether the read worked, the
        // inner optional whether a profile was kept. Dropping a profile is a success without a
        // value, not an error.
        ASSERT_TRUE(profile) << c.name;
        EXPECT_EQ(profile->has_value(), c.kept) << c.name;
        if (c.kept) {
            EXPECT_EQ(**profile, c.generation["colorMathProfile70z"].get<std::string>());
        }
    }
    // A body without `integration`, like a null profile, counts as nothing saved and gives no
    // error.
    EXPECT_FALSE(read_saved_color_math_profile(json::object(), std::nullopt)->has_value());
    EXPECT_FALSE(read_saved_color_math_profile({{"integration", {{"nativeGeneration70x", {{"colorMathProfile70z", nullptr}}}}}},
                                               std::nullopt)
                     ->has_value());
    EXPECT_EQ(reason(read_saved_color_math_profile({{"integration", {{"nativeGeneration70x", {{"colorMathProfile70z", ""}}}}}},
                                                   std::nullopt)),
              "Invalid saved color math profile; layout retained");

    // Through the whole read: the body's stones decide.
    auto dropped = read_source(artwork_project(), [](json& d) {
        // The project has no stones and sets no contour mode, so this contour record does not
        // match and its profile is left out, while the read itself succeeds.
        d["integration"] = {{"nativeGeneration70x",
                             generation("contour-generation70w-v1", "ordered-source-contours70w-v1",
                                        "prepared-native-contour-editor70z-v1", "v8-rounded-static-rgb-v1")}};
    });
    ASSERT_TRUE(dropped) << reason(dropped);
    EXPECT_FALSE(dropped->color_math_profile);
}

// The job's read in place of a session opened from a text: a long layout (its text read in blocks
// by workers) with a sized stone, or only a look-alike of one, at chosen places of the text.
TEST(EditingSource, InPlaceReadsFindSizedStonesInTheOpenedText) {
    // A stone takes at least 24 bytes with its comma, so 20,000 of them make at least 480,000
    // bytes of text. That is well past the first block edge at 262,144, so the edge can be made to
    // fall inside the layout.
    json layout = json::array();
    for (int i = 0; i < 20'000; ++i) layout.push_back({{"x", 5 + i % 40}, {"y", 5 + i / 40}, {"color", 0}});
    const auto read_in_place = [](const std::string& text) -> std::expected<EditingSource, std::string> {
        DocumentSessions sessions;
        const std::uint64_t id = test::open_document_session(sessions, kOwner, text);
        return read_editing_source_in_place(sessions, kOwner, id, 0, std::nullopt);
    };
    // `stone` gains `member`; the source's data is padded so that the member's name, quotes
    // included, starts `before` bytes ahead of the text's first block edge (negative: after it).
    constexpr std::size_t kBlockEdge = std::size_t{1} << 18;
    // Padding works because keys are written in sorted order: `source` comes before `stones`, so
    // one more byte of image data moves the stones by one byte. For stone 8,000 the stones ahead
    // of it take at most 8,000 × 27 = 216,000 bytes, which leaves room to pad up to the edge.
    const auto text_with = [&](std::size_t stone, const json& member, std::optional<long> before = std::nullopt) {
        json document = artwork_project();
        document["stones"] = layout;
        document["stones"][stone].update(member);
        std::string text = compact(document);
        // Asks whether a distance was given, not whether it is nonzero, so 0 still pads and puts
        // the name right on the edge.
        if (before) {
            const std::string name = "\"" + member.begin().key() + "\"";
            const long at = static_cast<long>(text.find(name));
            const long pad = static_cast<long>(kBlockEdge) - *before - at;
            // A negative pad means the name already lies past its target, which padding cannot
            // mend. The check records that failure and the clamp to 0 below keeps the conversion
            // to an unsigned length from producing a huge string.
            EXPECT_GE(pad, 0);
            document["source"]["data"] = "data:image/png;base64," + std::string(4 + static_cast<std::size_t>(std::max(pad, 0L)), 'A');
            text = compact(document);
            EXPECT_EQ(text.find(name), kBlockEdge - static_cast<std::size_t>(*before));
        }
        return text;
    };
    // The long layout has to be readable without a sized stone; otherwise the refusals below would
    // prove nothing.
    json plain = artwork_project();
    plain["stones"] = layout;
    EXPECT_TRUE(read_in_place(compact(plain))) << reason(read_in_place(compact(plain)));

    struct Case {
        const char* name;
        std::string text;
        bool sized;
    };
    const json radius = {{"radius", 1.5}};
    const json size = {{"size70a", "SS10"}};
    // The name `"radius"` is 8 bytes with its quotes and `"size70a"` is 9. A distance of 3 leaves
    // `"ra` in the first block and `dius"` in the next, 1 leaves just the opening quote behind,
    // and 9 ends the name exactly at the edge. The last three rows hold the words as a value, in a
    // nested object or as part of a longer name, and must not count as sizes.
    const Case cases[] = {
        {"radius on the first stone", text_with(0, radius), true},
        {"size on a middle stone", text_with(9'999, size), true},
        {"size on the last stone", text_with(19'999, size), true},
        {"radius across the block edge", text_with(8'000, radius, 3), true},
        {"size across the block edge", text_with(8'000, size, 1), true},
        {"size just before the block edge", text_with(8'000, size, 9), true},
        {"radius just after the block edge", text_with(8'000, radius, 0), true},
        {"the name as a text", text_with(7, {{"note", "radius"}}), false},
        {"the name inside a member", text_with(7, {{"meta", {{"size70a", "SS10"}}}}), false},
        {"names near the two", text_with(7, {{"radiusX", 1}, {"size70", 2}}), false},
    };
    for (const Case& c : cases) {
        const auto read = read_in_place(c.text);
        EXPECT_EQ(reason(read), c.sized ? kUnsupportedText : "") << c.name;
    }
    // A text that is not the writer's own (an escaped name) is asked stone by stone.
    std::string escaped = text_with(5, radius);
    escaped.replace(escaped.find("\"radius\""), 8, "\"r\\u0061dius\"");
    EXPECT_EQ(reason(read_in_place(escaped)), kUnsupportedText);
}

TEST(EditingSource, Predicates) {
    // Having the member is what counts, so a null radius makes a stone sized. The number 1 in
    // front is not an object and is passed over.
    EXPECT_TRUE(any_point_sized(json::array({1, {{"radius", nullptr}}})));
    EXPECT_TRUE(any_point_sized(json::array({{{"size70a", "SS10"}}})));
    EXPECT_FALSE(any_point_sized(json::array({{{"holeDiameter", 3}}})));
    // Names between and around the two.
    EXPECT_TRUE(any_point_sized(json::array({{{"radiusX", 1}, {"s", 2}, {"size70a", 3}, {"x", 4}}})));
    EXPECT_FALSE(any_point_sized(json::array({{{"radiu", 1}, {"radiusX", 1}, {"size70", 2}, {"size70b", 3}}})));
    // A long layout (asked in ranges): one sized stone anywhere decides.
    json layout = json::array();
    for (int i = 0; i < 20'000; ++i) layout.push_back({{"x", i}, {"y", 1}});
    EXPECT_FALSE(any_point_sized(layout));
    // First, middle and last stone, so that a range that starts late or ends early would show up.
    for (const std::size_t at : {std::size_t{0}, std::size_t{9'999}, std::size_t{19'999}}) {
        json sized = layout;
        sized[at]["size70a"] = "SS10";
        EXPECT_TRUE(any_point_sized(sized)) << at;
    }
    EXPECT_TRUE(any_manual_cluster(json::array({{{"manual", true}}})));
    // The flag has to be the boolean true: 1 does not count, and an entry that is not an object is
    // skipped.
    EXPECT_FALSE(any_manual_cluster(json::array({{{"manual", 1}}, 7})));
    // An entry that is not a text counts as an unknown name, so the 3 is found even though "red"
    // is known.
    EXPECT_TRUE(find_unknown_color_name(json::array({"red", 3})));
    EXPECT_FALSE(find_unknown_color_name(json::array({"red", "light-blue"})));
    EXPECT_FALSE(is_unknown_foreground_mode(json("stencil")));
    EXPECT_TRUE(is_unknown_foreground_mode(json(nullptr)));
    // A value that is not a text reads as an empty one. A text comes back as saved, with its
    // leading space and capitals, so trimming and lowercasing are left to the caller.
    EXPECT_EQ(source_single_color({{"colorSettings", {{"singleColor", 5}}}}), "");
    EXPECT_EQ(source_single_color({{"colorSettings", {{"singleColor", " #aBc123"}}}}), " #aBc123");
    EXPECT_TRUE(is_hex_color("#aBc123"));
    EXPECT_FALSE(is_hex_color("#aBc12"));
    // Seven characters long like a valid colour, so it is the missing # that refuses it.
    EXPECT_FALSE(is_hex_color("aBc1234"));
    const json root = {{"base", {{"inner", 1}}}};
    const std::string path[] = {"base", "inner"};
    // The first star opens the result and the second follows the pointer to the value found.
    EXPECT_EQ(**resolve_document_path(root, path), 1);
    const std::string broken[] = {"base", "missing"};
    EXPECT_EQ(reason(resolve_document_path(root, broken)), "Native document path corrupted");
    // An empty path yields the root itself. Comparing addresses shows that the result points into
    // the given document and is not a copy, so it is valid just as long as that document.
    EXPECT_EQ(*resolve_document_path(root, {}), &root);
}

}  // namespace
}  // namespace corv
