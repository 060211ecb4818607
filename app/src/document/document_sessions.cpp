#include "document/document_sessions.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "common/failure.hpp"
#include "common/json_reader.hpp"
#include "common/ordered_json_writer.hpp"
#include "document/format_check.hpp"
#include "document/grid_certification.hpp"
#include "document/save_validation.hpp"

namespace corv {
namespace {

using nlohmann::json;

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t extra = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) <= extra) return false;
        if (p[1] < low || p[1] > high) return false;
        for (std::size_t i = 2; i <= extra; ++i) {
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        }
        p += extra + 1;
    }
    return true;
}

// What a reply tells of a session's revisions and stacks: the session's own, or those it will have
// once a transaction written to its document is counted (committed_figures).
struct StackFigures {
    std::uint64_t revision = 0;
    std::uint64_t projection_revision = 0;
    std::uint64_t undo_depth = 0;
    std::uint64_t redo_depth = 0;
    // The identities of the steps an undo and a redo would take next; 0 for none.
    std::uint64_t undo_step = 0;
    std::uint64_t redo_step = 0;
    // Their labels, empty for none: views of the entries' own, which outlive the reply's writing.
    std::string_view undo_label{};
    std::string_view redo_label{};
};

// The entry `below` places under the newest of a stack, nullptr when there is none.
const HistoryEntry* entry_below_top(const std::vector<HistoryEntry>& stack, std::size_t below = 0) {
    return stack.size() > below ? &stack[stack.size() - 1 - below] : nullptr;
}

// The identity and label of an entry, or none.
void set_undo_top(StackFigures& figures, const HistoryEntry* entry) {
    figures.undo_step = entry != nullptr ? entry->step : 0;
    figures.undo_label = entry != nullptr ? std::string_view(entry->label) : std::string_view();
}
void set_redo_top(StackFigures& figures, const HistoryEntry* entry) {
    figures.redo_step = entry != nullptr ? entry->step : 0;
    figures.redo_label = entry != nullptr ? std::string_view(entry->label) : std::string_view();
}

StackFigures stack_figures(const DocumentSession& session) {
    StackFigures figures{session.revision, session.projection_revision,
                         static_cast<std::uint64_t>(session.undo.size()),
                         static_cast<std::uint64_t>(session.redo.size())};
    set_undo_top(figures, entry_below_top(session.undo));
    set_redo_top(figures, entry_below_top(session.redo));
    return figures;
}

json step_identity(std::uint64_t step) { return step == 0 ? json(nullptr) : json(step); }
json step_label(std::string_view label) { return label.empty() ? json(nullptr) : json(label); }

void describe_stacks(json& reply, std::uint64_t session_id, const StackFigures& figures) {
    reply["schema"] = 1;
    reply["algorithm"] = kProjectAuthorityAlgorithm;
    reply["session"] = session_id;
    reply["revision"] = figures.revision;
    reply["projectionRevision"] = figures.projection_revision;
    reply["canUndo"] = figures.undo_depth != 0;
    reply["canRedo"] = figures.redo_depth != 0;
    reply["undoDepth"] = figures.undo_depth;
    reply["redoDepth"] = figures.redo_depth;
    // Which steps those are: an undo or redo may name the one it means (see the edit command).
    reply["undoStep"] = step_identity(figures.undo_step);
    reply["redoStep"] = step_identity(figures.redo_step);
    // And what the windows that made them called them, so that each can say so.
    reply["undoLabel"] = step_label(figures.undo_label);
    reply["redoLabel"] = step_label(figures.redo_label);
}

// Whether the opened text is the document's text: nothing has been undone past or discarded since
// it was read, with no change on the undo stack.
bool opened_text_describes(bool opened_text_current, std::uint64_t undo_depth) {
    return opened_text_current && undo_depth == 0;
}

// The document text of a found session, and whether it is the opened text (the encoder writes
// only valid UTF-8; the opened text is as the user's file had it).
struct DocumentText {
    std::string text;
    bool opened = false;
};

std::vector<std::string> stones_path(const DocumentSession& session) {
    std::vector<std::string> path = session.body_path;
    path.emplace_back("stones");
    return path;
}

// `opened`: the opened text describes the document (opened_text_describes).
std::expected<DocumentText, std::string> document_text_of(DocumentSession& session, bool opened) {
    if (opened) return DocumentText{session.opened_text, true};
    const json* stones = session_stones_value(session);
    const SharedJsonArrayPtr shared = stones != nullptr ? session_shared_stones(session) : nullptr;
    if (!shared) {
        auto text = encode_ordered_project_json(*session.document, &session.order);
        if (!text) return std::unexpected(std::move(text.error()));
        return DocumentText{std::move(*text), false};
    }
    const OrderNode* stones_order = order_tree_get(session.order, stones_path(session));
    PrewrittenValue prewritten{stones, shared->text_size(), [&](std::string& out) {
                                   return append_shared_array_text(out, *shared, *stones, stones_order);
                               }};
    auto text = encode_ordered_project_json(*session.document, &session.order, prewritten);
    if (!text) return std::unexpected(std::move(text.error()));
    return DocumentText{std::move(*text), false};
}

std::expected<DocumentText, std::string> document_text_of(DocumentSession& session) {
    return document_text_of(session, opened_text_describes(session.opened_text_current, session.undo.size()));
}

// Runs `fill()`, which writes members of `object`, texts, numbers and booleans only. One that leaves
// by an exception empties the object first: freed whole, a value asks for room for its members'
// stack, which the want of memory that brought us here would deny inside a destructor, while its
// members alone are freed without asking for any.
template <class Fill>
decltype(auto) emptied_on_throw(json::object_t& object, Fill&& fill) {
    try {
        return std::forward<Fill>(fill)();
    } catch (...) {
        object.clear();
        throw;
    }
}

// The snapshot reply of a found session whose stacks show `figures`; `opened` as for document_text_of.
// `document_bytes`, where given, receives the length of the reply's document text.
std::expected<json, std::string> snapshot_reply(DocumentSession& session, std::uint64_t session_id,
                                                const StackFigures& figures, bool opened,
                                                std::size_t* document_bytes = nullptr) {
    auto text = document_text_of(session, opened);
    if (!text) return std::unexpected(std::move(text.error()));
    if (text->opened && !is_valid_utf8(text->text)) return fail("Invalid native project UTF8");
    if (document_bytes != nullptr) *document_bytes = text->text.size();
    json reply = json::object();
    emptied_on_throw(reply.get_ref<json::object_t&>(), [&] {
        describe_stacks(reply, session_id, figures);
        reply["documentText"] = std::move(text->text);
        reply["legacyGridCertified"] = snapshot_legacy_grid_certified(*session.document);
    });
    return reply;
}

void cancel_session_gestures(DocumentSessions& sessions, std::uint64_t session_id) {
    for (auto& [number, gesture] : sessions.gestures) {
        if (gesture && gesture->session == session_id) raise_cancel_flag(gesture->cancel);
    }
}

}  // namespace

const json* session_body_value(const DocumentSession& session) {
    if (!session.document) return nullptr;
    const json* current = session.document.get();
    for (const std::string& key : session.body_path) {
        if (!current->is_object()) return nullptr;
        const auto it = current->find(key);
        if (it == current->end()) return nullptr;
        current = &*it;
    }
    return current->is_object() ? current : nullptr;
}

const json* session_stones_value(const DocumentSession& session) {
    const json* body = session_body_value(session);
    if (body == nullptr) return nullptr;
    const auto it = body->find("stones");
    if (it == body->end() || !it->is_array()) return nullptr;
    return &*it;
}

std::optional<std::uint64_t> session_stones_text_size(const DocumentSession& session) {
    const json* stones = session_stones_value(session);
    if (stones == nullptr) return std::nullopt;
    if (session.shared_stones) return session.shared_stones->text_size();
    if (!session.opened_text_written || !session.opened_text_current || !session.undo.empty()) return std::nullopt;
    auto rest = ordered_project_json_size(*session.document, stones, 0);
    if (!rest || *rest > session.opened_text.size()) return std::nullopt;
    return session.opened_text.size() - *rest;
}

SharedJsonArrayPtr session_shared_stones(DocumentSession& session) {
    if (session.shared_stones) return session.shared_stones;
    const json* stones = session_stones_value(session);
    if (stones == nullptr) return nullptr;
    auto shared = share_json_array(*stones, order_tree_get(session.order, stones_path(session)));
    if (!shared) return nullptr;
    session.shared_stones = std::make_shared<const SharedJsonArray>(std::move(*shared));
    return session.shared_stones;
}

std::expected<PoisonableMutex::Guard, std::string> lock_document_sessions(DocumentSessionsState& state) {
    auto guard = state.mutex.lock();
    if (!guard) return fail(kSessionsLockUnavailable);
    return std::move(*guard);
}

std::expected<DocumentSession*, std::string> find_document_session(DocumentSessions& sessions, std::string_view owner,
                                                                   std::uint64_t session_id,
                                                                   std::uint64_t expected_revision) {
    const auto it = sessions.sessions.find(session_id);
    if (it == sessions.sessions.end()) return fail("Native document session unavailable");
    DocumentSession& session = it->second;
    if (session.owner != owner || session.revision != expected_revision)
        return fail(kSessionMismatch);
    return &session;
}

std::expected<DocumentSession, std::string> parse_native_document(std::string_view owner, std::string text) {
    if (owner.empty() || owner.size() > kMaxOwnerBytes || text.empty() || text.size() > kMaxDocumentTextBytes)
        return fail("Native document owner/size exceeded");
    DocumentSession session;
    session.document = std::make_shared<json>();
    // Value and order tree come from the same reading pass, so the tree cannot fail where the
    // value succeeded. A text that is not an object is refused below whatever it holds: it is
    // checked, not built.
    if (!read_json_with_order(text, *session.document, session.order, {.build_object_root_only = true},
                              &session.opened_text_written))
        return fail("Malformed native project JSON");
    auto body_path = check_document_format(*session.document);
    if (!body_path) {
        release_json_value(*session.document);
        return std::unexpected(std::move(body_path.error()));
    }
    session.owner = std::string(owner);
    session.opened_text = std::move(text);
    session.body_path = std::move(*body_path);
    return session;
}

namespace {

const RecordDecl<ReplacedSession, 2> kReplacedSession{
    "Replacing",
    {field<&ReplacedSession::session, read_u64>("session"),
     field<&ReplacedSession::expected_revision, read_u64>("expectedRevision")}};

}  // namespace

std::expected<ReplacedSession, std::string> read_replaced_session(const json& v, RepeatCursor at) {
    return kReplacedSession.read(v, at);
}

std::expected<std::uint64_t, std::string> insert_document_session(DocumentSessions& sessions, DocumentSession parsed,
                                                                   std::optional<ReplacedSession> replaced) {
    const std::uint64_t new_total = sessions.total_document_bytes + parsed.opened_text.size();
    std::size_t others = sessions.sessions.size();
    std::uint64_t counted_total = new_total;
    // One place taken at a time: while an earlier swap still holds both of its sessions, every
    // session counts in full.
    const bool within =
        sessions.sessions.size() <= kMaxLiveSessions && sessions.total_document_bytes <= kMaxOpenedDocumentBytes;
    if (replaced && within) {
        auto found = find_document_session(sessions, parsed.owner, replaced->session, replaced->expected_revision);
        if (found) {
            others -= 1;
            counted_total -= (*found)->opened_text.size();
        }
    }
    if (others >= kMaxLiveSessions || counted_total > kMaxOpenedDocumentBytes ||
        sessions.last_session_id >= kMaxPageIdentifier)
        return fail("Native document session budget exceeded");
    // The session's place is made first: an insert that fails there by an exception (no memory for
    // it) has changed nothing, so that its caller may give the lock back instead of poisoning it.
    const std::uint64_t id = sessions.last_session_id + 1;
    sessions.sessions.emplace(id, std::move(parsed));
    sessions.last_session_id = id;
    sessions.total_document_bytes = new_total;
    return id;
}

std::expected<json, std::string> open_document_session(DocumentSessions& sessions, std::string_view owner,
                                                       std::string_view text) {
    auto parsed = parse_native_document(owner, std::string(text));
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    parsed->saved_revision = parsed->revision;  // an opened text is held where it came from
    auto id = insert_document_session(sessions, std::move(*parsed));
    if (!id) return std::unexpected(std::move(id.error()));
    auto session = find_document_session(sessions, owner, *id, 0);
    if (!session) return std::unexpected(std::move(session.error()));
    json reply = json::object();
    describe_stacks(reply, *id, stack_figures(**session));
    reply["document"] = *(*session)->document;
    return reply;
}

std::expected<std::string, std::string> session_document_text(DocumentSessions& sessions, std::string_view owner,
                                                               std::uint64_t session_id, std::uint64_t revision) {
    auto found = find_document_session(sessions, owner, session_id, revision);
    if (!found) return std::unexpected(std::move(found.error()));
    auto text = document_text_of(**found);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::move(text->text);
}

std::expected<json, std::string> project_session_snapshot(DocumentSessions& sessions, std::string_view owner,
                                                          std::uint64_t session_id, std::uint64_t revision) {
    auto found = find_document_session(sessions, owner, session_id, revision);
    if (!found) return std::unexpected(std::move(found.error()));
    DocumentSession& session = **found;
    return snapshot_reply(session, session_id, stack_figures(session),
                          opened_text_describes(session.opened_text_current, session.undo.size()));
}

namespace {

// The ticket of `text`, written for the found session, once its verdict is taken.
std::expected<SaveTicket, std::string> checked_save_ticket(const DocumentSession& session, std::string text,
                                                           std::string_view owner, std::uint64_t session_id,
                                                           std::uint64_t revision) {
    auto format = validate_encoded_project_save(text, *session.document);
    if (!format) return std::unexpected(std::move(format.error()));
    SaveTicket ticket;
    ticket.owner = std::string(owner);
    ticket.text = std::move(text);
    ticket.format = std::move(*format);
    ticket.session = session_id;
    ticket.revision = revision;
    return ticket;
}

}  // namespace

std::expected<SaveTicket, std::string> session_save_text_g139(DocumentSessions& sessions, std::string_view owner,
                                                              std::uint64_t session_id, std::uint64_t revision) {
    auto found = find_document_session(sessions, owner, session_id, revision);
    if (!found) return std::unexpected(std::move(found.error()));
    DocumentSession& session = **found;
    auto text = document_text_of(session);
    if (!text) return std::unexpected(std::move(text.error()));
    // The text is the opened text the session's document was read from, or the document written out:
    // the document stands for the text read back, which for a large project would be a second tree
    // beside it, built under the sessions lock.
    return checked_save_ticket(session, std::move(text->text), owner, session_id, revision);
}

std::expected<SaveTicket, std::string> session_save_ticket(DocumentSessions& sessions, std::string_view owner,
                                                           std::uint64_t session_id, std::uint64_t revision,
                                                           const SessionSaveWriter& write) {
    auto found = find_document_session(sessions, owner, session_id, revision);
    if (!found) return std::unexpected(std::move(found.error()));
    const DocumentSession& session = **found;
    auto text = write(session);
    if (!text) return std::unexpected(std::move(text.error()));
    // The members the text holds besides the document's are none the checks read, so the document
    // stands for its contents as for the session's own text; its size is the file's.
    return checked_save_ticket(session, std::move(*text), owner, session_id, revision);
}

namespace {

// The text the command answers the snapshot reply with (reply_json_text's), `members` written in
// besides, its document text being `document_parts` joined. The value is emptied before it goes, its
// members one by one: its members are all texts, numbers and booleans, so it is then freed without
// asking for room, and nothing after the text is written can fail.
//
// The document text is escaped straight from its parts into the reply text: joined first, a large
// project's text would be one more copy of megabytes, held beside the reply while it is written. A
// reply the writer refuses that way (a member it cannot write, a part that is not UTF-8 alone) is
// made the ordinary way, whose fallback text is then the same as before. `part_escapes`, where
// given, holds each part's json_string_escape_bytes.
std::optional<JsonText> snapshot_reply_text_of_parts(DocumentSession& session, std::uint64_t session_id,
                                                     const StackFigures& figures,
                                                     std::span<const SnapshotMember> members,
                                                     std::span<const std::string_view> document_parts,
                                                     std::span<const std::size_t> part_escapes,
                                                     std::size_t* document_bytes) {
    json reply = json::object();
    json::object_t& object = reply.get_ref<json::object_t&>();
    return emptied_on_throw(object, [&]() -> std::optional<JsonText> {
        describe_stacks(reply, session_id, figures);
        json& document_text = reply["documentText"] = json::string_t();
        reply["legacyGridCertified"] = snapshot_legacy_grid_certified(*session.document);
        for (const SnapshotMember& member : members)
            std::visit([&](auto value) { object.insert_or_assign(std::string(member.name), json(value)); },
                       member.value);
        std::size_t text_size = 2;
        for (const std::string_view part : document_parts) text_size += part.size();
        if (document_bytes != nullptr) *document_bytes = text_size - 2;
        PrewrittenValue prewritten{&document_text, text_size, [&](std::string& out) {
                                       return part_escapes.empty()
                                                  ? append_json_string_of_parts(out, document_parts)
                                                  : append_json_string_of_parts(out, document_parts, part_escapes);
                                   }};
        auto text = encode_ordered_project_json(reply, nullptr, prewritten);
        object.clear();
        if (!text) return std::nullopt;
        return JsonText{std::move(*text)};
    });
}

// Where the opened text is the document's, the reply is written from the session's own copy of it:
// a copy of a large project's text would be held beside it (and beside the reply) while the reply
// is written.
std::optional<JsonText> opened_snapshot_reply_text(DocumentSession& session, std::uint64_t session_id,
                                                   const StackFigures& figures,
                                                   std::span<const SnapshotMember> members,
                                                   std::size_t* document_bytes) {
    const std::string_view opened_text = session.opened_text;
    return snapshot_reply_text_of_parts(session, session_id, figures, members,
                                        std::span<const std::string_view>(&opened_text, 1), {}, document_bytes);
}

// Where the stones are held in chunks whose texts the document text takes as they are, the reply
// is written from the text around the stones and the chunks' texts, never joined into the document
// text itself. Nothing where a chunk would be written anew.
std::optional<JsonText> chunked_snapshot_reply_text(DocumentSession& session, std::uint64_t session_id,
                                                    const StackFigures& figures,
                                                    std::span<const SnapshotMember> members,
                                                    std::size_t* document_bytes) {
    const json* stones = session_stones_value(session);
    if (stones == nullptr) return std::nullopt;
    const SharedJsonArrayPtr shared = session_shared_stones(session);
    if (!shared) return std::nullopt;
    const auto chunks = held_chunks(*shared, *stones, order_tree_get(session.order, stones_path(session)));
    if (!chunks) return std::nullopt;
    // The document's text with nothing in the stones' place: the text before and after them.
    std::size_t stones_at = 0;
    bool stones_met = false;
    PrewrittenValue around{stones, 0, [&](std::string& out) {
                               stones_at = out.size();
                               stones_met = true;
                               return true;
                           }};
    auto text = encode_ordered_project_json(*session.document, &session.order, around);
    if (!text || !stones_met) return std::nullopt;
    const std::string_view whole = *text;
    // Each part with its escapes: the chunks' as their texts were counted when written, the
    // separators have none, the text around the stones is counted here.
    std::vector<std::string_view> parts;
    std::vector<std::size_t> escapes;
    parts.reserve(2 * chunks->size() + 3);
    escapes.reserve(2 * chunks->size() + 3);
    const auto add = [&](std::string_view part, std::size_t part_escapes) {
        parts.push_back(part);
        escapes.push_back(part_escapes);
    };
    add(whole.substr(0, stones_at), json_string_escape_bytes(whole.substr(0, stones_at)));
    for (std::size_t k = 0; k < chunks->size(); ++k) {
        add(k == 0 ? std::string_view("[") : std::string_view(","), 0);
        add((*chunks)[k]->text, (*chunks)[k]->escapes);
    }
    add(chunks->empty() ? std::string_view("[]") : std::string_view("]"), 0);
    add(whole.substr(stones_at), json_string_escape_bytes(whole.substr(stones_at)));
    return snapshot_reply_text_of_parts(session, session_id, figures, members, parts, escapes, document_bytes);
}

// `document_bytes`, where given, receives the length of the reply's document text.
std::expected<JsonText, std::string> snapshot_reply_text(DocumentSession& session, std::uint64_t session_id,
                                                         const StackFigures& figures, bool opened,
                                                         std::span<const SnapshotMember> members,
                                                         std::size_t* document_bytes = nullptr) {
    if (opened) {
        if (!is_valid_utf8(session.opened_text)) return fail("Invalid native project UTF8");
        if (auto text = opened_snapshot_reply_text(session, session_id, figures, members, document_bytes))
            return std::move(*text);
    } else if (auto text = chunked_snapshot_reply_text(session, session_id, figures, members, document_bytes)) {
        return std::move(*text);
    }
    auto reply = snapshot_reply(session, session_id, figures, opened, document_bytes);
    if (!reply) return std::unexpected(std::move(reply.error()));
    json::object_t& object = reply->get_ref<json::object_t&>();
    return emptied_on_throw(object, [&]() -> std::expected<JsonText, std::string> {
        for (const SnapshotMember& member : members)
            std::visit([&](auto value) { object.insert_or_assign(std::string(member.name), json(value)); },
                       member.value);
        JsonText text{reply_json_text(*reply)};
        object.clear();
        return text;
    });
}

// Everything a commit may refuse on, before it writes anything: cancelled, the session gone or
// changed meanwhile.
std::expected<DocumentSession*, std::string> committable_session(DocumentSessions& sessions,
                                                                 const ProjectTransaction& transaction,
                                                                 const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail("Native project transaction cancelled");
    auto found = find_document_session(sessions, transaction.owner, transaction.session, transaction.expected_revision);
    if (!found) return std::unexpected(std::move(found.error()));
    return *found;
}

// Room for one more entry on a stack: the commit makes it before its first write, so that the push
// after the document has changed cannot fail. Undo and redo together hold no more than the undo
// queue's limit.
void make_stack_room(std::vector<HistoryEntry>& stack) {
    if (stack.size() < stack.capacity()) return;
    stack.reserve(std::max(stack.size() + 1, kUndoEntryLimit));
}

// Room for what a transaction pushes onto a stack, made before its first write: the undo queue's
// room and the entry's stored form for a change, one more place on the other stack for an undo or
// a redo. Changes nothing the session holds but the stacks' capacity.
UndoRoom make_transaction_room(DocumentSession& session, const ProjectTransaction& transaction) {
    switch (transaction.operation) {
        case TransactionOperation::no_change: break;
        case TransactionOperation::change: return make_undo_room(session, transaction.entry);
        case TransactionOperation::undo: make_stack_room(session.redo); break;
        case TransactionOperation::redo: make_stack_room(session.undo); break;
    }
    return {};
}

HistoryDirection transaction_direction(TransactionOperation operation) {
    return operation == TransactionOperation::undo ? HistoryDirection::backwards : HistoryDirection::forwards;
}

// The transaction's entry written to the document, completely or not at all; the stacks and the
// revision are left to count_transaction.
std::expected<void, std::string> write_transaction_document(DocumentSession& session,
                                                            const ProjectTransaction& transaction,
                                                            ReplacedValues* replaced) {
    if (transaction.operation == TransactionOperation::no_change) return {};
    return apply_history_entry(session, transaction.entry, transaction_direction(transaction.operation),
                               transaction.operation == TransactionOperation::change ? replaced : nullptr);
}

// The figures the session shows once count_transaction has counted a transaction whose entry is
// written to its document.
StackFigures committed_figures(const DocumentSession& session, const ProjectTransaction& transaction) {
    StackFigures figures = stack_figures(session);
    switch (transaction.operation) {
        case TransactionOperation::no_change: return figures;
        case TransactionOperation::change:
            figures.undo_depth -= undo_discards_before_push(session, transaction.entry.size);
            ++figures.undo_depth;
            figures.redo_depth = 0;
            figures.undo_step = session.last_step + 1;  // as count_transaction gives it
            figures.undo_label = transaction.entry.label;
            set_redo_top(figures, nullptr);
            break;
        case TransactionOperation::undo: {
            if (figures.undo_depth != 0) --figures.undo_depth;
            ++figures.redo_depth;
            // The step that moves is the session's, with its identity and label (count_transaction).
            const HistoryEntry* moved = entry_below_top(session.undo);
            set_redo_top(figures, moved != nullptr ? moved : &transaction.entry);
            set_undo_top(figures, entry_below_top(session.undo, 1));
            break;
        }
        case TransactionOperation::redo: {
            if (figures.redo_depth != 0) --figures.redo_depth;
            ++figures.undo_depth;
            const HistoryEntry* moved = entry_below_top(session.redo);
            set_undo_top(figures, moved != nullptr ? moved : &transaction.entry);
            set_redo_top(figures, entry_below_top(session.redo, 1));
            break;
        }
    }
    ++figures.revision;
    return figures;
}

// The commit itself, once the entry is written to the document: the stacks, the revision and the
// session's gestures. Nothing here can fail given the room made before the write.
std::uint64_t count_transaction(DocumentSessions& sessions, DocumentSession& session, ProjectTransaction transaction,
                                UndoRoom room) {
    switch (transaction.operation) {
        case TransactionOperation::no_change: return transaction.expected_revision;
        case TransactionOperation::change:
            session.redo.clear();
            transaction.entry.step = ++session.last_step;
            push_undo_with_discard(session, std::move(transaction.entry), std::move(room));
            break;
        case TransactionOperation::undo:
            // The step moves with its identity and label, whatever copy of it the caller replayed.
            if (!session.undo.empty()) {
                transaction.entry.step = session.undo.back().step;
                transaction.entry.label = std::move(session.undo.back().label);
                session.undo_bytes -= session.undo.back().size;
                session.undo.pop_back();
            }
            session.redo.push_back(std::move(transaction.entry));
            break;
        case TransactionOperation::redo:
            if (!session.redo.empty()) {
                transaction.entry.step = session.redo.back().step;
                transaction.entry.label = std::move(session.redo.back().label);
                session.redo.pop_back();
            }
            session.undo_bytes += transaction.entry.size;
            session.undo.push_back(std::move(transaction.entry));
            break;
    }
    ++session.revision;
    cancel_session_gestures(sessions, transaction.session);
    return session.revision;
}

// The commit's writes, on a session the checks above have found. Whatever may fail comes before the
// write (the stacks' room, the entry's stored form), the write changes the document completely or
// not at all, and nothing after it can fail: a commit that fails, by a refusal or an exception,
// leaves the session as it was.
std::expected<std::uint64_t, std::string> write_project_transaction(DocumentSessions& sessions,
                                                                    DocumentSession& session,
                                                                    ProjectTransaction transaction,
                                                                    ReplacedValues* replaced) {
    if (transaction.operation == TransactionOperation::no_change) return transaction.expected_revision;
    UndoRoom room = make_transaction_room(session, transaction);
    if (auto written = write_transaction_document(session, transaction, replaced); !written)
        return std::unexpected(std::move(written.error()));
    return count_transaction(sessions, session, std::move(transaction), std::move(room));
}

}  // namespace

std::expected<JsonText, std::string> project_session_snapshot_text(DocumentSessions& sessions, std::string_view owner,
                                                                   std::uint64_t session_id, std::uint64_t revision) {
    auto found = find_document_session(sessions, owner, session_id, revision);
    if (!found) return std::unexpected(std::move(found.error()));
    DocumentSession& session = **found;
    return snapshot_reply_text(session, session_id, stack_figures(session),
                               opened_text_describes(session.opened_text_current, session.undo.size()), {});
}

std::expected<std::uint64_t, std::string> commit_project_transaction(DocumentSessions& sessions,
                                                                     ProjectTransaction transaction,
                                                                     const CancelFlag& cancel,
                                                                     ReplacedValues* replaced) {
    auto session = committable_session(sessions, transaction, cancel);
    if (!session) return std::unexpected(std::move(session.error()));
    return write_project_transaction(sessions, **session, std::move(transaction), replaced);
}

std::expected<std::uint64_t, std::string> commit_project_transaction_guarded(PoisonableMutex::Guard& guard,
                                                                             DocumentSessions& sessions,
                                                                             ProjectTransaction transaction,
                                                                             const CancelFlag& cancel,
                                                                             ReplacedValues* replaced) {
    // The checks, their refusals, and the session's own copy of a document a job still views all
    // come before the first write, and the writes change the session completely or not at all: a
    // commit that fails by an exception (no memory for a sentence, a copy, an entry's room) has left
    // the session as it was, so the lock is given back instead of being poisoned.
    return release_on_throw(guard, [&]() -> std::expected<std::uint64_t, std::string> {
        auto session = committable_session(sessions, transaction, cancel);
        if (!session) return std::unexpected(std::move(session.error()));
        if (transaction.operation != TransactionOperation::no_change) own_session_document(**session);
        return write_project_transaction(sessions, **session, std::move(transaction), replaced);
    });
}

std::expected<JsonText, std::string> commit_and_snapshot_guarded(PoisonableMutex::Guard& guard,
                                                                 DocumentSessions& sessions,
                                                                 ProjectTransaction transaction,
                                                                 const CancelFlag& cancel, ReplacedValues* replaced,
                                                                 std::span<const SnapshotMember> members) {
    // Every failure below, by a refusal or an exception, leaves the session as it was; an exception
    // gives the lock back by hand and passes on.
    return release_on_throw(guard, [&]() -> std::expected<JsonText, std::string> {
        auto found = committable_session(sessions, transaction, cancel);
        if (!found) return std::unexpected(std::move(found.error()));
        DocumentSession& session = **found;
        const std::uint64_t session_id = transaction.session;
        if (transaction.operation == TransactionOperation::no_change) {
            return snapshot_reply_text(session, session_id, stack_figures(session),
                                       opened_text_describes(session.opened_text_current, session.undo.size()),
                                       members);
        }
        own_session_document(session);
        UndoRoom room = make_transaction_room(session, transaction);
        // What the write changes besides the document and its order, which writing the entry the
        // other way puts back.
        const std::uint64_t projection_revision = session.projection_revision;
        const SharedJsonArrayPtr shared_stones = session.shared_stones;
        if (auto written = write_transaction_document(session, transaction, replaced); !written)
            return std::unexpected(std::move(written.error()));
        // The answer's text is written from the written document with the figures the commit will
        // give it, and only then is the transaction counted, which cannot fail: the page is never
        // told of a failure after the project changed. A text that cannot be made takes the write
        // back.
        // The write back starts from the projection revision the session had: a write that took the
        // last projection identity must still find room to be taken back. A write back that fails
        // has left the written document, whose projection revision is the written one.
        auto take_back = [&]() -> bool {
            const std::uint64_t written_projection_revision = session.projection_revision;
            session.projection_revision = projection_revision;
            try {
                const HistoryDirection back = transaction_direction(transaction.operation) == HistoryDirection::forwards
                                                  ? HistoryDirection::backwards
                                                  : HistoryDirection::forwards;
                if (apply_history_entry(session, transaction.entry, back)) {
                    session.projection_revision = projection_revision;
                    session.shared_stones = shared_stones;
                    return true;
                }
            } catch (...) {
            }
            session.projection_revision = written_projection_revision;
            return false;
        };
        const StackFigures figures = committed_figures(session, transaction);
        std::expected<JsonText, std::string> reply;
        std::size_t document_bytes = 0;
        try {
            reply = snapshot_reply_text(session, session_id, figures,
                                        opened_text_describes(session.opened_text_current, figures.undo_depth),
                                        members, &document_bytes);
            // A document past the limit of a project file could be neither shown nor saved: the
            // page would refuse the answer and stay a revision behind, every later step stale.
            if (reply && document_bytes > kMaxDocumentTextBytes) reply = fail(kDocumentOverLimit);
        } catch (...) {
            // A write that cannot be taken back (no memory for that either) is counted, so that the
            // stacks still describe the document; the failure is answered all the same.
            if (!take_back()) count_transaction(sessions, session, std::move(transaction), std::move(room));
            throw;
        }
        if (!reply) {
            if (!take_back()) count_transaction(sessions, session, std::move(transaction), std::move(room));
            return reply;
        }
        count_transaction(sessions, session, std::move(transaction), std::move(room));
        return reply;
    });
}

std::expected<JsonText, std::string> commit_and_snapshot(DocumentSessionsState& state, ProjectTransaction transaction,
                                                         CancelFlag cancel, ReplacedValues* replaced,
                                                         std::span<const SnapshotMember> members) {
    auto guard = lock_document_sessions(state);
    if (!guard) return std::unexpected(std::move(guard.error()));
    return commit_and_snapshot_guarded(*guard, state.data, std::move(transaction), cancel, replaced, members);
}

std::expected<std::uint64_t, std::string> commit_transaction_locked(DocumentSessionsState& state,
                                                                    ProjectTransaction transaction, CancelFlag cancel,
                                                                    ReplacedValues* replaced) {
    auto guard = lock_document_sessions(state);
    if (!guard) return std::unexpected(std::move(guard.error()));
    return commit_project_transaction_guarded(*guard, state.data, std::move(transaction), cancel, replaced);
}

void cancel_on_session_close(DocumentSession& session, const CancelFlag& cancel) {
    std::erase_if(session.file_writers, [](const auto& writer) { return writer.expired(); });
    session.file_writers.push_back(cancel);
}

std::expected<void, std::string> close_document_session(DocumentSessions& sessions, std::string_view owner,
                                                        std::uint64_t session_id, std::uint64_t revision) {
    auto found = find_document_session(sessions, owner, session_id, revision);
    if (!found) return std::unexpected(std::move(found.error()));
    sessions.total_document_bytes -= (*found)->opened_text.size();
    for (const auto& writer : (*found)->file_writers) raise_cancel_flag(writer.lock());
    sessions.sessions.erase(session_id);
    std::erase_if(sessions.gestures, [&](auto& item) {
        if (!item.second || item.second->session != session_id) return false;
        raise_cancel_flag(item.second->cancel);
        return true;
    });
    return {};
}

bool document_sessions_have_unsaved_work(const DocumentSessions& sessions) {
    for (const auto& [id, session] : sessions.sessions) {
        if (!session.saved_revision || session.revision != *session.saved_revision) return true;
    }
    return false;
}

bool document_sessions_may_have_unsaved_work(DocumentSessionsState& state) {
    std::vector<SavedFileStamp> files;
    {
        auto attempt = state.mutex.try_lock();
        if (attempt.status != PoisonableMutex::TryStatus::acquired) return true;
        if (document_sessions_have_unsaved_work(state.data)) return true;
        try {
            for (const auto& [id, session] : state.data.sessions) {
                if (session.saved_file) files.push_back(*session.saved_file);
            }
        } catch (...) {
            return true;  // no memory to copy the stamps: nothing can be vouched for
        }
    }
    // Looked at outside the lock: a slow disk holds up no command. A session counted saved whose
    // file another program wrote or removed since holds the only copy of its project.
    return saved_files_may_have_changed(files);
}

std::expected<void, std::string> cancel_project_job(DocumentSessions& sessions, std::string_view owner,
                                                    std::uint64_t gesture_number) {
    const auto it = sessions.gestures.find(gesture_number);
    if (it == sessions.gestures.end() || !it->second || it->second->owner != owner)
        return fail("Native gesture owner/handle mismatch");
    raise_cancel_flag(it->second->cancel);
    sessions.gestures.erase(it);
    return {};
}

std::expected<void, std::string> check_transaction_cancelled(const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail("Native project transaction cancelled");
    return {};
}

std::expected<void, std::string> check_move_gesture_live(const MoveGesture& gesture, MonotonicInstant now) {
    if (is_cancelled(gesture.cancel)) return fail("Native project transaction cancelled");
    if (elapsed_since(gesture.started, now) >= kMoveGestureLifetime) return fail("Native gesture expired");
    return {};
}

std::expected<JsonText, std::string> snapshot_new_session(DocumentSessions& sessions, std::string_view owner,
                                                          std::uint64_t session_id,
                                                          std::span<const SnapshotMember> members) {
    // Only a session nobody has touched yet is taken back; a closed or changed one is left be. A
    // snapshot or text that fails by an exception (no memory) takes it back the same way, and
    // leaves the sessions as they were before the insert, but for the last id given, which stays
    // counted so that no id is given twice.
    std::expected<JsonText, std::string> snapshot;
    try {
        auto found = find_document_session(sessions, owner, session_id, 0);
        if (!found) return std::unexpected(std::move(found.error()));
        DocumentSession& session = **found;
        snapshot = snapshot_reply_text(session, session_id, stack_figures(session),
                                       opened_text_describes(session.opened_text_current, session.undo.size()),
                                       members);
    } catch (...) {
        (void)close_document_session(sessions, owner, session_id, 0);
        throw;
    }
    if (!snapshot) (void)close_document_session(sessions, owner, session_id, 0);
    return snapshot;
}

}  // namespace corv
