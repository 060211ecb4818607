/*
 * Checks three edits of a project document: fitting the artwork to its frame, changing one artwork
 * setting, and emptying a generated layout so that settings can change again. A test builds a JSON
 * project, wraps it in a session, calls the edit with a cancel flag, and reads either the outcome
 * (target, new value, order tree) or the refusal sentence. The refusal tests start from a project
 * that the edit accepts and alter a copy of it, so the alteration is what causes the refusal.
 * Fixtures are rebuilt in each test, so the tests do not depend on the order they run in.
 */
#include "artwork/artwork_edit_actions.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "artwork/project_fixtures.hpp"
#include "common/json_equal.hpp"
#include "common/ordered_json_writer.hpp"

namespace corv {
namespace {

using nlohmann::json;
namespace ai = artwork_intent;

// These sentences are compared in full with `error()`, so rewording one in the edits means
// changing it here too. Several causes share one sentence, which is why the cases below also carry
// a name to print on failure.
constexpr const char* kFrameRefusal = "Fit artwork before generating stones. Existing artwork and edits were retained.";
constexpr const char* kSettingsRefusal =
    "Native artwork settings currently require empty uncalibrated uniform artwork; project retained";
constexpr const char* kPrepareRefusal =
    "Changing layout settings currently requires uncalibrated uniform artwork without separate text; project retained";
constexpr const char* kCancelled = "Native project transaction cancelled";
// Prepare refuses generated layouts in two ways: this sentence when a stone no longer looks
// untouched, `kNotGenerated` when the project as a whole does not qualify, for example through a
// hidden layer or a missing generation record.
constexpr const char* kEdited =
    "Edited, manual or protected stones must be preserved; changing layout settings is guarded for this project";
constexpr const char* kNotGenerated = "Changing layout settings requires native-generated visible artwork; project retained";

// 100 x 80 pixels, visible only inside x 10..89, y 8..71: a transparent border on every side.
json bordered_project() {
    json doc = test::new_project_document();
    // The last two bounds are exclusive: 10, 8, 90, 72 paints columns 10 to 89 and rows 8 to 71, a
    // box of 80 x 64.
    doc["source"] = test::image_source_of(test::bordered_png(100, 80, 10, 8, 90, 72));
    return doc;
}

// A refused change of a project: its name, the changed document and the sentence it is refused with.
struct Refusal {
    const char* name;
    json doc;
    const char* sentence;
};

// `with(name, change, sentence)` adds to `cases` the refusal of `base` changed by `change(doc)`.
auto refusal_adder(const json& base, std::vector<Refusal>& cases) {
    // Both captures are references, so `base` and `cases` must outlive the returned lambda;
    // callers keep all three as locals of one test.
    return [&base, &cases](const char* name, auto change, const char* sentence) {
        // Each case changes its own copy, so changes never add up from one case to the next.
        json d = base;
        change(d);
        cases.push_back({name, std::move(d), sentence});
    };
}

CancelFlag clear() { return make_cancel_flag(); }
CancelFlag raised() {
    CancelFlag f = make_cancel_flag();
    raise_cancel_flag(f);
    return f;
}

// Folds both results into one string so that a whole table can be checked with a single
// comparison: "<outcome>" means the edit succeeded and matches none of the refusal sentences. The
// default flag is a temporary that lives until the call has returned.
std::string frame_error(const json& doc, bool reset = false, const CancelFlag& cancel = make_cancel_flag()) {
    const DocumentSession s = test::session_of(doc);
    auto r = frame_artwork_g138(s, reset, cancel);
    return r ? "<outcome>" : r.error();
}

TEST(FrameArtwork, FitsTheTransparentBorder) {
    const json doc = bordered_project();
    const DocumentSession s = test::session_of(doc);
    auto r = frame_artwork_g138(s, false, clear());
    // ASSERT leaves the test on failure, so `r->` below is only reached with an outcome. The
    // streamed `r.error()` is evaluated only when the check fails, never on a successful result.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->target, ArtworkEditTarget::body);
    const json& options = r->value->at("options");
    // Box 80 x 64 with 2 % padding: pad = ceil(1.6) = 2, window x 8..92, y 6..74.
    EXPECT_DOUBLE_EQ(options.at("cropL").get<double>(), 8.0);
    EXPECT_DOUBLE_EQ(options.at("cropR").get<double>(), 8.0);
    EXPECT_DOUBLE_EQ(options.at("cropT").get<double>(), 6.0 / 80 * 100);
    EXPECT_DOUBLE_EQ(options.at("cropB").get<double>(), 6.0 / 80 * 100);
    EXPECT_EQ(options.at("scale").get<double>(), 100.0);
    EXPECT_EQ(options.at("offsetX"), 0);
    // Everything else is the session's document as it was, which is left untouched.
    json expected = doc;
    // The seven framing values are taken from the result itself, so the comparison below fails
    // only when something else in the document changed.
    for (const char* key : {"cropL", "cropR", "cropT", "cropB", "scale", "offsetX", "offsetY"}) {
        expected["options"][key] = options.at(key);
    }
    EXPECT_TRUE(json_equal_exact(*r->value, expected));
    EXPECT_TRUE(json_equal_exact(*s.document, doc));
    // The order tree keeps the options' keys where they were.
    const OrderNode* before = s.order.child("options");
    const OrderNode* after = r->order->child("options");
    ASSERT_NE(after, nullptr);
    // Equal sizes are asserted first because the loop indexes both nodes with the same `i`.
    ASSERT_EQ(after->size(), before->size());
    for (std::size_t i = 0; i < after->size(); ++i) EXPECT_EQ(after->key_at(i), before->key_at(i));
}

TEST(FrameArtwork, BorderRequiredUnlessReset) {
    json opaque = test::new_project_document();
    // The visible box covers the full 50 x 40 pixels, so there is no border to fit and framing
    // without reset must refuse.
    opaque["source"] = test::image_source_of(test::bordered_png(50, 40, 0, 0, 50, 40));
    EXPECT_EQ(frame_error(opaque), "No empty transparent border was found. The original framing is unchanged.");
    // The same borderless source, now with one framing value for the reset to clear and one other
    // option for it to leave alone.
    json framed = opaque;
    framed["options"]["cropL"] = 12.5;
    framed["options"]["rotation"] = 30;
    const DocumentSession s = test::session_of(framed);
    auto r = frame_artwork_g138(s, true, clear());
    ASSERT_TRUE(r) << r.error();
    const json& options = r->value->at("options");
    // `==` on json compares integers and floats by value, so these checks accept 0 as well as 0.0.
    EXPECT_EQ(options.at("cropL"), 0);
    EXPECT_EQ(options.at("scale"), 100);
    // Reset writes the seven framing keys only; the rotation of the project stays.
    EXPECT_EQ(options.at("rotation"), 30);
}

TEST(FrameArtwork, ABorderThatCannotBeFitted) {
    // Transparent on the left only; the content touches the right edge, so the padding leaves the pixels.
    json doc = test::new_project_document();
    // The content spans x 5..59 of 60 and the full height. With 2 % padding, ceil(1.1) = 2, the
    // window would end at x 62, beyond the image.
    doc["source"] = test::image_source_of(test::bordered_png(60, 40, 5, 0, 60, 40));
    EXPECT_EQ(frame_error(doc),
              "The transparent border cannot be fitted safely at these settings. Keep the original framing or crop a "
              "copy before importing.");
}

TEST(FrameArtwork, Refusals) {
    const json base = bordered_project();
    std::vector<Refusal> cases;
    const auto with = refusal_adder(base, cases);
    with("stones", [](json& d) { d["stones"] = json::array({{{"x", 1}, {"y", 1}, {"color", 0}}}); }, kFrameRefusal);
    with("sample source", [](json& d) { d["source"]["type"] = "sample"; }, kFrameRefusal);
    with("no source", [](json& d) { d["source"] = nullptr; }, kFrameRefusal);
    // The marker is null here and still refuses the project: the presence of the key counts, not
    // its value.
    with("portrait marker", [](json& d) { d["source"]["divereraraMI02"] = nullptr; }, kFrameRefusal);
    with("wrapped", [](json& d) { d["typography"] = json::object(); }, kFrameRefusal);
    with("no data", [](json& d) { d["source"].erase("data"); }, "Original image is unavailable");
    // This text has no comma either, yet it is reported as unavailable and not as "Invalid
    // original image", so the length is judged before the text is split.
    with("data too long", [](json& d) { d["source"]["data"] = std::string(16'000'001, 'A'); },
         "Original image is unavailable");
    with("no comma", [](json& d) { d["source"]["data"] = "data:image/png;base64"; }, "Invalid original image");
    // Three characters are not a complete base64 group of four, and there is no padding to make up
    // the difference.
    with("bad base64", [](json& d) { d["source"]["data"] = "data:image/png;base64,AAA"; },
         "Invalid original image encoding");
    // The part before the comma is not a proper data URL header, but the refusal is about the kind
    // of image, so the payload is what gets judged.
    with("not an image", [](json& d) { d["source"]["data"] = "x,R0lGODlh"; }, "Choose PNG, JPEG or WebP artwork");
    for (const Refusal& c : cases) EXPECT_EQ(frame_error(c.doc), c.sentence) << c.name;

    // A null `typography` counts as absent, whereas the empty object in the "wrapped" case is
    // refused.
    json typography_null = base;
    typography_null["typography"] = nullptr;
    EXPECT_EQ(frame_error(typography_null), "<outcome>");
    // `base` is accepted with a clear flag, so the raised flag alone causes this refusal.
    EXPECT_EQ(frame_error(base, false, raised()), kCancelled);
}

TEST(ArtworkEdits, EnvelopeProjectsAreRefusedUnlessThePathIsBroken) {
    const json envelope{{"format", "Corvenstead70SRepair"}, {"version", 1}, {"project", bordered_project()}};
    DocumentSession s = test::session_of(envelope);
    ASSERT_EQ(s.body_path, std::vector<std::string>{"project"});
    // `bordered_project()` can be framed when it is the whole document; inside the envelope the
    // same project is refused, and each edit answers with its own general sentence.
    EXPECT_EQ(frame_artwork_g138(s, false, clear()).error(), kFrameRefusal);
    EXPECT_EQ(apply_artwork_setting_g138(s, ai::Mode{ArtworkMode::outline}, clear()).error(), kSettingsRefusal);
    EXPECT_EQ(prepare_artwork_g138(s, clear()).error(), kPrepareRefusal);
    // The envelope has no member "base", so the path leads nowhere. All three edits must report
    // that ahead of the refusals seen above.
    s.body_path = {"base"};
    EXPECT_EQ(frame_artwork_g138(s, false, clear()).error(), "Native document path corrupted");
    EXPECT_EQ(apply_artwork_setting_g138(s, ai::Mode{ArtworkMode::outline}, clear()).error(),
              "Native document path corrupted");
    EXPECT_EQ(prepare_artwork_g138(s, clear()).error(), "Native document path corrupted");
}

TEST(ArtworkSettingEdit, DefaultsFillMissingOptions) {
    json doc = test::new_project_document();
    doc["options"].erase("detail");
    const DocumentSession s = test::session_of(doc);
    // The default detail is 65: setting 65 changes nothing.
    auto same = apply_artwork_setting_g138(s, ai::Number{NumberSettingField::detail, 65}, clear());
    ASSERT_TRUE(same) << same.error();
    // The result still lacks `detail`: a value equal to the default is not written into the
    // document.
    EXPECT_TRUE(json_equal_exact(*same->value, doc));
    auto changed = apply_artwork_setting_g138(s, ai::Number{NumberSettingField::detail, 70}, clear());
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(changed->value->at("options").at("detail"), 70.0);
    // A member new to the options is appended to their order.
    const OrderNode* options = changed->order->child("options");
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(options->key_at(options->size() - 1), "detail");
}

TEST(ArtworkSettingEdit, WritesEveryChangeInOrder) {
    const DocumentSession s = test::session_of(test::new_project_document());
    // One setting may write several options: after a custom diameter the document must also read
    // size "custom" and gap 0.82.
    auto r = apply_artwork_setting_g138(s, ai::Number{NumberSettingField::diameter, 3.9}, clear());
    ASSERT_TRUE(r) << r.error();
    const json& options = r->value->at("options");
    EXPECT_EQ(options.at("diameter"), 3.9);
    EXPECT_EQ(options.at("size"), "custom");
    EXPECT_EQ(options.at("gap"), 0.82);

    json imported = test::new_project_document();
    imported["source"] = test::image_source_of(test::bordered_png(4, 4, 0, 0, 4, 4));
    // The session is a temporary that is gone after this statement, while `colour` is read below,
    // so an outcome must keep its value and order alive by itself.
    auto colour = apply_artwork_setting_g138(test::session_of(imported), ai::SingleColor{"#A0B0C0"}, clear());
    ASSERT_TRUE(colour) << colour.error();
    const json& settings = colour->value->at("source").at("colorSettings");
    // The colour is stored in lower case, whatever case the intent used.
    EXPECT_EQ(settings.at("singleColor"), "#a0b0c0");
    EXPECT_FALSE(settings.contains("pendingAuto147"));
    // The order tree must list as many keys as the settings hold; a key added to or removed from
    // only one of them would show up here.
    EXPECT_EQ(colour->order->child("source")->child("colorSettings")->size(), settings.size());

    // `s` holds the new project without an imported image, so there is nothing whose colours could
    // be set.
    EXPECT_EQ(apply_artwork_setting_g138(s, ai::SingleColor{"#A0B0C0"}, clear()).error(),
              "Import native artwork before changing its colors");
    EXPECT_EQ(apply_artwork_setting_g138(s, ai::Number{NumberSettingField::gap, 0.05}, clear()).error(),
              "Native gap must be within 0.1\u201310");
    EXPECT_EQ(apply_artwork_setting_g138(s, ai::Mode{ArtworkMode::contour}, raised()).error(), kCancelled);
}

TEST(ArtworkSettingEdit, Refusals) {
    const json base = test::new_project_document();
    // All cases here share one sentence, so unlike `Refusal` this type carries none.
    struct Case {
        const char* name;
        json doc;
    };
    std::vector<Case> cases;
    auto with = [&](const char* name, auto change) {
        json d = base;
        change(d);
        cases.push_back({name, std::move(d)});
    };
    with("stones", [](json& d) { d["stones"] = json::array({{{"x", 1}, {"y", 1}, {"color", 0}}}); });
    // Null is enough to count as calibrated, since the key is present.
    with("calibrated", [](json& d) { d["options"]["templateHole70s"] = nullptr; });
    with("mixed", [](json& d) { d["mixed70a"] = json::object(); });
    for (const Case& c : cases) {
        const DocumentSession s = test::session_of(c.doc);
        EXPECT_EQ(apply_artwork_setting_g138(s, ai::Mode{ArtworkMode::fill}, clear()).error(), kSettingsRefusal)
            << c.name;
    }
    DocumentSession s = test::session_of(base);
    // A session only ever holds a document that passed the format check; the edit tests again.
    (*s.document)["format"] = "CorvensteadDivurarozoRuradE";
    EXPECT_EQ(apply_artwork_setting_g138(s, ai::Mode{ArtworkMode::fill}, clear()).error(), kSettingsRefusal);
    (*s.document)["format"] = "CorvensteadDivurarozoRurade";
    (*s.document)["options"] = json::array();
    // The format is put back first, because otherwise the general refusal would answer before the
    // options are examined. Options that are an array then get a sentence of their own.
    EXPECT_EQ(apply_artwork_setting_g138(s, ai::Mode{ArtworkMode::fill}, clear()).error(),
              "Missing native artwork settings");
}

// A generated layout of two untouched stones.
json generated_project() {
    json doc = test::new_project_document();
    doc["source"] = test::image_source_of(test::bordered_png(4, 4, 0, 0, 4, 4));
    // Stone "a1" names this cluster as its source colour. The id has to be found here and the
    // cluster must not be manual, or prepare refuses the attribution.
    doc["source"]["colorSettings"]["clusters"] = json::array({{{"id", "c1"}, {"manual", false}}});
    doc["integration"] = {{"nativeGeneration70x", {{"schema", 1}}}};
    // Untouched means that x, y equal homeX, homeY in number kind as well as value, so both are
    // written alike: 10 with 10, 12.5 with 12.5. The second stone has no `placementRole` or
    // `sourceColorId` and still passes.
    doc["stones"] = json::array({
        {{"x", 10}, {"y", 12.5}, {"homeX", 10}, {"homeY", 12.5}, {"color", 0}, {"anchorId", "a1"}, {"generationId", "g1"},
         {"placementRole", "fill"}, {"sourceColorId", "c1"}},
        {{"x", 20}, {"y", 22}, {"homeX", 20}, {"homeY", 22}, {"color", 0}, {"anchorId", "a2"}, {"generationId", "g1"}},
    });
    return doc;
}

TEST(PrepareArtwork, EmptiesAnUntouchedLayout) {
    const DocumentSession s = test::session_of(generated_project());
    auto r = prepare_artwork_g138(s, clear());
    ASSERT_TRUE(r) << r.error();
    // The target tells the caller what the value replaces: here only the stones array, where
    // framing returns the whole body. The order node must be an empty array to match.
    EXPECT_EQ(r->target, ArtworkEditTarget::stones);
    EXPECT_EQ(*r->value, json::array());
    EXPECT_TRUE(r->order->is_array());
    EXPECT_EQ(r->order->size(), 0U);
}

// The filled engine names the source colour of every stone of a one-colour layout "src-single"; a
// source that asks for one colour, or records no cluster, is where those stones came from.
TEST(PrepareArtwork, OneColourLayoutsCanBeLaidOutAgain) {
    struct Case {
        const char* name;
        const char* mode;
        json clusters;
    };
    // The second row records a cluster "c1" that no stone names. Mode "single" alone justifies
    // "src-single" there, while in mode "auto" the empty cluster list does.
    const std::vector<Case> cases = {
        {"single colour, no clusters", "single", json::array()},
        {"single colour, clusters of an earlier analysis", "single",
         json::array({{{"id", "c1"}, {"manual", false}}})},
        {"colours found, none recorded", "auto", json::array()},
    };
    for (const Case& c : cases) {
        json doc = generated_project();
        doc["source"]["colorSettings"]["mode"] = c.mode;
        doc["source"]["colorSettings"]["clusters"] = c.clusters;
        for (json& stone : doc["stones"]) stone["sourceColorId"] = "src-single";
        const DocumentSession s = test::session_of(doc);
        auto r = prepare_artwork_g138(s, clear());
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(*r->value, json::array()) << c.name;
    }
}

// A contour layout's stones carry the engine's ring records beside the generated members; they are
// still untouched generated stones, and an edit among them is still seen.
TEST(PrepareArtwork, ContourLayoutsCanBeLaidOutAgain) {
    json doc = generated_project();
    for (json& stone : doc["stones"]) {
        // These members must not make a stone count as edited, unlike `locked` in the refusals
        // below, which does so even when false.
        stone["placementRole"] = "perimeter";
        stone["researchRegion"] = 0;
        stone["researchRow"] = 0;
        stone["researchRing"] = 1;
        stone["researchChainKind"] = "closed_ring";
    }
    auto r = prepare_artwork_g138(test::session_of(doc), clear());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r->value, json::array());

    // Only x moves, from 20 to 20.5, while homeX stays 20. This shows that accepting the ring
    // records has not switched off the comparison with home.
    doc["stones"][1]["x"] = 20.5;
    auto moved = prepare_artwork_g138(test::session_of(doc), clear());
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), kEdited);
}

TEST(PrepareArtwork, Refusals) {
    const json base = generated_project();
    std::vector<Refusal> cases;
    const auto with = refusal_adder(base, cases);
    with("no stones", [](json& d) { d["stones"] = json::array(); }, "Artwork is already ready for settings; project retained");
    with("text source", [](json& d) { d["source"]["type"] = "text"; }, kPrepareRefusal);
    with("calibrated", [](json& d) { d["options"]["templateHole70s"] = 1; }, kPrepareRefusal);
    with("repair", [](json& d) { d["repair"] = json::object(); }, kPrepareRefusal);
    with("hidden layer", [](json& d) { d["layers"][0]["hidden"] = true; }, kNotGenerated);
    // The number 1 is refused just like true, so a layer does not pass as visible merely because
    // `hidden` is not a boolean.
    with("hidden as 1", [](json& d) { d["layers"][0]["hidden"] = 1; }, kNotGenerated);
    // The schema must be the integer 1; the float 1.0 is refused although json's own `==` would
    // call the two equal.
    with("schema 1.0", [](json& d) { d["integration"]["nativeGeneration70x"]["schema"] = 1.0; }, kNotGenerated);
    with("no integration", [](json& d) { d.erase("integration"); }, kNotGenerated);
    with("moved", [](json& d) { d["stones"][1]["x"] = 20.5; }, kEdited);
    // x is the integer 20 and homeX the float 20.0: equal in value, different in kind, and
    // therefore treated as an edit.
    with("home 10 vs 10.0", [](json& d) { d["stones"][1]["homeX"] = 20.0; }, kEdited);
    with("locked false", [](json& d) { d["stones"][1]["locked"] = false; }, kEdited);
    with("x 1 vs home 1.0",
         [](json& d) {
             d["stones"][1]["x"] = 1;
             d["stones"][1]["homeX"] = 1.0;
         },
         kEdited);
    // The attribution of a stone is checked before whether it is untouched.
    with("moved, unknown cluster",
         [](json& d) {
             d["stones"][0]["x"] = 10.5;
             d["stones"][0]["sourceColorId"] = "c9";
         },
         "Source color attribution changed; project retained");
    with("no anchor", [](json& d) { d["stones"][1]["anchorId"] = ""; }, kEdited);
    with("unknown cluster", [](json& d) { d["stones"][0]["sourceColorId"] = "c9"; },
         "Source color attribution changed; project retained");
    // The id "c1" still matches; the manual flag on its cluster is enough to refuse.
    with("manual cluster", [](json& d) { d["source"]["colorSettings"]["clusters"][0]["manual"] = true; },
         "Source color attribution changed; project retained");
    with("long id", [](json& d) { d["stones"][0]["sourceColorId"] = std::string(129, 'c'); },
         "Source color attribution changed; project retained");
    // The base project records cluster "c1" and does not ask for a single colour, so neither
    // condition that allows "src-single" holds.
    with("src-single beside automatic clusters", [](json& d) { d["stones"][0]["sourceColorId"] = "src-single"; },
         "Source color attribution changed; project retained");
    // An empty object is not taken for an empty list, so it does not count as "no cluster
    // recorded".
    with("src-single, clusters not a list",
         [](json& d) {
             d["stones"][0]["sourceColorId"] = "src-single";
             d["source"]["colorSettings"]["clusters"] = json::object();
         },
         "Source color attribution changed; project retained");
    for (const Refusal& c : cases) {
        const DocumentSession s = test::session_of(c.doc);
        auto r = prepare_artwork_g138(s, clear());
        // Asserted because `error()` is read next; an outcome here ends the test at this case,
        // with its name printed.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.sentence) << c.name;
    }
    // The unchanged base would be emptied with a clear flag, so only the cancellation can refuse
    // it.
    const DocumentSession s = test::session_of(base);
    EXPECT_EQ(prepare_artwork_g138(s, raised()).error(), kCancelled);
}

}  // namespace
}  // namespace corv
