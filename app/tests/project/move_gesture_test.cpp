// Move gestures of an open project: begin (selection, limits, movability, settings, numbering),
// the command's claim before a step (owner, liveness, session, one step at a time), preview and
// drop (offsets, the commit as one undoable change, the gesture's ending) and the request reader.

#include "project/move_gesture.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "project/project_edit.hpp"
#include "project/session_fixtures.hpp"

namespace corv {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class MoveGestureTest : public ::testing::Test {
protected:
    MoveGestureTest() {
        state_.clock = [this] { return now_; };
    }

    std::uint64_t open(const json& document) { return test::open_session(state_, test::text_of(document)); }

    std::expected<json, std::string> begin(std::uint64_t session, std::vector<std::uint64_t> selected,
                                           std::string_view owner = test::kOwner, std::uint64_t revision = 0) {
        return begin_move_gesture(state_, owner, session, revision, selected);
    }
    std::string begin_failure(std::uint64_t session, std::vector<std::uint64_t> selected,
                              std::string_view owner = test::kOwner) {
        auto reply = begin(session, std::move(selected), owner);
        return reply ? "(begun)" : reply.error();
    }
    // The command's claim and step together, as the move command runs them.
    std::expected<json, std::string> step(std::uint64_t gesture, double dx, double dy, bool drop,
                                          std::string_view owner = test::kOwner) {
        auto claimed = claim_move_gesture(state_, owner, gesture);
        if (!claimed) return std::unexpected(claimed.error());
        return preview_or_drop_move_gesture(state_, owner, *claimed, dx, dy, 4, drop);
    }
    std::string step_failure(std::uint64_t gesture, double dx, double dy, bool drop = false,
                             std::string_view owner = test::kOwner) {
        auto reply = step(gesture, dx, dy, drop, owner);
        return reply ? "(done)" : reply.error();
    }
    json document(std::uint64_t session) {
        auto text = session_document_text(state_.data, test::kOwner, session, test::session_of(state_, session).revision);
        return *read_json(*text);
    }

    DocumentSessionsState state_;
    MonotonicInstant now_{std::chrono::hours(1)};
};

TEST_F(MoveGestureTest, BeginRepliesAndNumbersAcrossSessions) {
    const std::uint64_t a = open(test::plain_project(5));
    const std::uint64_t b = open(test::plain_project(3));
    auto first = begin(a, {3, 1});
    ASSERT_TRUE(first) << first.error();
    std::vector<std::string> keys;
    for (const auto& [key, value] : first->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"algorithm", "gesture", "points", "revision", "schema", "session"}));
    EXPECT_EQ((*first)["algorithm"], "owned-move-g141-v1");
    EXPECT_EQ((*first)["points"], 5);
    EXPECT_EQ((*first)["gesture"], 1);
    EXPECT_EQ(begin_failure(b, {}), "Unsupported native gesture selection or resident limit");
    EXPECT_EQ(begin_failure(b, {1, 1}), "Invalid native point selection");
    auto second = begin(b, {0});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)["gesture"], 2) << "a failed begin uses up no number";
}

TEST_F(MoveGestureTest, BeginRefusesImmovableStonesAndBadSettings) {
    struct Case {
        const char* name;
        json document;
        const char* expected;
    };
    json protected_stone = test::plain_project(2);
    protected_stone["stones"][1]["repairProtected"] = true;
    json hidden = test::plain_project(2);
    hidden["layers"][0]["hidden"] = true;
    json movable = test::plain_project(2);
    movable["stones"][1]["locked"] = 0;
    movable["stones"][1]["protected"] = "";
    const std::vector<Case> cases{
        {"repair protected", protected_stone, "Protected or hidden stones cannot be moved"},
        {"hidden layer", hidden, "Protected or hidden stones cannot be moved"},
        {"locked 0 and protected empty", movable, "(begun)"},
    };
    for (const Case& c : cases) {
        const std::uint64_t id = open(c.document);
        EXPECT_EQ(begin_failure(id, {1}), c.expected) << c.name;
        state_.data.gestures.clear();
    }
    // The open refuses such options; a session document that lost its gap later is refused here.
    const std::uint64_t id = open(test::plain_project(2));
    test::session_of(state_, id).document->at("options").erase("gap");
    EXPECT_EQ(begin_failure(id, {1}), "Invalid owned movement settings");
}

TEST_F(MoveGestureTest, ResidentLimitsAndTheSweep) {
    const std::uint64_t a = open(test::plain_project(2));
    const std::uint64_t b = open(test::plain_project(2));
    const std::uint64_t c = open(test::plain_project(2));
    ASSERT_TRUE(begin(a, {0}));
    EXPECT_EQ(begin_failure(a, {1}), "Unsupported native gesture selection or resident limit");
    now_ += 60s;
    ASSERT_TRUE(begin(b, {0}));
    EXPECT_EQ(begin_failure(c, {0}), "Native gesture resident limit reached");
    now_ += 60s;  // the first is 120 s old: the next begin sweeps it
    EXPECT_EQ(begin_failure(c, {0}), "(begun)");
    EXPECT_EQ(state_.data.gestures.size(), 2u);

    // A resident gesture's point count counts against the 100,000 points of all gestures.
    state_.data.gestures.clear();
    auto big = std::make_shared<MoveGesture>(MoveGesture{"other", 99, make_cancel_flag(), now_, nullptr});
    big->work = std::make_shared<MoveGestureWork>();
    big->work->point_count = 99'999;
    state_.data.gestures.emplace(900, big);
    EXPECT_EQ(begin_failure(a, {0}), "Unsupported native gesture selection or resident limit");
    big->work->point_count = 99'998;
    EXPECT_EQ(begin_failure(a, {0}), "(begun)");
}

TEST_F(MoveGestureTest, ClaimsBeforeAStep) {
    const std::uint64_t id = open(test::plain_project(4));
    const std::uint64_t gesture = (*begin(id, {0, 1}))["gesture"];
    EXPECT_EQ(step_failure(gesture, 0, 0, false, "someone else"), "Native gesture owner/handle mismatch");
    EXPECT_EQ(step_failure(gesture + 1, 0, 0), "Native gesture owner/handle mismatch");

    auto claimed = claim_move_gesture(state_, test::kOwner, gesture);
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_EQ(step_failure(gesture, 1, 0), "Native gesture already has a running request");
    (*claimed)->work->running = false;

    // 1200 passes the offset check (the search then judges the moved stones on its own terms).
    EXPECT_NE(step_failure(gesture, 1200, 0), "Unsupported native gesture offset");
    EXPECT_EQ(step_failure(gesture, 3, 0), "(done)");
    EXPECT_EQ(step_failure(gesture, 1200.5, 0), "Unsupported native gesture offset");
    EXPECT_EQ(step_failure(gesture, 0, -1200.5), "Unsupported native gesture offset");
    EXPECT_FALSE((*claimed)->work->running) << "every step clears the running mark";

    now_ += 120s;
    EXPECT_EQ(step_failure(gesture, 1, 0), "Native gesture expired");
    now_ -= 120s;

    // Another commit to the session: the gesture is cancelled by the commit itself.
    FilledJobs jobs;
    auto renamed = run_project_edit(jobs, state_,
                                    {std::string(test::kOwner), id, 0, 939000001, *read_project_edit(json{{"action", "rename"}, {"name", "B"}})});
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(step_failure(gesture, 1, 0), "Native project transaction cancelled");

    // A gesture whose session moved on without cancelling it: the session's own sentence.
    const std::uint64_t other = (*begin(id, {2}, test::kOwner, 1))["gesture"];
    test::session_of(state_, id).revision += 1;
    EXPECT_EQ(step_failure(other, 1, 0), "Native document owner or revision mismatch");

    EXPECT_EQ(cancel_move_gesture(state_, test::kOwner, 777).error(), "Native gesture owner/handle mismatch");
    EXPECT_EQ(cancel_move_gesture(state_, "someone else", other).error(), "Native gesture owner/handle mismatch");
    EXPECT_TRUE(cancel_move_gesture(state_, test::kOwner, other).has_value());
    EXPECT_EQ(step_failure(other, 1, 0), "Native gesture owner/handle mismatch");
}

TEST_F(MoveGestureTest, PreviewChangesNothingAndDropCommitsOnce) {
    const std::uint64_t id = open(test::plain_project(3));
    const std::string before = test::text_of(document(id));
    const std::uint64_t gesture = (*begin(id, {1, 0}))["gesture"];
    auto preview = step(gesture, 5, 20, false);
    ASSERT_TRUE(preview) << preview.error();
    std::vector<std::string> keys;
    for (const auto& [key, value] : preview->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"algorithm", "gesture", "preview", "revision", "schema", "session"}));
    EXPECT_EQ((*preview)["preview"]["changes"].size(), 2u);
    EXPECT_EQ(test::session_of(state_, id).revision, 0u);
    EXPECT_EQ(test::text_of(document(id)), before);

    auto dropped = step(gesture, 5, 20, true);
    ASSERT_TRUE(dropped) << dropped.error();
    EXPECT_EQ((*dropped)["revision"], 1);
    EXPECT_TRUE(state_.data.gestures.empty()) << "a drop ends its gesture";
    const json after = document(id);
    EXPECT_EQ(after["stones"][0], (json{{"x", 10.0}, {"y", 25.0}, {"color", 0}, {"i", 0}}));
    EXPECT_EQ(after["stones"][1], (json{{"x", 15.0}, {"y", 25.0}, {"color", 0}, {"i", 1}}));
    EXPECT_EQ(after["stones"][2], document(id)["stones"][2]);
    EXPECT_EQ(step_failure(gesture, 0, 0), "Native gesture owner/handle mismatch");

    FilledJobs jobs;
    auto undone = run_project_edit(jobs, state_, {std::string(test::kOwner), id, 1, 939000002, *read_project_edit(json{{"action", "undo"}})});
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(test::text_of(document(id)), before);

    // A failed drop ends its gesture as well, and leaves the revision.
    const std::uint64_t again = (*begin(id, {0}, test::kOwner, 2))["gesture"];
    EXPECT_EQ(step_failure(again, 1300, 0, true), "Unsupported native gesture offset");
    EXPECT_TRUE(state_.data.gestures.empty());
    EXPECT_EQ(test::session_of(state_, id).revision, 2u);
}

TEST(MoveRequestReader, VariantsAndRefusals) {
    auto read = [](std::string_view text) -> std::string {
        auto request = read_move_request(*read_json(text));
        return request ? std::to_string(request->index()) : request.error();
    };
    EXPECT_EQ(read(R"({"operation":"begin","session":1,"revision":0,"selected":[3,1]})"), "0");
    EXPECT_EQ(read(R"({"dx":1,"dy":-2.5,"zoom":4,"gesture":7,"operation":"preview"})"), "1");
    EXPECT_EQ(read(R"({"operation":"drop","gesture":7,"dx":0,"dy":0,"zoom":1})"), "2");
    EXPECT_EQ(read(R"({"operation":"cancel","gesture":7})"), "3");
    EXPECT_NE(read(R"({"operation":"begin","session":1,"revision":0,"selected":[1],"engine":{"selected":[1]}})")
                  .find("unknown field `engine`"),
              std::string::npos);
    EXPECT_NE(read(R"({"operation":"begin","session":1,"revision":0,"engine":{"selected":[1]}})"), "0");
    EXPECT_NE(read(R"({"operation":"move","gesture":1})").find("unknown variant `move`"), std::string::npos);
}

}  // namespace
}  // namespace corv
