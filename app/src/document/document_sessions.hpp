#pragma once
// The authority over open projects: the session registry, finding and opening sessions, the
// session's document text, the snapshot reply, the save text and the one transaction commit that
// every change goes through. Everything except commit_transaction_locked expects the caller to
// hold the sessions lock for the whole call.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "common/json_reply_text.hpp"
#include "common/order_tree.hpp"
#include "common/poisonable_mutex.hpp"
#include "common/typed_reader.hpp"
#include "document/saved_file.hpp"
#include "document/session_history.hpp"

namespace corv {

inline constexpr std::size_t kMaxLiveSessions = 4;
inline constexpr std::uint64_t kMaxOpenedDocumentBytes = 96'000'000;  // all live sessions together
inline constexpr std::size_t kMaxOwnerBytes = 128;
inline constexpr std::size_t kMaxDocumentTextBytes = 60'000'000;
// A step whose document text would pass kMaxDocumentTextBytes: the project could no longer be shown
// nor saved.
inline constexpr std::string_view kDocumentOverLimit =
    "This change would make the project larger than 60 MB, the most a project file holds; the project is unchanged.";
inline constexpr auto kMoveGestureLifetime = std::chrono::seconds(120);

inline constexpr std::string_view kProjectAuthorityAlgorithm = "project-authority-g138-v1";
inline constexpr std::string_view kSessionsLockUnavailable = "Native project lock unavailable";
// A session another owner holds, or one that has moved on from the revision (or the history step)
// the caller saw.
inline constexpr std::string_view kSessionMismatch = "Native document owner or revision mismatch";
// A session whose document is missing or whose body path no longer leads through objects.
inline constexpr std::string_view kDocumentPathCorrupted = "Native document path corrupted";

// Move-only: a copy would share the document value. Jobs copy the order tree and copy or view
// the value.
struct DocumentSession {
    DocumentSession() = default;
    DocumentSession(DocumentSession&&) = default;
    DocumentSession& operator=(DocumentSession&&) = default;
    DocumentSession(const DocumentSession&) = delete;
    DocumentSession& operator=(const DocumentSession&) = delete;

    std::string owner;        // 1..128 bytes; every access presents the same bytes
    std::string opened_text;  // kept byte for byte
    std::vector<std::string> body_path;
    // Oldest first. Vectors whose room a commit makes before its first write, so that moving an
    // entry onto them cannot fail afterwards.
    std::vector<HistoryEntry> undo;
    std::vector<HistoryEntry> redo;  // newest last
    std::uint64_t undo_bytes = 0;    // sum of the undo entries' sizes
    // The identity given to the newest committed change (HistoryEntry::step), never given again in
    // the session: each change raises the revision too, so it stays below the revision limit.
    std::uint64_t last_step = 0;
    ProjectOrderTree order;
    // Jobs may hold views of it (aliasing pointers that keep it alive) and read them outside the
    // lock: a commit never writes a document anyone else holds but takes its own copy first
    // (own_session_document), so a view sees the document as it was when it was taken.
    std::shared_ptr<nlohmann::json> document;
    std::uint64_t revision = 0;
    // The revision a file or the library holds the project at: the one it was opened at from there,
    // or last saved at. None for a project made here (a new one, an adopted design) until its first
    // save, which nothing holds but this session. The window may close without asking only while
    // every session is still at its own.
    std::optional<std::uint64_t> saved_revision;
    std::optional<SavedFileStamp> saved_file;  // none for a project that came from no file
    std::uint64_t projection_revision = 0;
    bool opened_text_current = true;
    // The opened text is byte for byte the document writer's text of the document as it was read
    // (the reader's judgement, which may say no of such a text but never yes of another).
    bool opened_text_written = false;
    // The body's "stones" as shared chunks with their text, made on first need and kept in step
    // with `document` by every commit (a commit that replaces the stones some other way drops it).
    // Edits build on it and history entries share its chunks; the document text reuses its texts.
    SharedJsonArrayPtr shared_stones;
    // Cancel flags of the jobs that write files from this session (exports), raised when it
    // closes: a file of a project that is gone is never asked for nor written.
    std::vector<std::weak_ptr<std::atomic<bool>>> file_writers;
};

// The rest of a gesture's captured inputs, kept by the gesture jobs of the project authority.
struct MoveGestureWork;

// What this registry reads of a resident move gesture; the gesture job keeps the rest of its
// captured inputs beside these.
struct MoveGesture {
    std::string owner;
    std::uint64_t session = 0;
    CancelFlag cancel = make_cancel_flag();
    MonotonicInstant started{};
    std::shared_ptr<MoveGestureWork> work;  // null for a gesture no job began
};
using MoveGesturePtr = std::shared_ptr<MoveGesture>;

struct DocumentSessions {
    IdMap<DocumentSession> sessions;
    IdMap<MoveGesturePtr> gestures;
    std::uint64_t last_session_id = 0;
    std::uint64_t total_document_bytes = 0;
    std::uint64_t last_gesture_number = 0;
};

// The managed state handed to the project commands as "sessions".
struct DocumentSessionsState {
    PoisonableMutex mutex;
    DocumentSessions data;
    MonotonicClock clock = steady_monotonic_clock();
};

// The shared form of the body's "stones", made now if the session has none; nullptr when the body
// has no stones array or a stone cannot be written.
SharedJsonArrayPtr session_shared_stones(DocumentSession& session);

// The body the session's body path leads to, or nullptr when it leads through no objects.
const nlohmann::json* session_body_value(const DocumentSession& session);

// The body's "stones" value, or nullptr.
const nlohmann::json* session_stones_value(const DocumentSession& session);

// The length of the document writer's text of the body's "stones", when the session knows it
// without writing them: the text of its shared stones, or, while the document is the opened one
// (as for its document text) and the opened text is the writer's, what the opened text holds
// besides the rest of the document. Nothing otherwise.
std::optional<std::uint64_t> session_stones_text_size(const DocumentSession& session);

// Takes the sessions lock; a broken lock gives "Native project lock unavailable".
std::expected<PoisonableMutex::Guard, std::string> lock_document_sessions(DocumentSessionsState& state);

// `work(state.data)` under the sessions lock, or the lock's sentence when it is broken.
template <class Work>
auto with_document_sessions(DocumentSessionsState& state, Work&& work) -> decltype(work(state.data)) {
    auto guard = lock_document_sessions(state);
    if (!guard) return std::unexpected(std::move(guard.error()));
    return work(state.data);
}

// The same for a read that changes nothing in the sessions (a capture of what a job works on): one
// that leaves by an exception (no memory for its copies) gives the lock back by hand instead of
// poisoning it, since the sessions are as they were, and the exception passes on.
template <class Work>
auto read_document_sessions(DocumentSessionsState& state, Work&& work) -> decltype(work(state.data)) {
    auto guard = lock_document_sessions(state);
    if (!guard) return std::unexpected(std::move(guard.error()));
    return release_on_throw(*guard, [&] { return work(state.data); });
}

std::expected<DocumentSession*, std::string> find_document_session(DocumentSessions& sessions,
                                                                   std::string_view owner,
                                                                   std::uint64_t session_id,
                                                                   std::uint64_t expected_revision);

// Needs no lock. Takes the text over.
std::expected<DocumentSession, std::string> parse_native_document(std::string_view owner, std::string text);

// The session a new one is opened to take the place of: the caller's own, at the revision it
// shows, which it closes once the new one is shown (and keeps if the new one cannot be).
struct ReplacedSession {
    std::uint64_t session = 0;
    std::uint64_t expected_revision = 0;
};

// The open commands' "replacing" argument: {"session", "expectedRevision"}, both unsigned integers.
std::expected<ReplacedSession, std::string> read_replaced_session(const nlohmann::json& v, RepeatCursor at = {});

// Changes nothing when it fails, by a refusal or by an exception. A `replaced` session that is
// live, of the new session's owner and at its revision leaves its place and its bytes to the new
// one in the budget's count: a project cannot be swapped for another that only the two together
// pass, yet the earlier one stays until the new one is shown. Only sessions within the budget
// leave such a place, so the live ones never pass it by more than one session and its bytes.
std::expected<std::uint64_t, std::string> insert_document_session(
    DocumentSessions& sessions, DocumentSession parsed, std::optional<ReplacedSession> replaced = std::nullopt);

// The open reply ("document" holds a copy of the document value). The text counts as held where
// it came from: the session is saved at its opening revision.
std::expected<nlohmann::json, std::string> open_document_session(DocumentSessions& sessions,
                                                                 std::string_view owner, std::string_view text);

std::expected<std::string, std::string> session_document_text(DocumentSessions& sessions, std::string_view owner,
                                                              std::uint64_t session_id, std::uint64_t revision);

std::expected<nlohmann::json, std::string> project_session_snapshot(DocumentSessions& sessions,
                                                                    std::string_view owner,
                                                                    std::uint64_t session_id,
                                                                    std::uint64_t revision);
// The text a command answers that snapshot with (reply_json_text's), written from the session's
// opened text where that is the document's, without a copy of it beside the reply.
std::expected<JsonText, std::string> project_session_snapshot_text(DocumentSessions& sessions, std::string_view owner,
                                                                   std::uint64_t session_id, std::uint64_t revision);

struct SaveTicket {
    std::string owner;
    std::string text;
    std::string format;  // save format id
    std::uint64_t session = 0;
    std::uint64_t revision = 0;
};

std::expected<SaveTicket, std::string> session_save_text_g139(DocumentSessions& sessions, std::string_view owner,
                                                              std::uint64_t session_id, std::uint64_t revision);

// The same for a file that is not the session's text but `write`'s, from the found session: its
// document written with root members more that no save check reads (none of the envelope's, the
// body's or its levels'). The text is checked as the file it is (its size), its contents by the
// session's document, and only this one text is made.
using SessionSaveWriter = std::function<std::expected<std::string, std::string>(const DocumentSession&)>;
std::expected<SaveTicket, std::string> session_save_ticket(DocumentSessions& sessions, std::string_view owner,
                                                           std::uint64_t session_id, std::uint64_t revision,
                                                           const SessionSaveWriter& write);

enum class TransactionOperation : std::uint8_t { no_change, change, undo, redo };

struct ProjectTransaction {
    TransactionOperation operation = TransactionOperation::no_change;
    HistoryEntry entry;  // ignored for no_change
    std::string owner;
    std::uint64_t session = 0;
    std::uint64_t expected_revision = 0;
};

// The session's new revision. A refused commit, or one that fails by an exception, leaves the
// document, revision, stacks and gestures unchanged.
// With `replaced`, the members a change replaces go there for the caller to free (after its
// answer) instead of being freed under the lock.
std::expected<std::uint64_t, std::string> commit_project_transaction(DocumentSessions& sessions,
                                                                     ProjectTransaction transaction,
                                                                     const CancelFlag& cancel,
                                                                     ReplacedValues* replaced = nullptr);
// The same for a caller whose `guard` holds the sessions lock. A commit changes the session
// completely or not at all: one that fails by an exception (no memory) has left it as it was, gives
// the lock back by hand and passes the exception on.
std::expected<std::uint64_t, std::string> commit_project_transaction_guarded(PoisonableMutex::Guard& guard,
                                                                             DocumentSessions& sessions,
                                                                             ProjectTransaction transaction,
                                                                             const CancelFlag& cancel,
                                                                             ReplacedValues* replaced = nullptr);
std::expected<std::uint64_t, std::string> commit_transaction_locked(DocumentSessionsState& state,
                                                                    ProjectTransaction transaction,
                                                                    CancelFlag cancel,
                                                                    ReplacedValues* replaced = nullptr);
// A member a caller writes into a snapshot besides the snapshot's own (the edit's "jobId", the
// library item's of a stored project opened): a name and a number or a text, so that the caller
// holds no JSON value of its own to free after the commit, which could ask for room.
struct SnapshotMember {
    std::string_view name;
    std::variant<std::uint64_t, std::string_view, bool> value = std::uint64_t{0};
};

// Commits a transaction (built under the lock, which is free again) and answers the text of the
// session's snapshot at its new revision, as the command sends it. The text is written before the
// commit counts: a failure, by a refusal or an exception (no memory for the snapshot or its text),
// leaves the session as it was, so a failure is never answered for a project that changed. Only a
// written entry that cannot be taken back for want of memory either stays committed under a failed
// answer.
// With `replaced`, as for commit_project_transaction. `members` are written into the snapshot too,
// in the snapshot's member order, so that nothing is added to the answer after the count.
std::expected<JsonText, std::string> commit_and_snapshot(DocumentSessionsState& state, ProjectTransaction transaction,
                                                         CancelFlag cancel, ReplacedValues* replaced = nullptr,
                                                         std::span<const SnapshotMember> members = {});
// The same for a caller whose `guard` holds the sessions lock; an exception gives the lock back by
// hand and passes on.
std::expected<JsonText, std::string> commit_and_snapshot_guarded(PoisonableMutex::Guard& guard,
                                                                 DocumentSessions& sessions,
                                                                 ProjectTransaction transaction,
                                                                 const CancelFlag& cancel,
                                                                 ReplacedValues* replaced = nullptr,
                                                                 std::span<const SnapshotMember> members = {});

// Raises `cancel` when the session closes, for as long as the flag lives. Only appends to the
// session (after dropping flags that are gone): one that leaves by an exception changed nothing.
void cancel_on_session_close(DocumentSession& session, const CancelFlag& cancel);

// The close command's removal: finds the session (owner, id, revision), drops it, returns its
// opened bytes to the budget, ends its gestures and cancels the jobs writing files from it.
std::expected<void, std::string> close_document_session(DocumentSessions& sessions, std::string_view owner,
                                                        std::uint64_t session_id, std::uint64_t revision);

// The text of the snapshot at revision 0 of a session its creator has just inserted, with `members`
// written into it in the snapshot's member order, as the command sends it. The session is kept only
// once that text is written: when the snapshot or its text fails, by a refusal or an exception (no
// memory), the session is closed again while still untouched and its bytes given back, since the
// page never learns its id and nothing could close it. On an exception the sessions are then as
// they were before the insert but for the last id given (never given again), and the caller may
// give the lock back by hand.
std::expected<JsonText, std::string> snapshot_new_session(DocumentSessions& sessions, std::string_view owner,
                                                          std::uint64_t session_id,
                                                          std::span<const SnapshotMember> members = {});

// True when some session's revision differs from the one it was opened or last saved at, or when a
// session made here was never saved.
bool document_sessions_have_unsaved_work(const DocumentSessions& sessions);

// The same question asked from the window's thread, which must never wait for a command: a lock
// that is busy or broken cannot vouch for anything, so the answer is then true. A session at its
// saved revision counts unsaved too once the file it was opened from or saved to no longer holds it
// (saved_file_changed); the files are looked at for at most kSavedFileLookLimit.
bool document_sessions_may_have_unsaved_work(DocumentSessionsState& state);

std::expected<void, std::string> cancel_project_job(DocumentSessions& sessions, std::string_view owner,
                                                    std::uint64_t gesture_number);
std::expected<void, std::string> check_transaction_cancelled(const CancelFlag& cancel);
std::expected<void, std::string> check_move_gesture_live(const MoveGesture& gesture, MonotonicInstant now);

}  // namespace corv
