// A step that opens a new session (a design adopted, a project created) and fails by an exception
// at any one of its allocations (no memory for it) leaves no session behind that nobody could close:
// the page learns a new session's id only from the step's answer, whose text is written before the
// session is kept, so a failed answer must find the sessions as they were, and the sessions lock
// usable for the next run. Each step is run again and again in a child process, failing its first
// allocation, then its second, and so on, until a run meets no failure.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/allocation_failure_sweep.hpp"
#include "document/new_session_answer_checks.hpp"
#include "project/project_create.hpp"
#include "studio_preview/adoption_fixtures.hpp"
#include "studio_preview/design_adoption.hpp"

namespace corv {
// Named apart: the test programs are built as unity sources, where other files' names are in sight.
namespace design_adoption_failures {
namespace {

using nlohmann::json;

constexpr std::string_view kAdopter = "main";
static_assert(test::kEndedOutOfMemory > test::kNextNewSessionRefused &&
              test::kAllocationNotReached < test::kNewSessionLockPoisoned);

struct NewSessionCase {
    const char* name;
    // The step, answering the text the command sends.
    std::function<std::expected<JsonText, std::string>(DocumentSessionsState&)> open;
    std::string opened_text;  // the text the new session holds
    // The ends pinned: the JSON values the step frees as its failures unwind (one more is an
    // allocation in a step that must not fail).
    long ended_pinned = 0;
};

int new_session_failing_at(DocumentSessionsState& sessions, const NewSessionCase& c, long allocation) {
    const std::uint64_t bytes_before = sessions.data.total_document_bytes;
    // Everything up to the answer's text is inside the swept region.
    std::optional<std::expected<JsonText, std::string>> answer;
    if (!test::attempt_with_allocation_failing(allocation, [&] { answer.emplace(c.open(sessions)); }))
        return test::kAllocationNotReached;
    if (const int outcome = test::new_session_outcome(sessions, answer, c.opened_text, json::object(), bytes_before);
        outcome != 0)
        return outcome;
    // The next run, unfailed, is taken in full: its session holds the text and is counted, and it is
    // the only one added.
    const std::size_t sessions_next = sessions.data.sessions.size();
    const std::uint64_t bytes_next = sessions.data.total_document_bytes;
    auto next = c.open(sessions);
    if (!next) return test::kNextNewSessionRefused;
    return test::new_session_as_answered(sessions, *next, c.opened_text, json::object(), sessions_next, bytes_next)
               ? 0
               : test::kNewSessionWrong;
}

TEST(DesignAdoptionFailures, AStepFailingAtAnyAllocationLeavesNoSessionNobodyCanClose) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own allocator does not come through this program's";
#endif
    // A design without effects, registered as it is. One with Scatter effects takes the same road
    // after its composition, whose twenty-odd thousand allocations only come before the session.
    const std::string design = effect_test::text_of_design(effect_test::reviewed_design(json::array()));
    auto new_project = new_project_document_text({});
    ASSERT_TRUE(new_project) << new_project.error();
    const NewSessionCase cases[] = {
        {"a design adopted",
         [&](DocumentSessionsState& sessions) {
             return adopt_generated_design_task(design, false, std::nullopt, kAdopter, sessions);
         },
         design, 11},
        {"a project created",
         [](DocumentSessionsState& sessions) { return create_native_project(sessions, kAdopter, {}); },
         *new_project, 4},
    };
    for (const NewSessionCase& c : cases) {
        SCOPED_TRACE(c.name);
        DocumentSessionsState sessions;
        const test::AllocationSweep sweep = test::sweep_allocation_failures(
            [&](long allocation) { return new_session_failing_at(sessions, c, allocation); });
        EXPECT_TRUE(test::sweep_found_no_fault(sweep, c.ended_pinned,
                                               "2: thrown out of the probe, 3: no limit set, 4: a thread started, 5: "
                                               "the sessions lock poisoned, 6: a session left open, 7: opened "
                                               "wrongly, 8: the next run refused"));
        // Unfailed, the step still answers the new session's snapshot.
        auto opened = c.open(sessions);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(sessions.data.sessions.size(), 1U);
        EXPECT_TRUE(test::new_session_as_answered(sessions, *opened, c.opened_text, json::object(), 0, 0))
            << "the opened text held and counted";
    }
}

}  // namespace
}  // namespace design_adoption_failures
}  // namespace corv
