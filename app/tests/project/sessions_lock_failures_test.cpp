// Project commands that fail by an exception at any one of their allocations (no memory for it)
// while they hold the sessions lock leave it usable: a save marks the session saved only when its
// file was replaced, and the user can save again; a refusal changes nothing. Each command is run
// again and again in a child process, failing its first allocation, then its second, and so on,
// until a run meets no failure.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/allocation_failure_sweep.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/reason.hpp"
#include "common/test_file_support.hpp"
#include "project/move_gesture.hpp"
#include "project/project_close.hpp"
#include "project/project_edit.hpp"
#include "project/project_save.hpp"
#include "project/session_fixtures.hpp"

namespace corv {
// Named apart: the test programs are built as unity sources, where other files' names are in sight.
namespace sessions_lock_failures {
namespace {

namespace fs = std::filesystem;
using test::reason;

// The child's answers.
constexpr int kSessionsPoisoned = 20;
constexpr int kSavedWithoutTheFile = 21;  // marked saved, but the file does not hold the session's text
constexpr int kNextSaveRefused = 22;      // the same save, run again unfailed, did not save
constexpr int kRefusalChanged = 23;       // after a failed refusal the session is gone or the refusal not made again
constexpr int kAnswerNotTheFile = 24;     // the file replaced and failure answered, or success without the file
constexpr int kLeftRunning = 25;          // a failed gesture step left its gesture marked running
constexpr int kStepChanged = 26;          // a failed drop changed the session, or a drop answered without its commit
constexpr int kNextStepRefused = 27;      // the same step, run again unfailed on a gesture still live, failed

TEST(SessionsLockFailures, ASaveFailingAtAnyAllocationLeavesTheLockUsableAndMarksOnlyAReplacedFile) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own allocator does not come through this program's";
#endif
    const test::ScratchTestFolder scratch("corv-project-save-failures");
    const fs::path target = scratch.path() / "ring.qmsproject";

    DocumentSessionsState state;
    const std::uint64_t id = test::open_session(state, test::text_of(test::plain_project(3)));
    FilledJobs jobs;
    // Unsaved work: the session is one revision past the one it was opened at.
    ASSERT_TRUE(run_project_edit(jobs, state, {std::string(test::kOwner), id, 0, 1, edit::Rename{"Renamed"}}));
    const std::string text = *session_document_text(state.data, test::kOwner, id, 1);
    ASSERT_EQ(test::session_of(state, id).saved_revision, 0u);

    auto save = [&] {
        return save_native_project(
            state, test::kOwner, id, 1,
            [&](std::string_view, std::string_view) -> std::expected<std::optional<SaveDestination>, std::string> {
                return std::optional<SaveDestination>(SaveDestination{target, false, {}});
            },
            nullptr);
    };
    bool answered = false;
    auto check = [&] {
        if (state.mutex.poisoned()) return kSessionsPoisoned;
        if (answered != fs::exists(target)) return kAnswerNotTheFile;
        const std::optional<std::uint64_t> saved = test::session_of(state, id).saved_revision;
        if (saved != 0u && (saved != 1u || !fs::exists(target) || test::read_file(target) != text))
            return kSavedWithoutTheFile;
        auto again = save();
        if (!again || !*again || test::session_of(state, id).saved_revision != 1 || test::read_file(target) != text)
            return kNextSaveRefused;
        return 0;
    };
    const test::AllocationSweep outcome = test::sweep_allocation_failures([&](long allocation) {
        fs::remove(target);  // what an earlier child saved
        answered = false;
        if (!test::attempt_with_allocation_failing(allocation, [&] {
                auto saved = save();
                answered = saved && *saved;
            }))
            return test::kAllocationNotReached;
        return check();
    });
    // The ends are the JSON values of the saved text's check (its report; the check reads the
    // session's document, not the text again), freed as its failure unwinds: one more is an
    // allocation in a step that must not fail.
    EXPECT_TRUE(test::sweep_found_no_fault(outcome, 3,
                                           "20: the sessions lock poisoned, 21: marked saved without the file, 22: "
                                           "the save run again did not save, 24: the file replaced but failure "
                                           "answered, or success without it"));
}

// Refusals made under the sessions lock, whose sentences need memory: a refusal that fails for
// want of it has changed nothing, so the lock stays usable.
TEST(SessionsLockFailures, ARefusalFailingAtAnyAllocationLeavesTheLockUsable) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own allocator does not come through this program's";
#endif
    struct Refusal {
        const char* name;
        std::function<bool(DocumentSessionsState&, std::uint64_t)> refuse;  // true when refused
    };
    const Refusal refusals[] = {
        {"a close at another revision",
         [](DocumentSessionsState& state, std::uint64_t id) {
             return !close_native_project(state, test::kOwner, id, 7);
         }},
        {"the cancel of an unknown gesture",
         [](DocumentSessionsState& state, std::uint64_t) { return !cancel_move_gesture(state, test::kOwner, 99); }},
        {"the claim of an unknown gesture",
         [](DocumentSessionsState& state, std::uint64_t) { return !claim_move_gesture(state, test::kOwner, 99); }},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        DocumentSessionsState state;
        const std::uint64_t id = test::open_session(state, test::text_of(test::plain_project(3)));
        ASSERT_TRUE(r.refuse(state, id));
        const test::AllocationSweep outcome = test::sweep_allocation_failures([&](long allocation) {
            if (!test::attempt_with_allocation_failing(allocation, [&] { (void)r.refuse(state, id); }))
                return test::kAllocationNotReached;
            if (state.mutex.poisoned()) return kSessionsPoisoned;
            // Still there, and still refused the same way.
            return state.data.sessions.contains(id) && r.refuse(state, id) ? 0 : kRefusalChanged;
        });
        // A refusal frees no JSON value under the lock.
        EXPECT_TRUE(test::sweep_found_no_fault(outcome, 0,
                                               "20: the sessions lock poisoned, 23: the session gone or not refused"));
    }
}

// A gesture's preview and drop hold the sessions lock for their checks, the drop for its commit
// too: a step that fails for want of memory leaves the lock usable, clears the running mark and
// leaves the session as it was (a drop commits all or nothing).
TEST(SessionsLockFailures, AGestureStepFailingAtAnyAllocationLeavesTheLockUsable) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own allocator does not come through this program's";
#endif
    for (const bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "a drop" : "a preview");
        // A clock that stands still: however slow the children, the gesture does not expire meanwhile.
        const MonotonicClock still = [] { return MonotonicInstant{std::chrono::hours(1)}; };
        DocumentSessionsState state;
        state.clock = still;
        const std::uint64_t id = test::open_session(state, test::text_of(test::plain_project(4)));
        auto begun = begin_move_gesture(state, test::kOwner, id, 0, std::vector<std::uint64_t>{0, 1});
        ASSERT_TRUE(begun) << reason(begun);
        const std::uint64_t gesture = (*begun)["gesture"];
        // The document value itself, written anew: a session's text may be the opened text it keeps,
        // which a write that did not finish would leave as it was.
        const auto document_of = [](DocumentSessionsState& s, std::uint64_t session) {
            const DocumentSession& held = test::session_of(s, session);
            auto text = encode_ordered_project_json(*held.document, &held.order);
            return (text ? *text : reason(text)) + "|undo " + std::to_string(held.undo.size()) + "|redo " +
                   std::to_string(held.redo.size());
        };
        const std::string before = document_of(state, id);
        // The session after the drop, from a state of its own.
        std::string dropped;
        {
            DocumentSessionsState other;
            other.clock = still;
            const std::uint64_t other_id = test::open_session(other, test::text_of(test::plain_project(4)));
            auto other_begun = begin_move_gesture(other, test::kOwner, other_id, 0, std::vector<std::uint64_t>{0, 1});
            ASSERT_TRUE(other_begun) << reason(other_begun);
            auto claimed = claim_move_gesture(other, test::kOwner, (*other_begun)["gesture"]);
            ASSERT_TRUE(claimed) << reason(claimed);
            auto done = preview_or_drop_move_gesture(other, test::kOwner, *claimed, 5, 20, 4, true);
            ASSERT_TRUE(done) << reason(done);
            ASSERT_EQ(test::session_of(other, other_id).revision, 1U);
            dropped = document_of(other, other_id);
        }
        auto step = [&] {
            auto claimed = claim_move_gesture(state, test::kOwner, gesture);
            if (!claimed) return false;
            return preview_or_drop_move_gesture(state, test::kOwner, *claimed, 5, 20, 4, drop).has_value();
        };
        const test::AllocationSweep outcome = test::sweep_allocation_failures([&](long allocation) {
            auto claimed = claim_move_gesture(state, test::kOwner, gesture);
            if (!claimed) return kNextStepRefused;
            bool answered = false;
            if (!test::attempt_with_allocation_failing(allocation, [&] {
                    answered = preview_or_drop_move_gesture(state, test::kOwner, *claimed, 5, 20, 4, drop).has_value();
                }))
                return test::kAllocationNotReached;
            if (state.mutex.poisoned()) return kSessionsPoisoned;
            if ((*claimed)->work->running) return kLeftRunning;
            // A drop's commit is whole or absent, and the text of its reply is written before it
            // counts: a drop answers success exactly when the selection moved.
            const std::uint64_t revision = test::session_of(state, id).revision;
            const bool committed = revision == 1;
            if (revision > (drop ? 1u : 0u) || (drop && answered != committed)) return kStepChanged;
            if (document_of(state, id) != (committed ? dropped : before)) return kStepChanged;
            if (!committed && state.data.gestures.contains(gesture) && !step()) return kNextStepRefused;
            return 0;
        });
        // The ends are the JSON values of the step's reply and of the drop's commit, freed under the
        // lock; a drop's reply is its text, which the probe frees without asking for room.
        EXPECT_TRUE(test::sweep_found_no_fault(outcome, drop ? 31 : 20,
                                               "20: the sessions lock poisoned, 25: left running, 26: the session "
                                               "changed by a failed drop or a drop that answered without its commit, "
                                               "27: the step run again failed"));
    }
}

}  // namespace
}  // namespace sessions_lock_failures
}  // namespace corv
