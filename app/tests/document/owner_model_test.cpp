/*
 * Checks how an open session's document is turned into the owner model that export works from, and
 * how the settings reader gives the same answers without the stones. Documents are opened as
 * sessions and often edited in place afterwards, then read with the owner, session id and revision
 * that the reader compares with the session. Uniform layouts are reduced to a few members and
 * mixed ones copied in full, and each group of rules has a table of edits with their exact
 * refusals.
 */
#include "document/owner_model.hpp"

#include <string>
#include <unordered_set>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "document/default_project_options.hpp"
#include "common/json_equal.hpp"
#include "common/reason.hpp"
#include "document/read_model_fixtures.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::compact;
using test::kOwner;
using test::reason;

// Takes the revision from the session itself, so the revision check passes. The id must be open,
// because at() throws otherwise; the tests of failed lookups therefore call the reader directly.
std::expected<DocumentOwnerModel, std::string> read_model(DocumentSessions& sessions, std::uint64_t id) {
    return read_document_owner_model(sessions, kOwner, id, sessions.sessions.at(id).revision);
}

// The model's refusal, which the settings reader must give alike.
std::string read_reason(const json& document, void (*change)(json&) = nullptr) {
    DocumentSessions sessions;
    const std::uint64_t id = test::open_session(sessions, document);
    // The edit is made in the live document after opening, so the readers meet shapes that were
    // not there when the session was opened.
    if (change != nullptr) change(test::live_document(sessions, id));
    const std::string model = reason(read_model(sessions, id));
    // Both readers have to agree for every row of the tables, on acceptance as well as on the
    // wording of a refusal.
    EXPECT_EQ(reason(read_document_owner_settings(sessions, kOwner, id, sessions.sessions.at(id).revision)), model);
    return model;
}

// Ids are the prefix followed by 0, 1, 2 and so on. Two lists made with the same prefix therefore
// share their first ids, which the duplicate test relies on.
json typography(int objects, const std::string& prefix = "t65-") {
    json list = json::array();
    for (int i = 0; i < objects; ++i) list.push_back({{"id", prefix + std::to_string(i)}});
    return {{"objects", list}, {"excluded", json::array()}};
}

TEST(OwnerModel, UniformLayoutReducesStonesAndLayers) {
    json document = test::development_document(2);
    // The extra member must not appear in the reduced stone, which keeps only colour, x and y.
    document["project"]["stones"][0]["locked"] = true;
    // A layer without the flag is kept and reads as null, so that an unknown visibility stays
    // distinct from false.
    document["project"]["layers"][1].erase("hidden");
    DocumentSessions sessions;
    const std::uint64_t id = test::open_session(sessions, document);
    auto model = read_model(sessions, id);
    ASSERT_TRUE(model) << reason(model);
    EXPECT_FALSE(model->is_mixed());
    EXPECT_EQ(compact(*model->stones), R"([{"color":0,"x":5,"y":5},{"color":1,"x":10,"y":5}])");
    EXPECT_EQ(compact(*model->layers), R"([{"color":"#112233","hidden":false},{"color":"#445566","hidden":null}])");
    EXPECT_EQ(model->owner, kOwner);
    EXPECT_EQ(model->session, id);
    EXPECT_EQ(model->revision, 0u);
    EXPECT_FALSE(model->legacy);

    // A stone that lost a member after opening reads as null there.
    test::live_document(sessions, id)["project"]["stones"][1].erase("y");
    auto reduced = read_model(sessions, id);
    ASSERT_TRUE(reduced);
    EXPECT_EQ(compact((*reduced->stones)[1]), R"({"color":1,"x":10,"y":null})");
}

TEST(OwnerModel, LegacyStudioDocumentsAreMarked) {
    // The same 2.8, 0.2 and 0.6 go into the options and the stones, so the two describe one grid.
    const json options = test::legacy_options(2.8, 0.2, 0.6, 100, 100);
    DocumentSessions sessions;
    const std::uint64_t id = test::open_session(sessions, test::legacy_document(test::legacy_grid_stones(2.8, 0.2, 0.6, 1, 2), options));
    auto model = read_model(sessions, id);
    ASSERT_TRUE(model) << reason(model);
    EXPECT_TRUE(model->legacy);
}

TEST(OwnerModel, MixedSizeRecordAcrossLevels) {
    // A null "mixed" at the root and an object "mixed70a" in the body.
    json document = test::mixed_project(2);
    document.erase("mixed70a");
    document["mixed"] = nullptr;
    // The record is found under another name and one level down; the null at the root neither
    // hides it nor counts as a second record.
    document["base"]["mixed70a"] = test::mixed_size_record();
    // A size on the stone itself is allowed in a mixed document. The same member on a uniform
    // stone is refused at the end of this test.
    document["base"]["stones"][0]["size70a"] = "SS10";
    DocumentSessions sessions;
    const std::uint64_t id = test::open_session(sessions, document);
    auto model = read_model(sessions, id);
    ASSERT_TRUE(model) << reason(model);
    ASSERT_TRUE(model->is_mixed());
    EXPECT_TRUE(json_equal_exact(*model->mixed, test::mixed_size_record()));
    // Mixed-size stones are full copies.
    EXPECT_TRUE(json_equal_exact(*model->stones, test::live_document(sessions, id)["base"]["stones"]));

    struct Case {
        const char* name;
        void (*change)(json&);
        const char* error;
    };
    const Case cases[] = {
        {"equal records on two levels", [](json& d) { d["base"]["mixed"] = test::mixed_size_record(); }, ""},
        {"different records",
         [](json& d) {
             // The root still holds its own record, so this makes two. Two are accepted when they
             // are identical, but with version 2 against 1 there is no telling which one applies.
             d["base"]["mixed"] = test::mixed_size_record();
             d["base"]["mixed"]["version"] = 2;
         },
         "Ambiguous retained mixed export owner model"},
        {"same value, other number kind",
         [](json& d) {
             d["base"]["mixed"] = test::mixed_size_record();
             // The library's own == would call 1 and 1.0 equal. The records are compared exactly,
             // so a different number kind is already a conflict.
             d["base"]["mixed"]["version"] = 1.0;
         },
         "Ambiguous retained mixed export owner model"},
        {"numeric mixed", [](json& d) { d["mixed"] = 3; }, "Ambiguous retained mixed export owner model"},
        {"null mixed70a in the body", [](json& d) { d["base"]["mixed70a"] = nullptr; }, ""},
        {"radius on a mixed stone", [](json& d) { d["base"]["stones"][0]["radius"] = 1.5; },
         "Unowned per-stone radii remain guarded"},
        {"holeDiameter on a mixed stone", [](json& d) { d["base"]["stones"][1]["holeDiameter"] = 3; },
         "Unowned per-stone radii remain guarded"},
        {"size70a on a mixed stone", [](json& d) { d["base"]["stones"][1]["size70a"] = "SS6"; }, ""},
        {"path corrupted", [](json& d) { d.erase("base"); }, "Native document path corrupted"},
        {"options missing", [](json& d) { d["base"].erase("options"); }, "Missing native export settings"},
        {"options an array", [](json& d) { d["base"]["options"] = json::array(); }, "Missing native export settings"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_reason(test::mixed_project(2), c.change), c.error) << c.name;

    // A uniform layout has no record to own a size per stone, so the member is refused together
    // with per-stone radii.
    EXPECT_EQ(read_reason(test::development_document(2),
                          [](json& d) { d["project"]["stones"][0]["size70a"] = "SS10"; }),
              "Unowned per-stone radii remain guarded");
}

TEST(OwnerModel, EffectiveOptionsOverlayTheTemplate) {
    DocumentSessions sessions;
    const std::uint64_t id = test::open_session(sessions, test::mixed_project(1));
    // The document's options are cut down to two members, so everything else in the result has to
    // come from the template.
    test::live_document(sessions, id)["base"]["options"] = {{"width", 100}, {"extra", {{"deep", true}}}};
    auto model = read_model(sessions, id);
    ASSERT_TRUE(model) << reason(model);
    json expected = *parse_default_project_options();
    expected["width"] = 100;
    // Members the template does not know are carried over with their nested values.
    expected["extra"] = {{"deep", true}};
    EXPECT_TRUE(json_equal_exact(*model->options, expected)) << compact(*model->options);
    // The count is fixed on purpose next to the comparison: a member added to the template or
    // removed from it also has to be changed here.
    EXPECT_EQ(model->options->size(), 36u);
}

TEST(OwnerModel, RetainedTextObjects) {
    struct Case {
        const char* name;
        void (*change)(json&);
        const char* error;
    };
    // Twelve text objects are accepted and thirteen refused. The "excluded" list has to be present
    // and empty, whatever the objects are.
    const Case cases[] = {
        {"twelve objects", [](json& d) { d["typography"] = typography(12); }, ""},
        {"thirteen objects", [](json& d) { d["typography"] = typography(13); }, "Invalid mixed text objects"},
        {"objects not an array", [](json& d) { d["typography"] = {{"objects", 1}, {"excluded", json::array()}}; },
         "Invalid mixed text objects"},
        {"no excluded", [](json& d) { d["typography"] = {{"objects", json::array()}}; },
         "Mixed export exclusions remain guarded"},
        {"non-empty excluded",
         [](json& d) { d["typography"] = {{"objects", json::array()}, {"excluded", json::array({"x"})}}; },
         "Mixed export exclusions remain guarded"},
        {"typography not an object", [](json& d) { d["typography"] = json::array(); },
         "Mixed export exclusions remain guarded"},
        {"entry without id",
         [](json& d) {
             d["typography"] = typography(1);
             // The first entry is valid; the number after it has no id, so one bad entry refuses
             // the whole list.
             d["typography"]["objects"].push_back(7);
         },
         "Missing mixed text identity"},
        {"duplicate id across levels",
         [](json& d) {
             d["typography"] = typography(2);
             // The root lists t65-0 and t65-1 and the body t65-0 again. Ids must be unique over
             // both levels, not just within one list.
             d["base"]["typography"] = typography(1);
         },
         "Duplicate mixed text identity"},
        {"empty text65", [](json& d) { d["base"]["stones"][0]["text65"] = ""; }, ""},
        {"text65 of a known object",
         [](json& d) {
             d["base"]["typography"] = typography(1);
             // The reference is resolved against objects of either level; here the list sits in
             // the body, beside the stones.
             d["base"]["stones"][0]["text65"] = "t65-0";
         },
         ""},
        {"text65 of an unknown object",
         [](json& d) {
             d["typography"] = typography(1);
             // Only t65-0 exists, so t65-9 leads nowhere. An empty text or a number in "text65" is
             // not taken as a reference and passes.
             d["base"]["stones"][0]["text65"] = "t65-9";
         },
         "Mixed point refers to missing retained text object"},
        {"text65 without any objects", [](json& d) { d["base"]["stones"][0]["text65"] = "t65-0"; },
         "Mixed point refers to missing retained text object"},
        {"text65 not a text", [](json& d) { d["base"]["stones"][0]["text65"] = 5; }, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(read_reason(test::mixed_project(2), c.change), c.error) << c.name;

    // A uniform layout ignores retained texts altogether.
    EXPECT_EQ(read_reason(test::development_document(1), [](json& d) { d["typography"] = typography(13); }), "");
}

TEST(OwnerModel, AnyPointMissingText65) {
    // Only the last stone refers to a text object. The number 7, the numeric "text65" and the
    // empty one are passed over, so the answer depends on whether "a" is in the set.
    const json stones = json::array({7, {{"text65", 3}}, {{"text65", ""}}, {{"text65", "a"}}});
    EXPECT_FALSE(any_point_missing_text65(stones, {"a"}));
    EXPECT_TRUE(any_point_missing_text65(stones, {}));
    EXPECT_TRUE(any_point_missing_text65(stones, {"b"}));
}

TEST(OwnerModel, ModelsOfAnUnchangedDocumentAreEqual) {
    for (const json& document : {test::mixed_project(3), test::development_document(3)}) {
        DocumentSessions sessions;
        const std::uint64_t id = test::open_session(sessions, document);
        auto first = read_model(sessions, id);
        auto second = read_model(sessions, id);
        ASSERT_TRUE(first && second);
        EXPECT_TRUE(owner_models_equal(*first, *second));
        json& live = test::live_document(sessions, id);
        // Mixed documents keep their stones under "base" and uniform ones under "project", so the
        // loop picks the place by what is there.
        json& stones = live.contains("base") ? live["base"]["stones"] : live["project"]["stones"];
        stones[0]["x"] = 6;
        auto changed = read_model(sessions, id);
        ASSERT_TRUE(changed);
        // The first model must keep the values from the time it was read. If it followed the live
        // document, it would equal the changed one.
        EXPECT_FALSE(owner_models_equal(*first, *changed));
    }
}

TEST(OwnerModel, SettingsAreTheModelsWithoutItsStones) {
    const json legacy = test::legacy_document(test::legacy_grid_stones(2.8, 0.2, 0.6, 1, 2),
                                              test::legacy_options(2.8, 0.2, 0.6, 100, 100));
    // The three documents cover mixed, uniform and legacy layouts, so each field of the settings
    // is seen both set and unset.
    for (const json& document : {test::mixed_project(3), test::development_document(3), legacy}) {
        DocumentSessions sessions;
        const std::uint64_t id = test::open_session(sessions, document);
        auto model = read_model(sessions, id);
        auto settings = read_document_owner_settings(sessions, kOwner, id, 0);
        ASSERT_TRUE(model && settings);
        EXPECT_TRUE(json_equal_exact(*settings->options, *model->options));
        // For a uniform layout the record is a null pointer, so it may be dereferenced only after
        // this check.
        EXPECT_EQ(settings->mixed != nullptr, model->is_mixed());
        if (model->is_mixed()) {
            EXPECT_TRUE(json_equal_exact(*settings->mixed, *model->mixed));
        }
        EXPECT_EQ(settings->legacy, model->legacy);
    }
    DocumentSessions sessions;
    const std::uint64_t id = test::open_session(sessions, test::mixed_project(1));
    // The settings reader checks the owner too, with the same message as the model reader.
    EXPECT_EQ(reason(read_document_owner_settings(sessions, "other", id, 0)), "Native document owner or revision mismatch");
}

TEST(OwnerModel, SessionLookupFailuresPassThrough) {
    DocumentSessions sessions;
    const std::uint64_t id = test::open_session(sessions, test::mixed_project(1));
    // Only one session is open, so the next id belongs to none. A wrong owner and a wrong revision
    // share one message, which does not tell the caller which of them failed.
    EXPECT_EQ(reason(read_document_owner_model(sessions, kOwner, id + 1, 0)), "Native document session unavailable");
    EXPECT_EQ(reason(read_document_owner_model(sessions, "other", id, 0)), "Native document owner or revision mismatch");
    EXPECT_EQ(reason(read_document_owner_model(sessions, kOwner, id, 1)), "Native document owner or revision mismatch");
}

}  // namespace
}  // namespace corv
