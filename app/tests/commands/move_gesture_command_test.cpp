// native_project_move_g141 through the dispatcher: begin, preview, drop and cancel as the page
// sends them, the refusals of foreign or ended gestures and the reader's refusal of unknown members.

#include "commands/move_gesture_command.hpp"

#include <gtest/gtest.h>

#include "commands/command_fixture.hpp"
#include "common/json.hpp"
#include "project/session_fixtures.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// Shares one sessions state between the test and the dispatcher: a test opens its project directly
// in `sessions`, and the command then finds it by the session number.
struct MoveGestureCommand : testing::CommandFixture {
    void SetUp() override {
        // The state is registered before the base set-up runs; keep this order when adding further
        // states.
        states->add(sessions);
        CommandFixture::SetUp();
    }
    CommandAnswer move(const json& request) { return call("native_project_move_g141", json{{"request", request}}.dump()); }
    std::shared_ptr<DocumentSessionsState> sessions = std::make_shared<DocumentSessionsState>();
};

TEST_F(MoveGestureCommand, TheRoadOfAGesture) {
    const std::uint64_t id = test::open_session(*sessions, test::text_of(test::plain_project(3)));
    // A freshly opened session is at revision 0, and begin names the revision it expects.
    auto begun = move({{"operation", "begin"}, {"session", id}, {"revision", 0}, {"selected", {0, 1}}});
    ASSERT_TRUE(begun.ok) << begun.text;
    const std::uint64_t gesture = json::parse(begun.text)["gesture"];

    auto preview = move({{"operation", "preview"}, {"gesture", gesture}, {"dx", 5}, {"dy", 20}, {"zoom", 4}});
    ASSERT_TRUE(preview.ok) << preview.text;
    // One change for each of the two selected stones.
    EXPECT_EQ(json::parse(preview.text)["preview"]["changes"].size(), 2u);
    // A handle that was never given out is refused, and the attempt leaves the real gesture alive:
    // the drop below still succeeds.
    EXPECT_EQ(move({{"operation", "preview"}, {"gesture", gesture + 5}, {"dx", 1}, {"dy", 1}, {"zoom", 4}}).text,
              "Native gesture owner/handle mismatch");

    // The drop sends its own dx, dy and zoom instead of relying on the last preview, and it is the
    // step that commits, taking the project from revision 0 to 1.
    auto dropped = move({{"operation", "drop"}, {"gesture", gesture}, {"dx", 5}, {"dy", 20}, {"zoom", 4}});
    ASSERT_TRUE(dropped.ok) << dropped.text;
    EXPECT_EQ(json::parse(dropped.text)["revision"], 1);
    // The drop ended the gesture, so even a cancel is refused as a mismatch. A live gesture
    // answers "true" to it, as below.
    EXPECT_EQ(move({{"operation", "cancel"}, {"gesture", gesture}}).text, "Native gesture owner/handle mismatch");

    // The next gesture must name revision 1, which the drop produced.
    begun = move({{"operation", "begin"}, {"session", id}, {"revision", 1}, {"selected", {2}}});
    ASSERT_TRUE(begun.ok) << begun.text;
    EXPECT_EQ(move({{"operation", "cancel"}, {"gesture", json::parse(begun.text)["gesture"]}}).text, "true");

    // `selected` sits inside an `engine` member the request does not know, so the reader refuses
    // it before any gesture begins; only the fixed start of its message is compared.
    auto refused = move({{"operation", "begin"}, {"session", id}, {"revision", 1}, {"engine", {{"selected", {2}}}}});
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.text.starts_with("invalid args `request` for command `native_project_move_g141`: ")) << refused.text;
}

// The move request names its operation and each member once.
TEST(MoveGestureCommandRepeats, TheRequestRefusesAMemberNamedTwice) {
    // Repeating a member with the same value counts as a repeat too, as the first case shows.
    testing::expect_repeats_refused({
        {"native_project_move_g141", R"({"request":{"operation":"cancel","operation":"cancel"}})", "operation"},
        {"native_project_move_g141", R"({"request":{"operation":"cancel","gesture":1,"gesture":2}})", "gesture"},
    });
}

}  // namespace
}  // namespace corv
