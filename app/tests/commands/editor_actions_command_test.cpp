// native_editor_actions_g134 through the dispatcher: job identities, one action at a time in the
// whole process, the shared job limit, the page's cancel, the request reader's refusals and the
// answer that carries the job.

#include "commands/editor_actions_command.hpp"

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "commands/command_fixture.hpp"
#include "common/json.hpp"
#include "shell/dispatch_helpers.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::json_call;

constexpr const char* kCommand = "native_editor_actions_g134";

// Two stones 1 mm apart, neither protected: remove_overlap keeps the first.
json overlap_request() {
    // With a diameter of 2 and centres 1 mm apart the stones overlap by 1 mm. `selected` is
    // spelled as an array because an empty pair of braces would become null.
    return {{"schema", 1},
            {"algorithm", "editor-actions-g134-v1"},
            {"operation", "remove_overlap"},
            {"mode", ""},
            {"points", {{{"x", 10}, {"y", 10}}, {{"x", 11}, {"y", 10}}}},
            {"selected", json::array()},
            {"protected", {false, false}},
            {"physical",
             {{"width", 100}, {"height", 100}, {"diameter", 2}, {"hole_extra", 0.5}, {"gap", 0.5}, {"density", 100}}},
            {"mathProfile", "rr22-portable-rounded-rgb-research-v1"},
            {"mixed", false}};
}

std::string action_args(const json& request, std::uint64_t job) {
    return json{{"request", request}, {"jobId", job}}.dump();
}

struct EditorActionsCommand : testing::CommandFixture {
    // The same job list that `native_filled_cancel` works on, so ids and the limit are shared with
    // other native jobs.
    std::shared_ptr<FilledJobs> jobs() { return states->get<FilledJobs>(); }
    bool listed(std::uint64_t id) {
        auto guard = jobs()->mutex.lock();
        return jobs()->jobs.contains(id);
    }
    // Stands in for another running job. No task is behind the entry, so it stays listed until a
    // test erases it.
    void list_other(std::uint64_t id) {
        auto guard = jobs()->mutex.lock();
        jobs()->jobs.insert_or_assign(id, make_cancel_flag());
    }
    bool busy() { return states->get<EditorActions>()->busy.load(); }
    // Calls while the blocking pool is held: the action is listed and the busy flag taken, its task
    // waits; `meanwhile` runs, then the pool is released and the answer returned.
    template <class Meanwhile>
    CommandAnswer while_queued(std::uint64_t id, Meanwhile meanwhile) {
        // Declared outside the block because the callback sets it after the blocker has gone.
        std::promise<CommandAnswer> answered;
        {
            // The answer must be awaited after this block ends. Waiting inside it would never
            // finish, since the queued task cannot run until the blocker is destroyed.
            testing::PoolBlocker blocker(dispatcher->blocking_pool());
            dispatcher->call(json_call(kCommand, action_args(overlap_request(), id)),
                             [&answered](CommandAnswer a) { answered.set_value(std::move(a)); });
            // The call returns before its answer, so this polls for up to 3000 short sleeps until
            // the job is listed. Without the wait, `meanwhile` could run before the action has
            // started.
            for (int i = 0; i < 3000 && !listed(id); ++i) std::this_thread::sleep_for(1ms);
            EXPECT_TRUE(listed(id));
            meanwhile();
        }
        auto future = answered.get_future();
        // A bounded wait turns a lost answer into a failed comparison instead of a hanging test
        // run.
        if (future.wait_for(60s) != std::future_status::ready) return {false, "no answer"};
        return future.get();
    }
};

TEST_F(EditorActionsCommand, AnswersTheKernelWithTheJob) {
    auto answer = call(kCommand, action_args(overlap_request(), 920000001));
    ASSERT_TRUE(answer.ok) << answer.text;
    const json reply = json::parse(answer.text);
    EXPECT_EQ(reply["jobId"], 920000001u);
    EXPECT_EQ(reply["keptIndices"], json::array({0}));
    EXPECT_EQ(reply["removedCount"], 1);
    EXPECT_EQ(reply["algorithm"], "editor-actions-g134-v1");
    EXPECT_EQ(reply["kernelAlgorithm"], "editor-cleanup-g63-v1");
    // By the time the answer arrives the id has left the list and the busy flag is down, so a
    // caller may start the next action at once.
    EXPECT_FALSE(listed(920000001));
    EXPECT_FALSE(busy());

    // The kernel's sentence passes unchanged and frees the flag as well.
    json bad = overlap_request();
    bad["mixed"] = true;
    EXPECT_EQ(call(kCommand, action_args(bad, 3)).text,
              "This action remains guarded for mixed-size projects. Existing stones retained.");
    EXPECT_FALSE(busy());
}

TEST_F(EditorActionsCommand, JobIdentities) {
    // The accepted ids run from 1 to 9,007,199,254,740,991, which is 2^53 - 1, the largest integer
    // JavaScript can hold without loss. Zero and 2^53 are the nearest values outside.
    for (std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{9'007'199'254'740'992}}) {
        EXPECT_EQ(call(kCommand, action_args(overlap_request(), bad)).text, "Unsupported editor job identity") << bad;
    }
    auto accepted = call(kCommand, action_args(overlap_request(), 9'007'199'254'740'991));
    ASSERT_TRUE(accepted.ok) << accepted.text;
    EXPECT_EQ(json::parse(accepted.text)["jobId"], 9'007'199'254'740'991u);
}

TEST_F(EditorActionsCommand, ReaderRefusals) {
    json nine = json::array();
    const json request = overlap_request();
    // The members in the order of the array form, with the tenth, `mixed`, left out.
    for (const char* key :
         {"schema", "algorithm", "operation", "mode", "points", "selected", "protected", "physical", "mathProfile"}) {
        nine.push_back(request[key]);
    }
    auto refused = call(kCommand, action_args(nine, 1));
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.text.find("invalid length 9, expected struct Request with 10 elements"), std::string::npos)
        << refused.text;
    json extra = request;
    extra["engine"] = json::object();
    refused = call(kCommand, action_args(extra, 1));
    EXPECT_TRUE(refused.text.starts_with("invalid args `request` for command `native_editor_actions_g134`: "))
        << refused.text;
    EXPECT_NE(refused.text.find("unknown field `engine`"), std::string::npos) << refused.text;
    // A request refused by the reader must not leave the busy flag set, or every later action
    // would be turned away.
    EXPECT_FALSE(busy());
}

TEST_F(EditorActionsCommand, OneActionAtATimeAndTheFirstCompletes) {
    CommandAnswer second;
    auto first = while_queued(77, [&] {
        EXPECT_TRUE(busy());
        // Made while the pool is still blocked, so the refusal has to come without a pool task;
        // otherwise this call would wait for a pool that is released only after it returns.
        second = call(kCommand, action_args(overlap_request(), 78));
    });
    EXPECT_EQ(second.text, "A native editor action is still finishing");
    EXPECT_TRUE(first.ok) << first.text;
    EXPECT_FALSE(listed(77));
    // The refused call leaves no entry behind for its own id.
    EXPECT_FALSE(listed(78));
    EXPECT_FALSE(busy());
}

TEST_F(EditorActionsCommand, FourListedJobsRefuseAndFreeTheBusyFlag) {
    // Fills the shared limit with four jobs that are not editor actions.
    for (std::uint64_t id = 1; id <= 4; ++id) list_other(id);
    EXPECT_EQ(call(kCommand, action_args(overlap_request(), 50)).text, "Native job limit reached");
    // The limit refusal has to put the flag down again, or the successful call at the end of this
    // test would be told that an action is still finishing.
    EXPECT_FALSE(busy());
    {
        auto guard = jobs()->mutex.lock();
        jobs()->jobs.erase(1);
    }
    // Three others and this id already listed: refused the same way.
    EXPECT_EQ(call(kCommand, action_args(overlap_request(), 2)).text, "Native job limit reached");
    // An unused id beside the three remaining jobs makes four, which is still allowed.
    EXPECT_TRUE(call(kCommand, action_args(overlap_request(), 5)).ok);
}

TEST_F(EditorActionsCommand, ACancelBeforeTheAnswerDiscardsTheResult) {
    // The job is listed but its task has not begun, so the cancel finds it and answers true. The
    // action is then answered with the discard sentence and not with its result.
    auto answer = while_queued(88, [&] { EXPECT_EQ(call("native_filled_cancel", R"({"jobId":88})").text, "true"); });
    EXPECT_EQ(answer.text, "Cancelled editor result discarded");
    EXPECT_FALSE(listed(88));
    EXPECT_FALSE(busy());
    // A cancel for a job that is no longer listed changes nothing.
    EXPECT_EQ(call("native_filled_cancel", R"({"jobId":88})").text, "false");
    // The id can be used again, and the earlier cancel does not carry over to the new job.
    EXPECT_TRUE(call(kCommand, action_args(overlap_request(), 88)).ok);
}

// The editor actions request names each member once, its physical record too.
TEST(EditorActionsCommandRepeats, TheRequestRefusesAMemberNamedTwice) {
    // Written as text because a json object cannot hold the same name twice. The other members are
    // absent, and the repeat is still what has to be reported.
    testing::expect_repeats_refused({
        {"native_editor_actions_g134", R"({"request":{"mode":"a","mode":"b"},"jobId":1})", "mode"},
        {"native_editor_actions_g134", R"({"request":{"physical":{"gap":1,"gap":2}},"jobId":1})", "gap"},
    });
}

}  // namespace
}  // namespace corv
