/*
 * Checks how work spread over scoped workers reports back: through one slot per item, so results
 * keep item order whatever order the bodies finish in. A run whose bodies give up on the cancel
 * flag still succeeds, while a thrown exception comes back as an error text once the other bodies
 * have ended. The lower-level call lets the exception itself through instead.
 */
#include "contour/scoped_workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corv {
namespace {

TEST(ScopedWorkers, SlotsHoldResultsInItemOrder) {
    // The -1 filling makes a slot whose body never ran fail the comparison below.
    std::vector<std::vector<int>> slots(6, std::vector<int>{-1});
    const std::vector<int> context = {10, 20, 30, 40, 50, 60};
    const auto result = run_scoped_per_item(std::span(slots), context, nullptr,
                                            [](std::vector<int>& slot, const std::vector<int>& ctx,
                                               const std::atomic<bool>*, std::size_t i) {
                                                // Later items finish first.
                                                std::this_thread::sleep_for(std::chrono::milliseconds(6 - i));
                                                slot = {ctx[i], static_cast<int>(i)};
                                            });
    ASSERT_TRUE(result.has_value());
    for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i], (std::vector<int>{context[i], static_cast<int>(i)}));
    std::vector<int> none;
    EXPECT_TRUE(run_scoped_per_item(std::span(none), 0, nullptr, [](int&, int, const std::atomic<bool>*, std::size_t) {}));
}

TEST(ScopedWorkers, CancelledBodiesLeaveTheirSlotsEmpty) {
    std::atomic<bool> cancel{true};
    std::vector<std::vector<int>> slots(3);
    // The body polls the flag itself. Giving up counts as success, so the result alone does not
    // tell a cancelled run from a finished one.
    ASSERT_TRUE(run_scoped_per_item(std::span(slots), 0, &cancel,
                                    [](std::vector<int>& slot, int, const std::atomic<bool>* flag, std::size_t) {
                                        if (flag != nullptr && flag->load()) return;
                                        slot.push_back(1);
                                    }));
    for (const auto& s : slots) EXPECT_TRUE(s.empty());
}

TEST(ScopedWorkers, AFailureIsReportedAfterEveryWorkerEnded) {
    std::atomic<int> finished{0};
    std::vector<int> slots(4, 0);
    const auto result = run_scoped_per_item(std::span(slots), 0, nullptr, [&](int& slot, int, const std::atomic<bool>*, std::size_t i) {
        // The two throws race, so expecting item 1's text ties the report to the lower index, not
        // to whichever threw first.
        if (i == 1) throw std::runtime_error("ring 1 could not be traced");
        if (i == 3) throw std::runtime_error("ring 3 failed too");
        // The sleep gives the throws time to happen while items 0 and 2 still run, so a call that
        // returned early would show a count below 2.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        slot = 1;
        finished.fetch_add(1);
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "A contour worker failed: ring 1 could not be traced");
    EXPECT_EQ(finished.load(), 2);  // the others ran to their end before the report
    EXPECT_EQ(slots, (std::vector<int>{1, 0, 1, 0}));
    EXPECT_THROW(run_scoped_workers(3, [](std::size_t k) { if (k == 2) throw std::logic_error("x"); }), std::logic_error);
}

}  // namespace
}  // namespace corv
