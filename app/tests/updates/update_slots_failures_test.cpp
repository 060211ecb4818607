// The update commands share one lock over the selected and the prepared release. A restart that
// fails by an exception at any one of its allocations (no memory for a copy of the kept release or
// for a refusal's sentence) has changed no slot, so it must leave that lock usable: otherwise every
// later check, preparation and restart answers "update-unavailable" for the rest of the session.
// Each restart is run again and again in a child process, failing its first allocation, then its
// second, and so on, until a run meets no failure.

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

// This program's operator new, which counts the allocations.
#include "common/allocation_failure_sweep.hpp"
#include "update_test_support.hpp"
#include "updates/update_operations.hpp"
#include "updates/update_state.hpp"

namespace corv {
// Named apart: the test programs are built as unity sources, where other files' names are in sight.
namespace update_slots_failures {
namespace {

// The child's answers.
constexpr int kSlotsPoisoned = 20;
constexpr int kSlotsChanged = 21;    // the slots are not what they were
constexpr int kNextRestartWrong = 22;  // the same restart, run again unfailed, answered otherwise

// What the slots hold, as one text to compare.
std::string slots_text(UpdateState& state) {
    std::string text = state.selected_update ? "selected " + state.selected_update->version : "none";
    text += state.prepared_update ? " prepared " + state.prepared_update->record.version + " " +
                                        std::to_string(state.prepared_update->bytes.size())
                                  : " none";
    return text + (state.install_retry_available ? " retry" : "");
}

struct RestartCase {
    const char* name;
    std::function<void(UpdateState&)> fill;  // the slots before the restart
};

class UpdateSlotsFailures : public InstallFolder {};

TEST_F(UpdateSlotsFailures, ARestartFailingAtAnyAllocationLeavesTheSlotsUsable) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own allocator does not come through this program's";
#endif
    const RestartCase cases[] = {
        // The kept release is pinned, then its recheck refused: the channel is not configured.
        {"a retry of kept bytes",
         [](UpdateState& state) {
             state.prepared_update = PreparedUpdate{signed_record("installer bytes"), "installer bytes"};
             state.install_retry_available = true;
         }},
        {"a retry without bytes", [](UpdateState& state) { state.install_retry_available = true; }},
        {"nothing prepared", [](UpdateState&) {}},
    };
    for (const RestartCase& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateState state;
        state.channel = UpdateChannel{};
        state.installed_program = program;
        c.fill(state);
        const std::string slots = slots_text(state);
        const auto restart = [&] {
            auto restarted = restart_into_update(state, "1.0.17", nullptr, process);
            return restarted ? std::string("installed") : restarted.error().code + ": " + restarted.error().message;
        };
        const std::string expected = restart();
        ASSERT_EQ(slots_text(state), slots) << "a refused restart changes no slot";

        const test::AllocationSweep sweep = test::sweep_allocation_failures([&](long allocation) {
            if (!test::attempt_with_allocation_failing(allocation, [&] { (void)restart(); }))
                return test::kAllocationNotReached;
            auto guard = state.slots_lock.lock();
            if (!guard) return kSlotsPoisoned;
            if (slots_text(state) != slots) return kSlotsChanged;
            guard->unlock();
            return restart() == expected ? 0 : kNextRestartWrong;
        });
        EXPECT_TRUE(test::sweep_found_no_fault(sweep, 0,
                                               "20: the slots lock poisoned, 21: the slots changed, 22: the next "
                                               "restart answered otherwise"));
    }
}

}  // namespace
}  // namespace update_slots_failures
}  // namespace corv
