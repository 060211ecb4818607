// The text composition and preservation commands through the dispatcher: job identities, the strict
// request (extra and repeated members, the array form), the job table's limit, and, with a core held
// on a latch, one action at a time, the page's cancel and a core that throws. Each case runs for
// both commands, which differ only in their sentences and their core.

#include "commands/text_object_commands.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "commands/command_fixture.hpp"
#include "commands/filled_cancel_command.hpp"
#include "shell/dispatch_helpers.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

using namespace std::chrono_literals;
using testing::json_call;

// Each request built here carries this one token, so the cases differ only in job id, operation
// and layout.
constexpr const char* kRequestToken = "cccccccc-0000-4000-8000-000000000003";

// One row holds what differs between the two commands. The noun is pasted into the expected
// sentences and also selects the flag in busy_flag, so it has to match the commands' own wording
// exactly.
struct TextCommand {
    std::string name;
    std::string algorithm;
    std::string operation;  // a small valid operation
    std::string input;      // its input
    std::string noun;       // "composition" or "preservation"
};

// The order counts: AnswerTheCoresReplyWithTheJobId takes row 0 as composition and row 1 as
// preservation.
const std::vector<TextCommand> kTextCommands = {
    {"native_text_composition_g135", "text-composition-g135-v1", "budget", R"({"out":{"kept":1},"hasSource":false})",
     "composition"},
    {"native_text_preservation_g137", "text-preservation-g137-v1", "delete",
     R"({"objects":[],"layers":[],"clusters":[],"existing":[],"id":"t1"})", "preservation"},
};

// Joins text rather than dumping a json object, so the members keep a known order and a case can
// insert a repeated member, which a json object could not hold. The operation is passed apart from
// the row so that held cores can be sent "wait", "throw" or "now".
std::string text_object_request(const TextCommand& c, const std::string& operation) {
    return std::string(R"({"schema":1,"algorithm":")") + c.algorithm + R"(","undefinedToken":")" + kRequestToken +
           R"(","operation":")" + operation + R"(","input":)" + c.input + "}";
}

// The job id is pasted as raw text, which lets a case send 0 or 9007199254740992 just as written.
std::string text_object_args(const std::string& job_id, const std::string& request) {
    return R"({"jobId":)" + job_id + R"(,"request":)" + request + "}";
}

// Counts under the table's own mutex, so a caller must have let go of its guard first.
std::size_t jobs_listed(StateRegistry& states) {
    auto jobs = states.get<FilledJobs>();
    auto guard = jobs->mutex.lock();
    return jobs->jobs.size();
}

// Each command has a busy flag of its own. A noun other than "composition" reads the preservation
// flag.
bool busy_flag(StateRegistry& states, const TextCommand& c) {
    if (c.noun == "composition") return states.get<TextComposition>()->busy.load();
    return states.get<TextPreservation>()->busy.load();
}

struct TextObjectCommands : testing::CommandFixture {};

TEST_F(TextObjectCommands, AnswerTheCoresReplyWithTheJobId) {
    auto composed = call("native_text_composition_g135",
                         text_object_args("7", text_object_request(kTextCommands[0], "budget")));
    ASSERT_TRUE(composed.ok) << composed.text;
    EXPECT_EQ(composed.text,
              R"({"algorithm":"text-composition-g135-v1","jobId":7,"operation":"budget","out":{"kept":1},"schema":1})");
    // 9007199254740991 is 2^53 - 1, the highest job id accepted; the next test sends one more and
    // is refused. The reply must carry all its digits unrounded.
    auto preserved = call("native_text_preservation_g137",
                          text_object_args("9007199254740991", text_object_request(kTextCommands[1], "delete")));
    ASSERT_TRUE(preserved.ok) << preserved.text;
    EXPECT_EQ(preserved.text, R"({"algorithm":"text-preservation-g137-v1","jobId":9007199254740991,)"
                              R"("operation":"delete","out":{"exists":false},"schema":1})");
    EXPECT_EQ(jobs_listed(*states), 0u);
}

TEST_F(TextObjectCommands, RefuseBadIdentitiesAndRequests) {
    for (const TextCommand& c : kTextCommands) {
        const std::string good = text_object_request(c, c.operation);
        const std::string prefix = "invalid args `request` for command `" + c.name + "`: ";
        // Puts a second "operation" just before "input". Both copies have the same value, so the
        // refusal comes from the repetition and not from a conflict between them.
        std::string repeated = good;
        repeated.insert(repeated.find(R"("input")"), R"("operation":")" + c.operation + R"(",)");
        std::string extra = good;
        // Position 1 is just after the opening brace, so the unknown member is the first one read.
        extra.insert(1, R"("debug":true,)");
        struct Case {
            std::string args;
            std::string expected;  // "" : accepted
        };
        // Both ends of the id range are covered: 0 and 2^53. The last row gives the request as an
        // array, whose elements stand in the order schema, algorithm, token, operation, input, and
        // it is accepted.
        const std::vector<Case> cases = {
            {text_object_args("9007199254740992", good), "Unsupported text " + c.noun + " job identity"},
            {text_object_args("0", good), "Unsupported text " + c.noun + " job identity"},
            // The request is read before the job id.
            {"{}", prefix + "command " + c.name + " missing required key request"},
            {R"({"jobId":"x","request":5})", prefix + "invalid type: integer `5`, expected struct Request"},
            {text_object_args("5", repeated), prefix + "duplicate field `operation`"},
            {text_object_args("5", extra), prefix + "unknown field `debug`, expected one of `schema`, `algorithm`, "
                                             "`undefinedToken`, `operation`, `input`"},
            {text_object_args("5", std::string(R"([1,")") + c.algorithm + R"(",")" + kRequestToken + R"(",")" +
                                c.operation + R"(",)" + c.input + "]"),
             ""},
        };
        for (const Case& k : cases) {
            auto answer = call(c.name, k.args);
            if (k.expected.empty()) {
                EXPECT_TRUE(answer.ok) << c.name << ": " << answer.text;
            } else {
                EXPECT_EQ(answer.text, k.expected) << c.name << " " << k.args;
            }
            // Checked after accepted and refused calls alike: a flag left set or a job left listed
            // would carry over into the next case, which uses the same states.
            EXPECT_FALSE(busy_flag(*states, c)) << c.name;
            EXPECT_EQ(jobs_listed(*states), 0u);
        }
    }
}

TEST_F(TextObjectCommands, TheJobTableLimitLeavesTheFlagFree) {
    auto jobs = states->get<FilledJobs>();
    for (const TextCommand& c : kTextCommands) {
        for (std::size_t others : {std::size_t{4}, std::size_t{1}}) {
            {
                // The guard ends with this block because jobs_listed locks the same mutex further
                // down. The entries are added by hand, with no task behind them, so they stay
                // until cleared.
                auto guard = jobs->mutex.lock();
                jobs->jobs.clear();
                for (std::uint64_t id = 1; id <= others; ++id) jobs->jobs.emplace(id, make_cancel_flag());
            }
            // With one other job, it holds the very id of the request.
            auto answer = call(c.name, text_object_args("1", text_object_request(c, c.operation)));
            EXPECT_EQ(answer.text, "Native job limit reached") << c.name << " " << others;
            EXPECT_FALSE(busy_flag(*states, c));
            // The count is unchanged even though an entry has the request's own id: a refused
            // request must not remove a job that it did not add.
            EXPECT_EQ(jobs_listed(*states), others);
        }
        auto guard = jobs->mutex.lock();
        jobs->jobs.clear();
    }
}

// ---- cores held on a latch ----

// What a held core does, by the request's operation: "wait" waits for the gate, "throw" throws,
// anything else answers at once.
struct CoreLatch : testing::JobLatch {
    // The throw comes before enter(), so that path never touches the latch. The reply has no
    // jobId; the command adds it, as the expected text in OneActionAtATime shows.
    std::expected<nlohmann::json, std::string> run(const std::string& operation) {
        if (operation == "throw") throw std::runtime_error("core fault");
        auto lock = enter();
        if (operation == "wait") wait_open(lock);
        return nlohmann::json{{"operation", operation}, {"out", nlohmann::json::object()}};
    }
};

// Builds its own dispatcher because the command table has to hold the latched cores. The
// dispatcher is declared last and so destroyed first, while the clock, states and latch it relies
// on still exist.
struct HeldTextCommands : ::testing::Test {
    testing::ManualClock clock;
    std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
    std::shared_ptr<CoreLatch> latch = std::make_shared<CoreLatch>();
    std::unique_ptr<CommandDispatcher> dispatcher;

    void SetUp() override {
        register_startup_states(*states);
        auto table = std::make_shared<CommandTable>();
        ASSERT_TRUE(register_filled_cancel_command(*table));
        // The lambdas copy the shared pointer, so the latch lives as long as the table that holds
        // them. They ignore the cancel flag, so a cancelled core still runs to its end and returns
        // a result.
        ASSERT_TRUE(table->add(declare_text_composition_command(
            [latch = latch](CompositionRequest r, const CancelFlag&) { return latch->run(r.operation); })));
        ASSERT_TRUE(table->add(declare_text_preservation_command(
            [latch = latch](PreservationRequest r, const CancelFlag&) { return latch->run(r.operation); })));
        dispatcher = std::make_unique<CommandDispatcher>(table, states, DispatcherOptions{2, 2, clock.source()});
    }
    // Opens the gate before the fixture's dispatcher is destroyed, so that no core is left waiting
    // on it.
    void TearDown() override { latch->release(); }
    CommandAnswer call(const std::string& name, const std::string& args) {
        return testing::call_and_wait(*dispatcher, json_call(name, args));
    }
    // The arguments are captured by value because the call runs on another thread. The future
    // comes from std::async, so its destructor waits for the call: open the latch before the
    // future goes out of scope.
    std::future<CommandAnswer> call_later(const TextCommand& c, std::uint64_t job, const std::string& operation) {
        return std::async(std::launch::async, [this, c, job, operation] {
            return call(c.name, text_object_args(std::to_string(job), text_object_request(c, operation)));
        });
    }
};

TEST_F(HeldTextCommands, OneActionAtATime) {
    for (const TextCommand& c : kTextCommands) {
        // The previous round left the gate open, so it has to be closed again before the next core
        // is held.
        latch->reset();
        auto first = call_later(c, 11, "wait");
        // Without this wait the second call could arrive first and take the flag itself.
        ASSERT_TRUE(latch->wait_started(1));
        // Job 12 differs from the running job 11, so the refusal comes from the busy flag and not
        // from a repeated id. Once the first action ends, the same id is accepted.
        EXPECT_EQ(call(c.name, text_object_args("12", text_object_request(c, "now"))).text,
                  "A native text " + c.noun + " action is still finishing");
        latch->release();
        auto answer = first.get();
        ASSERT_TRUE(answer.ok) << answer.text;
        EXPECT_EQ(answer.text, R"({"jobId":11,"operation":"wait","out":{}})");
        EXPECT_FALSE(busy_flag(*states, c));
        EXPECT_TRUE(call(c.name, text_object_args("12", text_object_request(c, "now"))).ok);
    }
}

TEST_F(HeldTextCommands, ACancelDuringTheCoreDiscardsItsResult) {
    for (const TextCommand& c : kTextCommands) {
        latch->reset();
        auto running = call_later(c, 21, "wait");
        ASSERT_TRUE(latch->wait_started(1));
        // The answer "true" means the job was found while its core was still held. The core then
        // finishes normally, and the command drops its reply.
        EXPECT_EQ(call("native_filled_cancel", R"({"jobId":21})").text, "true");
        latch->release();
        EXPECT_EQ(running.get().text, "Cancelled text " + c.noun + " result discarded");
        EXPECT_FALSE(busy_flag(*states, c));
        EXPECT_EQ(jobs_listed(*states), 0u);
    }
}

TEST_F(HeldTextCommands, ACoreThatThrowsFreesTheFlag) {
    for (const TextCommand& c : kTextCommands) {
        const std::string noun = c.noun;
        auto answer = call(c.name, text_object_args("31", text_object_request(c, "throw")));
        EXPECT_EQ(answer.text, "Native text " + noun + " task failed");
        EXPECT_FALSE(busy_flag(*states, c));
        EXPECT_EQ(jobs_listed(*states), 0u);
        // The same id 31 is accepted again, so the failed task left neither its flag nor its table
        // entry behind.
        EXPECT_TRUE(call(c.name, text_object_args("31", text_object_request(c, "now"))).ok);
    }
}

}  // namespace
}  // namespace corv
