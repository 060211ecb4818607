/*
 * Drives the reviewed colours command through a dispatcher, from a begin on an open session over
 * generate to apply, which commits the change as a new revision. The job number in the begin reply
 * links the steps, and a successful apply uses it up. Refusals come from two places: the decoder,
 * whose messages start with "invalid args", and the command itself, which answers with a text of
 * its own.
 */
#include "commands/owned_colors_command.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "commands/command_fixture.hpp"
#include "common/manual_clock.hpp"
#include "document/read_model_fixtures.hpp"
#include "shell/command_dispatch.hpp"
#include "shell/dispatch_helpers.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

using nlohmann::json;

// Set-up has a fixed order: the base fixture first, then the ColorJobs state and the command
// table, and the dispatcher last, since start() takes the table over.
struct OwnedColorsCommandTest : testing::OwnedCommandFixture {
    void SetUp() override {
        OwnedCommandFixture::SetUp();
        states->emplace<ColorJobs>();
        auto table = std::make_shared<CommandTable>();
        ASSERT_TRUE(register_owned_colors_command(*table));
        start(std::move(table));
    }

    CommandAnswer call(const json& request) {
        return call_request("native_project_colors_g169", request);
    }
};

TEST_F(OwnedColorsCommandTest, BeginGenerateApplyThroughTheCommand) {
    // The project is opened for the owner "main", and the command checks that owner as well as the
    // job.
    const std::uint64_t session = test::open_session(sessions->data, test::mixed_project(3), "main");
    // A cap of 5 has the right type and decodes, so the refusal is the command's own text without
    // the "invalid args" start.
    auto refused = call({{"operation", "begin"}, {"session", session}, {"revision", 0},
                         {"params", {{"mode", "legacy"}, {"cap", 5}}}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "Native reviewed colors need a retained mixed project and cap4,6or8");

    auto begun = call({{"operation", "begin"}, {"session", session}, {"revision", 0},
                       {"params", {{"mode", "legacy"}, {"cap", 8}}}});
    ASSERT_TRUE(begun.ok) << begun.text;
    const json plan = json::parse(begun.text);
    // The exact number can be expected because each test gets a new ColorJobs, so no other test
    // has used up numbers.
    EXPECT_EQ(plan["job"], 13'000'000'000'001u);
    EXPECT_EQ(plan["expected"], 0u);
    EXPECT_EQ(plan["algorithm"], "owned-colors-g169-v1");

    auto preview = call({{"operation", "generate"}, {"job", plan["job"]}});
    ASSERT_TRUE(preview.ok) << preview.text;
    // One radius for each of the three stones of the project.
    EXPECT_EQ(json::parse(preview.text)["radii"].size(), 3u);
    auto snapshot = call({{"operation", "apply"}, {"job", plan["job"]}});
    ASSERT_TRUE(snapshot.ok) << snapshot.text;
    EXPECT_EQ(json::parse(snapshot.text)["revision"], 1u);
    // The first apply consumed the job, so the same change cannot be committed twice.
    auto again = call({{"operation", "apply"}, {"job", plan["job"]}});
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.text, "Native reviewed color owner/job mismatch");
    // Cancelling a job that was never given out also answers "true", so the page may cancel
    // without knowing whether a job still exists.
    auto cancel = call({{"operation", "cancel"}, {"job", 42}});
    ASSERT_TRUE(cancel.ok);
    EXPECT_EQ(cancel.text, "true");

    // Revision 1 is current after the apply and the cap is valid, which leaves the unknown mode as
    // the reason for the refusal.
    auto mode = call({{"operation", "begin"}, {"session", session}, {"revision", 1},
                      {"params", {{"mode", "sampled"}, {"cap", 8}}}});
    EXPECT_FALSE(mode.ok);
    // rfind with position 0 looks for the prefix only at the start of the text, so a result of 0
    // means "starts with".
    EXPECT_EQ(mode.text.rfind("invalid args `request` for command `native_project_colors_g169`: ", 0), 0u) << mode.text;
}

// The colours request names its operation and each member once, its colour parameters too.
TEST(OwnedColorsCommandTestRepeats, TheRequestRefusesAMemberNamedTwice) {
    testing::expect_repeats_refused({
        {"native_project_colors_g169", R"({"request":{"operation":"chunk","operation":"chunk"}})", "operation"},
        {"native_project_colors_g169", R"({"request":{"operation":"chunk","offset":0,"offset":1}})", "offset"},
        {"native_project_colors_g169", R"({"request":{"operation":"begin","params":{"cap":1,"cap":2}}})", "cap"},
    });
}

}  // namespace
}  // namespace corv
