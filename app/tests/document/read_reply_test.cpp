/*
 * Checks the read reply a session gives for a retained mixed project, from its refusals to the
 * record added when the layout fails its spacing. The refusal tests open a good project, spoil a
 * value in the live document and compare the failure text, where an empty text means a reply was
 * given. Editing after opening lets values reach the reply that opening itself would refuse. The
 * last tests look at the reply: the session snapshot, plus a shell of the document without its
 * stones when the layout fails.
 */
#include "document/read_reply.hpp"

#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/json_equal.hpp"
#include "common/json_reader.hpp"
#include "common/reason.hpp"
#include "document/read_model_fixtures.hpp"
#include "document/save_validation.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::compact;
using test::kOwner;
using test::reason;

// Takes the revision from the session itself, so a refusal here comes from the document and not
// from a stale revision. The id must be that of an open session, because it is looked up with
// at().
std::expected<json, std::string> reply_of(DocumentSessions& sessions, std::uint64_t id) {
    return build_project_read_reply_g139(sessions, kOwner, id, sessions.sessions.at(id).revision);
}

// The reply's failure for the mixed project changed after opening (changes the format check
// would not let through a text are made on the live document).
std::string reply_reason(void (*change)(json&), int stones = 3) {
    // The change is a plain function pointer, so only lambdas without captures fit. Each call has
    // its own sessions, so a spoiled document does not reach the next case. A null change leaves
    // the project as opened.
    DocumentSessions sessions;
    const std::uint64_t id = test::open_session(sessions, test::mixed_project(stones));
    if (change != nullptr) change(test::live_document(sessions, id));
    return reason(reply_of(sessions, id));
}

// Gives a reference into the document, so an assignment through it changes the live stone. The
// body has to be under "base"; a member that is not there yet, such as "locked", is created by the
// assignment.
json& stone0(json& d) { return d["base"]["stones"][0]; }

// An identity is the exact prefix s70a- and then at least one ASCII letter, digit or hyphen. So
// "s70a--" passes, its second hyphen being the one character needed, while the bare prefix, a
// trailing space and a capital S do not.
TEST(ReadReply, StoneIdentityAndSizeValues) {
    EXPECT_TRUE(parse_s70a_stone_id("s70a-AbZz09-x"));
    EXPECT_TRUE(parse_s70a_stone_id("s70a--"));
    EXPECT_FALSE(parse_s70a_stone_id("s70a-"));
    EXPECT_FALSE(parse_s70a_stone_id("s70a_1"));
    EXPECT_FALSE(parse_s70a_stone_id("s70a-1 "));
    EXPECT_FALSE(parse_s70a_stone_id("S70a-1"));
    // Letters are ASCII only: a UTF-8 letter's bytes are refused.
    EXPECT_FALSE(parse_s70a_stone_id("s70a-\xC3\xA9"));
    EXPECT_FALSE(is_prefixed_id("t65-a\xC3\xA9", "t65-"));
    EXPECT_TRUE(is_prefixed_id("t65-ABC", "t65-"));

    EXPECT_FALSE(is_unknown_stone_size_value(json(nullptr)));
    EXPECT_FALSE(is_unknown_stone_size_value(json("SS3")));
    EXPECT_FALSE(is_unknown_stone_size_value(json("SS40")));
    EXPECT_TRUE(is_unknown_stone_size_value(json("SS7")));
    EXPECT_TRUE(is_unknown_stone_size_value(json("ss10")));
    EXPECT_TRUE(is_unknown_stone_size_value(json(10)));
}

TEST(ReadReply, OnlyRetainedMixedProjects) {
    DocumentSessions sessions;
    const std::uint64_t plain = test::open_session(sessions, test::legacy_document(json::array(), test::legacy_options(2.8, 0.2, 0.6, 100, 100)));
    EXPECT_EQ(reason(reply_of(sessions, plain)), "Repair inspection currently requires a retained mixed project");

    // Moves the body from "base" to "project". The document still opens, but the reply accepts a
    // mixed body only under "base".
    json under_project = test::mixed_project(1);
    under_project["project"] = under_project["base"];
    under_project.erase("base");
    const std::uint64_t wrong_path = test::open_session(sessions, under_project);
    EXPECT_EQ(reason(reply_of(sessions, wrong_path)), "Repair inspection currently requires a retained mixed project");

    EXPECT_EQ(reply_reason([](json& d) { d["version"] = 1.0; }), "");
    EXPECT_EQ(reply_reason([](json& d) { d["version"] = 2; }),
              "Repair inspection currently requires a retained mixed project");
    // The plain session would also fail the mixed-project test above, so getting the owner message
    // shows that ownership is checked before the content.
    EXPECT_EQ(reason(build_project_read_reply_g139(sessions, "other", plain, 0)),
              "Native document owner or revision mismatch");
}

TEST(ReadReply, StoneChecks) {
    struct Case {
        const char* name;
        void (*change)(json&);
        const char* error;
    };
    // The frame is 100 x 80 mm and the hole radius 1.5 mm: a centre at 98.5 + 1.5 = 100 touches
    // the edge and passes, while 78.5001 + 1.5 = 80.0001 goes past the height. The duplicate case
    // works because the second stone already has the identity s70a-2.
    const Case cases[] = {
        {"five-decimal x", [](json& d) { stone0(d)["x"] = 5.00001; }, "Repair inspection requires four-decimal centers"},
        {"x of 1.23456", [](json& d) { stone0(d)["x"] = 1.23456; }, "Repair inspection requires four-decimal centers"},
        // 1.2345 passes the decimal step and fails the frame (hole radius 1.5).
        {"x of 1.2345", [](json& d) { stone0(d)["x"] = 1.2345; }, "Repair inspection cannot bypass out-of-frame holes"},
        {"five-decimal y", [](json& d) { stone0(d)["y"] = 5.00001; }, "Repair inspection requires four-decimal centers"},
        {"text x", [](json& d) { stone0(d)["x"] = "5"; }, "Invalid repair coordinate"},
        {"touching the far edge", [](json& d) { stone0(d)["x"] = 98.5; }, ""},
        {"past the far edge", [](json& d) { stone0(d)["y"] = 78.5001; }, "Repair inspection cannot bypass out-of-frame holes"},
        {"bare prefix", [](json& d) { stone0(d)["id70a"] = "s70a-"; }, "Invalid repair stone identity"},
        {"underscore", [](json& d) { stone0(d)["id70a"] = "s70a_1"; }, "Invalid repair stone identity"},
        {"mixed-case identity", [](json& d) { stone0(d)["id70a"] = "s70a-AbC-09z"; }, ""},
        {"duplicate identity", [](json& d) { stone0(d)["id70a"] = "s70a-2"; }, "Duplicate repair stone identity"},
        {"locked 1", [](json& d) { stone0(d)["locked"] = 1; }, "Invalid repair protection metadata"},
        {"locked false", [](json& d) { stone0(d)["locked"] = false; }, ""},
        {"repairProtected text", [](json& d) { stone0(d)["repairProtected"] = "yes"; }, "Invalid repair protection metadata"},
        {"anchor without home", [](json& d) { stone0(d)["anchorId"] = "a"; }, "Invalid repair saved anchor"},
        {"falsy anchor", [](json& d) { stone0(d)["anchorId"] = ""; }, ""},
        {"text65 null", [](json& d) { stone0(d)["text65"] = nullptr; }, ""},
        {"text65 number", [](json& d) { stone0(d)["text65"] = 3; }, "Invalid repair text/size metadata"},
        {"size70a null", [](json& d) { stone0(d)["size70a"] = nullptr; }, ""},
        // The hole radii are read before the stone checks, so an unknown size name is the catalog's.
        {"size70a SS7", [](json& d) { stone0(d)["size70a"] = "SS7"; }, "Unsupported stone size."},
        {"size70a number", [](json& d) { stone0(d)["size70a"] = 10; }, "Invalid repair text/size metadata"},
        {"frame width not a number", [](json& d) { d["base"]["options"]["width"] = "100"; }, "Invalid repair frame"},
    };
    for (const Case& c : cases) EXPECT_EQ(reply_reason(c.change), c.error) << c.name;
}

TEST(ReadReply, SavedAnchorIdentityCountsUtf16Units) {
    // One character that takes four UTF-8 bytes, one code point and two UTF-16 units, so the three
    // ways of counting give different lengths.
    const std::string emoji = "\xF0\x9F\x98\x80";
    struct Case {
        std::string anchor;
        std::string generation;
        bool accepted;
    };
    // The anchor may have 160 units and the generation 100. With the emoji, 158 + 2 = 160 passes
    // although it is 162 bytes, and 159 + 2 = 161 fails although it is 160 code points, so neither
    // bytes nor code points would give these answers.
    const Case cases[] = {
        {std::string(160, 'a'), "g", true},
        {std::string(161, 'a'), "g", false},
        {std::string(158, 'a') + emoji, "g", true},
        {std::string(159, 'a') + emoji, "g", false},
        {"a", std::string(100, 'g'), true},
        {"a", std::string(101, 'g'), false},
    };
    for (const Case& c : cases) {
        DocumentSessions sessions;
        const std::uint64_t id = test::open_session(sessions, test::mixed_project(2));
        json& s = stone0(test::live_document(sessions, id));
        s["anchorId"] = c.anchor;
        s["generationId"] = c.generation;
        s["homeX"] = 5;
        s["homeY"] = 5.5;
        EXPECT_EQ(reason(reply_of(sessions, id)), c.accepted ? "" : "Invalid repair saved anchor identity")
            << c.anchor.size() << " / " << c.generation.size();
    }
    EXPECT_EQ(reply_reason([](json& d) {
                  stone0(d)["anchorId"] = "a";
                  stone0(d)["homeX"] = 1;
                  stone0(d)["homeY"] = 1;
              }),
              "Invalid repair saved anchor identity");  // no generationId
}

// Five stones, each on its own layer colour.
void five_colours(json& d, int cap) {
    // The document must already have five stones: indexing a json array past its end would append
    // entries that hold nothing but a colour. The layers are replaced so that the colour indexes 0
    // to 4 each have one.
    json& base = d["base"];
    base["layers"] = json::array();
    for (int i = 0; i < 5; ++i) {
        base["layers"].push_back({{"color", "#00000" + std::to_string(i)}, {"hidden", false}});
        base["stones"][i]["color"] = i;
    }
    d["integration"]["color"]["cap"] = cap;
}

// Five colours in use need a cap above five: 5 is refused and 6 passes.
TEST(ReadReply, CombinedPaletteCap) {
    DocumentSessions sessions;
    struct Case {
        int cap;
        const char* error;
    };
    for (const Case c : {Case{5, "Invalid repair combined palette"}, Case{4, "Invalid repair combined palette"},
                         Case{6, ""}, Case{8, ""}}) {
        const std::uint64_t id = test::open_session(sessions, test::mixed_project(5));
        five_colours(test::live_document(sessions, id), c.cap);
        EXPECT_EQ(reason(reply_of(sessions, id)), c.error) << c.cap;
        // Editing the live document does not raise its revision, so the session still closes at
        // revision 0.
        ASSERT_TRUE(close_document_session(sessions, kOwner, id, 0));
    }
    // Unlike the envelope version, which may be 1.0, the cap has to be stored as an integer: 8.0
    // is refused where 8 passes.
    EXPECT_EQ(reply_reason([](json& d) { d["integration"]["color"]["cap"] = 8.0; }), "Invalid repair combined palette");
    EXPECT_EQ(reply_reason([](json& d) { d["integration"]["color"]["mode"] = "auto"; }),
              "Invalid repair combined palette");
    EXPECT_EQ(reply_reason([](json& d) { d.erase("integration"); }), "Invalid repair combined palette");
    EXPECT_EQ(reply_reason([](json& d) { d["base"]["layers"][0].erase("color"); }), "Invalid repair palette");
}

TEST(ReadReply, PassingLayoutReturnsExactlyTheSnapshot) {
    DocumentSessions sessions;
    const std::uint64_t id = test::open_session(sessions, test::mixed_project(3));
    auto reply = reply_of(sessions, id);
    ASSERT_TRUE(reply) << reason(reply);
    auto snapshot = project_session_snapshot(sessions, kOwner, id, 0);
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(json_equal_exact(*reply, *snapshot));
    EXPECT_FALSE(reply->contains("repairInspection175"));
}

// Opening does not judge spacing: the crowded layout is taken in, and the failure shows only in
// the reply, which is still a success.
TEST(ReadReply, FailingLayoutAddsTheShell) {
    json document = test::mixed_project(3);
    document["base"]["stones"][1]["x"] = 7;  // 2 mm from the first stone, 3.5 mm needed
    DocumentSessions sessions;
    const std::uint64_t id = test::open_session(sessions, document);
    auto reply = reply_of(sessions, id);
    ASSERT_TRUE(reply) << reason(reply);
    ASSERT_TRUE(reply->contains("repairInspection175"));
    const json& record = (*reply)["repairInspection175"];
    EXPECT_EQ(record["schema"], 1);
    EXPECT_EQ(record["algorithm"], "native-repair-inspection-g175-v1");
    EXPECT_EQ(record["session"], id);
    EXPECT_EQ(record["revision"], 0u);
    EXPECT_EQ(record["count"], 3u);
    EXPECT_EQ(record["unsafe"], true);

    // The shell is the document text with an empty stone array, in the document's own key order.
    const std::string shell = record["shellText"].get<std::string>();
    json expected = document;
    expected["base"]["stones"] = json::array();
    EXPECT_EQ(shell, compact(expected));
    // The shell is still a complete save text: with no stones left to crowd each other it passes
    // the save check and gives the envelope's id.
    EXPECT_EQ(validate_project_save_g139(shell).value_or(""), "qms70a");

    json without = *reply;
    without.erase("repairInspection175");
    auto snapshot = project_session_snapshot(sessions, kOwner, id, 0);
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(json_equal_exact(without, *snapshot));

    // Size failures of the mixed-size check pass through.
    EXPECT_EQ(reply_reason([](json& d) { stone0(d)["owner70a"] = "t65-x"; }), "Mixed point text/image ownership is inconsistent");
}

TEST(ReadReply, ShellKeepsTheOpenedKeyOrder) {
    // Keys out of byte order in the opened text stay in that order in the shell.
    const std::string text =
        R"({"version":1,"format":"Corvenstead70ADevelopment","integration":{"color":{"mode":"legacy","cap":8}},)"
        R"("mixed70a":{"version":1,"catalog70s":"nominal70s-v1","objects":{"image":{"kind":"image","size":"SS10","diameter70s":2.8,"holeExtra":0.2,"holeDiameter70s":3.0}}},)"
        R"("base":{"stones":[{"x":5,"y":5,"color":0,"owner70a":"image","id70a":"s70a-1"},{"x":6,"y":5,"color":0,"owner70a":"image","id70a":"s70a-2"}],)"
        R"("options":{"width":100,"height":80,"diameter":2.8,"holeExtra":0.2,"gap":0.5,"density":100,"spaceX":0,"spaceY":0},)"
        R"("layers":[{"hidden":false,"color":"#112233"}],"version":1,"format":"CorvensteadDivurarozoRurade"}})";
    DocumentSessions sessions;
    // Parsed from the text itself, because open_session takes a json value and would write a new
    // text from it.
    auto parsed = parse_native_document(kOwner, text);
    ASSERT_TRUE(parsed) << reason(parsed);
    auto id = insert_document_session(sessions, std::move(*parsed));
    ASSERT_TRUE(id);
    auto reply = reply_of(sessions, *id);
    ASSERT_TRUE(reply) << reason(reply);
    std::string expected = text;
    // The 10 is the length of "stones":[ with its quotes, so the erase starts just after the
    // opening bracket and stops before the closing one, leaving an empty array. The two stones are
    // 1 mm apart, which is what brings the shell into the reply.
    const auto from = expected.find("\"stones\":[") + 10;
    const auto to = expected.find("],\"options\"");
    expected.erase(from, to - from);
    EXPECT_EQ((*reply)["repairInspection175"]["shellText"].get<std::string>(), expected);
}

}  // namespace
}  // namespace corv
