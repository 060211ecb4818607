/*
 * Drives the `native_project_stones_g154` command through the dispatcher with JSON requests and
 * judges the answers' text. The fixture registers this command in a table of its own and starts
 * the dispatcher on it. A begin answers with a job number that the later operations name, and an
 * apply moves the session's revision on, so the next begin has to name revision 1. Expiry is
 * reached by moving a manual clock, without waiting.
 */
#include "commands/owned_stones_command.hpp"

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "commands/command_fixture.hpp"
#include "common/manual_clock.hpp"
#include "document/read_model_fixtures.hpp"
#include "owned/repair_stones_fixture.hpp"
#include "shell/command_dispatch.hpp"
#include "shell/dispatch_helpers.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct OwnedStonesCommandTest : testing::OwnedCommandFixture {
    void SetUp() override {
        OwnedCommandFixture::SetUp();
        states->emplace<StoneEdits>();
        auto table = std::make_shared<CommandTable>();
        // A failed ASSERT in SetUp keeps gtest from running the test body, so no test goes on
        // without its command.
        ASSERT_TRUE(register_owned_stones_command(*table));
        start(std::move(table));
    }

    CommandAnswer call(const json& request) {
        return call_request("native_project_stones_g154", request);
    }
};

TEST_F(OwnedStonesCommandTest, TheRoadThroughTheCommand) {
    const std::uint64_t session = test::open_session(sessions->data, test::hex_project(false), test::kStonesOwner);
    // In nlohmann's brace notation a list of pairs that begin with strings becomes an object,
    // while `{24}` becomes the array [24].
    const json intent = {{"kind", "position"}, {"selected", {24}}, {"x", 60}, {"y", 60}};
    auto begun = call({{"operation", "begin"}, {"session", session}, {"revision", 0}, {"intent", intent}});
    ASSERT_TRUE(begun.ok) << begun.text;
    // Finding the text at position 0 makes this a check of the answer's opening; what follows
    // `needsSource` is left open.
    EXPECT_EQ(begun.text.find(R"({"algorithm":"owned-stones-g154-v1","height":0,"job":7000000000001,"needsSource":false,)"),
              0u)
        << begun.text;
    const std::uint64_t job = json::parse(begun.text)["job"];
    auto chunk = call({{"operation", "chunk"}, {"job", job}, {"offset", 0}, {"chunk", "AAAA"}});
    // The refused chunk does not end the job: the same number is previewed next.
    EXPECT_FALSE(chunk.ok);
    EXPECT_EQ(chunk.text, "Native editing upload is unavailable");

    auto preview = call({{"operation", "preview"}, {"job", job}});
    ASSERT_TRUE(preview.ok) << preview.text;
    const json shown = json::parse(preview.text);
    // Stone 24 is the one the intent selected, so its x is the requested 60.
    EXPECT_EQ(shown["stones"][24]["x"], 60.0);
    EXPECT_EQ(shown["canApply"], true);
    auto snapshot = call({{"operation", "apply"}, {"job", job}, {"allow_source_warning", false}});
    ASSERT_TRUE(snapshot.ok) << snapshot.text;
    EXPECT_EQ(json::parse(snapshot.text)["revision"], 1u);
    auto cancel = call({{"operation", "cancel"}, {"job", job}});
    ASSERT_TRUE(cancel.ok);
    EXPECT_EQ(cancel.text, "true");

    // The clock is the command's: 120 s after its begin the next job has expired.
    auto next = call({{"operation", "begin"}, {"session", session}, {"revision", 1}, {"intent", {{"kind", "original"}}}});
    ASSERT_TRUE(next.ok) << next.text;
    EXPECT_EQ(json::parse(next.text)["job"], 7'000'000'000'002u);
    clock.advance(120s);
    auto expired = call({{"operation", "preview"}, {"job", 7'000'000'000'002u}});
    EXPECT_EQ(expired.text, "Native Repair Stones preview expired");
}

TEST_F(OwnedStonesCommandTest, TheReaderRefusesBeforeAnyJob) {
    // No begin ran in this test, yet the answer is about the extra member: the request is decoded
    // before the job is looked up.
    auto extra = call({{"operation", "preview"}, {"job", 7'000'000'000'001u}, {"extra", 1}});
    EXPECT_FALSE(extra.ok);
    EXPECT_EQ(extra.text.rfind("invalid args `request` for command `native_project_stones_g154`: ", 0), 0u)
        << extra.text;
    EXPECT_NE(extra.text.find("unknown field `extra`, expected `job`"), std::string::npos) << extra.text;
}

// The stones request names its operation and each member once, its intent too.
TEST(OwnedStonesCommandTestRepeats, TheRequestRefusesAMemberNamedTwice) {
    // The requests are raw text because a json object keeps one value per key and would lose the
    // repeat. The last row repeats a member one level down, inside the intent.
    testing::expect_repeats_refused({
        {"native_project_stones_g154", R"({"request":{"operation":"chunk","operation":"chunk"}})", "operation"},
        {"native_project_stones_g154", R"({"request":{"operation":"chunk","job":1,"job":2}})", "job"},
        {"native_project_stones_g154", R"({"request":{"operation":"begin","intent":{"kind":"delete","kind":"even"}}})", "kind"},
    });
}

}  // namespace
}  // namespace corv
