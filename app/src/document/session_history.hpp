#pragma once
// Undo/redo entries of a document session: what part of the document a committed change replaced,
// as it was before and after (JSON and order nodes), how a caller finishes an entry before the
// commit (sparse conversion of body and whole-document entries, size limit), how an entry is
// applied to a session in either direction, and the bound on the undo queue.
//
// Applying never leaves a session half-changed: every kind either changes the session completely
// or, on failure (a refusal, or an exception for want of memory), leaves document, order tree, body
// path and projection revision as they were.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/order_tree.hpp"
#include "document/shared_array.hpp"

namespace corv {

struct DocumentSession;

enum class HistoryTargetKind : std::uint8_t {
    project_name = 0,           // the body's "name"
    layer_visibility = 1,       // "hidden" of one layer of the body's "layers"
    stone_array = 2,            // the body's "stones"
    color_state = 3,            // the body's "stones" and "layers" together
    body = 4,                   // the whole body (finished into sparse_body)
    sparse_body = 5,            // the members of the body named by the change paths
    whole_document = 6,         // the whole document (finished into sparse_whole_document)
    sparse_whole_document = 7,  // the members of the document named by the change paths
    project_machine = 8,        // the document's root member kProjectMachineMember
};

// The project's cutting machine, as the page keeps it, lives in the document's root under this
// member (a project file carries it there too). The page alone reads it; no check of the document
// does.
inline constexpr std::string_view kProjectMachineMember = "exportCutterCT01";

// Immutable once built, so copies of an entry (the undo and redo transactions) share values.
// nullptr stands for "absent".
using HistoryValue = std::shared_ptr<const nlohmann::json>;
HistoryValue make_history_value(const nlohmann::json& value);
HistoryValue make_history_value(nlohmann::json&& value);

// The change records of an exchanging entry (HistoryEntry::before_is_session), shared by every
// copy of the entry. Only the commit, under the sessions lock, changes them.
struct HistoryExchange {
    // Which side's records hold their values; the other side's values are the document's own
    // members at the change paths.
    bool holds_after = true;
    // The very arrays of the entry's value_before and value_after.
    std::shared_ptr<nlohmann::json> before;
    std::shared_ptr<nlohmann::json> after;
};

struct HistoryEntry {
    HistoryTargetKind target = HistoryTargetKind::project_name;
    // The step's identity within its session, given when the change is committed and kept through
    // its undos and redos: two windows on one session tell by it whether the step they would take
    // back or bring again is the one they showed, where equal documents cannot tell.
    std::uint64_t step = 0;
    // The page's name for the step (see step_label.hpp), empty for none; it moves with the step.
    std::string label{};
    std::uint64_t layer_index = 0;                       // layer_visibility only
    std::vector<std::vector<std::string>> change_paths;  // sparse kinds only; each non-empty
    OrderNodePtr order_before;                           // nullptr: absent
    OrderNodePtr order_after;
    // Kinds 0-4, 6 and 8: the target's value. Sparse kinds: an array of change records, one per
    // change path: {"present": true, "value": V} or {"present": false}.
    HistoryValue value_before;
    HistoryValue value_after;
    // The body's stones before and after as shared chunks, most of them the session's own, so the
    // entry holds only the chunks the change touched. Kind 2: in place of the two values above
    // (which are then nullptr). Kind 3: in place of their "stones" members (the values then hold
    // "layers" alone).
    SharedJsonArrayPtr shared_before;
    SharedJsonArrayPtr shared_after;
    // Shared stones only, set when the entry is stored: the stones' order node of each side is not
    // held but rebuilt from the chunks' templates when the entry is applied (kind 2: the two
    // orders are nullptr; kind 3: the order objects hold the layers' node alone). A stones order
    // node holds a pointer per stone, so keeping it would cost a one-stone entry more than its
    // chunks.
    bool stones_order_in_chunks = false;
    // Bytes counted against the history limits: the compact text of both values, or for shared
    // stones the text of the chunks that one side holds and the other does not.
    std::uint64_t size = 0;
    // Body and whole-document kinds: value_after is a value that is not const, made for this entry
    // alone (by make_history_value(json&&), or a job's document handed over), so recording may move
    // its changed members into the change records when no one else holds it.
    bool after_is_own = false;
    // Body and whole-document kinds: value_before is a view of the session's current value at the
    // target, read under the sessions lock by the caller that commits the entry. The finished
    // entry then holds the changed members of one side only, the other side's being the
    // document's own members at the change paths, and applying it exchanges the two: the members
    // a commit replaces move into the entry and the entry's move into the document, so a large
    // changed member (a stone list) is never copied. Its size counts both sides' records all the
    // same. Such an entry is applied only from the top of its stack, where the document holds
    // exactly its other side.
    bool before_is_session = false;
    std::shared_ptr<HistoryExchange> exchange;  // set by record_session_history for such entries
    // Such entries: a member of the session's value at the target whose text length the caller knows
    // without writing it (the session's stones, see session_stones_text_size), and that length. The
    // size counts it as that many bytes; recording clears the pointer.
    const nlohmann::json* before_known = nullptr;
    std::uint64_t before_known_size = 0;
    // Body kinds: the shared form of the body's "stones" after the change, written with the
    // templates of the order after. Recording counts the stones' record by its text, and the commit
    // makes it the session's shared stones, whose texts the session's document text reuses. The
    // stored entry drops it (the session holds it).
    SharedJsonArrayPtr body_stones_after;
    // Whole-document kinds bringing body_stones_after: the path of those stones from the document's
    // root (the body path after the change, then "stones"). The commit makes them the session's
    // shared stones only where the changed document's body path leads to them.
    std::vector<std::string> body_stones_path;
};

inline constexpr std::uint64_t kHistoryEntryByteLimit = 64'000'000;
inline constexpr std::size_t kUndoEntryLimit = 25;
inline constexpr std::uint64_t kUndoByteLimit = 64'000'000;
// Identifiers that reach the page stay within the integers a double holds exactly.
inline constexpr std::uint64_t kMaxPageIdentifier = (std::uint64_t{1} << 53) - 1;

// Converts body / whole-document entries into sparse ones and sets the size. Failures:
// "Native sparse history requires a retained object body", "Native history encoding failed",
// "Native transaction history byte limit".
std::expected<HistoryEntry, std::string> record_session_history(HistoryEntry entry);

enum class HistoryDirection : std::uint8_t { forwards, backwards };

// Values a change took out of the document (a replaced stone list, say), for a caller that frees
// them after answering rather than under the sessions lock.
using ReplacedValues = std::vector<nlohmann::json>;

// Makes the session's document a value no one else holds, copying it when a job still reads it
// through a view (a captured editing source, say): the session never writes a document another
// holder can see, so such views stay valid after the lock is released. Runs under the sessions
// lock, before the first write; apply_history_entry, the one writer of a session's document, calls
// it first.
void own_session_document(DocumentSession& session);

// Forwards applies value/order after, backwards value/order before. Runs under the sessions lock.
// With `replaced`, the members a body change replaces go there instead of being freed.
std::expected<void, std::string> apply_history_entry(DocumentSession& session, const HistoryEntry& entry,
                                                     HistoryDirection direction, ReplacedValues* replaced = nullptr);

// What storing a change's entry on the undo queue needs, made before the commit writes anything:
// the room on the queue, and the entry's stored form. An entry of shared stones whose stones order
// nodes are exactly their chunks' templates is stored without them (see `stones_order_in_chunks`);
// the orders it is stored with then come from here.
struct UndoRoom {
    bool stones_order_in_chunks = false;
    OrderNodePtr order_before;
    OrderNodePtr order_after;
};
// Changes nothing the session holds but the queue's capacity.
UndoRoom make_undo_room(DocumentSession& session, const HistoryEntry& entry);

// Appends a committed change to the undo queue, first discarding the oldest entries while the
// queue holds 25 or the byte total would pass 64,000,000. A discard means the opened text no
// longer describes the document. Cannot fail given the room make_undo_room made for this entry.
void push_undo_with_discard(DocumentSession& session, HistoryEntry entry, UndoRoom room) noexcept;

// How many of the oldest entries push_undo_with_discard discards before it pushes an entry counted
// as `entry_size` bytes.
std::size_t undo_discards_before_push(const DocumentSession& session, std::uint64_t entry_size) noexcept;

}  // namespace corv
