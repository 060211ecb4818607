/*
 * Opens small project documents as sessions, asks for their Repair Stones plan and compares the
 * plan, or the sentence that refuses it, with what is expected. Accepted plans come from a plain
 * project and from the same project inside a repair wrapper, whose saved options text has to match
 * the one the plain plan produces. That is why the tests plan the plain project first and feed its
 * text into the wrapper. Refusals each start from a valid project with one change. The position
 * check is also called directly, for limits that need exact numbers.
 */
#include "project/repair_stones_plan.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/json.hpp"

#include "common/json_equal.hpp"
#include "project/owned_apply_fixtures.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::kApplyOwner;
using test::reason;

// The registry is local and gone on return, so a plan the tests read afterwards has to keep its
// stones, layers and source alive by itself.
std::expected<RepairStonesPlan, std::string> plan_of(const json& document, void (*change)(json&) = nullptr) {
    DocumentSessions sessions;
    const std::uint64_t id = test::open_text_session(sessions, test::document_text(document, "{}"));
    if (id == 0) return std::unexpected("not opened");
    // The change is made after opening, straight in the live document, so the plan's own checks
    // meet it and not those of the opening. It sees only the JSON value and leaves the session's
    // revision alone, which is why 0 is still passed below.
    if (change != nullptr) change(*sessions.sessions.at(id).document);
    return plan_repair_stones_g154(sessions, kApplyOwner, id, 0);
}

// Builds a new three-stone project on every call, so no refusal case sees another's change.
std::string plan_reason(void (*change)(json&)) { return reason(plan_of(test::artwork_project(3), change)); }

// A repair wrapper around a development envelope whose record matches the plain project's plan.
json wrapped_project(const std::string& options_key) {
    // One body fills the base, the legacy backup and the saved original. Each is a copy of its
    // own, so a test can later alter one and leave the others as they were.
    json body = test::artwork_project(3);
    return {{"format", "Corvenstead70SRepair"},
            {"version", 1},
            {"project",
             {{"format", "Corvenstead70Development"},
              {"version", 1},
              {"base", body},
              {"typography", {{"objects", json::array()}, {"excluded", json::array()}}},
              {"integration", {{"color", {{"mode", "legacy"}, {"cap", 8}}}, {"legacyBackup", body}}}}},
            {"repair",
             {{"version", 1},
              {"original", {{"stones", body["stones"]}, {"layers", body["layers"]}}},
              {"optionsKey", options_key},
              {"modelKey", "null"}}}};
}

TEST(RepairStonesPlan, PlansAPlainProject) {
    auto plan = plan_of(test::artwork_project(3));
    ASSERT_TRUE(plan) << reason(plan);
    EXPECT_EQ(plan->stones->size(), 3u);
    // A design never repaired restores to its current layout: the capture itself, not a second copy.
    EXPECT_EQ(plan->original.stones, plan->stones);
    // Compares the handles, not the values: an equal layout in a second copy would fail here.
    EXPECT_EQ(plan->original.layers, plan->layers);
    // The baseline's value has the same two members as "original" in the wrapper's repair record.
    EXPECT_TRUE(json_equal_exact(repair_baseline_value(plan->original),
                                 json{{"stones", *plan->stones}, {"layers", *plan->layers}}));
    // The text is compared byte for byte, so the order of the keys counts too: width and height
    // come first, not the ascending order of a project's own text.
    EXPECT_EQ(plan->options_text,
              R"({"width":254,"height":254,"size":"SS10","diameter":2.8,"holeExtra":0.2,"gap":0.6,"spaceX":0,)"
              R"("spaceY":0,"density":100,"detail":65,"threshold":220,"edge":35,"minFeature":1,"mode":"fill",)"
              R"("colors":1,"invert":false,"ignoreWhite":true,"white":245,"brightness":0,"contrast":0,"rotation":0,)"
              R"("scale":100,"offsetX":0,"offsetY":0,"cropL":0,"cropR":0,"cropT":0,"cropB":0,"text":"SHINE",)"
              R"("font":"Arial","fontSize":150,"bold":true,"letterSpacing":3,"bagPrice":8,"bagQty":1440})");
    EXPECT_EQ((*plan->source)["type"], "image");

    // An unknown option key does not reach the text; a float width writes like the integer.
    auto other = plan_of(test::artwork_project(3), [](json& d) {
        d["options"]["unknownKey"] = 5;
        d["options"]["width"] = 254.0;
    });
    ASSERT_TRUE(other) << reason(other);
    EXPECT_EQ(other->options_text, plan->options_text);
    EXPECT_EQ(other->options_text.find("unknownKey"), std::string::npos);
    // A null radius or hole diameter counts as not set and passes, while a number such as 1.2 or
    // 3.0 is refused in the cases below.
    EXPECT_TRUE(plan_of(test::artwork_project(3), [](json& d) { d["stones"][0]["radius"] = nullptr; }));
    EXPECT_TRUE(plan_of(test::artwork_project(3), [](json& d) { d["stones"][0]["holeDiameter"] = nullptr; }));
    EXPECT_TRUE(plan_of(test::artwork_project(3), [](json& d) { d["source"] = nullptr; }));

    auto wrapped = plan_of(wrapped_project(plan->options_text));
    ASSERT_TRUE(wrapped) << reason(wrapped);
    EXPECT_TRUE(repair_stones_plans_equal(*wrapped, *plan));
    std::string spaced = plan->options_text;
    // Puts a space after the opening brace. The key still parses to the same options but is
    // refused, so it is matched as text and not as a JSON value.
    spaced.insert(1, " ");
    EXPECT_EQ(reason(plan_of(wrapped_project(spaced))), "Native repair saved physical/model identity is inconsistent");
}

// The plan captures the current layout, not the baseline it checks: a repair envelope whose saved
// layout differs from the current one keeps each where it belongs.
TEST(RepairStonesPlan, CapturesTheCurrentLayoutBesideTheSavedBaseline) {
    const json body = test::artwork_project(3);
    auto plain = plan_of(body);
    ASSERT_TRUE(plain) << reason(plain);
    EXPECT_TRUE(json_equal_exact(*plain->stones, body["stones"]));
    EXPECT_TRUE(json_equal_exact(*plain->layers, body["layers"]));

    json document = wrapped_project(plain->options_text);
    // A reference into the wrapper's base: the edits below reach the current layout only, leaving
    // two stones there against three in the saved original.
    json& current = document["project"]["base"];
    current["stones"].erase(current["stones"].size() - 1);
    // The added layer states "hidden" because a layer without it is refused.
    current["layers"].push_back({{"color", "#00ff00"}, {"hidden", true}});
    auto wrapped = plan_of(document);
    ASSERT_TRUE(wrapped) << reason(wrapped);
    EXPECT_TRUE(json_equal_exact(*wrapped->stones, current["stones"]));
    EXPECT_TRUE(json_equal_exact(*wrapped->layers, current["layers"]));
    EXPECT_TRUE(json_equal_exact(*wrapped->original.stones, body["stones"]));
    EXPECT_TRUE(json_equal_exact(*wrapped->original.layers, body["layers"]));
}

TEST(RepairStonesPlan, Refusals) {
    struct Case {
        const char* name;
        void (*change)(json&);
        const char* sentence;
    };
    // Whether null counts as absent depends on the member: a null templateHole70s or generationId
    // is still refused for being there. Number types count as well: colour 0.0 equals 0 in value
    // but is no valid index.
    const Case cases[] = {
        {"no stones", [](json& d) { d["stones"] = json::array(); }, "Native Repair Stones needs existing stones"},
        {"nine layers", [](json& d) { d["layers"] = json(std::vector<json>(9, d["layers"][0])); },
         "Unsupported native editing palette"},
        {"sized stone", [](json& d) { d["stones"][1]["radius"] = 1.2; },
         "Native Repair Stones requires uniform non-text stones and explicit layer visibility"},
        {"layer without hidden", [](json& d) { d["layers"][0].erase("hidden"); },
         "Native Repair Stones requires uniform non-text stones and explicit layer visibility"},
        {"text gap", [](json& d) { d["options"]["gap"] = "0.6"; }, "Native editing setting type is invalid"},
        {"calibrated hole", [](json& d) { d["options"]["templateHole70s"] = nullptr; },
         "Calibrated native Repair Stones model migration remains guarded"},
        {"unsupported option", [](json& d) { d["options"]["bagQty"] = 0; },
         "Unsupported native Repair Stones option bagQty"},
        {"star sample", [](json& d) { d["source"] = {{"type", "sample"}, {"name", "star"}}; },
         "Unsupported native sample source"},
        {"gif image", [](json& d) { d["source"]["data"] = "data:image/gif;base64,AAAA"; },
         "Unsupported native editing source type"},
        {"text source", [](json& d) { d["source"] = {{"type", "text"}}; }, "Native text source editing remains guarded"},
        {"untyped source", [](json& d) { d["source"] = {{"data", "x"}}; }, "Native text source editing remains guarded"},
        {"colour settings", [](json& d) { d["source"]["colorSettings"]["mode"] = "many"; },
         "Invalid saved native source-color policy"},
        {"mixed record", [](json& d) { d["mixed70a"] = json::object(); },
         "Native Repair Stones mixed/embedded repair state remains guarded"},
        {"typography", [](json& d) { d["typography"] = json::object(); },
         "Native Repair Stones embedded text/repair state remains guarded"},
        {"anchor without home", [](json& d) {
             d["stones"][0]["anchorId"] = "a";
             d["stones"][0]["homeX"] = 5;
         }, "Incomplete native original position"},
        {"generation id of a number", [](json& d) {
             d["stones"][0]["homeX"] = 5;
             d["stones"][0]["homeY"] = 5;
             d["stones"][0]["generationId"] = 1;
             d["stones"][0]["anchorId"] = "a";
         }, "Invalid native original position identity"},
        {"overlapping baseline", [](json& d) { d["stones"][1]["x"] = 6; },
         "Native repair original layout is physically invalid"},
        // The record and position checks read each stone once for all of them: names of one length
        // (holeDiameter, generationId), null values and colours that are no layer index.
        {"hole diameter", [](json& d) { d["stones"][2]["holeDiameter"] = 3.0; },
         "Native Repair Stones requires uniform non-text stones and explicit layer visibility"},
        {"null generation id alone", [](json& d) { d["stones"][2]["generationId"] = nullptr; },
         "Incomplete native original position"},
        {"colour past the layers", [](json& d) { d["stones"][2]["color"] = 99; }, "Invalid native original layout records"},
        {"colour as a float", [](json& d) { d["stones"][1]["color"] = 0.0; }, "Invalid native original layout records"},
        {"negative colour", [](json& d) { d["stones"][1]["color"] = -1; }, "Invalid native original layout records"},
        {"stone of a number", [](json& d) { d["stones"][1] = 3; }, "Invalid native original layout records"},
    };
    // The whole sentence is compared, so a case stopped by a different check fails, and EXPECT
    // lets the remaining cases run.
    for (const Case& c : cases) EXPECT_EQ(plan_reason(c.change), c.sentence) << c.name;
}

TEST(RepairStonesPlan, PositionIdentities) {
    // Hole radius 1.5 mm in a 254 mm frame.
    const json options = {{"diameter", 2.8}, {"holeExtra", 0.2}, {"width", 254}, {"height", 254}};
    // One stone whose homeY of 5 is well inside the frame, so the outcome rests on homeX and the
    // anchor alone.
    const auto identity = [](double home_x, std::string anchor) {
        return json::array({{{"homeX", home_x}, {"homeY", 5}, {"generationId", ""}, {"anchorId", std::move(anchor)}}});
    };
    // The radius is (2.8 + 0.2) / 2 = 1.5, the lowest home that keeps the hole inside the frame. A
    // home at 1.49995 still passes and one at 1.49994 does not.
    EXPECT_TRUE(check_position_identities(identity(1.5 - 0.00005, "a"), options));
    EXPECT_EQ(reason(check_position_identities(identity(1.5 - 0.00006, "a"), options)),
              "Invalid native original position identity");
    // The same tolerance at the far side, where the limit is 254 - 1.5 = 252.5: 252.50005 passes,
    // 252.50006 is refused.
    EXPECT_TRUE(check_position_identities(identity(254 - 1.5 + 0.00005, "a"), options));
    EXPECT_FALSE(check_position_identities(identity(254 - 1.5 + 0.00006, "a"), options));

    // One code point, four bytes in UTF-8 and two units in UTF-16. Counted in UTF-16 units, 2 +
    // 158 = 160 passes and 2 + 159 = 161 is refused.
    const std::string emoji = "\xF0\x9F\x98\x80";
    EXPECT_TRUE(check_position_identities(identity(5, emoji + std::string(158, 'a')), options));
    EXPECT_FALSE(check_position_identities(identity(5, emoji + std::string(159, 'a')), options));
    // A stone with none of the home or identity members has nothing to check and passes.
    EXPECT_TRUE(check_position_identities(json::array({{{"x", 1}}}), options));
    // The frame is required even when there are no stones, and of the two missing sizes width is
    // the one reported.
    EXPECT_EQ(reason(check_position_identities(json::array(), json{{"diameter", 2.8}, {"holeExtra", 0.2}})),
              "Missing native width");
}

}  // namespace
}  // namespace corv
