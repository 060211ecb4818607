#pragma once
// The fixture of the command tests: the start-up states, the whole command table and a dispatcher
// with one command thread and one blocking thread on a clock the test moves by hand.

#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "commands/command_registry.hpp"
#include "common/manual_clock.hpp"
#include "shell/command_dispatch.hpp"
#include "shell/dispatch_helpers.hpp"
#include "shell/managed_states.hpp"

namespace corv::testing {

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

}  // namespace corv::testing
