// A job step that checks again, under the sessions lock, that its session is still there at its
// revision only reads the sessions: a check whose refusal finds no memory for its sentence (an
// exception at any one of its allocations) must leave the sessions lock usable, so that the user's
// unsaved work can still be saved and edited. Each check is run again and again in a child process,
// failing its first allocation, then its second, and so on, until a run meets no failure.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

// The program's operator new comes from owned_apply_failures_test.cpp.
#include "common/allocation_failure_points.hpp"
#include "owned/owned_job_frame.hpp"
#include "project/session_fixtures.hpp"

namespace corv {
// Named apart: the test programs are built as unity sources, where other files' names are in sight.
namespace session_recheck_failures {
namespace {

// The child's answers.
constexpr int kSessionsPoisoned = 20;
constexpr int kSessionChanged = 21;   // the session's revision or text is not what it was
constexpr int kNextCheckWrong = 22;   // the same check, run again unfailed, answered otherwise

TEST(SessionRecheckFailures, ARecheckFailingAtAnyAllocationLeavesTheSessionsLockUsable) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own allocator does not come through this program's";
#endif
    DocumentSessionsState sessions;
    const std::uint64_t id = test::open_session(sessions, test::text_of(test::plain_project(3)));
    const std::string text = *session_document_text(sessions.data, test::kOwner, id, 0);
    struct Case {
        const char* name;
        std::string_view owner;
        std::uint64_t session;
        std::uint64_t revision;
    };
    // The refusals' sentences are longer than a string holds in place: each takes room.
    const Case cases[] = {
        {"the session at its revision", test::kOwner, id, 0},
        {"a later revision", test::kOwner, id, 1},
        {"another owner", "other", id, 0},
        {"no such session", test::kOwner, id + 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto check = [&] { return recheck_owned_session(sessions, c.owner, c.session, c.revision); };
        const auto unfailed = check();
        const std::optional<std::string> expected =
            unfailed ? std::nullopt : std::optional<std::string>(unfailed.error());
        const test::AllocationSweep sweep = test::sweep_allocation_failures([&](long allocation) {
            if (!test::attempt_with_allocation_failing(allocation, [&] { (void)check(); }))
                return test::kAllocationNotReached;
            if (sessions.mutex.poisoned()) return kSessionsPoisoned;
            auto read = session_document_text(sessions.data, test::kOwner, id, 0);
            if (!read || *read != text || test::session_of(sessions, id).revision != 0) return kSessionChanged;
            const auto again = check();
            const std::optional<std::string> answered = again ? std::nullopt : std::optional<std::string>(again.error());
            return answered == expected ? 0 : kNextCheckWrong;
        });
        if (!expected) {
            // A check that is passed allocates nothing at all.
            EXPECT_EQ(sweep.allocations, 0);
            EXPECT_EQ(sweep.fault, 0) << "at failing allocation " << sweep.fault_at;
            continue;
        }
        EXPECT_TRUE(test::sweep_found_no_fault(sweep, 0,
                                               "20: the sessions lock poisoned, 21: the session changed, 22: the "
                                               "next check answered otherwise"));
    }
}

}  // namespace
}  // namespace session_recheck_failures
}  // namespace corv
