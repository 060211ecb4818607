#include "document/document_sessions.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <cmath>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/order_tree.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/reason.hpp"
#include "document/document_fixtures.hpp"
#include "document/save_validation.hpp"
#include "document/session_opening.hpp"
#include "document/shared_array.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::compact;
using test::reason;

// Whitespace and number spellings the compact writer would not reproduce.
const std::string kOpenedText =
    "{ \"format\": \"Corvenstead70Development\", \"version\": 1,\n"
    "  \"project\": { \"name\": \"Test\", \"options\": { \"width\": 100, \"height\": 80, \"diameter\": 2.80,\n"
    "    \"holeExtra\": 0.2, \"gap\": 0.6, \"density\": 100 },\n"
    "    \"layers\": [ { \"color\": \"#112233\" } ],\n"
    "    \"stones\": [ { \"x\": 5, \"y\": 5, \"color\": 0 } ] } }\n";

std::string padded(std::size_t total) {
    std::string text = kOpenedText;
    text.resize(total, ' ');
    return text;
}

std::uint64_t open(DocumentSessions& sessions, const std::string& owner = "owner", const std::string& text = kOpenedText) {
    return test::open_document_session(sessions, owner, text);
}

// A project-name change "Test" -> name, finished like every caller finishes it.
HistoryEntry rename_entry(const std::string& before, const std::string& after) {
    HistoryEntry entry;
    entry.target = HistoryTargetKind::project_name;
    entry.value_before = make_history_value(json(before));
    entry.value_after = make_history_value(json(after));
    entry.order_before = OrderNode::shared_leaf();
    entry.order_after = OrderNode::shared_leaf();
    return *record_session_history(std::move(entry));
}

// The entry a step of a table commits: a new rename for a change ("Name 1", "Name 2", ... as
// `names` counts), else a copy of the entry the undo or redo takes.
HistoryEntry entry_for(const DocumentSession& session, TransactionOperation operation, int& names) {
    switch (operation) {
        case TransactionOperation::change: {
            const std::string before = session.document->at("project").at("name").get<std::string>();
            return rename_entry(before, "Name " + std::to_string(++names));
        }
        case TransactionOperation::undo: return session.undo.back();
        case TransactionOperation::redo: return session.redo.back();
        case TransactionOperation::no_change: break;
    }
    return {};
}

ProjectTransaction transaction(TransactionOperation op, HistoryEntry entry, std::uint64_t session,
                               std::uint64_t revision, const std::string& owner = "owner") {
    return ProjectTransaction{op, std::move(entry), owner, session, revision};
}

std::string text_of(DocumentSessions& sessions, std::uint64_t id) {
    const std::uint64_t revision = sessions.sessions.at(id).revision;
    return session_document_text(sessions, "owner", id, revision).value_or("<failed>");
}

TEST(DocumentSessions, AtMostFourLiveAndIdsAreNeverReused) {
    DocumentSessions sessions;
    for (std::uint64_t expected = 1; expected <= 4; ++expected) EXPECT_EQ(open(sessions), expected);
    auto parsed = parse_native_document("owner", kOpenedText);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(reason(insert_document_session(sessions, std::move(*parsed))), "Native document session budget exceeded");
    EXPECT_EQ(sessions.total_document_bytes, 4 * kOpenedText.size());

    ASSERT_TRUE(close_document_session(sessions, "owner", 2, 0));
    EXPECT_EQ(sessions.total_document_bytes, 3 * kOpenedText.size());
    EXPECT_EQ(open(sessions), 5u);
}

TEST(DocumentSessions, OpenedBytesBudgetIsInclusive) {
    // 60,000,000 + 36,000,000 = exactly the budget; one more byte is refused.
    DocumentSessions sessions;
    open(sessions, "owner", padded(60'000'000));
    auto over = parse_native_document("owner", padded(36'000'001));
    ASSERT_TRUE(over);
    EXPECT_EQ(reason(insert_document_session(sessions, std::move(*over))), "Native document session budget exceeded");
    EXPECT_EQ(sessions.sessions.size(), 1u);
    EXPECT_EQ(open(sessions, "owner", padded(36'000'000)), 2u);
    EXPECT_EQ(sessions.total_document_bytes, 96'000'000u);
}

// A project opened to take the place of the caller's own session gets that session's place and
// bytes in the budget's count, and only that one's: the earlier session stays live until the
// caller closes it.
TEST(DocumentSessions, AnInsertTakingThePlaceOfTheCallersSessionCountsItsRoomAsFree) {
    const std::string large = padded(50'000'000);
    struct Case {
        const char* what;
        std::string first_owner;
        std::optional<ReplacedSession> replaced;
        bool accepted;
    };
    const Case cases[] = {
        {"nothing replaced", "owner", std::nullopt, false},
        {"the caller's own session at its revision", "owner", ReplacedSession{1, 0}, true},
        {"its own session at another revision", "owner", ReplacedSession{1, 1}, false},
        {"another owner's session", "other", ReplacedSession{1, 0}, false},
        {"a session that is not there", "owner", ReplacedSession{7, 0}, false},
    };
    for (const Case& c : cases) {
        DocumentSessions sessions;
        ASSERT_EQ(open(sessions, c.first_owner, large), 1u);
        auto parsed = parse_native_document("owner", large);
        ASSERT_TRUE(parsed);
        auto id = insert_document_session(sessions, std::move(*parsed), c.replaced);
        if (c.accepted) EXPECT_EQ(id.value_or(0), 2u) << c.what;
        else EXPECT_EQ(reason(id), "Native document session budget exceeded") << c.what;
        EXPECT_TRUE(sessions.sessions.contains(1)) << c.what;
        EXPECT_EQ(sessions.sessions.size(), c.accepted ? 2u : 1u) << c.what;
        EXPECT_EQ(sessions.total_document_bytes, (c.accepted ? 2u : 1u) * large.size()) << c.what;
    }
}

// While one swap holds both of its sessions every session counts in full: the live sessions pass
// the budget by one session's place and bytes at most, whatever a caller names.
TEST(DocumentSessions, OnlySessionsWithinTheBudgetLeaveTheirPlaceToAnother) {
    DocumentSessions places;
    for (std::uint64_t expected = 1; expected <= 4; ++expected) EXPECT_EQ(open(places), expected);
    auto fifth = parse_native_document("owner", kOpenedText);
    ASSERT_TRUE(fifth);
    EXPECT_EQ(insert_document_session(places, std::move(*fifth), ReplacedSession{4, 0}).value_or(0), 5u);
    auto sixth = parse_native_document("owner", kOpenedText);
    ASSERT_TRUE(sixth);
    EXPECT_EQ(reason(insert_document_session(places, std::move(*sixth), ReplacedSession{5, 0})),
              "Native document session budget exceeded");
    EXPECT_EQ(places.sessions.size(), 5u);

    DocumentSessions bytes;
    open(bytes, "owner", padded(50'000'000));
    auto second = parse_native_document("owner", padded(50'000'000));
    ASSERT_TRUE(second);
    ASSERT_EQ(insert_document_session(bytes, std::move(*second), ReplacedSession{1, 0}).value_or(0), 2u);
    for (const std::uint64_t named : {1u, 2u}) {
        auto third = parse_native_document("owner", padded(40'000'000));
        ASSERT_TRUE(third);
        EXPECT_EQ(reason(insert_document_session(bytes, std::move(*third), ReplacedSession{named, 0})),
                  "Native document session budget exceeded")
            << named;
    }
    // Once the caller has closed the earlier one, the next swap is open again.
    ASSERT_TRUE(close_document_session(bytes, "owner", 1, 0));
    auto third = parse_native_document("owner", padded(50'000'000));
    ASSERT_TRUE(third);
    EXPECT_EQ(insert_document_session(bytes, std::move(*third), ReplacedSession{2, 0}).value_or(0), 3u);
    EXPECT_EQ(bytes.total_document_bytes, 100'000'000u);
}

TEST(DocumentSessions, SessionIdsStopAtTheLargestPageIdentifier) {
    DocumentSessions sessions;
    sessions.last_session_id = kMaxPageIdentifier - 1;
    EXPECT_EQ(open(sessions), kMaxPageIdentifier);
    ASSERT_TRUE(close_document_session(sessions, "owner", kMaxPageIdentifier, 0));
    auto parsed = parse_native_document("owner", kOpenedText);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(reason(insert_document_session(sessions, std::move(*parsed))), "Native document session budget exceeded");
}

TEST(DocumentSessions, ParseLimitsAndSentences) {
    struct Case {
        std::string owner;
        std::string text;
        std::string expected;  // "" when accepted
    };
    const Case cases[] = {
        {std::string(128, 'o'), kOpenedText, ""},
        {std::string(129, 'o'), kOpenedText, "Native document owner/size exceeded"},
        {"", kOpenedText, "Native document owner/size exceeded"},
        {"owner", "", "Native document owner/size exceeded"},
        {"owner", padded(60'000'001), "Native document owner/size exceeded"},
        {"owner", "{\"format\": ", "Malformed native project JSON"},
        {"owner", kOpenedText + "x", "Malformed native project JSON"},
        {"owner", "{\"version\": 1, \"stones\": []}", "Missing native project format"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_native_document(c.owner, c.text);
        EXPECT_EQ(reason(parsed), c.expected) << c.owner.size() << " " << c.text.substr(0, 20);
    }
    auto big = parse_native_document("owner", padded(60'000'000));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->body_path, std::vector<std::string>{"project"});
    EXPECT_EQ(big->opened_text.size(), 60'000'000u);
}

TEST(DocumentSessions, LookupSentencesComeInOrder) {
    DocumentSessions sessions;
    const auto id = open(sessions);
    EXPECT_EQ(reason(find_document_session(sessions, "stranger", id + 7, 0)), "Native document session unavailable");
    EXPECT_EQ(reason(find_document_session(sessions, "stranger", id, 0)), "Native document owner or revision mismatch");
    EXPECT_EQ(reason(find_document_session(sessions, "owne", id, 0)), "Native document owner or revision mismatch");
    EXPECT_EQ(reason(find_document_session(sessions, "owner", id, 1)), "Native document owner or revision mismatch");
    EXPECT_TRUE(find_document_session(sessions, "owner", id, 0));
}

TEST(DocumentSessions, FreshSnapshotIsTheOpenedTextByteForByte) {
    DocumentSessions sessions;
    const auto id = open(sessions);
    auto snapshot = project_session_snapshot(sessions, "owner", id, 0);
    ASSERT_TRUE(snapshot) << reason(snapshot);
    EXPECT_EQ((*snapshot)["documentText"], kOpenedText);
    EXPECT_EQ((*snapshot)["schema"], 1);
    EXPECT_EQ((*snapshot)["algorithm"], "project-authority-g138-v1");
    EXPECT_EQ((*snapshot)["session"], id);
    EXPECT_EQ((*snapshot)["revision"], 0);
    EXPECT_EQ((*snapshot)["projectionRevision"], 0);
    EXPECT_EQ((*snapshot)["canUndo"], false);
    EXPECT_EQ((*snapshot)["canRedo"], false);
    EXPECT_EQ((*snapshot)["undoDepth"], 0);
    EXPECT_EQ((*snapshot)["redoDepth"], 0);
    EXPECT_EQ((*snapshot)["undoStep"], nullptr);
    EXPECT_EQ((*snapshot)["redoStep"], nullptr);
    EXPECT_EQ((*snapshot)["undoLabel"], nullptr);
    EXPECT_EQ((*snapshot)["redoLabel"], nullptr);
    EXPECT_EQ((*snapshot)["legacyGridCertified"], false);
    EXPECT_EQ(snapshot->size(), 15u);
}

// The new session's reply text is written from the opened text itself: it stays the snapshot's
// reply text to the byte, for texts with escapes and beyond ASCII, with members of both kinds, and
// with a member the writer refuses (the library's text with replacement characters then).
TEST(DocumentSessions, NewSessionReplyTextIsTheSnapshotsReplyText) {
    auto named = [](const std::string& name) {
        std::string text = kOpenedText;
        text.replace(text.find("\"Test\""), 6, name);
        return text;
    };
    const std::string not_utf8 = "a\xff";
    struct Case {
        const char* label;
        std::string text;
        std::vector<SnapshotMember> members;
    };
    const Case cases[] = {
        {"as opened", kOpenedText, {}},
        {"escapes", named(R"("T\"e\\s\u00e9\n\t\u0001t")"), {}},
        {"beyond ASCII", named("\"T\xc3\xa9st \xe2\x82\xac \xf0\x9f\x92\x8e\""), {{"job", std::uint64_t{7}}, {"status", "ok"}}},
        {"a refused member", kOpenedText, {{"note", std::string_view(not_utf8)}}},
        {"escaped controls, a pair and a solidus", named(R"("\u0000\u001f\u007f\ud83d\udc8e\/\b\f\r")"), {}},
        {"no stones", [] {
             std::string text = kOpenedText;
             const std::string stones = R"([ { "x": 5, "y": 5, "color": 0 } ])";
             text.replace(text.find(stones), stones.size(), "[]");
             return text;
         }(), {}},
        // Escaped in pieces by workers: quotes, backslashes and sequences of every length across the
        // pieces' edges.
        {"a text of megabytes", [] {
             std::string text = kOpenedText;
             std::string art = "\"data:";
             while (art.size() < 3'000'000) art += "\\\"q\xc3\xa9\xe2\x82\xac\xf0\x9f\x92\x8e\\n";
             art += '"';
             text.insert(text.find("\"version\""), "\"art\": " + art + ", ");
             return text;
         }(), {{"libraryItemName", "x"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DocumentSessions sessions;
        const auto id = open(sessions, "owner", c.text);
        auto snapshot = project_session_snapshot(sessions, "owner", id, 0);
        ASSERT_TRUE(snapshot) << reason(snapshot);
        EXPECT_EQ((*snapshot)["documentText"], c.text);
        for (const SnapshotMember& member : c.members)
            std::visit([&](auto value) { (*snapshot)[std::string(member.name)] = json(value); }, member.value);
        auto text = snapshot_new_session(sessions, "owner", id, c.members);
        ASSERT_TRUE(text) << reason(text);
        EXPECT_EQ(text->text, reply_json_text(*snapshot));
    }
}

// After a change the snapshot's reply text is written from the text around the stones and the
// stones' chunks, escaped straight into the reply: it stays the reply text of the snapshot holding
// the document text, to the byte, for stones in one chunk and in many (a few, and more than the
// chunks copied by workers), none, texts with escapes and beyond ASCII in the stones and around
// them, and a document of megabytes escaped in pieces across the chunks' edges; and where the
// chunks' escape counts are wrong, the same text made the ordinary way.
TEST(DocumentSessions, ChangedSnapshotReplyTextIsTheSnapshotsReplyText) {
    const auto project_text = [](std::size_t stones, const std::string& note) {
        json document = json::parse(kOpenedText);
        json& list = document["project"]["stones"] = json::array();
        for (std::size_t i = 0; i < stones; ++i) {
            json stone{{"x", 1.5 + static_cast<double>(i % 40)}, {"y", 2.0 + static_cast<double>(i / 40)}, {"color", 0}};
            if (!note.empty()) stone["note"] = note + std::to_string(i);
            list.push_back(std::move(stone));
        }
        document["project"]["artist"] = "Zo\u00eb \"Q\" \\ \U0001F48E";
        return document.dump();
    };
    std::string long_note = "\"";
    while (long_note.size() < 600) long_note += "r\u00e9\"\\\U0001F48E";
    struct Case {
        const char* label;
        std::string text;
    };
    const Case cases[] = {
        {"one chunk", project_text(3, "")},
        {"a few chunks", project_text(300, "a \"q\"")},
        {"more chunks than one thread copies", project_text(2200, "")},
        {"no stones", project_text(0, "")},
        {"a document of megabytes", project_text(2600, long_note)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DocumentSessions sessions;
        const auto id = open(sessions, "owner", c.text);
        ASSERT_EQ(commit_project_transaction(sessions, transaction(TransactionOperation::change, rename_entry("Test", "R\u00e9\"n"), id, 0),
                                             make_cancel_flag()),
                  1u);
        // The text first, before anything has held the stones in chunks.
        auto text = project_session_snapshot_text(sessions, "owner", id, 1);
        ASSERT_TRUE(text) << reason(text);
        auto snapshot = project_session_snapshot(sessions, "owner", id, 1);
        ASSERT_TRUE(snapshot) << reason(snapshot);
        ASSERT_NE((*snapshot)["documentText"].get<std::string>(), c.text);
        EXPECT_TRUE(text->text == reply_json_text(*snapshot));
        EXPECT_EQ(json::parse(text->text)["documentText"], (*snapshot)["documentText"]);

        // Chunks whose escape counts are too low, as a fault where they were counted would leave
        // them: the reply is made the ordinary way, the same text.
        DocumentSession& session = sessions.sessions.at(id);
        const SharedJsonArrayPtr held = session_shared_stones(session);
        ASSERT_TRUE(held);
        SharedJsonArray miscounted;
        for (const ArrayChunkPtr& chunk : held->chunks()) {
            auto copy = std::make_shared<ArrayChunk>(*chunk);
            copy->escapes = 0;
            miscounted.push_chunk(std::move(copy));
        }
        session.shared_stones = std::make_shared<const SharedJsonArray>(std::move(miscounted));
        auto again = project_session_snapshot_text(sessions, "owner", id, 1);
        ASSERT_TRUE(again) << reason(again);
        EXPECT_TRUE(again->text == text->text);
    }
}

TEST(DocumentSessions, OpenReplyCarriesTheDocument) {
    DocumentSessions sessions;
    auto reply = open_document_session(sessions, "owner", kOpenedText);
    ASSERT_TRUE(reply) << reason(reply);
    EXPECT_EQ((*reply)["document"]["project"]["name"], "Test");
    EXPECT_FALSE(reply->contains("documentText"));
    EXPECT_EQ(compact(*reply).substr(0, 40), R"({"algorithm":"project-authority-g138-v1")");
    EXPECT_EQ(reason(open_document_session(sessions, "owner", "[1]")), "Invalid native project envelope");
    // Values other than objects are refused alike whatever they hold, and texts that are not JSON
    // as such.
    for (const auto& [text, failure] : {std::pair{" [\"\",{},[]] ", "Invalid native project envelope"},
                                        std::pair{"\"project\"", "Invalid native project envelope"},
                                        std::pair{"[\"\",", "Malformed native project JSON"},
                                        std::pair{"[1] {}", "Malformed native project JSON"}}) {
        EXPECT_EQ(reason(open_document_session(sessions, "owner", text)), failure) << text;
    }
    EXPECT_EQ(sessions.sessions.size(), 1u);
}

TEST(DocumentSessions, ChangeUndoRedoMoveBetweenOpenedAndCompactText) {
    DocumentSessions sessions;
    const auto id = open(sessions);
    const HistoryEntry entry = rename_entry("Test", "Renamed");
    const CancelFlag cancel = make_cancel_flag();

    ASSERT_EQ(commit_project_transaction(sessions, transaction(TransactionOperation::change, entry, id, 0), cancel), 1u);
    const std::string changed = text_of(sessions, id);
    EXPECT_NE(changed.find("\"name\":\"Renamed\""), std::string::npos);
    EXPECT_EQ(changed.rfind(R"({"format":"Corvenstead70Development","version":1,"project":{)", 0), 0u);

    ASSERT_EQ(commit_project_transaction(sessions, transaction(TransactionOperation::undo, entry, id, 1), cancel), 2u);
    EXPECT_EQ(text_of(sessions, id), kOpenedText);
    auto snapshot = project_session_snapshot(sessions, "owner", id, 2);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ((*snapshot)["canUndo"], false);
    EXPECT_EQ((*snapshot)["canRedo"], true);

    ASSERT_EQ(commit_project_transaction(sessions, transaction(TransactionOperation::redo, entry, id, 2), cancel), 3u);
    EXPECT_EQ(text_of(sessions, id), changed);
    EXPECT_EQ(sessions.sessions.at(id).undo.size(), 1u);
    EXPECT_TRUE(sessions.sessions.at(id).redo.empty());
    EXPECT_EQ(sessions.sessions.at(id).projection_revision, 0u);  // name entries never replace the body
}

// Every committed change is a step the session names by an identity it never gives again; the step
// keeps it through undos and redos, whatever copy of its entry the caller replays. The snapshot
// names the steps an undo and a redo would take next, so a window can tell a step it never showed
// from its own where the documents are equal.
TEST(DocumentSessions, EveryChangeIsAStepKnownByItsIdentity) {
    DocumentSessions sessions;
    const auto id = open(sessions);
    const CancelFlag cancel = make_cancel_flag();
    struct Step {
        TransactionOperation operation;
        json undo_step, redo_step;  // the snapshot's after the step
    };
    using Op = TransactionOperation;
    const Step steps[] = {
        {Op::change, 1, nullptr},
        {Op::change, 2, nullptr},
        {Op::undo, 1, 2},
        {Op::undo, nullptr, 1},
        {Op::redo, 1, 2},
        {Op::change, 3, nullptr},  // the undone step 2 is gone, and its identity with it
        {Op::undo, 1, 3},
        {Op::redo, 3, nullptr},
        {Op::no_change, 3, nullptr},
    };
    std::uint64_t revision = 0;
    int names = 0;
    for (const Step& step : steps) {
        DocumentSession& session = sessions.sessions.at(id);
        SCOPED_TRACE(revision);
        HistoryEntry entry = entry_for(session, step.operation, names);
        // A copy that lost its identity still moves the step that has it.
        if (step.operation == Op::undo) entry.step = 0;
        auto committed = commit_project_transaction(sessions, transaction(step.operation, entry, id, revision), cancel);
        ASSERT_TRUE(committed) << reason(committed);
        revision = *committed;
        auto snapshot = project_session_snapshot(sessions, "owner", id, revision);
        ASSERT_TRUE(snapshot) << reason(snapshot);
        EXPECT_EQ(json::array({(*snapshot)["undoStep"], (*snapshot)["redoStep"]}),
                  json::array({step.undo_step, step.redo_step}));
    }
    // The oldest steps a full queue discards take their identities along; the newest keep theirs.
    for (int i = 0; i < 26; ++i) {
        const std::string before = sessions.sessions.at(id).document->at("project").at("name").get<std::string>();
        auto committed = commit_project_transaction(
            sessions, transaction(Op::change, rename_entry(before, "More " + std::to_string(i)), id, revision), cancel);
        ASSERT_TRUE(committed) << reason(committed);
        revision = *committed;
    }
    const DocumentSession& session = sessions.sessions.at(id);
    ASSERT_EQ(session.undo.size(), kUndoEntryLimit);
    EXPECT_EQ(session.undo.front().step, 5u);
    EXPECT_EQ(session.undo.back().step, 29u);
}

// A step keeps the label it was committed with through its undos and redos, whatever copy of its
// entry the caller replays, and loses it only with the step (a new change drops the redo list, a
// full queue its oldest entries). The answer of a commit names the next steps' labels as the
// session's snapshot then does.
TEST(DocumentSessions, AStepKeepsItsLabelThroughUndoRedoAndDiscard) {
    DocumentSessionsState state;
    const auto id = open(state.data);
    const CancelFlag cancel = make_cancel_flag();
    using Op = TransactionOperation;
    struct Step {
        Op operation;
        const char* label;  // given with the transaction
        json undo_label, redo_label;  // the answer's and the snapshot's after the step
    };
    const Step steps[] = {
        {Op::change, "delete 1 stone", "delete 1 stone", nullptr},
        {Op::change, "", nullptr, nullptr},  // an unlabelled step
        {Op::undo, "", "delete 1 stone", nullptr},
        {Op::undo, "", nullptr, "delete 1 stone"},
        {Op::redo, "other", "delete 1 stone", nullptr},  // a redo keeps the step's own label
        {Op::change, "rename", "rename", nullptr},       // the unlabelled step is gone
        {Op::undo, "", "delete 1 stone", "rename"},
        {Op::no_change, "ignored", "delete 1 stone", "rename"},
        {Op::redo, "", "rename", nullptr},
    };
    std::uint64_t revision = 0;
    int names = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(revision);
        DocumentSession& session = state.data.sessions.at(id);
        HistoryEntry entry = entry_for(session, step.operation, names);
        // A replayed copy that lost its label, or carries another, still moves the step's own.
        entry.label = step.label;
        auto answered = commit_and_snapshot(state, transaction(step.operation, std::move(entry), id, revision), cancel);
        ASSERT_TRUE(answered) << reason(answered);
        const json reply = json::parse(answered->text);
        revision = reply["revision"].get<std::uint64_t>();
        auto snapshot = project_session_snapshot(state.data, "owner", id, revision);
        ASSERT_TRUE(snapshot) << reason(snapshot);
        const json expected = json::array({step.undo_label, step.redo_label});
        EXPECT_EQ(json::array({reply["undoLabel"], reply["redoLabel"]}), expected) << "answer";
        EXPECT_EQ(json::array({(*snapshot)["undoLabel"], (*snapshot)["redoLabel"]}), expected) << "snapshot";
    }
    // The oldest steps a full queue discards take their labels along.
    for (int i = 0; i < static_cast<int>(kUndoEntryLimit); ++i) {
        const std::string before =
            state.data.sessions.at(id).document->at("project").at("name").get<std::string>();
        HistoryEntry entry = rename_entry(before, "More " + std::to_string(i));
        entry.label = "more " + std::to_string(i);
        auto committed = commit_project_transaction(state.data, transaction(Op::change, std::move(entry), id, revision),
                                                    cancel);
        ASSERT_TRUE(committed) << reason(committed);
        revision = *committed;
    }
    const DocumentSession& session = state.data.sessions.at(id);
    ASSERT_EQ(session.undo.size(), kUndoEntryLimit);
    EXPECT_EQ(session.undo.front().label, "more 0");
    EXPECT_EQ(session.undo.back().label, "more 24");
}

TEST(DocumentSessions, AfterTheOldestEntryIsDiscardedTheTextStaysCompact) {
    DocumentSessions sessions;
    const auto id = open(sessions);
    const CancelFlag cancel = make_cancel_flag();
    std::string previous = "Test";
    for (int i = 1; i <= 26; ++i) {
        const std::string next = "Name " + std::to_string(i);
        auto committed = commit_project_transaction(
            sessions, transaction(TransactionOperation::change, rename_entry(previous, next), id, i - 1), cancel);
        ASSERT_TRUE(committed) << reason(committed);
        previous = next;
    }
    DocumentSession& session = sessions.sessions.at(id);
    EXPECT_EQ(session.undo.size(), 25u);
    EXPECT_FALSE(session.opened_text_current);
    for (std::uint64_t revision = 26; !session.undo.empty(); ++revision) {
        HistoryEntry newest = session.undo.back();
        ASSERT_TRUE(commit_project_transaction(sessions, transaction(TransactionOperation::undo, newest, id, revision), cancel));
    }
    // The document is back to "Name 1", still not the opened one; and even so it is re-encoded.
    const std::string text = text_of(sessions, id);
    EXPECT_NE(text, kOpenedText);
    EXPECT_NE(text.find("\"name\":\"Name 1\""), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

// The body replaced whole by one whose name no snapshot can write, built by hand: recording would
// refuse such a value, but a written document the snapshot refuses must be taken back all the same.
// `unanswerable_after`: the way of a change and a redo (forwards), else the undo's. Writing it either way replaces
// the body, which moves the projection revision and drops the stones' shared form.
HistoryEntry unanswerable_body_entry(DocumentSession& session, const json& name, bool unanswerable_after) {
    const json& body = (*session.document)["project"];
    json unanswerable = body;
    unanswerable["name"] = name;
    HistoryEntry entry;
    entry.target = HistoryTargetKind::body;
    entry.value_before = make_history_value(unanswerable_after ? body : unanswerable);
    entry.value_after = make_history_value(unanswerable_after ? unanswerable : body);
    entry.order_before = std::make_shared<OrderNode>(*order_tree_get(session.order, session.body_path));
    entry.order_after = entry.order_before;
    entry.size = 10;
    return entry;
}

// A commit whose snapshot cannot be made answers the failure and writes its entry back, the other
// way for a change and the same way for an undo: the session is as it was, its projection revision
// and its stones' shared form the very same.
TEST(DocumentSessions, ACommitWhoseSnapshotIsRefusedLeavesTheSessionAsItWas) {
    struct Case {
        const char* name;
        TransactionOperation operation;
        json unanswerable;  // the name the written document would hold
        std::uint64_t projection_revision = 7;
    };
    const Case cases[] = {
        {"a change to invalid UTF-8", TransactionOperation::change, json(std::string("Bad \xFF"))},
        {"a change to a number that is not finite", TransactionOperation::change, json(std::nan(""))},
        {"an undo to invalid UTF-8", TransactionOperation::undo, json(std::string("Bad \xFF"))},
        {"a redo to invalid UTF-8", TransactionOperation::redo, json(std::string("Bad \xFF"))},
        // The write takes the last projection identity; writing it back must still find room.
        {"a change at the last projection identity", TransactionOperation::change, json(std::string("Bad \xFF")),
         kMaxPageIdentifier - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DocumentSessionsState state;
        const auto id = open(state.data);
        const CancelFlag cancel = make_cancel_flag();
        // Two changes on the undo stack and one on the redo stack, so that every stack has something
        // a wrong count would move and an undo does not reach the opened text.
        const char* names[] = {"Test", "Renamed", "Again", "Third"};
        for (std::uint64_t i = 0; i < 3; ++i) {
            ASSERT_EQ(commit_project_transaction(state.data, transaction(TransactionOperation::change,
                                                                         rename_entry(names[i], names[i + 1]), id, i),
                                                 cancel),
                      i + 1);
        }
        ASSERT_EQ(commit_project_transaction(state.data, transaction(TransactionOperation::undo,
                                                                     state.data.sessions.at(id).undo.back(), id, 3),
                                             cancel),
                  4u);
        DocumentSession& session = state.data.sessions.at(id);
        session.projection_revision = c.projection_revision;
        const std::string text = text_of(state.data, id);
        ASSERT_NE(session.shared_stones, nullptr) << "the snapshot made the stones' shared form";
        const SharedJsonArrayPtr shared_stones = session.shared_stones;
        const std::uint64_t undo_bytes = session.undo_bytes;

        HistoryEntry entry =
            unanswerable_body_entry(session, c.unanswerable, c.operation != TransactionOperation::undo);
        auto answered = commit_and_snapshot(state, transaction(c.operation, std::move(entry), id, 4), cancel);
        EXPECT_FALSE(answered) << "a snapshot of the written document";
        EXPECT_FALSE(state.mutex.poisoned());
        EXPECT_EQ(session.revision, 4u);
        EXPECT_EQ(session.undo.size(), 2u);
        EXPECT_EQ(session.redo.size(), 1u);
        EXPECT_EQ(session.undo_bytes, undo_bytes);
        EXPECT_EQ(session.projection_revision, c.projection_revision);
        EXPECT_EQ(session.shared_stones.get(), shared_stones.get());
        EXPECT_EQ(text_of(state.data, id), text);
        EXPECT_EQ((*session.document)["project"]["name"], "Again");
    }
}

// At the undo queue's limits a change discards the oldest entry when it is counted; one whose
// snapshot is refused is never counted and discards nothing: the queue still reaches back to the
// opened document, and its bytes are as they were.
TEST(DocumentSessions, ACommitRefusedAtTheUndoQueuesLimitsDiscardsNothing) {
    struct Case {
        const char* name;
        std::size_t entries;      // the renames on the queue before the refused change
        std::uint64_t entry_size;  // each one's size, the refused change's too
    };
    const Case cases[] = {
        {"a full queue", kUndoEntryLimit, 10},
        // 19 entries of this size fit the limit, and a 20th would make the oldest go.
        {"the byte limit", 19, kUndoByteLimit / 20 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DocumentSessionsState state;
        const auto id = open(state.data);
        const CancelFlag cancel = make_cancel_flag();
        std::string name = "Test";
        for (std::uint64_t i = 0; i < c.entries; ++i) {
            const std::string next = "Name " + std::to_string(i);
            HistoryEntry entry = rename_entry(name, next);
            entry.size = c.entry_size;
            ASSERT_EQ(commit_project_transaction(state.data, transaction(TransactionOperation::change,
                                                                         std::move(entry), id, i),
                                                 cancel),
                      i + 1);
            name = next;
        }
        DocumentSession& session = state.data.sessions.at(id);
        ASSERT_TRUE(session.opened_text_current) << "nothing discarded yet";
        const std::string text = text_of(state.data, id);
        const std::uint64_t undo_bytes = session.undo_bytes;

        HistoryEntry entry = unanswerable_body_entry(session, json(std::string("Bad \xFF")), true);
        entry.size = c.entry_size;
        EXPECT_FALSE(commit_and_snapshot(state, transaction(TransactionOperation::change, std::move(entry), id,
                                                            c.entries),
                                         cancel));
        EXPECT_FALSE(state.mutex.poisoned());
        EXPECT_EQ(session.revision, c.entries);
        EXPECT_EQ(session.undo.size(), c.entries);
        EXPECT_EQ(session.undo_bytes, undo_bytes);
        EXPECT_TRUE(session.opened_text_current);
        EXPECT_EQ(*session.undo.front().value_before, json("Test")) << "the oldest entry kept";
        EXPECT_EQ(text_of(state.data, id), text);
        // Undone all the way, the document is the opened one again, answered with the opened text.
        for (std::uint64_t revision = c.entries; !session.undo.empty(); ++revision) {
            auto undone = commit_and_snapshot(
                state, transaction(TransactionOperation::undo, session.undo.back(), id, revision), cancel);
            ASSERT_TRUE(undone) << reason(undone);
        }
        EXPECT_EQ(text_of(state.data, id), kOpenedText);
    }
}

TEST(DocumentSessions, NoChangeCommitsCheckButChangeNothing) {
    DocumentSessions sessions;
    const auto id = open(sessions);
    const CancelFlag cancel = make_cancel_flag();
    auto gesture = std::make_shared<MoveGesture>(MoveGesture{"owner", id, make_cancel_flag(), {}, nullptr});
    sessions.gestures.emplace(1, gesture);

    EXPECT_EQ(commit_project_transaction(sessions, transaction(TransactionOperation::no_change, {}, id, 0), cancel), 0u);
    EXPECT_EQ(sessions.sessions.at(id).revision, 0u);
    EXPECT_FALSE(is_cancelled(gesture->cancel));
    EXPECT_EQ(reason(commit_project_transaction(sessions, transaction(TransactionOperation::no_change, {}, id, 3), cancel)),
              "Native document owner or revision mismatch");
}

TEST(DocumentSessions, UnsavedWorkIsAnySessionAwayFromItsOpenedOrSavedRevision) {
    DocumentSessions sessions;
    EXPECT_FALSE(document_sessions_have_unsaved_work(sessions)) << "no session";
    const CancelFlag cancel = make_cancel_flag();
    const auto first = open(sessions);
    const auto second = open(sessions);
    EXPECT_FALSE(document_sessions_have_unsaved_work(sessions)) << "just opened";

    ASSERT_EQ(commit_project_transaction(sessions, transaction(TransactionOperation::no_change, {}, second, 0), cancel), 0u);
    EXPECT_FALSE(document_sessions_have_unsaved_work(sessions)) << "a commit that changes nothing";

    const HistoryEntry entry = rename_entry("Test", "Renamed");
    ASSERT_EQ(commit_project_transaction(sessions, transaction(TransactionOperation::change, entry, second, 0), cancel), 1u);
    EXPECT_TRUE(document_sessions_have_unsaved_work(sessions)) << "one of two edited";
    // Undoing back to the opened content is still a new revision: only a save vouches for it.
    ASSERT_EQ(commit_project_transaction(sessions, transaction(TransactionOperation::undo, entry, second, 1), cancel), 2u);
    EXPECT_TRUE(document_sessions_have_unsaved_work(sessions)) << "undone to the opened content";

    sessions.sessions.at(second).saved_revision = 2;  // what a written file records
    EXPECT_FALSE(document_sessions_have_unsaved_work(sessions)) << "saved at its revision";
    ASSERT_EQ(commit_project_transaction(sessions, transaction(TransactionOperation::redo, entry, second, 2), cancel), 3u);
    EXPECT_TRUE(document_sessions_have_unsaved_work(sessions)) << "edited after the save";

    ASSERT_TRUE(close_document_session(sessions, "owner", second, 3));
    EXPECT_FALSE(document_sessions_have_unsaved_work(sessions)) << "the edited session closed";
    // A session that joins later starts at its own opened revision.
    ASSERT_EQ(commit_project_transaction(sessions, transaction(TransactionOperation::change, entry, first, 0), cancel), 1u);
    const auto third = open(sessions);
    EXPECT_EQ(sessions.sessions.at(third).saved_revision, 0u);
    EXPECT_TRUE(document_sessions_have_unsaved_work(sessions));
}

TEST(DocumentSessions, TheWindowsQuestionNeverWaitsAndABusyOrBrokenLockCannotVouch) {
    DocumentSessionsState state;
    EXPECT_FALSE(document_sessions_may_have_unsaved_work(state));
    open(state.data);
    EXPECT_FALSE(document_sessions_may_have_unsaved_work(state));

    // Another thread holds the lock, as a command body would.
    std::promise<void> held;
    std::promise<void> release;
    std::thread holder([&] {
        auto guard = lock_document_sessions(state);
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    EXPECT_TRUE(document_sessions_may_have_unsaved_work(state)) << "busy";
    release.set_value();
    holder.join();
    EXPECT_FALSE(document_sessions_may_have_unsaved_work(state));

    try {
        auto guard = state.mutex.lock();
        throw std::runtime_error("a holder failed inside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(document_sessions_may_have_unsaved_work(state)) << "poisoned";
}

TEST(DocumentSessions, CancelledTransactionIsRefusedEvenWhenCurrent) {
    DocumentSessions sessions;
    const auto id = open(sessions);
    const CancelFlag cancel = make_cancel_flag();
    raise_cancel_flag(cancel);
    EXPECT_EQ(reason(commit_project_transaction(
                  sessions, transaction(TransactionOperation::change, rename_entry("Test", "X"), id, 0), cancel)),
              "Native project transaction cancelled");
    // The flag is looked at before the session: an unknown session still reads as cancelled.
    EXPECT_EQ(reason(commit_project_transaction(sessions, transaction(TransactionOperation::no_change, {}, 99, 0), cancel)),
              "Native project transaction cancelled");
    EXPECT_EQ(sessions.sessions.at(id).revision, 0u);
    EXPECT_EQ(reason(check_transaction_cancelled(cancel)), "Native project transaction cancelled");
    EXPECT_TRUE(check_transaction_cancelled(make_cancel_flag()));
}

TEST(DocumentSessions, CommitCancelsTheSessionsGesturesOnly) {
    DocumentSessions sessions;
    const auto a = open(sessions);
    const auto b = open(sessions);
    auto on_a = std::make_shared<MoveGesture>(MoveGesture{"owner", a, make_cancel_flag(), {}, nullptr});
    auto on_b = std::make_shared<MoveGesture>(MoveGesture{"owner", b, make_cancel_flag(), {}, nullptr});
    sessions.gestures.emplace(1, on_a);
    sessions.gestures.emplace(2, on_b);

    ASSERT_TRUE(commit_project_transaction(
        sessions, transaction(TransactionOperation::change, rename_entry("Test", "X"), a, 0), make_cancel_flag()));
    EXPECT_TRUE(is_cancelled(on_a->cancel));
    EXPECT_FALSE(is_cancelled(on_b->cancel));
    EXPECT_EQ(sessions.gestures.size(), 2u);  // the gesture sweep removes them
    EXPECT_EQ(reason(check_move_gesture_live(*on_a, {})), "Native project transaction cancelled");
}

TEST(DocumentSessions, GestureLivenessUsesWholeSeconds) {
    const MonotonicInstant start{std::chrono::seconds(1000)};
    MoveGesture gesture{"owner", 1, make_cancel_flag(), start, nullptr};
    EXPECT_TRUE(check_move_gesture_live(gesture, start + std::chrono::milliseconds(119'999)));
    EXPECT_EQ(reason(check_move_gesture_live(gesture, start + std::chrono::seconds(120))), "Native gesture expired");
    EXPECT_TRUE(check_move_gesture_live(gesture, start - std::chrono::seconds(5)));  // clock behind the start
}

TEST(DocumentSessions, CancelProjectJobChecksOwnerAndRemovesTheGesture) {
    DocumentSessions sessions;
    auto gesture = std::make_shared<MoveGesture>(MoveGesture{"owner", 1, make_cancel_flag(), {}, nullptr});
    sessions.gestures.emplace(7, gesture);
    EXPECT_EQ(reason(cancel_project_job(sessions, "owner", 8)), "Native gesture owner/handle mismatch");
    EXPECT_EQ(reason(cancel_project_job(sessions, "other", 7)), "Native gesture owner/handle mismatch");
    EXPECT_FALSE(is_cancelled(gesture->cancel));
    EXPECT_TRUE(cancel_project_job(sessions, "owner", 7));
    EXPECT_TRUE(is_cancelled(gesture->cancel));
    EXPECT_TRUE(sessions.gestures.empty());
}

TEST(DocumentSessions, ClosingEndsTheSessionsGestures) {
    DocumentSessions sessions;
    const auto id = open(sessions);
    auto gesture = std::make_shared<MoveGesture>(MoveGesture{"owner", id, make_cancel_flag(), {}, nullptr});
    sessions.gestures.emplace(3, gesture);
    EXPECT_EQ(reason(close_document_session(sessions, "owner", id, 1)), "Native document owner or revision mismatch");
    ASSERT_TRUE(close_document_session(sessions, "owner", id, 0));
    EXPECT_TRUE(is_cancelled(gesture->cancel));
    EXPECT_TRUE(sessions.gestures.empty());
    EXPECT_EQ(sessions.total_document_bytes, 0u);
    EXPECT_EQ(reason(find_document_session(sessions, "owner", id, 0)), "Native document session unavailable");
}

TEST(DocumentSessions, BrokenLockRefusesLockedCommits) {
    DocumentSessionsState state;
    {
        auto guard = lock_document_sessions(state);
        ASSERT_TRUE(guard);
        const auto id = open(state.data);
        guard->unlock();
        EXPECT_EQ(commit_transaction_locked(state, transaction(TransactionOperation::no_change, {}, id, 0),
                                            make_cancel_flag()),
                  0u);
    }
    try {
        auto guard = lock_document_sessions(state);
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(reason(commit_transaction_locked(state, transaction(TransactionOperation::no_change, {}, 1, 0),
                                               make_cancel_flag())),
              "Native project lock unavailable");
    EXPECT_EQ(reason(lock_document_sessions(state)), "Native project lock unavailable");
}

TEST(DocumentSessions, SaveTextValidatesTheCurrentDocument) {
    DocumentSessions sessions;
    const auto id = open(sessions);
    auto ticket = session_save_text_g139(sessions, "owner", id, 0);
    ASSERT_TRUE(ticket) << reason(ticket);
    EXPECT_EQ(ticket->format, "qms70");
    EXPECT_EQ(ticket->text, kOpenedText);
    EXPECT_EQ(ticket->session, id);
    EXPECT_EQ(ticket->owner, "owner");
    EXPECT_EQ(reason(session_save_text_g139(sessions, "owner", id, 4)), "Native document owner or revision mismatch");
}

// The save's verdict is the one the text it saves gets when read back, for the opened text and for
// the document written out after a change, whatever the verdict is.
TEST(DocumentSessions, SaveVerdictIsTheSavedTextsReadBack) {
    auto with_stones = [](const std::string& stones) {
        std::string text = kOpenedText;
        const std::string opened_stones = R"([ { "x": 5, "y": 5, "color": 0 } ])";
        text.replace(text.find(opened_stones), opened_stones.size(), stones);
        return text;
    };
    const std::string apart = R"([ { "x": 5, "y": 5, "color": 0 }, { "x": 15, "y": 5, "color": 0 } ])";
    const std::string overlapping = R"([ { "x": 5, "y": 5, "color": 0 }, { "x": 6, "y": 5, "color": 0 } ])";
    const json legacy_options = test::legacy_options(2.8, 0.2, 0.6, 100, 100);
    // 6,000 stones on a 5 mm grid: enough for the check to read their centres in ranges.
    const std::string long_layout = [] {
        json document = test::development_document(0);
        json& body = document["project"];
        body["options"]["width"] = 600;
        body["options"]["height"] = 600;
        for (int i = 0; i < 6000; ++i) body["stones"].push_back({{"x", 5 + 5 * (i % 100)}, {"y", 5 + 5 * (i / 100)}, {"color", 0}});
        return compact(document);
    }();
    struct Case {
        std::string label;
        std::string text;
        bool renamed;  // saved after a change: the document written out
    };
    std::vector<Case> cases = {
        {"as opened", kOpenedText, false},
        {"escapes and beyond ASCII", [] {
             std::string text = kOpenedText;
             text.replace(text.find("\"Test\""), 6, R"("T\u00e9st \"\u0001\ud83d\udc8e")");
             return text;
         }(), false},
        {"overlapping stones", with_stones(overlapping), false},
        {"overlapping stones after a change", with_stones(overlapping), true},
        {"stones named twice, the last overlapping", with_stones(apart + R"(, "stones": )" + overlapping), false},
        {"stones named twice, the first overlapping", with_stones(overlapping + R"(, "stones": )" + apart), false},
        {"a legacy grid", compact(test::legacy_document(test::legacy_grid_stones(2.8, 0.2, 0.6, 6, 6), legacy_options)),
         false},
        {"a legacy grid off its pitch",
         compact(test::legacy_document(test::legacy_grid_stones(2.8, 0.2, 0.5, 6, 6), legacy_options)), false},
        {"a long layout", long_layout, false},
        {"a long layout after a change", long_layout, true},
    };
    const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::string options = R"({ "width": 100, "height": 80, "diameter": 2.80,
    "holeExtra": 0.2, "gap": 0.6, "density": 100 })";
    // Texts whose reading is not what the writer writes back, each saved as opened and after a
    // change: the verdict of the document must be that of the saved text read again.
    const std::pair<const char*, std::string> read_differently[] = {
        // 8.6 is the nearest pitch the stones may keep; the spellings read as 5 and 8.6.
        {"numbers past a double's digits",
         with_stones(R"([ { "x": 5.00000000000000000001, "y": 0.5e1, "color": 0 },
                          { "x": 8.5999999999999999999999, "y": 50e-1, "color": 0 } ])")},
        {"numbers past a double's digits, overlapping",
         with_stones(R"([ { "x": 5.00000000000000000001, "y": 5, "color": 0 },
                          { "x": 8.5999999, "y": 5, "color": 0 } ])")},
        {"numbers below the smallest double", replaced(with_stones(R"([ { "x": 5, "y": 5e0, "color": 0, "z": 1e-400 } ])"),
                                                       "\"density\": 100", "\"density\": 100, \"spaceX\": -1e-400")},
        {"negative zeros", replaced(with_stones(R"([ { "x": 5, "y": 5, "color": 0, "z": -0 } ])"), "\"density\": 100",
                                    "\"density\": 100, \"spaceX\": -0, \"spaceY\": -0.0")},
        {"a stone at negative zero", with_stones(R"([ { "x": -0, "y": 5, "color": 0 } ])")},
        {"integers beyond 64 bits", with_stones(R"([ { "x": 5, "y": 5, "color": 0, "z": 18446744073709551616 } ])")},
        {"the largest integers", replaced(with_stones(R"([ { "x": 5, "y": 5, "color": 0, "z": 18446744073709551615 } ])"),
                                          "\"density\": 100", "\"density\": 100, \"spaceX\": -9223372036854775809")},
        {"options named twice, the first refused",
         replaced(with_stones(apart), "\"options\": ", "\"options\": { \"diameter\": 12 }, \"options\": ")},
        {"options named twice, the last refused",
         replaced(with_stones(apart), options, options + R"(, "options": { "width": 100, "height": 80, "diameter": 12,
    "holeExtra": 0.2, "gap": 0.6, "density": 100 })")},
        {"a stone's member named twice",
         with_stones(R"([ { "x": 5, "y": 5, "color": 0 }, { "x": 6, "y": 5, "color": 0, "x": 15 } ])")},
        {"a stone's member named twice, the last overlapping",
         with_stones(R"([ { "x": 5, "y": 5, "color": 0 }, { "x": 15, "y": 5, "color": 0, "x": 6 } ])")},
        {"members named by escapes",
         replaced(replaced(kOpenedText, "\"stones\"", "\"\\u0073tones\""), "\"format\"", "\"f\\u006frmat\"")},
        {"members in an order the writer keeps", R"({"version":1,"project":{"stones":[{"color":0,"y":5,"x":5}],)"
                                                 R"("layers":[{"color":"#112233"}],"options":{"density":100,"gap":0.6,)"
                                                 R"("holeExtra":0.2,"diameter":2.8,"height":80,"width":100},)"
                                                 R"("name":"Test"},"format":"Corvenstead70Development"})"},
        {"texts with escaped controls, a pair and a solidus",
         replaced(kOpenedText, "\"version\": 1", R"("version": 1, "note": "\u0000\u001f\u007f\ud83d\udc8e\/\b")")},
    };
    for (const auto& [label, text] : read_differently) {
        cases.push_back({label, text, false});
        cases.push_back({std::string(label) + " after a change", text, true});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DocumentSessions sessions;
        const auto id = open(sessions, "owner", c.text);
        std::uint64_t revision = 0;
        if (c.renamed) {
            const auto cancel = make_cancel_flag();
            ASSERT_EQ(commit_project_transaction(
                          sessions, transaction(TransactionOperation::change, rename_entry("Test", "Renamed"), id, 0),
                          cancel),
                      1u);
            revision = 1;
        }
        const std::string saved = text_of(sessions, id);
        EXPECT_EQ(saved == c.text, !c.renamed);
        const auto expected = validate_project_save_g139(saved);
        auto ticket = session_save_text_g139(sessions, "owner", id, revision);
        ASSERT_EQ(ticket.has_value(), expected.has_value()) << reason(ticket) << " / " << reason(expected);
        if (ticket) {
            EXPECT_EQ(ticket->format, *expected);
            EXPECT_EQ(ticket->text, saved);
        } else {
            EXPECT_EQ(ticket.error(), expected.error());
        }
    }
}

TEST(DocumentSessions, SnapshotCertifiesLegacyGridDocuments) {
    const json options = test::legacy_options(2.8, 0.2, 0.6, 100, 100);
    const json stones = test::legacy_grid_stones(2.8, 0.2, 0.6, 6, 6);
    DocumentSessions sessions;
    const auto legacy = open(sessions, "owner", compact(test::legacy_document(stones, options)));
    auto snapshot = project_session_snapshot(sessions, "owner", legacy, 0);
    ASSERT_TRUE(snapshot) << reason(snapshot);
    EXPECT_EQ((*snapshot)["legacyGridCertified"], true);

    json not_legacy = test::legacy_document(stones, options);
    not_legacy["appVersion"] = "1.3.0";
    const auto other = open(sessions, "owner", compact(not_legacy));
    EXPECT_EQ((*project_session_snapshot(sessions, "owner", other, 0))["legacyGridCertified"], false);

    const auto empty = open(sessions, "owner", compact(test::legacy_document(json::array(), options)));
    EXPECT_EQ((*project_session_snapshot(sessions, "owner", empty, 0))["legacyGridCertified"], false);
}

}  // namespace
}  // namespace corv
