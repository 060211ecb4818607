// A stored project opened from the library that fails by an exception at any one of its allocations
// (no memory for it) leaves no session behind that nobody could close: the page learns the new
// session's id only from the answer, whose text, the library item's members included, is written
// before the session is kept. The open is run again and again in a child process, failing its first
// allocation, then its second, and so on, until a run meets no failure.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/allocation_failure_sweep.hpp"
#include "document/new_session_answer_checks.hpp"
#include "document/read_model_fixtures.hpp"
#include "intake_fixture.hpp"
#include "library/library_item_edits.hpp"
#include "library/library_open.hpp"
#include "library/library_save.hpp"
#include "library_fixture.hpp"

namespace corv::library_test {
namespace {

static_assert(test::kEndedOutOfMemory > test::kNextNewSessionRefused &&
              test::kAllocationNotReached < test::kNewSessionLockPoisoned);

class LibraryOpenFailures : public LibraryFolder {};

TEST_F(LibraryOpenFailures, AnOpenFailingAtAnyAllocationLeavesNoSessionNobodyCanClose) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own allocator does not come through this program's";
#endif
    ProjectSaveRequest request;
    request.mode = "copy";
    const std::string text = sample_project(3, "Logo");
    auto saved = save_project_to_library(library_, text, request);
    ASSERT_TRUE(saved) << saved.error();
    auto item = library_edit_meta_task(library_, saved->item.id, {std::nullopt, std::string("Shirts"), std::nullopt});
    ASSERT_TRUE(item) << item.error();
    const nlohmann::json members = {{"libraryItemId", item->id},
                                    {"libraryItemName", "Logo"},
                                    {"libraryItemFolder", "Shirts"},
                                    {"libraryItemRevision", item->item_revision}};
    DocumentSessionsState sessions;
    auto open = [&](LibraryHandle& library) {
        return open_library_project_task(sessions, library, test::kOwner, item->id);
    };

    const test::AllocationSweep sweep = test::sweep_allocation_failures([&](long allocation) {
        const std::uint64_t bytes_before = sessions.data.total_document_bytes;
        std::optional<std::expected<JsonText, std::string>> answer;
        if (!test::attempt_with_allocation_failing(allocation, [&] { answer.emplace(open(library_)); }))
            return test::kAllocationNotReached;
        if (const int outcome = test::new_session_outcome(sessions, answer, text, members, bytes_before); outcome != 0)
            return outcome;
        // The next open, unfailed, is taken in full and adds only its own session. It comes through a
        // handle of its own: the library's lock is the library's to keep usable, and the sessions
        // are what this sweep is about.
        const std::size_t sessions_next = sessions.data.sessions.size();
        const std::uint64_t bytes_next = sessions.data.total_document_bytes;
        LibraryHandle again;
        again.root = root_;
        auto next = open(again);
        if (!next) return test::kNextNewSessionRefused;
        return test::new_session_as_answered(sessions, *next, text, members, sessions_next, bytes_next)
                   ? 0
                   : test::kNewSessionWrong;
    });
    // The ends are the JSON values the open frees as its failures unwind, pinned: one more is an
    // allocation in a step that must not fail.
    EXPECT_TRUE(test::sweep_found_no_fault(sweep, 4,
                                           "2: thrown out of the probe, 3: no limit set, 4: a thread started, 5: the "
                                           "sessions lock poisoned, 6: a session left open, 7: opened wrongly, 8: "
                                           "the next open refused"));
    auto opened = open(library_);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(test::new_session_as_answered(sessions, *opened, text, members, 0, 0));
}

}  // namespace
}  // namespace corv::library_test
