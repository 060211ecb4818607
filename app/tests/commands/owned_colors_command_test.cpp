#include "commands/owned_colors_command.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/manual_clock.hpp"
#include "document/read_model_fixtures.hpp"
#include "shell/command_dispatch.hpp"
#include "shell/dispatch_helpers.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

using nlohmann::json;
using testing::call_and_wait;
using testing::json_call;

struct OwnedColorsCommandTest : ::testing::Test {
    testing::ManualClock clock;
    std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
    std::shared_ptr<DocumentSessionsState> sessions = std::make_shared<DocumentSessionsState>();
    std::unique_ptr<CommandDispatcher> dispatcher;

    void SetUp() override {
        register_startup_states(*states);
        states->add(sessions);
        states->emplace<ColorJobs>();
        auto table = std::make_shared<CommandTable>();
        ASSERT_TRUE(register_owned_colors_command(*table));
        dispatcher = std::make_unique<CommandDispatcher>(table, states, DispatcherOptions{1, 1, clock.source()});
    }

    CommandAnswer call(const json& request) {
        return call_and_wait(*dispatcher, json_call("native_project_colors_g169", json{{"request", request}}.dump()));
    }
};

TEST_F(OwnedColorsCommandTest, BeginGenerateApplyThroughTheCommand) {
    const std::uint64_t session = test::open_session(sessions->data, test::mixed_project(3), "main");
    auto refused = call({{"operation", "begin"}, {"session", session}, {"revision", 0},
                         {"params", {{"mode", "legacy"}, {"cap", 5}}}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "Native reviewed colors need a retained mixed project and cap4,6or8");

    auto begun = call({{"operation", "begin"}, {"session", session}, {"revision", 0},
                       {"params", {{"mode", "legacy"}, {"cap", 8}}}});
    ASSERT_TRUE(begun.ok) << begun.text;
    const json plan = json::parse(begun.text);
    EXPECT_EQ(plan["job"], 13'000'000'000'001u);
    EXPECT_EQ(plan["expected"], 0u);
    EXPECT_EQ(plan["algorithm"], "owned-colors-g169-v1");

    auto preview = call({{"operation", "generate"}, {"job", plan["job"]}});
    ASSERT_TRUE(preview.ok) << preview.text;
    EXPECT_EQ(json::parse(preview.text)["radii"].size(), 3u);
    auto snapshot = call({{"operation", "apply"}, {"job", plan["job"]}});
    ASSERT_TRUE(snapshot.ok) << snapshot.text;
    EXPECT_EQ(json::parse(snapshot.text)["revision"], 1u);
    auto again = call({{"operation", "apply"}, {"job", plan["job"]}});
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.text, "Native reviewed color owner/job mismatch");
    auto cancel = call({{"operation", "cancel"}, {"job", 42}});
    ASSERT_TRUE(cancel.ok);
    EXPECT_EQ(cancel.text, "true");

    auto mode = call({{"operation", "begin"}, {"session", session}, {"revision", 1},
                      {"params", {{"mode", "sampled"}, {"cap", 8}}}});
    EXPECT_FALSE(mode.ok);
    EXPECT_EQ(mode.text.rfind("invalid args `request` for command `native_project_colors_g169`: ", 0), 0u) << mode.text;
}

}  // namespace
}  // namespace corv
