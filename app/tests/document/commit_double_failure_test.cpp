// A commit whose snapshot fails for want of memory takes its write back; when the write back finds
// no memory either, the written document stays and is counted, so that the stacks still describe
// it, and the failure is answered all the same. Each commit is run in child processes with two of
// its allocations failing, every pair in turn, and the session afterwards must be the one before
// the commit or the one after it, whole, with the lock usable.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

// The program's operator new comes from commit_failures_test.cpp.
#include "common/allocation_failure_points.hpp"
#include "common/order_tree.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/reason.hpp"
#include "document/document_fixtures.hpp"
#include "document/document_sessions.hpp"
#include "document/session_history.hpp"
#include "document/session_opening.hpp"

namespace corv {
// Named apart: the test programs are built as unity sources, where other files' names are in sight.
namespace commit_double_failure {
namespace {

using nlohmann::json;
using test::reason;

constexpr const char* kOwner = "owner";

// The child's answers besides kAllocationNotReached and kEndedOutOfMemory.
constexpr int kAsBefore = 0;                // failure answered, the session as before the commit
constexpr int kCommitted = 30;              // success answered, the session as after the commit
constexpr int kCountedUnderFailure = 31;    // failure answered, the session as after the commit
constexpr int kSessionsPoisoned = 32;
constexpr int kNeither = 33;                // the session is neither as before nor as after the commit
constexpr int kAnsweredUncommitted = 34;    // success answered, the session not the committed one

// What the page and the next commit see of a session.
struct SessionState {
    std::string text;        // the text at the session's revision
    std::string value_text;  // the document value itself, written anew
    std::uint64_t revision = 0;
    std::uint64_t projection_revision = 0;
    std::uint64_t undo_bytes = 0;
    std::size_t undo = 0;
    std::size_t redo = 0;
    bool opened_text_current = true;

    bool operator==(const SessionState&) const = default;
};

struct CommitFixture {
    DocumentSessionsState sessions;
    std::uint64_t session = 0;

    CommitFixture() { session = test::open_document_session(sessions.data, kOwner, test::compact(test::development_document(3))); }
    DocumentSession& live() { return sessions.data.sessions.at(session); }

    SessionState state() {
        DocumentSession& s = live();
        auto text = session_document_text(sessions.data, kOwner, session, s.revision);
        auto value = encode_ordered_project_json(*s.document, &s.order);
        return {text ? *text : reason(text), value ? *value : reason(value), s.revision, s.projection_revision,
                s.undo_bytes, s.undo.size(), s.redo.size(), s.opened_text_current};
    }
};

// The envelope and the body's name changed through the whole document: its write back copies
// values, so it allocates.
ProjectTransaction document_change(CommitFixture& f) {
    const json& own = *f.live().document;
    json after = own;
    after["project"]["name"] = "Renamed";
    after["project"]["options"]["width"] = 120;
    HistoryEntry entry;
    entry.target = HistoryTargetKind::whole_document;
    entry.value_before = make_history_value(own);
    entry.value_after = make_history_value(after);
    entry.order_before = std::make_shared<OrderNode>(f.live().order);
    entry.order_after = std::make_shared<OrderNode>(*parse_project_order_tree(test::compact(after)));
    auto recorded = record_session_history(std::move(entry));
    EXPECT_TRUE(recorded) << reason(recorded);
    return {TransactionOperation::change, recorded ? std::move(*recorded) : HistoryEntry{}, kOwner, f.session, 0};
}

// The project's name changed alone, the name before recorded: its write back sets that name again.
ProjectTransaction rename(CommitFixture& f) {
    HistoryEntry entry;
    entry.target = HistoryTargetKind::project_name;
    entry.value_before = make_history_value(json("Test"));
    entry.value_after = make_history_value(json("Renamed"));
    entry.order_before = OrderNode::shared_leaf();
    entry.order_after = OrderNode::shared_leaf();
    auto recorded = record_session_history(std::move(entry));
    EXPECT_TRUE(recorded) << reason(recorded);
    return {TransactionOperation::change, recorded ? std::move(*recorded) : HistoryEntry{}, kOwner, f.session, 0};
}

struct DoubleCase {
    const char* name;
    std::function<ProjectTransaction(CommitFixture&)> transaction;
};

TEST(CommitDoubleFailure, ASnapshotAndItsWriteBackFailingLeaveTheSessionBeforeOrAfterTheCommitWhole) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own allocator does not come through this program's";
#endif
    const DoubleCase cases[] = {{"a whole-document change", document_change}, {"a rename", rename}};
    for (const DoubleCase& c : cases) {
        SCOPED_TRACE(c.name);
        SessionState after;
        {
            CommitFixture reference;
            ProjectTransaction t = c.transaction(reference);
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
            (void)reference.state();
            auto committed = commit_and_snapshot(reference.sessions, std::move(t), make_cancel_flag());
            ASSERT_TRUE(committed) << reason(committed);
            after = reference.state();
        }
        auto f = std::make_unique<CommitFixture>();
        ProjectTransaction transaction = c.transaction(*f);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        const SessionState before = f->state();
        ASSERT_NE(before, after);

        // The child's verdict on the session after a commit that answered or failed.
        auto verdict = [&](bool answered) {
            if (f->sessions.mutex.poisoned()) return kSessionsPoisoned;
            const SessionState now = f->state();
            if (answered) return now == after ? kCommitted : kAnsweredUncommitted;
            if (now == before) return kAsBefore;
            return now == after ? kCountedUnderFailure : kNeither;
        };
        auto commit = [&](bool& answered) {
            answered = commit_and_snapshot(f->sessions, std::move(transaction), make_cancel_flag()).has_value();
        };
        // Every first point, every second one after it, until a first point is not reached. A first
        // point whose failure alone ends the child (a JSON value freed as it unwinds finds no room)
        // has no second one to try; the single points are pinned by the commits' own sweeps.
        long pairs = 0;  // the pairs tried whose second point came
        long ended_at_first = 0;
        long ended = 0;
        long counted_under_failure = 0;
        for (long first = 0;; ++first) {
            const int alone = exit_code_where_threads_are_refused([&] {
                bool answered = false;
                if (!test::attempt_with_allocation_failing(first, [&] { commit(answered); }))
                    return test::kAllocationNotReached;
                return verdict(answered);
            });
            if (alone == test::kAllocationNotReached) break;
            if (alone == test::kEndedOutOfMemory) {
                ++ended_at_first;
                continue;
            }
            ASSERT_TRUE(alone == kAsBefore || alone == kCommitted) << "answer " << alone << " at failing allocation " << first;
            for (long then = 0;; ++then) {
                const int code = exit_code_where_threads_are_refused([&] {
                    bool answered = false;
                    if (test::attempt_with_allocations_failing(first, then, [&] { commit(answered); }) < 2)
                        return test::kAllocationNotReached;
                    return verdict(answered);
                });
                if (code == test::kAllocationNotReached) break;
                ++pairs;
                if (code == test::kEndedOutOfMemory) {
                    ++ended;
                } else if (code == kCountedUnderFailure) {
                    ++counted_under_failure;
                } else {
                    ASSERT_TRUE(code == kAsBefore || code == kCommitted)
                        << "answer " << code << " at failing allocations " << first << " and " << first + 1 + then
                        << " (32: the sessions lock poisoned, 33: the session neither as before nor as after, 34: "
                           "success answered for another session, 256 on: ended by a signal)";
                }
            }
        }
        EXPECT_GT(pairs, 0);
        // The write back does fail at some pair, and the commit then stands counted under the failure.
        EXPECT_GT(counted_under_failure, 0) << pairs << " pairs, " << ended_at_first << " first points ended";
        // A second failure ends the child far more often (a JSON value freed while the first one
        // unwinds): those ends are not pinned. A count that throws leaves a session neither as before
        // nor as after.
        EXPECT_LT(ended, pairs);
    }
}

// A snapshot's reply value is emptied member by member before it is freed, on the way out of a
// failure as well: freed whole, it would ask for room for its members' stack, which the want of
// memory that failed it would deny inside a destructor, and the program would end. An unchanged
// session's snapshot, with members of the command's own, is run with every two of its allocations
// failing: none of the pairs may end the program.
TEST(CommitDoubleFailure, AnUnchangedSnapshotFailingAtAnyTwoAllocationsNeverEndsTheProgram) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own allocator does not come through this program's";
#endif
    CommitFixture f;
    const SessionState before = f.state();
    // Names and texts longer than a string holds in place: each takes room.
    const SnapshotMember members[] = {{"commandOwnMemberWithALongName", std::string_view("a text longer than fits in place")},
                                      {"anotherMemberOfTheCommandsOwn", std::uint64_t{7}}};
    auto snapshot = [&] {
        ProjectTransaction t{TransactionOperation::no_change, HistoryEntry{}, kOwner, f.session, 0};
        (void)commit_and_snapshot(f.sessions, std::move(t), make_cancel_flag(), nullptr, members);
    };
    // The child's verdict after a failed snapshot: nothing changed, the lock usable.
    auto verdict = [&] {
        if (f.sessions.mutex.poisoned()) return kSessionsPoisoned;
        return f.state() == before ? kAsBefore : kNeither;
    };
    long firsts = 0;  // the first points reached
    long pairs = 0;   // the pairs tried whose second point came
    long ended = 0;
    std::string ends;
    for (long first = 0;; ++first) {
        const int alone = exit_code_where_threads_are_refused([&] {
            if (!test::attempt_with_allocation_failing(first, snapshot)) return test::kAllocationNotReached;
            return verdict();
        });
        if (alone == test::kAllocationNotReached) break;
        ++firsts;
        ASSERT_EQ(alone, kAsBefore) << "at failing allocation " << first
                                    << " (11: ended for want of memory, 32: the sessions lock poisoned, 33: the "
                                       "session changed)";
        for (long then = 0;; ++then) {
            const int code = exit_code_where_threads_are_refused([&] {
                if (test::attempt_with_allocations_failing(first, then, snapshot) < 2) return test::kAllocationNotReached;
                return verdict();
            });
            if (code == test::kAllocationNotReached) break;
            ++pairs;
            if (code == test::kEndedOutOfMemory) {
                ++ended;
                ends += " " + std::to_string(first) + "/" + std::to_string(first + 1 + then);
            } else {
                EXPECT_EQ(code, kAsBefore) << "at failing allocations " << first << " and " << first + 1 + then
                                           << " (32: the sessions lock poisoned, 33: the session changed)";
            }
        }
    }
    EXPECT_GT(firsts, 0);
    EXPECT_EQ(ended, 0) << "of " << pairs << " pairs, ended at" << ends;
}

}  // namespace
}  // namespace commit_double_failure
}  // namespace corv
