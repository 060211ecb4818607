// A commit that fails by an exception at any one of its allocations (no memory for it) leaves the
// session exactly as it was and the sessions lock usable: the user's unsaved work can still be
// saved. Each kind of commit is run again and again in a child process, failing its first
// allocation, then its second, and so on, until a run meets no failure.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/allocation_failure_sweep.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/order_tree.hpp"
#include "common/reason.hpp"
#include "document/color_state_order.hpp"
#include "document/document_fixtures.hpp"
#include "document/document_sessions.hpp"
#include "document/session_history.hpp"
#include "document/session_opening.hpp"
#include "document/shared_array.hpp"

namespace corv {
// Named apart: the test programs are built as unity sources, where other files' names are in sight.
namespace commit_failures {
namespace {

using nlohmann::json;
using test::reason;

constexpr const char* kOwner = "owner";

// The child's answers.
constexpr int kSessionsPoisoned = 20;
constexpr int kSessionChanged = 21;   // a failed commit left another session than before it
constexpr int kCommittedWrongly = 22; // a commit that answered success left another session than after it
constexpr int kNextCommitRefused = 23;  // the same commit, run again unfailed, did not give the change
constexpr int kSharedStonesReplaced = 24;  // a failed commit left another shared form of the stones

// Everything of a session a commit writes, as the page and the window see it.
struct SessionState {
    std::string text;
    std::string value_text;  // the document value itself, written anew (the text may reuse stored pieces)
    std::uint64_t revision = 0;
    std::optional<std::uint64_t> saved_revision;
    std::uint64_t projection_revision = 0;
    std::uint64_t undo_bytes = 0;
    std::size_t undo = 0;
    std::size_t redo = 0;
    bool opened_text_current = true;
    std::string history;        // the undo and redo entries, written out (entry_text)
    std::string body_path;
    std::string shared_stones;  // the session's shared stones' text, or nothing when it holds none

    bool operator==(const SessionState&) const = default;
};

std::string value_text(const json& value) {
    auto text = encode_ordered_project_json(value, nullptr);
    return text ? *text : reason(text);
}

std::string shared_text(const SharedJsonArrayPtr& shared) {
    if (!shared) return "none";
    std::string text = "[";
    for (const ArrayChunkPtr& chunk : shared->chunks()) text += chunk->text + "|";
    return text + "]";
}

// What an entry holds that applying it reads: its values as their text (an exchanging entry's
// records with the side it holds), its shared stones, size and the flags of its stored form.
std::string entry_text(const HistoryEntry& e) {
    std::string text = std::to_string(static_cast<int>(e.target)) + " " + std::to_string(e.layer_index) + " " +
                       std::to_string(e.size) + (e.stones_order_in_chunks ? " chunks" : "") +
                       (e.before_is_session ? " session" : "") + " paths";
    for (const auto& path : e.change_paths) {
        for (const std::string& name : path) text += "/" + name;
        text += ";";
    }
    text += " before " + (e.value_before ? value_text(*e.value_before) : std::string("absent"));
    text += " after " + (e.value_after ? value_text(*e.value_after) : std::string("absent"));
    if (e.exchange) {
        text += e.exchange->holds_after ? " holds after " : " holds before ";
        if (e.exchange->before) text += value_text(*e.exchange->before);
        if (e.exchange->after) text += " / " + value_text(*e.exchange->after);
    }
    text += " shared " + shared_text(e.shared_before) + " " + shared_text(e.shared_after);
    return text;
}

struct CommitFixture {
    DocumentSessionsState sessions;
    std::uint64_t session = 0;
    ProjectTransaction transaction;
    bool take_replaced = false;
    // Every commit answered with the snapshot's text, as the page's edits are: the text is written
    // between the write and the count, and a text that cannot be made takes the write back.
    bool with_snapshot = false;

    DocumentSession& live() { return sessions.data.sessions.at(session); }
    json& body() { return (*live().document)["project"]; }
    OrderNodePtr body_order() {
        return std::make_shared<OrderNode>(*order_tree_get(live().order, live().body_path));
    }
    std::vector<std::string> stones_path() {
        std::vector<std::string> path = live().body_path;
        path.emplace_back("stones");
        return path;
    }

    SessionState state() {
        DocumentSession& s = live();
        auto text = session_document_text(sessions.data, kOwner, session, s.revision);
        auto value_text = encode_ordered_project_json(*s.document, &s.order);
        std::string history;
        for (const HistoryEntry& entry : s.undo) history += "undo " + entry_text(entry) + "\n";
        for (const HistoryEntry& entry : s.redo) history += "redo " + entry_text(entry) + "\n";
        std::string body_path;
        for (const std::string& name : s.body_path) body_path += "/" + name;
        return {text ? *text : reason(text),
                value_text ? *value_text : reason(value_text),
                s.revision,
                s.saved_revision,
                s.projection_revision,
                s.undo_bytes,
                s.undo.size(),
                s.redo.size(),
                s.opened_text_current,
                std::move(history),
                std::move(body_path),
                shared_text(s.shared_stones)};
    }

    std::expected<std::uint64_t, std::string> commit(ProjectTransaction t) {
        ReplacedValues replaced;
        if (!with_snapshot)
            return commit_transaction_locked(sessions, std::move(t), make_cancel_flag(),
                                             take_replaced ? &replaced : nullptr);
        auto reply = commit_and_snapshot(sessions, std::move(t), make_cancel_flag(), take_replaced ? &replaced : nullptr);
        if (!reply) return std::unexpected(std::move(reply.error()));
        return live().revision;
    }
    // Commits an unfailed change of the session's current revision.
    void change(HistoryEntry entry) {
        auto committed = commit(ProjectTransaction{TransactionOperation::change, std::move(entry), kOwner, session,
                                                   live().revision});
        ASSERT_TRUE(committed) << reason(committed);
    }
    void step(TransactionOperation operation) {
        auto committed = commit(next(operation));
        ASSERT_TRUE(committed) << reason(committed);
    }
    // The page's undo or redo: the entry at the top of its stack.
    ProjectTransaction next(TransactionOperation operation) {
        DocumentSession& s = live();
        return {operation, operation == TransactionOperation::undo ? s.undo.back() : s.redo.back(), kOwner, session,
                s.revision};
    }
    void to_commit(HistoryEntry entry) {
        transaction = {TransactionOperation::change, std::move(entry), kOwner, session, live().revision};
    }
};

// A development project with `stones` stones, 30 to a row 3 mm apart (more than one chunk of shared
// stones from 129 on).
void open(CommitFixture& f, int stones) {
    json document = test::development_document(0);
    for (int i = 0; i < stones; ++i)
        document["project"]["stones"].push_back({{"x", 3 + 3 * (i % 30)}, {"y", 3 + 3 * (i / 30)}, {"color", i % 2}});
    f.session = test::open_document_session(f.sessions.data, kOwner, test::compact(document));
}

HistoryEntry recorded(HistoryEntry entry) {
    auto finished = record_session_history(std::move(entry));
    EXPECT_TRUE(finished) << reason(finished);
    return finished ? std::move(*finished) : HistoryEntry{};
}

// The body with an option changed, a stone moved, the name removed and a member added; with
// `from_session`, an entry that exchanges its members with the session's.
HistoryEntry body_change(CommitFixture& f, bool from_session) {
    json after = f.body();
    after["options"]["gap"] = 0.8;
    after["stones"][1]["x"] = 99;
    after.erase("name");
    after["zeta"] = json::array({1, 2.0, "three"});
    HistoryEntry entry;
    entry.target = HistoryTargetKind::body;
    entry.value_before = from_session ? HistoryValue(f.live().document, &f.body()) : make_history_value(f.body());
    entry.value_after = make_history_value(std::move(after));
    entry.after_is_own = true;
    entry.before_is_session = from_session;
    entry.order_before = f.body_order();
    entry.order_after = f.body_order();
    return recorded(std::move(entry));
}

// The envelope and the body's name changed through the whole document.
HistoryEntry document_change(CommitFixture& f, bool from_session) {
    json& own = *f.live().document;
    json after = own;
    after["project"]["name"] = "Renamed";
    after["project"]["options"]["width"] = 120;
    HistoryEntry entry;
    entry.target = HistoryTargetKind::whole_document;
    entry.value_before = from_session ? HistoryValue(f.live().document, &own) : make_history_value(own);
    entry.value_after = make_history_value(after);
    entry.before_is_session = from_session;
    entry.order_before = std::make_shared<OrderNode>(f.live().order);
    entry.order_after = std::make_shared<OrderNode>(*parse_project_order_tree(test::compact(after)));
    return recorded(std::move(entry));
}

// The stones as a project edit holds them: the session's shared stones before, the changed array's
// after, written with the changed array's templates.
struct SharedStones {
    SharedJsonArrayPtr before;
    SharedJsonArrayPtr after;
    OrderNodePtr after_order;
};

SharedStones shared_change(CommitFixture& f, const json& changed) {
    SharedStones stones;
    stones.before = session_shared_stones(f.live());
    auto order = parse_project_order_tree(test::compact(changed));
    EXPECT_TRUE(order) << reason(order);
    stones.after_order = std::make_shared<OrderNode>(std::move(*order));
    auto after = share_changed_array(*stones.before, f.body()["stones"], changed, stones.after_order.get());
    EXPECT_TRUE(after) << reason(after);
    stones.after = std::make_shared<const SharedJsonArray>(std::move(*after));
    return stones;
}

// Stone `index` deleted, or a stone added there when `add`.
HistoryEntry stones_change(CommitFixture& f, std::size_t index, bool add) {
    json changed = f.body()["stones"];
    if (add) {
        changed.insert(changed.begin() + static_cast<std::ptrdiff_t>(index), json{{"x", 1}, {"y", 2}, {"color", 1}});
    } else {
        changed.erase(index);
    }
    const SharedStones stones = shared_change(f, changed);
    HistoryEntry entry;
    entry.target = HistoryTargetKind::stone_array;
    entry.shared_before = stones.before;
    entry.shared_after = stones.after;
    entry.order_before = std::make_shared<OrderNode>(*order_tree_get(f.live().order, f.stones_path()));
    entry.order_after = stones.after_order;
    return recorded(std::move(entry));
}

// A recolour: stone 0 takes colour 1 and the layers a third colour, the stones held shared.
HistoryEntry colour_change(CommitFixture& f) {
    json changed = f.body()["stones"];
    changed[0]["color"] = 1;
    const SharedStones stones = shared_change(f, changed);
    json layers = f.body()["layers"];
    layers.push_back({{"color", "#778899"}, {"hidden", false}});
    auto order_before = capture_color_state_order(f.live());
    EXPECT_TRUE(order_before) << reason(order_before);
    auto order_after = std::make_shared<OrderNode>(**order_before);
    order_after->put("stones", stones.after_order);
    order_after->put("layers", std::make_shared<OrderNode>(*parse_project_order_tree(test::compact(layers))));
    HistoryEntry entry;
    entry.target = HistoryTargetKind::color_state;
    entry.value_before = make_history_value(json{{"layers", f.body()["layers"]}});
    entry.value_after = make_history_value(json{{"layers", layers}});
    entry.shared_before = stones.before;
    entry.shared_after = stones.after;
    entry.order_before = *order_before;
    entry.order_after = order_after;
    return recorded(std::move(entry));
}

// A recolour with the stones and the layers both as values (the stones not held shared).
HistoryEntry colour_values_change(CommitFixture& f) {
    json before = {{"layers", f.body()["layers"]}, {"stones", f.body()["stones"]}};
    json after = before;
    after["stones"][0]["color"] = 1;
    after["layers"].push_back({{"color", "#778899"}, {"hidden", false}});
    auto order_before = capture_color_state_order(f.live());
    EXPECT_TRUE(order_before) << reason(order_before);
    auto order_after = std::make_shared<OrderNode>(*parse_project_order_tree(test::compact(after)));
    HistoryEntry entry;
    entry.target = HistoryTargetKind::color_state;
    entry.value_before = make_history_value(before);
    entry.value_after = make_history_value(after);
    entry.order_before = *order_before;
    entry.order_after = order_after;
    return recorded(std::move(entry));
}

// Layer 1 hidden.
HistoryEntry layer_hidden(CommitFixture&) {
    HistoryEntry entry;
    entry.target = HistoryTargetKind::layer_visibility;
    entry.layer_index = 1;
    entry.value_before = make_history_value(json(false));
    entry.value_after = make_history_value(json(true));
    entry.order_before = entry.order_after = OrderNode::shared_leaf();
    return recorded(std::move(entry));
}

// The whole body replaced by one that was never finished into the sparse form (as a job's is
// not when its entry is built whole).
HistoryEntry whole_body(CommitFixture& f) {
    json after = f.body();
    after["name"] = "Generated";
    after["stones"].push_back({{"x", 40}, {"y", 40}, {"color", 0}});
    HistoryEntry entry;
    entry.target = HistoryTargetKind::body;
    entry.value_before = make_history_value(f.body());
    entry.value_after = make_history_value(after);
    entry.order_before = f.body_order();
    entry.order_after = std::make_shared<OrderNode>(*parse_project_order_tree(test::compact(after)));
    entry.size = test::compact(f.body()).size() + test::compact(after).size();
    return entry;
}

HistoryEntry rename(CommitFixture& f, const std::string& name) {
    auto transaction = test::project_rename(f.sessions.data, name, kOwner, f.session, f.live().revision);
    EXPECT_TRUE(transaction) << reason(transaction);
    return transaction ? std::move(transaction->entry) : HistoryEntry{};
}

struct CommitCase {
    const char* name;
    // Opens the session, makes the commits before the one swept and sets the fixture's transaction.
    std::function<void(CommitFixture&)> prepare;
    // The points whose failure may end the child: those where a JSON container freed under the lock
    // finds no room for its destructor's stack. An allocation in a step that must not fail (the
    // push onto the queue, the journal's writes, the exchanges) ends the child the same way, so the
    // count is pinned: a commit that frees no such container (a rename and its undo and redo) ends
    // at none, and the others at exactly what they do now, one per JSON container they free.
    long ended_pinned = 0;
};

// The session after the failing commit: as before it, or, when the commit answered success, as
// after it; the lock usable; and the same commit, run again unfailed, gives the change.
// A failed one leaves the very shared form of the stones it found: the edits and texts after it build
// on that one.
int check_commit(CommitFixture& f, const ProjectTransaction& again, const SessionState& before,
                 const void* shared_stones_before, const SessionState& after, bool answered) {
    if (f.sessions.mutex.poisoned()) return kSessionsPoisoned;
    if (answered) return f.state() == after ? 0 : kCommittedWrongly;
    if (f.live().shared_stones.get() != shared_stones_before) return kSharedStonesReplaced;
    if (f.state() != before) return kSessionChanged;
    auto committed = f.commit(again);
    if (!committed || f.state() != after) return kNextCommitRefused;
    return 0;
}

const std::vector<CommitCase>& commit_cases() {
    using Op = TransactionOperation;
    static const std::vector<CommitCase> cases = {
        {"a body change (sparse, copied records)",
         [](CommitFixture& f) {
             open(f, 3);
             f.to_commit(body_change(f, false));
         },
         2},
        {"a body change (sparse, copied records), the replaced members taken",
         [](CommitFixture& f) {
             open(f, 3);
             f.take_replaced = true;
             f.to_commit(body_change(f, false));
         },
         2},
        {"a body change exchanging members with the session",
         [](CommitFixture& f) {
             open(f, 3);
             f.to_commit(body_change(f, true));
         },
         4},
        {"the undo of an exchanging body change",
         [](CommitFixture& f) {
             open(f, 3);
             f.change(body_change(f, true));
             f.transaction = f.next(Op::undo);
         },
         4},
        {"a whole-document change (sparse, copied records)",
         [](CommitFixture& f) {
             open(f, 3);
             f.to_commit(document_change(f, false));
         },
         3},
        {"a whole-document change exchanging members with the session",
         [](CommitFixture& f) {
             open(f, 3);
             f.to_commit(document_change(f, true));
         },
         2},
        {"a stone deleted (shared stones)",
         [](CommitFixture& f) {
             open(f, 200);
             f.to_commit(stones_change(f, 140, false));
         },
         202},
        {"a stone added to a full array (shared stones)",
         [](CommitFixture& f) {
             open(f, 256);  // the reader's array then has no room to spare
             f.to_commit(stones_change(f, 140, true));
         },
         259},
        {"a recolour (shared stones, layers as values)",
         [](CommitFixture& f) {
             open(f, 200);
             f.to_commit(colour_change(f));
         },
         204},
        {"a recolour (stones and layers as values)",
         [](CommitFixture& f) {
             open(f, 200);
             f.to_commit(colour_values_change(f));
         },
         4},
        {"a layer hidden",
         [](CommitFixture& f) {
             open(f, 3);
             f.to_commit(layer_hidden(f));
         },
         0},
        {"a whole body never made sparse",
         [](CommitFixture& f) {
             open(f, 3);
             f.to_commit(whole_body(f));
         },
         3},
        {"the undo of an exchanging whole-document change",
         [](CommitFixture& f) {
             open(f, 3);
             f.change(document_change(f, true));
             f.transaction = f.next(Op::undo);
         },
         2},
        {"the redo of an exchanging whole-document change",
         [](CommitFixture& f) {
             open(f, 3);
             f.change(document_change(f, true));
             f.step(Op::undo);
             f.transaction = f.next(Op::redo);
         },
         2},
        {"a rename",
         [](CommitFixture& f) {
             open(f, 3);
             f.to_commit(rename(f, "Renamed"));
         }},
        {"the undo of a rename",
         [](CommitFixture& f) {
             open(f, 3);
             f.change(rename(f, "Renamed"));
             f.transaction = f.next(Op::undo);
         }},
        {"the redo of a rename",
         [](CommitFixture& f) {
             open(f, 3);
             f.change(rename(f, "Renamed"));
             f.step(Op::undo);
             f.transaction = f.next(Op::redo);
         }},
        {"the undo of a stone added",
         [](CommitFixture& f) {
             open(f, 200);
             f.change(stones_change(f, 140, true));
             f.transaction = f.next(Op::undo);
         },
         203},
        {"the redo of a stone added",
         [](CommitFixture& f) {
             open(f, 200);
             f.change(stones_change(f, 140, true));
             f.step(Op::undo);
             f.transaction = f.next(Op::redo);
         },
         202},
        {"a change that discards the oldest entry by the byte limit",
         [](CommitFixture& f) {
             open(f, 3);
             // 19 entries of this size fit the limit, and a 20th makes the oldest go.
             constexpr std::uint64_t kLarge = kUndoByteLimit / 20 + 1;
             for (int i = 0; i < 19; ++i) {
                 HistoryEntry entry = rename(f, "Name " + std::to_string(i));
                 entry.size = kLarge;
                 f.change(std::move(entry));
             }
             HistoryEntry entry = rename(f, "Renamed");
             entry.size = kLarge;
             f.to_commit(std::move(entry));
         },
         0},
        {"a change that discards the oldest entry of a full queue",
         [](CommitFixture& f) {
             open(f, 200);
             for (std::size_t i = 0; i < kUndoEntryLimit; ++i) f.change(rename(f, "Name " + std::to_string(i)));
             f.to_commit(stones_change(f, 150, false));
         },
         202},
    };
    return cases;
}

// Each case by both roads: the commit alone, and the commit answered with the snapshot's text. A
// sweep forks a child for every allocation, so each case and road is a test of its own, which lets
// the runner spread them over the processors.
class CommitFailures : public ::testing::TestWithParam<std::tuple<std::size_t, bool>> {};

TEST_P(CommitFailures, ACommitFailingAtAnyAllocationLeavesTheSessionAsItWasAndTheLockUsable) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own allocator does not come through this program's";
#endif
    const auto [index, with_snapshot] = GetParam();
    const CommitCase& c = commit_cases().at(index);
    SCOPED_TRACE(with_snapshot ? "answered with the snapshot" : "the commit alone");
    SCOPED_TRACE(c.name);
    // The session after the commit, from a fixture of its own.
    SessionState after;
    {
        auto f = std::make_unique<CommitFixture>();
        f->with_snapshot = with_snapshot;
        c.prepare(*f);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        // As below, the state is read once before the commit, so that the two runs do the same before it.
        (void)f->state();
        auto committed = f->commit(f->transaction);
        ASSERT_TRUE(committed) << reason(committed);
        after = f->state();
    }
    auto f = std::make_unique<CommitFixture>();
    f->with_snapshot = with_snapshot;
    c.prepare(*f);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const SessionState before = f->state();
    const void* const shared_stones_before = f->live().shared_stones.get();
    ASSERT_NE(before, after);
    // Copies for the children, made before any allocation fails.
    const ProjectTransaction again = f->transaction;
    bool answered = false;
    const test::AllocationSweep outcome = test::sweep_allocation_failures([&](long allocation) {
        if (!test::attempt_with_allocation_failing(
                allocation, [&] { answered = f->commit(std::move(f->transaction)).has_value(); }))
            return test::kAllocationNotReached;
        return check_commit(*f, again, before, shared_stones_before, after, answered);
    });
    EXPECT_TRUE(test::sweep_found_no_fault(outcome, c.ended_pinned,
                                           "20: the sessions lock poisoned, 21: the session changed, 22: a "
                                           "commit answered but the session is not the changed one, 23: the "
                                           "commit run again did not change it, 24: the stones' shared form "
                                           "replaced"));
}

INSTANTIATE_TEST_SUITE_P(EveryCaseByBothRoads, CommitFailures,
                         ::testing::Combine(::testing::Range<std::size_t>(0, commit_cases().size()),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<CommitFailures::ParamType>& info) {
                             return "case" + std::to_string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "_answered" : "_alone");
                         });

}  // namespace
}  // namespace commit_failures
}  // namespace corv
