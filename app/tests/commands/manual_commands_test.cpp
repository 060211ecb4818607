// The manual workflow commands through the dispatcher: strict decoding, markers handed back as
// they came, and blocking work that needs no managed state.

#include "commands/manual_commands.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "commands/command_fixture.hpp"
#include "commands/command_registry.hpp"
#include "common/json_reader.hpp"
#include "shell/command_dispatch.hpp"
#include "shell/dispatch_helpers.hpp"

namespace corv {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::json_call;

// The markers and the `undefinedToken` member of core() use this same value, so the request itself
// says which token its markers carry.
constexpr const char* kToken = "0d5c6f4e-8a1b-4c2d-9e3f-a0b1c2d3e4f5";

json marker() { return json{{"$ugtDcwujydjq35n", kToken}}; }

// One hand-coloured old stone at (5, 5) over a new layout with a stone there; the carried stone
// holds a member whose value is undefined on the page.
json core() {
    // The old stone's colour 0 is an index into `oldLayers`, where it means #ffaa00. The new stone
    // at the same place also has colour 0, but there it points into `palette` and means #112233.
    json old = {{"x", 5}, {"y", 5}, {"color", 0}, {"perStoneManual59", true}, {"note", marker()}};
    // The explicit json::array calls keep one-element lists as arrays; plain nested braces could
    // be read as an object or collapse into the element itself.
    return json{{"schema", 2},
                {"algorithm", "manual59-preserve70w-v1"},
                {"result", {{"stones", json::array({{{"x", 5}, {"y", 5}, {"color", 0}}})},
                            {"palette", json::array({"#112233"})},
                            {"warnings", json::array({marker()})}}},
                {"oldPoints", json::array({old})},
                {"oldLayers", json::array({{{"color", "#ffaa00"}, {"hidden", false}}})},
                {"cfg", marker()},
                {"oldCfg", marker()},
                {"options",
                 {{"width", 100}, {"height", 100}, {"diameter", 3}, {"holeExtra", 0.2}, {"gap", 0.3}, {"density", 100}}},
                {"sameSource", true},
                {"undefinedToken", kToken}};
}

// Wraps a core in the workflow request with every member the decoder asks for, so a test can add
// or erase one member and know that it alone causes the refusal. The default core is built anew on
// each call.
json workflow(json c = core()) {
    return json{{"schema", 1},  {"algorithm", "manual70w-workflow-v1"}, {"core", std::move(c)},
                {"currentCfg", marker()}, {"cap", 8}, {"hasText", false}, {"prepared", json::array()}};
}

// The commands take one argument named `request`, so the body goes under that key before it is
// turned into text.
std::string args(const json& request) { return json{{"request", request}}.dump(); }

// Parses the answer with the project's own reader. A text that does not parse is recorded with
// EXPECT, since ASSERT cannot be used in a function that returns a value, and the caller gets a
// null json.
json reply_of(const CommandAnswer& answer) {
    auto parsed = read_json(answer.text);
    EXPECT_TRUE(parsed) << answer.text;
    return parsed ? *parsed : json();
}

using ManualCommands = testing::CommandFixture;

// Both commands must give the same result for the same core: with no prepared entries and no text,
// the workflow adds nothing to what the preservation alone returns in the members checked here.
TEST_F(ManualCommands, MarkersComeBackAsTheyCame) {
    for (const char* name : {"native_manual_preserve", "native_manual_workflow"}) {
        // The name becomes a std::string so that == compares the characters and not two pointers.
        const json request = std::string(name) == "native_manual_preserve" ? core() : workflow();
        auto answer = call(name, args(request));
        ASSERT_TRUE(answer.ok) << name << ": " << answer.text;
        const json reply = reply_of(answer);
        // Only the old stone has a `note`, so finding it on the first stone shows that the old
        // stone took the place of the new one at (5, 5).
        EXPECT_EQ(reply["stones"][0]["note"], marker()) << name;
        // No stone in the request has a `sourceColorId`, so this marker is one the command wrote
        // itself, with the token the request supplied.
        EXPECT_EQ(reply["stones"][0]["sourceColorId"], marker()) << name;
        EXPECT_EQ(reply["warnings"], json::array({marker()})) << name;
        // The extra parentheses are needed because the preprocessor would split the macro's
        // arguments at the comma inside the braces.
        EXPECT_EQ(reply["manual59"], (json{{"preserved", 1}})) << name;
        // The new palette has only #112233, so the kept stone's layer colour #ffaa00 is appended
        // behind it.
        EXPECT_EQ(reply["palette"], json::array({"#112233", "#ffaa00"})) << name;
    }
}

TEST_F(ManualCommands, RequestsDecodeStrictly) {
    json unknown = workflow();
    unknown["extra"] = true;
    auto refused = call("native_manual_workflow", args(unknown));
    EXPECT_FALSE(refused.ok);
    // Only the start of the message is compared, up to the name of the refused member; what
    // follows it may change freely.
    EXPECT_TRUE(refused.text.starts_with("invalid args `request` for command `native_manual_workflow`: unknown field "
                                         "`extra`"))
        << refused.text;
    json missing = workflow();
    missing.erase("prepared");
    EXPECT_EQ(call("native_manual_workflow", args(missing)).text,
              "invalid args `request` for command `native_manual_workflow`: missing field `prepared`");
    // Without the token the answer is the contract message and not a "missing field" one, so this
    // absence gets past the decoder and is refused by a later check.
    json no_token = core();
    no_token.erase("undefinedToken");
    EXPECT_EQ(call("native_manual_preserve", args(no_token)).text, "Unsupported manual-preservation contract");
    // Here the `request` argument itself is absent.
    EXPECT_FALSE(call("native_manual_preserve", "{}").ok);
}

// Both commands wait for the blocking pool and read no managed state: a dispatcher without any
// registered state serves them.
TEST(ManualCommandsAlone, RunOnTheBlockingPoolWithoutManagedState) {
    auto table = build_command_table();
    ASSERT_TRUE(table) << table.error();
    // Declared before the dispatcher, so it is destroyed after it and the time source handed over
    // stays usable for the dispatcher's whole life.
    testing::ManualClock clock;
    CommandDispatcher dispatcher(*table, std::make_shared<StateRegistry>(), DispatcherOptions{1, 1, clock.source()});
    for (const char* name : {"native_manual_preserve", "native_manual_workflow"}) {
        const json request = std::string(name) == "native_manual_preserve" ? core() : workflow();
        // A promise can be set only once, so each command gets its own.
        std::promise<CommandAnswer> answered;
        auto future = answered.get_future();
        {
            // While the blocker lives, the pool is kept busy and a task queued there cannot start.
            // The inner scope ends its life before the long wait below, which could not succeed
            // otherwise.
            testing::PoolBlocker blocker(dispatcher.blocking_pool());
            dispatcher.call(json_call(name, args(request)),
                            [&answered](CommandAnswer a) { answered.set_value(std::move(a)); });
            // An answer within these 50 ms would mean that the command ran on the calling thread
            // and not as a pool task.
            EXPECT_EQ(future.wait_for(50ms), std::future_status::timeout) << name << " answered before its task ran";
        }
        ASSERT_EQ(future.wait_for(30s), std::future_status::ready) << name;
        const CommandAnswer answer = future.get();
        EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
    }
}

// The manual preservation and workflow requests name each member once, the physical options too.
TEST(ManualCommandsRepeats, RequestsRefuseAMemberNamedTwice) {
    // The requests are raw text because a json object holds one value per key, so dump() could
    // never write a member twice.
    testing::expect_repeats_refused({
        {"native_manual_preserve", R"({"request":{"cfg":1,"cfg":2}})", "cfg"},
        {"native_manual_preserve", R"({"request":{"options":{"gap":1,"gap":2}}})", "gap"},
        {"native_manual_workflow", R"({"request":{"cap":1,"cap":2}})", "cap"},
    });
}

}  // namespace
}  // namespace corv
