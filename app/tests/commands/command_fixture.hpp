#pragma once
// The fixture of the command tests: the start-up states, the whole command table and a dispatcher
// with one command thread and one blocking thread on a clock the test moves by hand.

#include <chrono>
#include <condition_variable>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "commands/command_registry.hpp"
#include "common/job_registry.hpp"
#include "common/json.hpp"
#include "common/manual_clock.hpp"
#include "document/document_sessions.hpp"
#include "shell/command_dispatch.hpp"
#include "shell/dispatch_helpers.hpp"
#include "shell/managed_states.hpp"

namespace corv::testing {

// The nine owned-job registries of the setup step, without their sweepers (a test moves its own
// clock): the close of a session reaches every one of them.
inline void add_owned_job_states(StateRegistry& states) {
    states.emplace<ColorJobs>();
    states.emplace<GlyphJobs>();
    states.emplace<Portraits>();
    states.emplace<ImageGenerations>();
    states.emplace<EnableEdits>();
    states.emplace<SizeEdits>();
    states.emplace<StoneEdits>();
    states.emplace<Repairs>();
    states.emplace<Generations>();
}

struct CommandFixture : ::testing::Test {
    ManualClock clock;
    std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
    std::unique_ptr<CommandDispatcher> dispatcher;

    void SetUp() override {
        register_startup_states(*states);
        auto table = build_command_table();
        ASSERT_TRUE(table) << table.error();
        dispatcher = std::make_unique<CommandDispatcher>(*table, states, DispatcherOptions{1, 1, clock.source()});
    }
    CommandAnswer call(const std::string& name, const std::string& args) {
        return call_and_wait(*dispatcher, json_call(name, args));
    }
    // A command whose one argument is the job.
    CommandAnswer job_call(const std::string& name, std::uint64_t job) {
        return call(name, R"({"jobId":)" + std::to_string(job) + "}");
    }
    // An upload's chunk: the base64 `text` of the bytes from `offset` of the job's upload.
    CommandAnswer chunk_call(const std::string& name, std::uint64_t job, std::uint64_t offset, const std::string& text) {
        return call(name, R"({"jobId":)" + std::to_string(job) + R"(,"offset":)" + std::to_string(offset) +
                              R"(,"chunk":")" + text + R"("})");
    }
    bool listed(std::uint64_t job) {
        auto guard = states->get<FilledJobs>()->mutex.lock();
        return states->get<FilledJobs>()->jobs.contains(job);
    }
    // Whether the upload registry `Uploads` holds an upload of `job`.
    template <class Uploads>
    bool upload_pending(std::uint64_t job) {
        auto guard = states->get<Uploads>()->mutex.lock();
        return states->get<Uploads>()->uploads.contains(job);
    }
};

// A call whose text names a member twice, and the member the refusal names.
struct RepeatedMemberCall {
    std::string command;
    std::string args;
    std::string member;
};

// Each call is refused by its argument reader with "duplicate field `{member}`", before the body
// runs: the whole table on the start-up states, so no call reaches a state it would need.
inline void expect_repeats_refused(std::initializer_list<RepeatedMemberCall> calls) {
    ManualClock clock;
    auto states = std::make_shared<StateRegistry>();
    register_startup_states(*states);
    auto table = build_command_table();
    ASSERT_TRUE(table) << table.error();
    CommandDispatcher dispatcher(*table, states, DispatcherOptions{1, 1, clock.source()});
    for (const RepeatedMemberCall& c : calls) {
        const CommandAnswer answer = call_and_wait(dispatcher, json_call(c.command, c.args));
        EXPECT_FALSE(answer.ok) << c.command << " " << c.args;
        EXPECT_EQ(answer.text.rfind("invalid args `", 0), 0u) << c.command << " " << c.args << ": " << answer.text;
        EXPECT_NE(answer.text.find(": duplicate field `" + c.member + "`"), std::string::npos)
            << c.command << " " << c.args << ": " << answer.text;
    }
}

// The fixture of one owned project command: the start-up states with the document sessions, and a
// table holding that command alone. A test's SetUp runs this one's, adds its job state, registers
// its command in a table and hands the table to `start`.
struct OwnedCommandFixture : ::testing::Test {
    ManualClock clock;
    std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
    std::shared_ptr<DocumentSessionsState> sessions = std::make_shared<DocumentSessionsState>();
    std::unique_ptr<CommandDispatcher> dispatcher;

    void SetUp() override {
        register_startup_states(*states);
        states->add(sessions);
    }
    // One command thread and one blocking thread unless a test asks for more (to race its steps).
    void start(std::shared_ptr<CommandTable> table, unsigned threads = 1) {
        dispatcher = std::make_unique<CommandDispatcher>(std::move(table), states,
                                                         DispatcherOptions{threads, threads, clock.source()});
    }
    CommandAnswer call_request(const std::string& name, const nlohmann::json& request) {
        return call_and_wait(*dispatcher, json_call(name, nlohmann::json{{"request", request}}.dump()));
    }
};

// A gate that the engines of a test wait at: each counts itself started on entering, and the test
// opens the gate once it has seen them start.
struct JobLatch {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    bool open = false;

    // The caller counted as started; the lock is held.
    std::unique_lock<std::mutex> enter() {
        std::unique_lock lock(mutex);
        ++started;
        changed.notify_all();
        return lock;
    }
    void wait_open(std::unique_lock<std::mutex>& lock) {
        changed.wait(lock, [&] { return open; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    // True once n callers have started (waits up to ten seconds).
    bool wait_started(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return started >= n; });
    }
    // Closed again with nobody started, between cases that run nothing meanwhile.
    void reset() {
        open = false;
        started = 0;
    }
};

// Holds the one blocking thread until released, so that a task posted after it waits in the queue.
struct PoolBlocker {
    std::promise<void> release;
    explicit PoolBlocker(TaskPool& pool) {
        auto gate = std::make_shared<std::shared_future<void>>(release.get_future().share());
        pool.post([gate] { gate->wait(); });
    }
    ~PoolBlocker() { open(); }
    void open() {
        if (!opened) release.set_value();
        opened = true;
    }
    bool opened = false;
};

// A clock over the manual one whose n-th reading after `hold_reading(n)` keeps its caller waiting
// until `open()`, so that a test can hold a blocking task at a chosen step (each reading of the
// clock) while other commands run.
class HeldClock {
public:
    explicit HeldClock(const ManualClock& base) : base_(base.source()), state_(std::make_shared<State>()) {}
    MonotonicClock source() const {
        return [base = base_, state = state_] {
            std::unique_lock lock(state->mutex);
            if (state->countdown > 0 && --state->countdown == 0) {
                state->held = true;
                state->changed.notify_all();
                state->changed.wait(lock, [&] { return state->opened; });
            }
            return base();
        };
    }
    void hold_reading(int n) {
        std::lock_guard lock(state_->mutex);
        state_->countdown = n;
        state_->held = state_->opened = false;
    }
    // True once a caller is held (waits up to ten seconds).
    bool wait_held() {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->held; });
    }
    void open() {
        std::lock_guard lock(state_->mutex);
        state_->opened = true;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int countdown = 0;
        bool held = false;
        bool opened = false;
    };
    MonotonicClock base_;
    std::shared_ptr<State> state_;
};

// The command fixture on a held clock, with a second blocking thread for the commands that run while
// a task is held.
struct HeldCommandFixture : CommandFixture {
    HeldClock held{clock};
    void SetUp() override {
        CommandFixture::SetUp();
        auto table = build_command_table();
        ASSERT_TRUE(table) << table.error();
        dispatcher = std::make_unique<CommandDispatcher>(*table, states, DispatcherOptions{1, 2, held.source()});
    }
    void TearDown() override { held.open(); }
    // Starts a call whose answer the test collects later.
    std::future<CommandAnswer> call_later(const std::string& name, const std::string& args) {
        return std::async(std::launch::async, [this, name, args] { return call(name, args); });
    }
};

}  // namespace corv::testing
