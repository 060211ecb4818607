// The text preservation core: the "prepare" decisions (reuse, recolour, generate, refusal), the
// hand-edit test behind every refusal, "delete" projections, Smart Fit permission, the text
// setting keys, the identity rule and the polls of the cancel flag.

#include "lettering/text_preservation.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/json_reader.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// The same token goes into the request, the stone context and marker_text. A marker is recognised
// by it, so all three must agree for the undefined-member cases to hold.
constexpr const char* kPreserveToken = "bbbbbbbb-0000-4000-8000-000000000002";
// Stones carry this text in textPhysical65 and the request repeats it in physical. Forced
// preparation reuses stones when the two are equal, so the helpers share one constant.
constexpr const char* kPhysicalText = "[100,50,3,0.5,0.5,100,0,0]";
// The refusal of "prepare". "fit" answers the same kind of edit with kFitEdits, and "delete" has a
// third sentence of its own.
constexpr const char* kRebuild =
    "This text contains moved, protected, deleted or manually recolored stones. Keep those edits, or undo them "
    "before rebuilding the editable text.";
constexpr const char* kFitEdits =
    "Requested text has manual/protected/deleted edits. Undo them before Smart Fit can replace it.";

// The result is dereferenced without a check, so pass text that is known to parse.
json from_text(const std::string& text) { return *read_json(text); }

// Stands for an undefined value in JSON, which has no such value. A member holding it counts as
// absent: "locked" with this marker leaves a stone untouched, although the marker is itself a
// non-empty object.
std::string marker_text() { return std::string(R"({"$ugtDcwujydjq35n":")") + kPreserveToken + "\"}"; }

json text_object(const std::string& id, const std::string& color, const std::string& text = "Hi") {
    return json{{"id", id}, {"color", color}, {"text", text}, {"font", "lora"}, {"size", 12}, {"x", 50}, {"y", 25}};
}

// `count` untouched stones of text `id` on layer `layer`, made under kPhysicalText.
json text_stones(const std::string& id, std::size_t count, int layer = 1) {
    // Each stone records the size of the whole set in textTotal65. Erasing one from the result
    // leaves the others claiming the old total, and that is how the tests stage a deleted stone.
    // The default layer 1 is "#ff8800" in design_input, matching the usual text colour.
    json stones = json::array();
    for (std::size_t i = 0; i < count; ++i) {
        stones.push_back(json{{"x", 10.0 + static_cast<double>(i)}, {"y", 20},
                              {"text65", id}, {"textTotal65", count}, {"textPhysical65", kPhysicalText},
                              {"color", layer}});
    }
    return stones;
}

// The serialization the page writes for an object (keys in the object's own order; here ascending).
std::string key_of(const json& object) { return object.dump(); }

json design_input(json objects, json existing) {
    // The keys are built before the objects are moved into the result; afterwards the source array
    // would be empty and previousKeys would no longer have one entry per object.
    json keys = json::array();
    for (const json& o : objects) keys.push_back(key_of(o));
    // Stones refer to layers by position: index 0 is black and index 1 is "#ff8800". Any higher
    // index lies outside this palette.
    return json{{"objects", std::move(objects)},
                {"layers", json::array({json{{"color", "#000000"}}, json{{"color", "#ff8800"}}})},
                {"clusters", json::array()},
                {"existing", std::move(existing)},
                {"previousKeys", std::move(keys)}};
}

json prepare_input(json objects, json existing, const json& spec, bool force = false) {
    json input = design_input(std::move(objects), std::move(existing));
    input["spec"] = spec;
    // The key is derived from the same spec, so the request is consistent by default. Tests of a
    // mismatch overwrite specKey afterwards.
    input["specKey"] = key_of(spec);
    input["physical"] = kPhysicalText;
    input["force"] = force;
    return input;
}

// Fills in the schema and algorithm that the contract accepts, leaving the token as the one
// contract field a test can vary.
PreservationRequest preservation(std::string operation, json input, std::string token = kPreserveToken) {
    return PreservationRequest{1, "text-preservation-g137-v1", std::move(token), std::move(operation),
                               std::move(input)};
}

std::expected<json, std::string> run_preservation(std::string operation, json input, CancelFlag flag = nullptr) {
    return run_text_preservation(preservation(std::move(operation), std::move(input)), flag);
}

// Turns success into a fixed word, so one string comparison covers both outcomes and an unexpected
// success is readable in the report.
std::string preservation_failure(const std::expected<json, std::string>& r) { return r ? std::string("<ok>") : r.error(); }

TEST(TextPreservation, PrepareDecisions) {
    // The upper-case colour is deliberate test input: the layer holds "#ff8800", and the stones
    // still count as having their text's colour, so the comparison ignores case.
    const json object = text_object("t1", "#FF8800");
    const json recoloured = text_object("t1", "#00aa00");
    json moved = text_stones("t1", 3);
    // The stone stands at x = 11 while its home is 11.0002, an offset of 0.0002 that is large
    // enough to count as moved.
    moved[1]["anchorId"] = "t1:1";
    moved[1]["homeX"] = 11.0002;
    moved[1]["homeY"] = 20;
    json short_one = text_stones("t1", 3);
    // Two stones remain and both still state a total of three.
    short_one.erase(2);
    struct Case {
        const char* name;
        json input;
        std::string expected;  // action or failure
    };
    // The order of decisions shows in the moved stones: with unchanged settings they are reused,
    // since nothing would be rebuilt, but a new wording or even a mere colour change is refused.
    // Force alone does not cause generation either; it needs a different physical text, as the
    // last two checks of this test show.
    const std::vector<Case> cases = {
        {"unchanged", prepare_input(json::array({object}), text_stones("t1", 3), object), "reuse"},
        {"colour only", prepare_input(json::array({object}), text_stones("t1", 3), recoloured), "recolor"},
        {"new text", prepare_input(json::array(), json::array(), text_object("t2", "#000000")), "generate"},
        {"new wording", prepare_input(json::array({object}), text_stones("t1", 3), text_object("t1", "#ff8800", "Ho")),
         "generate"},
        {"moved stone", prepare_input(json::array({object}), moved, text_object("t1", "#ff8800", "Ho")), kRebuild},
        {"deleted stone", prepare_input(json::array({object}), short_one, text_object("t1", "#ff8800", "Ho")),
         kRebuild},
        {"forced, same physical", prepare_input(json::array({object}), text_stones("t1", 3), object, true), "reuse"},
        {"moved but unchanged", prepare_input(json::array({object}), moved, object), "reuse"},
        {"moved, colour only", prepare_input(json::array({object}), moved, recoloured), kRebuild},
    };
    for (const Case& c : cases) {
        auto r = run_preservation("prepare", c.input);
        // A failure sentence and an action share one string, so the table needs a single expected
        // column.
        const std::string got = r ? (*r)["out"]["action"].get<std::string>() : r.error();
        EXPECT_EQ(got, c.expected) << c.name;
    }

    // Stones made under other settings: reused unless forced.
    json other_physical = text_stones("t1", 3);
    // Any text other than kPhysicalText would do here, since the stones just have to disagree with
    // the request.
    for (json& s : other_physical) s["textPhysical65"] = "[1]";
    EXPECT_EQ((*run_preservation("prepare", prepare_input(json::array({object}), other_physical, object)))["out"]["action"], "reuse");
    EXPECT_EQ((*run_preservation("prepare", prepare_input(json::array({object}), other_physical, object, true)))["out"]["action"],
              "generate");
}

TEST(TextPreservation, PreparedRows) {
    const json object = text_object("t1", "#FF8800");
    auto reuse = run_preservation("prepare", prepare_input(json::array({object}), text_stones("t1", 2), object));
    // ASSERT ends the test on failure; the lines below dereference the result.
    ASSERT_TRUE(reuse) << reuse.error();
    EXPECT_EQ((*reuse)["schema"], 1);
    EXPECT_EQ((*reuse)["algorithm"], "text-preservation-g137-v1");
    const json& kept = (*reuse)["out"]["prepared"];
    EXPECT_EQ(kept["warning"], "");
    EXPECT_EQ(kept["hex"], "#ff8800");
    EXPECT_EQ(kept["physical"], kPhysicalText);
    ASSERT_EQ(kept["points"].size(), 2u);
    for (const json& p : kept["points"]) {
        // A reused stone gets its colour as literal lower-case hex, and its layer index changes
        // from 1 to 0. The index of a prepared point therefore no longer refers to the design's
        // layers.
        EXPECT_EQ(p["literalHex65"], "#ff8800");
        EXPECT_EQ(p["color"], 0);
        EXPECT_EQ(p["text65"], "t1");
    }

    auto recolor = run_preservation("prepare", prepare_input(json::array({object}), text_stones("t1", 2), text_object("t1", "#00AA00")));
    ASSERT_TRUE(recolor) << recolor.error();
    const json& painted = (*recolor)["out"]["prepared"];
    // The new colour is returned in the case it was given, unlike the lower-case hex of the reuse
    // above.
    EXPECT_EQ(painted["hex"], "#00AA00");
    EXPECT_EQ(painted["warning"],
              "Text recolored using its existing circles; no image or text geometry was regenerated.");
    // A recoloured stone must not carry a literal colour, which would be its old one beside the
    // new hex.
    EXPECT_FALSE(painted["points"][0].contains("literalHex65"));
    EXPECT_EQ(painted["points"][1]["color"], 0);

    json off_palette = text_stones("t1", 2);
    // The design has two layers, so index 9 names none.
    off_palette[0]["color"] = 9;
    // An unchanged text is reused without the edit test; a stone whose layer is gone has no colour to keep.
    EXPECT_EQ(preservation_failure(run_preservation("prepare", prepare_input(json::array({object}), off_palette, object))),
              "Text palette index outside layers");
}

TEST(TextPreservation, PrepareInputRefusals) {
    const json object = text_object("t1", "#FF8800");
    // Starts from a valid request and spoils one member per call, so the sentence returned belongs
    // to that member.
    auto with = [&](const char* member, json value) {
        json input = prepare_input(json::array({object}), text_stones("t1", 1), object);
        // A discarded value is the signal to remove the member. It cannot be mistaken for a null,
        // which is itself a tested input.
        if (value.is_discarded()) input.erase(member);
        else input[member] = std::move(value);
        return preservation_failure(run_preservation("prepare", input));
    };
    const json gone(json::value_t::discarded);
    EXPECT_EQ(with("spec", json::array()), "Missing text specification");
    EXPECT_EQ(with("specKey", gone), "Missing text spec serialization");
    // One byte above 65,536. Blanks alone would not parse either, so getting "Missing" instead of
    // "Malformed" shows that the length is tested before parsing.
    EXPECT_EQ(with("specKey", std::string(65'537, ' ')), "Missing text spec serialization");
    EXPECT_EQ(with("specKey", "{"), "Malformed text spec serialization");
    // This key parses but lacks most of the fields in spec. Key and spec must describe the same
    // settings.
    EXPECT_EQ(with("specKey", R"({"id":"t1"})"), "Text spec serialization does not match its fields");
    // The design has one object, so an empty list has the wrong number of keys. A list of the
    // right length with a non-string entry gets the next sentence instead.
    EXPECT_EQ(with("previousKeys", json::array()), "Unsupported prior text keys");
    EXPECT_EQ(with("previousKeys", json::array({5})), "Missing prior text key");
    EXPECT_EQ(with("previousKeys", nullptr), "Unsupported text preservation previousKeys");
    // One byte more than 512.
    EXPECT_EQ(with("physical", std::string(513, 'p')), "Unsupported text physical signature");
    EXPECT_EQ(with("force", "no"), "Missing text force mode");
    EXPECT_EQ(with("clusters", nullptr), "Unsupported text preservation clusters");
    EXPECT_EQ(preservation_failure(run_preservation("keep", prepare_input(json::array({object}), json::array(), object))),
              "Unsupported native text preservation operation");

    // Reordered members pass the key check but are not byte-identical: the text is not unchanged.
    json reordered = prepare_input(json::array({object}), text_stones("t1", 1), object);
    // The values are the same as in the spec but the bytes differ from the previous key. The text
    // then counts as changed in nothing but its serialization, and the result is a recolour with
    // the colour it already had.
    reordered["specKey"] = R"({"y":25,"x":50,"text":"Hi","size":12,"id":"t1","font":"lora","color":"#FF8800"})";
    auto r = run_preservation("prepare", reordered);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["out"]["action"], "recolor");

    // An undefined member of the text settings is left out of its serialization.
    json spec = object;
    spec["rotation"] = from_text(marker_text());
    json undefined_member = prepare_input(json::array({object}), text_stones("t1", 1), spec);
    // The key comes from the object without rotation, while the spec holds rotation as an
    // undefined marker. They match because the marked member is skipped.
    undefined_member["specKey"] = key_of(object);
    EXPECT_TRUE(run_preservation("prepare", undefined_member));
}

TEST(TextPreservation, HandEdits) {
    const json objects = json::array({text_object("t1", "#FF8800")});
    const json layers = json::array({json{{"color", "#000000"}}, json{{"color", "#ff8800"}}});
    // Cluster 3 is manual and has a numeric id; cluster "4" has a string id and a manual value of
    // 0, which counts as false. The stones below use both to show that ids must match in type as
    // well as value: "3" does not find cluster 3.
    const json clusters = from_text(R"([{"id":3,"manual":true},{"id":"4","manual":0}])");
    const TextStoneContext context{objects, layers, clusters, kPreserveToken};
    struct Case {
        std::string stone;
        std::string expected;  // "edited", "kept" or a failure
    };
    // Three groups to keep apart. A stone with text65 is judged by its text's colour, lock, role
    // and distance from home: an offset of 0.0002 is an edit and 0.00005 is not. A stone without
    // text65 is judged by its cluster. One naming the unknown text "t9" is kept even though its
    // cluster is manual. Missing coordinates, or 1200.5, fail before there is any verdict.
    const std::vector<Case> cases = {
        {R"({"x":1,"y":2,"text65":"t1","color":1})", "kept"},
        {R"({"x":1,"y":2,"text65":"t1","color":0})", "edited"},
        {R"({"x":1,"y":2,"text65":"t1","color":7})", "edited"},
        {R"({"x":1,"y":2,"text65":"t1","color":1,"locked":true})", "edited"},
        {R"({"x":1,"y":2,"text65":"t1","color":1,"placementRole":"manual"})", "edited"},
        {R"({"x":1.0002,"y":2,"homeX":1,"homeY":2,"anchorId":"t1:0","text65":"t1","color":1})", "edited"},
        {R"({"x":1.00005,"y":2,"homeX":1,"homeY":2,"anchorId":"t1:0","text65":"t1","color":1})", "kept"},
        {R"({"x":1,"y":2,"text65":"t1","color":1,"perStoneManual59":{}})", "edited"},
        {R"({"x":1,"y":2,"text65":"t1","color":1,"perStoneManual59":)" + marker_text() + "}", "kept"},
        {R"({"x":1,"y":2,"text65":"t1","color":1,"locked":)" + marker_text() + "}", "kept"},
        {R"({"x":1200.5,"y":2,"text65":"t1","color":1})", "Unsupported finite text coordinate"},
        {R"({"y":2,"text65":"t1","color":1})", "Unsupported finite text coordinate"},
        {R"({})", "Unsupported finite text coordinate"},
        {R"({"x":1,"y":2,"sourceColorId":3})", "edited"},
        {R"({"x":1,"y":2,"sourceColorId":"4"})", "kept"},
        {R"({"x":1,"y":2,"sourceColorId":"3"})", "kept"},
        {R"({"x":1,"y":2,"text65":"t9","sourceColorId":3})", "kept"},
        {R"({"x":1,"y":2,"text65":["t1"]})", "Unsupported text identity value"},
    };
    for (const Case& c : cases) {
        auto edited = is_edited_text_stone(from_text(c.stone), context);
        // The result has two levels: the outer one tells whether the stone could be judged, the
        // inner one is the verdict. Testing just the outer one would read "kept" as an edit.
        const std::string got = edited ? (*edited ? "edited" : "kept") : edited.error();
        EXPECT_EQ(got, c.expected) << c.stone;
    }
    // A letter outside ASCII follows the hex digits. The stone is the one judged "kept" in the
    // first case, so the failure comes from the object's colour.
    const json bad_objects = json::array({text_object("t1", "#FF8800\xc3\xa9")});
    EXPECT_EQ(is_edited_text_stone(from_text(R"({"x":1,"y":2,"text65":"t1","color":1})"),
                                   TextStoneContext{bad_objects, layers, clusters, kPreserveToken})
                  .error(),
              "Unsupported text preservation color");
}

TEST(TextPreservation, Fit) {
    auto fit = [](json objects, json existing, json specs) {
        json input = design_input(std::move(objects), std::move(existing));
        input["specs"] = std::move(specs);
        return preservation_failure(run_preservation("fit", input));
    };
    json eleven = json::array();
    // Eleven objects, o0 to o10. Two new titles would make 13, above the limit of twelve, but
    // replacing o3 and adding n2 makes 12 and is allowed.
    for (int i = 0; i < 11; ++i) eleven.push_back(text_object("o" + std::to_string(i), "#000000"));
    json nine_of_ten = text_stones("t1", 10);
    // Nine stones remain of a stated ten, which counts as a deletion by hand.
    nine_of_ten.erase(9);
    EXPECT_EQ(fit(json::array(), json::array(), json::array()), "Choose one title and optionally one different subtitle.");
    EXPECT_EQ(fit(json::array(), json::array(), json::array({json::object(), json::object(), json::object()})),
              "Unsupported text preservation specs");
    EXPECT_EQ(fit(eleven, json::array(), json::array({json{{"id", "n1"}}, json{{"id", "n2"}}})),
              "The twelve-text-object limit would be exceeded.");
    EXPECT_EQ(fit(eleven, json::array(), json::array({json{{"id", "o3"}}, json{{"id", "n2"}}})), "<ok>");
    EXPECT_EQ(fit(json::array({text_object("t1", "#ff8800")}), nine_of_ten, json::array({json{{"id", "t1"}}})),
              kFitEdits);
    EXPECT_EQ(fit(json::array({text_object("t1", "#ff8800")}), text_stones("t1", 10), json::array({json{{"id", "t1"}}})),
              "<ok>");
    json locked = text_stones("t1", 2);
    // The set is complete, so the flag on one stone is the sole reason for the refusal.
    locked[0]["protected"] = true;
    EXPECT_EQ(fit(json::array({text_object("t1", "#ff8800")}), locked, json::array({json{{"id", "t1"}}})), kFitEdits);
}

TEST(TextPreservation, Delete) {
    // Positions 0 to 99 belong to no text and 100 to 119 to "t1". The reply lists positions rather
    // than stones, so the kept range must be 0 to 99, and the kept object is position 0, "t0".
    json existing = json::array();
    for (int i = 0; i < 100; ++i) existing.push_back(json{{"x", i}, {"y", 0}, {"color", 0}});
    for (const json& s : text_stones("t1", 20)) existing.push_back(s);
    const json objects = json::array({text_object("t0", "#000000"), text_object("t1", "#ff8800")});
    auto remove = [&](json id, json stones) {
        json input = design_input(objects, std::move(stones));
        // With a discarded id the member is left out altogether, which is how the missing identity
        // is tested.
        if (!id.is_discarded()) input["id"] = std::move(id);
        return run_preservation("delete", input);
    };
    auto r = remove("t1", existing);
    ASSERT_TRUE(r) << r.error();
    const json& out = (*r)["out"];
    EXPECT_EQ(out["exists"], true);
    ASSERT_EQ(out["keep"].size(), 100u);
    EXPECT_EQ(out["keep"][0], 0);
    EXPECT_EQ(out["keep"][99], 99);
    EXPECT_EQ(out["keepObjects"], json::array({0}));

    // Stones named "t7" exist but no such object does. The object list decides, and the reply then
    // holds no keep lists at all, as the whole-object comparison proves.
    EXPECT_EQ((*remove("t7", text_stones("t7", 2)))["out"], (json{{"exists", false}}));
    EXPECT_EQ(preservation_failure(remove(json(json::value_t::discarded), existing)), "Missing text deletion identity");
    json edited = existing;
    // Position 105 is the sixth stone of "t1". A lock on one of the first 100 would not concern
    // this text.
    edited[105]["repairLocked"] = true;
    EXPECT_EQ(preservation_failure(remove("t1", edited)),
              "This text contains manual or protected edits. Undo them before removing the object.");
}

TEST(TextPreservation, ContractAndCancel) {
    const json object = text_object("t1", "#FF8800");
    const json input = prepare_input(json::array({object}), text_stones("t1", 2), object);
    // Thirty-six dashes are accepted as a token, so the contract does not ask for a real UUID; 32
    // letters are refused.
    EXPECT_TRUE(run_text_preservation(preservation("prepare", input, std::string(36, '-')), nullptr));
    EXPECT_EQ(preservation_failure(run_text_preservation(preservation("prepare", input, std::string(32, 'a')), nullptr)),
              "Unsupported native text preservation contract");
    CancelFlag flag = make_cancel_flag();
    raise_cancel_flag(flag);
    EXPECT_EQ(preservation_failure(run_preservation("prepare", input, flag)), "Native text preservation cancelled");

    // Identity: 2 and 2.0 differ; an array identity is refused.
    json numeric = design_input(json::array({json{{"id", 2}, {"color", "#000000"}}}), json::array());
    // Read from text so that the number keeps its decimal form. The object's id is the integer 2,
    // and 2.0 does not find it.
    numeric["id"] = from_text("2.0");
    EXPECT_EQ((*run_preservation("delete", numeric))["out"]["exists"], false);
    numeric["id"] = from_text("2");
    EXPECT_EQ((*run_preservation("delete", numeric))["out"]["exists"], true);
    json listed = design_input(json::array(), from_text(R"([{"x":1,"y":2,"text65":[1]}])"));
    // The requested id is valid, so the array in the stone's text65 is what gets refused.
    listed["specs"] = json::array({json{{"id", 1}}});
    EXPECT_EQ(preservation_failure(run_preservation("fit", listed)), "Unsupported text identity value");
}

}  // namespace
}  // namespace corv
