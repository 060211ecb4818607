#include "shell/command_jobs.hpp"
#include "shell/exclusive_command_jobs.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/command_declaration.hpp"
#include "shell/command_dispatch.hpp"
#include "shell/dispatch_helpers.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

using testing::call_and_wait;
using testing::json_call;

// No fault inside a command ends the process: a body that throws, a blocking task that throws and a
// job-listed task that throws each answer their sentence once, and the listed job leaves FilledJobs.
struct CommandBoundary : ::testing::Test {
    std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
    std::shared_ptr<CommandTable> table = std::make_shared<CommandTable>();
    CancelFlag listed_flag = make_cancel_flag();
    std::shared_ptr<std::atomic<bool>> exclusive_busy = std::make_shared<std::atomic<bool>>(false);

    void SetUp() override {
        register_startup_states(*states);
        auto sync_throws = [](CommandContext&, const NoArgs&) { throw std::runtime_error("inside the body"); };
        auto task_throws = [](CommandContext& context, const NoArgs&) {
            run_job(context, "Native test task failed",
                    []() -> std::expected<void, std::string> { throw std::runtime_error("inside the task"); });
        };
        auto listed_throws = [this](CommandContext& context, const NoArgs&) {
            auto jobs = context.state<FilledJobs>();
            run_listed_job(context, ListedJob{jobs, 42, listed_flag}, "Native listed task failed",
                           [](const CancelFlag&) -> std::expected<nlohmann::json, std::string> {
                               throw std::bad_alloc();
                           });
        };
        auto listed_fails = [this](CommandContext& context, const NoArgs&) {
            auto jobs = context.state<FilledJobs>();
            run_listed_job(context, ListedJob{jobs, 42, listed_flag}, "Native listed task failed",
                           [](const CancelFlag&) -> std::expected<void, std::string> {
                               return std::unexpected("Its own sentence");
                           });
        };
        auto exclusive_throws = [this](CommandContext& context, const NoArgs&) {
            const ExclusiveJobTexts texts{"identity", "busy", "lock", "cancelled", "Native exclusive task failed"};
            run_exclusive_job(context, exclusive_busy, context.state<FilledJobs>(), 43, texts,
                              [](const CancelFlag&) -> std::expected<nlohmann::json, std::string> {
                                  throw std::bad_alloc();
                              });
        };
        auto task_answers = [](CommandContext& context, const NoArgs&) {
            run_job(context, "Native test task failed", []() -> std::expected<void, std::string> { return {}; });
        };
        ASSERT_TRUE(table->add(declare_command<NoArgs>(
            {.name = "test_exclusive_throws", .mode = CommandMode::async, .owner = Subsystem::shell}, {},
            exclusive_throws)));
        ASSERT_TRUE(table->add(declare_command<NoArgs>(
            {.name = "test_async_throws", .mode = CommandMode::async, .owner = Subsystem::shell}, {}, sync_throws)));
        ASSERT_TRUE(table->add(declare_command<NoArgs>(
            {.name = "test_task_answers", .mode = CommandMode::async, .owner = Subsystem::shell}, {}, task_answers)));
        ASSERT_TRUE(table->add(declare_command<NoArgs>(
            {.name = "test_sync_throws", .mode = CommandMode::sync, .owner = Subsystem::shell}, {}, sync_throws)));
        ASSERT_TRUE(table->add(declare_command<NoArgs>(
            {.name = "test_task_throws", .mode = CommandMode::async, .owner = Subsystem::shell}, {}, task_throws)));
        ASSERT_TRUE(table->add(declare_command<NoArgs>(
            {.name = "test_listed_throws", .mode = CommandMode::async, .owner = Subsystem::shell}, {}, listed_throws)));
        ASSERT_TRUE(table->add(declare_command<NoArgs>(
            {.name = "test_listed_fails", .mode = CommandMode::async, .owner = Subsystem::shell}, {}, listed_fails)));
    }
    bool listed() {
        auto jobs = states->get<FilledJobs>();
        auto guard = jobs->mutex.lock();
        return jobs->jobs.contains(42);
    }
    void list_job(CancelFlag flag) {
        auto jobs = states->get<FilledJobs>();
        auto guard = jobs->mutex.lock();
        jobs->jobs.insert_or_assign(42, std::move(flag));
    }
};

TEST_F(CommandBoundary, EveryKindOfBodyAnswersItsSentenceWhenItThrows) {
    CommandDispatcher dispatcher(table, states);
    struct Case {
        const char* name;
        const char* text;
    };
    const Case cases[] = {
        {"test_sync_throws", "Command test_sync_throws ended without a reply"},
        {"test_task_throws", "Native test task failed"},
        {"test_listed_throws", "Native listed task failed"},
        {"test_listed_fails", "Its own sentence"},
    };
    for (const Case& c : cases) {
        list_job(listed_flag);
        auto answer = call_and_wait(dispatcher, json_call(c.name, "{}"));
        EXPECT_FALSE(answer.ok) << c.name;
        EXPECT_EQ(answer.text, c.text);
        const bool job_listed_kind = std::string_view(c.name).starts_with("test_listed");
        EXPECT_EQ(listed(), !job_listed_kind) << c.name << ": a listed job leaves the registry whatever happens";
    }
}

// A failure answer that itself throws (here the answer function, as a page channel that cannot take
// the text would) ends neither the program from the pool's thread nor the caller's call: with one
// thread in each pool, the next command still runs and answers, and an exclusive run is free again.
TEST_F(CommandBoundary, AFailureAnswerThatThrowsLeavesThePoolsAnswering) {
    DispatcherOptions options;
    options.runtime_threads = 1;
    options.blocking_threads = 1;
    CommandDispatcher dispatcher(table, states, options);
    for (const char* name : {"test_sync_throws", "test_async_throws", "test_task_throws", "test_listed_throws",
                             "test_exclusive_throws"}) {
        auto tried = std::make_shared<std::promise<void>>();
        auto future = tried->get_future();
        ASSERT_NO_THROW(dispatcher.call(json_call(name, "{}"), [tried](CommandAnswer) {
            tried->set_value();
            throw std::runtime_error("the answer could not be taken");
        })) << name;
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
        auto answer = call_and_wait(dispatcher, json_call("test_task_answers", "{}"));
        EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
        EXPECT_FALSE(exclusive_busy->load()) << name;
    }
}

TEST_F(CommandBoundary, ANewerJobUnderTheSameIdKeepsItsListing) {
    CommandDispatcher dispatcher(table, states);
    CancelFlag newer = make_cancel_flag();
    list_job(newer);  // the id now names another job than the one the task ran for
    auto answer = call_and_wait(dispatcher, json_call("test_listed_throws", "{}"));
    EXPECT_EQ(answer.text, "Native listed task failed");
    auto jobs = states->get<FilledJobs>();
    auto guard = jobs->mutex.lock();
    ASSERT_TRUE(jobs->jobs.contains(42));
    EXPECT_EQ(jobs->jobs.at(42), newer);
}

TEST(CommandJobs, ADroppedTaskStillAnswersAndUnlistsItsJob) {
    // A pool that never runs what it is given, as one that shuts down would.
    struct DroppingPool final : TaskPool {
        void post(std::function<void()>) override {}
    } pool;
    auto jobs = std::make_shared<FilledJobs>();
    CancelFlag flag = make_cancel_flag();
    jobs->jobs.emplace(9, flag);
    bool ok = true;
    std::string text;
    int answers = 0;
    {
        CommandContext context;
        context.name = "test_dropped";
        context.blocking = &pool;
        context.reply = CommandReply("test_dropped", [&](bool answer_ok, std::string answer_text, const AnswerLeft&) {
            ok = answer_ok;
            text = std::move(answer_text);
            ++answers;
        });
        run_listed_job(context, ListedJob{jobs, 9, flag}, "Native dropped task failed",
                       [](const CancelFlag&) -> std::expected<void, std::string> { return {}; });
    }
    EXPECT_EQ(answers, 1);
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, "Native dropped task failed");
    EXPECT_FALSE(jobs->jobs.contains(9));
}

// An exclusive run answers once and frees its busy flag on every path: a cancel that arrives after
// the work finished but before the run was unlisted still discards the result, a throwing task and
// a dropped task answer the failure sentence, and a success carries its job id.
TEST(CommandJobs, AnExclusiveRunSettlesEveryPathInOrder) {
    struct DroppingPool final : TaskPool {
        void post(std::function<void()>) override {}
    };
    const ExclusiveJobTexts texts{"identity", "busy", "lock", "Cancelled result discarded", "Task failed"};
    enum class Work { succeed, late_cancel, throws, dropped };
    struct Case {
        const char* name;
        Work work;
        bool ok;
        const char* text;
    };
    const Case cases[] = {
        {"success", Work::succeed, true, R"({"jobId":9,"value":1})"},
        {"cancel after the work, before unlisting", Work::late_cancel, false, "Cancelled result discarded"},
        {"the task throws", Work::throws, false, "Task failed"},
        {"the pool drops the task", Work::dropped, false, "Task failed"},
    };
    for (const Case& c : cases) {
        DroppingPool pool;
        auto jobs = std::make_shared<FilledJobs>();
        auto busy = std::make_shared<std::atomic<bool>>(false);
        bool ok = false;
        std::string text;
        int answers = 0;
        {
            CommandContext context;
            context.name = "test_exclusive";
            if (c.work == Work::dropped) context.blocking = &pool;
            context.reply = CommandReply("test_exclusive", [&](bool answer_ok, std::string answer_text,
                                                               const AnswerLeft&) {
                ok = answer_ok;
                text = std::move(answer_text);
                ++answers;
            });
            run_exclusive_job(context, busy, jobs, 9, texts,
                              [&](const CancelFlag& cancel) -> std::expected<nlohmann::json, std::string> {
                                  EXPECT_TRUE(busy->load()) << c.name;
                                  if (c.work == Work::throws) throw std::runtime_error("inside");
                                  if (c.work == Work::late_cancel) raise_cancel_flag(cancel);
                                  return nlohmann::json{{"value", 1}};
                              });
        }
        EXPECT_EQ(answers, 1) << c.name;
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
        EXPECT_FALSE(busy->load()) << c.name;
        EXPECT_FALSE(jobs->jobs.contains(9)) << c.name;
    }
}

// A reply function that throws has delivered nothing: the command is not counted as answered, so
// a later answer still goes, and with none the last copy's ended-without-a-reply answer does.
TEST(CommandReplyChannel, AReplyFunctionThatThrowsLeavesTheCommandUnanswered) {
    for (const bool answered_again : {true, false}) {
        SCOPED_TRACE(answered_again ? "answered again" : "left to the last copy");
        std::vector<std::string> sent;
        int calls = 0;
        {
            CommandReply reply("test_reply", [&](bool, std::string text, const AnswerLeft&) {
                if (calls++ == 0) throw std::bad_alloc();
                sent.push_back(std::move(text));
            });
            EXPECT_THROW(reply.fail("first"), std::bad_alloc);
            EXPECT_FALSE(reply.answered());
            if (answered_again) reply.fail_quietly("second");
        }
        const std::string expected = answered_again ? "second" : unanswered_command_text("test_reply");
        EXPECT_EQ(sent, std::vector<std::string>{expected});
    }
}

// A reply function whose answer has left and which fails afterwards (its own bookkeeping once the
// answer is out) has answered: the failure path that follows must not give the page a second
// answer, nor must the last copy its ended-without-a-reply one.
TEST(CommandReplyChannel, AReplyFunctionThatFailsAfterItsAnswerLeftAnswersOnce) {
    std::vector<std::string> sent;
    {
        CommandReply reply("test_reply", [&](bool, std::string text, const AnswerLeft& left) {
            sent.push_back(std::move(text));
            left();
            throw std::runtime_error("after the answer");
        });
        EXPECT_THROW(reply.fail("first"), std::runtime_error);
        EXPECT_TRUE(reply.answered());
        reply.fail_quietly("second");
    }
    EXPECT_EQ(sent, std::vector<std::string>{"first"});
}

}  // namespace
}  // namespace corv
