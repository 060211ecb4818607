// A preview bound to a session copies that session's design under the sessions lock. A copy that
// finds no memory (an exception at any one of its allocations) has changed nothing, so it must
// leave the sessions lock usable: otherwise the user's unsaved work could no longer be saved or
// edited. Each preview is run again and again in a child process, failing its first allocation,
// then its second, and so on, until a run meets no failure.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

// The program's operator new comes from design_adoption_failures_test.cpp.
#include "common/allocation_failure_points.hpp"
#include "project/session_fixtures.hpp"
#include "studio_preview/preview_registry.hpp"
#include "studio_preview/studio_engine_fixtures.hpp"

namespace corv {
// Named apart: the test programs are built as unity sources, where other files' names are in sight.
namespace bound_preview_failures {
namespace {

using nlohmann::json;

// The child's answers.
constexpr int kSessionsPoisoned = 20;
constexpr int kSessionChanged = 21;    // the session's revision or text is not what it was
constexpr int kSaveReadRefused = 22;   // a save's read of the session's text was refused
constexpr int kNextPreviewWrong = 23;  // the same preview, run again unfailed, answered otherwise

TEST(BoundPreviewFailures, ABoundPreviewFailingAtAnyAllocationLeavesTheSessionsLockUsable) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own allocator does not come through this program's";
#endif
    DocumentSessionsState sessions;
    LetteringCache cache;
    const std::uint64_t id = test::open_session(sessions, test::text_of(test::plain_project(3)));
    const std::string text = *session_document_text(sessions.data, test::kOwner, id, 0);
    // The engines are made on first use: here, before any child.
    const StudioPreviewEngines& engines = studio_test::real_engines();

    StudioPreviewTask task{.binding = Binding{.session = id, .revision = 0},
                           .width = std::nullopt,
                           .height = std::nullopt,
                           .expansion = std::nullopt,
                           .intent = studio_intent::Visibility{.layer = "layer-1", .visible = false},
                           .owner = std::string(test::kOwner)};
    const auto run = [&] { return run_studio_preview_task(task, sessions, cache, engines, make_cancel_flag()); };
    const auto unfailed = run();
    const std::string expected = unfailed ? std::string() : unfailed.error();

    const test::AllocationSweep sweep = test::sweep_allocation_failures([&](long allocation) {
        if (!test::attempt_with_allocation_failing(allocation, [&] { (void)run(); }))
            return test::kAllocationNotReached;
        auto guard = sessions.mutex.lock();
        if (!guard) return kSessionsPoisoned;
        if (test::session_of(sessions, id).revision != 0) return kSessionChanged;
        auto read = session_document_text(sessions.data, test::kOwner, id, 0);
        if (!read) return kSaveReadRefused;
        if (*read != text) return kSessionChanged;
        guard->unlock();
        const auto again = run();
        return (again ? std::string() : again.error()) == expected ? 0 : kNextPreviewWrong;
    });
    // The ends are the JSON values the preview frees as its failures unwind (the design's copy and the
    // engine's values after the lock), pinned: one more is an allocation in a step that must not fail.
    EXPECT_TRUE(test::sweep_found_no_fault(sweep, 32,
                                           "20: the sessions lock poisoned, 21: the session changed, 22: a save's "
                                           "read refused, 23: the next preview answered otherwise"));
}

}  // namespace
}  // namespace bound_preview_failures
}  // namespace corv
