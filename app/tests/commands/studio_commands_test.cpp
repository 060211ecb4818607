// The studio commands through the dispatcher: the catalogue of the program's own files, and a
// preview of new lettering on an open project applied as its next revision.
#include <gtest/gtest.h>
#include "common/json.hpp"

#include "command_fixture.hpp"
#include "commands/studio_commands.hpp"
#include "project/cutting_machine.hpp"
#include "project/session_fixtures.hpp"
#include "studio/composition_writer.hpp"
#include "studio_preview/studio_engine_fixtures.hpp"

namespace corv {
namespace {

using StudioCatalogCommand = testing::CommandFixture;

TEST_F(StudioCatalogCommand, AnswersTheCatalogueOfThePagesFiles) {
    const auto answer = call("native_unified_catalog", "{}");
    ASSERT_TRUE(answer.ok) << answer.text;
    const nlohmann::json reply = nlohmann::json::parse(answer.text);
    EXPECT_EQ(reply, studio_catalog(embedded_studio_assets().contains));
    EXPECT_EQ(reply.at("fonts"), nlohmann::json::array({"Arial", "Arial Bold"}));
    EXPECT_EQ(reply.at("presets").size(), 18u);
    // The lettering stage reads the same fonts.
    EXPECT_TRUE(embedded_studio_assets().read("/assets/LiberationSans-Bold.ttf").has_value());
}

// ---- through the dispatcher ----

struct StudioCommandsDispatch : testing::CommandFixture {
    std::shared_ptr<DocumentSessionsState> sessions = std::make_shared<DocumentSessionsState>();
    void SetUp() override {
        testing::CommandFixture::SetUp();
        states->add(sessions);
        states->add(std::make_shared<UnifiedStudio>());
    }
    static nlohmann::json text_intent() {
        CompositionLayer layer{.id = "layer-1", .count = 0, .visible = true, .recipe = studio_test::shine(), .pruned = false};
        return nlohmann::json{{"action", "text"},
                              {"settings", (*write_composition_layers({layer}))[0]["recipe"]["settings"]},
                              {"position", "center"}};
    }
};

TEST_F(StudioCommandsDispatch, PreviewThenApplyRaisesTheRevisionByOne) {
    const std::uint64_t id = test::open_session(*sessions, test::text_of(test::plain_project(40)));
    const nlohmann::json request = {{"token", 1}, {"binding", {{"session", id}, {"revision", 0}}}, {"intent", text_intent()}};
    const auto preview = call("native_unified_preview", nlohmann::json{{"request", request}}.dump());
    ASSERT_TRUE(preview.ok) << preview.text;
    const nlohmann::json reply = nlohmann::json::parse(preview.text);
    EXPECT_EQ(reply["token"], 1);
    EXPECT_EQ(reply["preview"]["canApply"], true);

    const auto applied = call("native_unified_apply", R"({"token":1})");
    ASSERT_TRUE(applied.ok) << applied.text;
    EXPECT_EQ(nlohmann::json::parse(applied.text)["revision"], 1);
    EXPECT_EQ(sessions->data.sessions.at(id).revision, 1U);

    const auto again = call("native_unified_apply", R"({"token":1})");
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.text, kRefreshPreview);

    const auto cancelled = call("native_unified_cancel", R"({"token":1})");
    ASSERT_TRUE(cancelled.ok) << cancelled.text;
    EXPECT_EQ(cancelled.text, "null");

    nlohmann::json bad = request;
    bad["token"] = 2;
    bad["intent"] = nlohmann::json{{"action", "paint"}};
    const auto refused = call("native_unified_preview", nlohmann::json{{"request", bad}}.dump());
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.text.find("request"), std::string::npos) << refused.text;
}

// The apply's machine is the one a standalone design's new project holds from its creation.
TEST_F(StudioCommandsDispatch, AStandaloneApplyTakesThePagesMachine) {
    const nlohmann::json request = {{"token", 1}, {"intent", text_intent()}};
    const auto preview = call("native_unified_preview", nlohmann::json{{"request", request}}.dump());
    ASSERT_TRUE(preview.ok) << preview.text;
    const nlohmann::json machine = {{"version", 1}, {"units", "mm"}, {"format", "svg"}};
    const auto applied = call("native_unified_apply", nlohmann::json{{"token", 1}, {"exportCutterCT01", machine}}.dump());
    ASSERT_TRUE(applied.ok) << applied.text;
    const std::uint64_t id = nlohmann::json::parse(applied.text)["session"];
    EXPECT_EQ((*sessions->data.sessions.at(id).document)["exportCutterCT01"], machine);
}

// A direct caller's machine that a new project cannot hold is refused before the preview is taken,
// as the page refuses it before it asks: the same token then applies with an acceptable machine.
TEST_F(StudioCommandsDispatch, AStandaloneApplyRefusesAnUnacceptableMachineBeforeTakingThePreview) {
    const nlohmann::json request = {{"token", 1}, {"intent", text_intent()}};
    const auto preview = call("native_unified_preview", nlohmann::json{{"request", request}}.dump());
    ASSERT_TRUE(preview.ok) << preview.text;
    const struct {
        const char* name;
        nlohmann::json machine;
    } refused[] = {
        {"a number", 5},
        {"a list", nlohmann::json::array({1, 2})},
        {"an object too large to keep", {{"notes", std::string(kMaxSavedCutterBytes, 'n')}}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const auto applied = call("native_unified_apply", nlohmann::json{{"token", 1}, {"exportCutterCT01", c.machine}}.dump());
        EXPECT_FALSE(applied.ok);
        EXPECT_EQ(applied.text, kInvalidNewProjectCutter);
        EXPECT_TRUE(sessions->data.sessions.empty());
    }
    const nlohmann::json machine = {{"version", 1}, {"units", "mm"}, {"format", "svg"}};
    const auto applied = call("native_unified_apply", nlohmann::json{{"token", 1}, {"exportCutterCT01", machine}}.dump());
    ASSERT_TRUE(applied.ok) << applied.text;
    const std::uint64_t id = nlohmann::json::parse(applied.text)["session"];
    EXPECT_EQ((*sessions->data.sessions.at(id).document)["exportCutterCT01"], machine);
}

// The studio's records are read strictly: a member the page's text names twice is refused, at
// the top of the request, in the intent and for the intent's tag alike, rather than read with its
// last value.
TEST_F(StudioCommandsDispatch, PreviewRefusesAMemberNamedTwice) {
    const std::uint64_t id = test::open_session(*sessions, test::text_of(test::plain_project(40)));
    const std::string binding = R"("binding":{"session":)" + std::to_string(id) + R"(,"revision":0})";
    const struct {
        std::string request;
        std::string field;
    } cases[] = {
        {R"({"token":3,"token":4,)" + binding + R"(,"intent":{"action":"remove","layer":"layer-1"}})", "token"},
        {R"({"token":3,)" + binding + R"(,"intent":{"action":"remove","layer":"layer-1","layer":"layer-2"}})", "layer"},
        {R"({"token":3,)" + binding + R"(,"intent":{"action":"remove","action":"recolor","layer":"layer-1"}})", "action"},
    };
    for (const auto& c : cases) {
        const auto refused = call("native_unified_preview", R"({"request":)" + c.request + "}");
        EXPECT_FALSE(refused.ok) << c.request;
        EXPECT_NE(refused.text.find("duplicate field `" + c.field + "`"), std::string::npos) << refused.text;
    }
}

}  // namespace
}  // namespace corv
