#include "shell/command_dispatch.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "shell/dispatch_helpers.hpp"

namespace corv {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

constexpr Instant kStart{std::chrono::hours(1)};

// Nothing is given back before any work, while work is in flight, before the delay has passed since
// the last work ended, nor twice in one spell; the next work makes a spell of its own.
TEST(IdleSpells, GiveBackComesOnceInEachSpellAfterWork) {
    IdleSpells spells(5s);
    int given = 0;
    const auto give_back = [&] { ++given; };
    EXPECT_FALSE(spells.give_back_due());
    EXPECT_FALSE(spells.give_back_if_due(kStart + 1h, give_back));
    // An end nobody began counts nothing.
    spells.work_ended(kStart);
    EXPECT_FALSE(spells.give_back_due());

    spells.work_began();
    spells.work_began();
    spells.work_ended(kStart);
    EXPECT_FALSE(spells.give_back_due());
    EXPECT_FALSE(spells.give_back_if_due(kStart + 1h, give_back));
    spells.work_ended(kStart + 2s);
    EXPECT_EQ(spells.give_back_due(), kStart + 7s);
    EXPECT_FALSE(spells.give_back_if_due(kStart + 7s - 1ns, give_back));
    EXPECT_TRUE(spells.give_back_if_due(kStart + 7s, give_back));
    EXPECT_EQ(given, 1);
    EXPECT_FALSE(spells.give_back_due());
    EXPECT_FALSE(spells.give_back_if_due(kStart + 1h, give_back));
    EXPECT_EQ(given, 1);

    // Work within the delay moves the give-back to the delay after its own end.
    spells.work_began();
    spells.work_ended(kStart + 2h);
    spells.work_began();
    EXPECT_FALSE(spells.give_back_if_due(kStart + 2h + 10s, give_back));
    spells.work_ended(kStart + 2h + 3s);
    EXPECT_EQ(spells.give_back_due(), kStart + 2h + 8s);
    EXPECT_TRUE(spells.give_back_if_due(kStart + 3h, give_back));
    EXPECT_EQ(given, 2);

    // A give-back that fails has still had its turn: the spell does not try again and again.
    spells.work_began();
    spells.work_ended(kStart + 4h);
    EXPECT_TRUE(spells.give_back_if_due(kStart + 5h, [] { throw std::runtime_error("fault"); }));
    EXPECT_FALSE(spells.give_back_due());
}

// With two delays, a spell has a give-back at each; one late give-back has every delay it passed,
// and new work begins the count again.
TEST(IdleSpells, EachDelayOfASpellHasItsGiveBack) {
    IdleSpells spells({130s, 5s});
    int given = 0;
    const auto give_back = [&] { ++given; };
    spells.work_began();
    spells.work_ended(kStart);
    EXPECT_EQ(spells.give_back_due(), kStart + 5s);
    EXPECT_TRUE(spells.give_back_if_due(kStart + 5s, give_back));
    EXPECT_EQ(spells.give_back_due(), kStart + 130s);
    EXPECT_FALSE(spells.give_back_if_due(kStart + 129s, give_back));
    EXPECT_TRUE(spells.give_back_if_due(kStart + 130s, give_back));
    EXPECT_EQ(given, 2);
    EXPECT_FALSE(spells.give_back_due());

    spells.work_began();
    spells.work_ended(kStart + 1h);
    EXPECT_TRUE(spells.give_back_if_due(kStart + 2h, give_back));
    EXPECT_EQ(given, 3);
    EXPECT_FALSE(spells.give_back_due());

    // Work between the two give-backs makes a new spell with both again.
    spells.work_began();
    spells.work_ended(kStart + 3h);
    EXPECT_TRUE(spells.give_back_if_due(kStart + 3h + 5s, give_back));
    spells.work_began();
    spells.work_ended(kStart + 3h + 60s);
    EXPECT_EQ(spells.give_back_due(), kStart + 3h + 65s);
}

// Work that begins while the heaps are being given back waits until they are left alone.
TEST(IdleSpells, WorkThatBeginsDuringAGiveBackWaitsForIt) {
    IdleSpells spells(0s);
    spells.work_began();
    spells.work_ended(kStart);
    std::atomic<bool> giving{false};
    std::atomic<bool> began_while_giving{false};
    std::thread worker;
    EXPECT_TRUE(spells.give_back_if_due(kStart, [&] {
        giving = true;
        worker = std::thread([&] {
            spells.work_began();
            began_while_giving = giving.load();
        });
        std::this_thread::sleep_for(50ms);
        giving = false;
    }));
    worker.join();
    EXPECT_FALSE(began_while_giving.load());
    EXPECT_FALSE(spells.give_back_due());
}

bool within_ten_seconds(const std::function<bool()>& holds) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The giving thread of a program with a short and a long delay: once a spell has had its first
// give-back, the next spell still has its own first one after the short delay, not only after the
// long delay of the spell before (until then the heaps would keep what the work in between left).
TEST(IdleSpells, EverySpellHasItsFirstGiveBackFromTheGivingThread) {
    IdleSpells spells({20ms, 1h});
    std::atomic<int> given{0};
    std::jthread giving([&](std::stop_token stop) { spells.keep_giving_back(stop, [&] { ++given; }); });
    for (int spell = 1; spell <= 3; ++spell) {
        spells.work_began();
        spells.work_ended(std::chrono::steady_clock::now());
        EXPECT_TRUE(within_ten_seconds([&] { return given.load() == spell; })) << "spell " << spell << ": " << given.load();
    }
}

// Through the dispatcher: a command is work until it has answered and a task of one while it runs,
// whichever ends last; the give-back comes once in the quiet after them, never before, and reaches
// every thread of the pools.
TEST(DispatcherIdleGiveBack, ComesOnceAfterTheCommandsAndTheirTasks) {
    std::promise<void> answer_release;
    std::promise<void> task_release;
    auto answer_may = answer_release.get_future().share();
    auto task_may = task_release.get_future().share();
    auto table = std::make_shared<CommandTable>();
    ASSERT_TRUE(table->add(CommandRow{.name = "native_slow_answer", .mode = CommandMode::async, .owner = Subsystem::shell,
                                      .body = [answer_may](CommandContext& c) {
                                          c.blocking->post([reply = c.reply, answer_may] {
                                              answer_may.wait();
                                              reply.ok_null();
                                          });
                                      }}));
    ASSERT_TRUE(table->add(CommandRow{.name = "native_answer_first", .mode = CommandMode::sync, .owner = Subsystem::shell,
                                      .body = [task_may](CommandContext& c) {
                                          c.reply.ok_null();
                                          c.blocking->post([task_may] { task_may.wait(); });
                                      }}));
    std::atomic<int> given{0};
    std::mutex threads_mutex;
    std::set<std::thread::id> pool_threads;
    CommandDispatcher dispatcher(table, std::make_shared<StateRegistry>(), DispatcherOptions{1, 2, {}});
    dispatcher.give_back_heap_room_when_idle({20ms}, [&](const HeapThreadSteps& on_pool_threads) {
        on_pool_threads([&] {
            std::lock_guard lock(threads_mutex);
            pool_threads.insert(std::this_thread::get_id());
        });
        ++given;
    });

    std::promise<CommandAnswer> slow;
    dispatcher.call(testing::json_call("native_slow_answer", "{}"),
                    [&slow](CommandAnswer answer) { slow.set_value(std::move(answer)); });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(given.load(), 0) << "given back while a command was unanswered";
    answer_release.set_value();
    EXPECT_TRUE(slow.get_future().get().ok);
    EXPECT_TRUE(within_ten_seconds([&] { return given.load() == 1; })) << given.load();

    EXPECT_TRUE(testing::call_and_wait(dispatcher, testing::json_call("native_answer_first", "{}")).ok);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(given.load(), 1) << "given back while a command's task ran";
    task_release.set_value();
    EXPECT_TRUE(within_ten_seconds([&] { return given.load() == 2; })) << given.load();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(given.load(), 2) << "given back twice in one idle spell";
    // Each of the three pool threads (one runtime thread, two blocking ones) took its own step.
    std::lock_guard lock(threads_mutex);
    EXPECT_EQ(pool_threads.size(), 3u);
}

}  // namespace
}  // namespace corv
