/*
 * Drives history entries through a document session and checks values, member order, revisions and
 * byte counts after changes, undos, redos and refusals. A test usually builds an entry with its
 * two sides, lets record_session_history turn it into its finished form with a size, and commits
 * it, which writes one side into the document and moves the entry between the undo and redo lists.
 * Body and whole-document entries are reduced to change paths with one record for each path on
 * either side. Refused commits are checked against a snapshot taken just before, because values
 * may already have been written when the refusal comes. Later tests cover entries that swap
 * members with the document instead of copying both sides, and readers that hold the document
 * during a commit.
 */
#include "document/session_history.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/json_equal.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/order_tree.hpp"
#include "common/reason.hpp"
#include "document/document_fixtures.hpp"
#include "document/document_sessions.hpp"

namespace corv {
namespace {

using nlohmann::json;
using Path = std::vector<std::string>;
using test::reason;

// Holds one open session made from a document with three stones and two layers. The helpers look
// the session up again on each call, so they follow id_ when a test opens a fresh session halfway
// through.
class SessionHistory : public ::testing::Test {
protected:
    // Parses and inserts a new session and points id_ at it. Some tests call this again by hand
    // inside a loop: the earlier session stays in sessions_, but the helpers no longer reach it,
    // and revisions and history start from zero again.
    void SetUp() override {
        auto parsed = parse_native_document("owner", test::compact(test::development_document(3)));
        ASSERT_TRUE(parsed) << reason(parsed);
        id_ = *insert_document_session(sessions_, std::move(*parsed));
    }

    DocumentSession& session() { return sessions_.sessions.at(id_); }
    // Gives a reference into the live document, not a copy. Assigning it to a json value makes the
    // independent copy that tests edit as their "after" side.
    json& body() { return (*session().document)["project"]; }
    // Copies the order node found at the body path, so a test can put members into the result
    // without changing the session's own top node.
    OrderNodePtr body_order() {
        return std::make_shared<OrderNode>(*order_tree_get(session().order, session().body_path));
    }

    // The entry a caller builds for "the body becomes `after`".
    HistoryEntry body_entry(const json& after) {
        // Both orders are the body's present order, even when `after` adds or drops members. A
        // test that checks how new members are placed in the text has to set order_after itself.
        HistoryEntry entry;
        entry.target = HistoryTargetKind::body;
        entry.value_before = make_history_value(body());
        entry.value_after = make_history_value(after);
        entry.order_before = body_order();
        entry.order_after = body_order();
        return entry;
    }

    // Takes the entry by value because callers pass session().undo.back() or redo.back(): the copy
    // is complete before the commit changes the list that element lives in. The session's current
    // revision goes along as the expected one, so a refusal seen through this helper does not come
    // from a stale revision. The result is the new revision.
    std::expected<std::uint64_t, std::string> commit(TransactionOperation op, HistoryEntry entry) {
        return commit_project_transaction(
            sessions_, ProjectTransaction{op, std::move(entry), "owner", id_, session().revision}, make_cancel_flag());
    }

    std::string text() { return *session_document_text(sessions_, "owner", id_, session().revision); }

    // Everything a refused commit must leave as it was.
    struct State {
        std::string text;
        json document;
        std::uint64_t revision;
        std::uint64_t projection;
        std::size_t undo;
        std::size_t redo;
        Path body_path;
    };
    // Copies the document deeply, so later writes to the session cannot reach the snapshot. The
    // values are given in the order in which State declares them.
    State state() {
        return {text(), *session().document, session().revision, session().projection_revision,
                session().undo.size(), session().redo.size(), session().body_path};
    }
    // Text and document are both compared because they catch different damage: the json value
    // keeps its keys sorted and knows nothing of the order tree, while the text also shows a
    // change in member order. The history lists are compared by their lengths.
    void expect_unchanged(const State& before) {
        const State after = state();
        EXPECT_EQ(after.text, before.text);
        EXPECT_TRUE(json_equal_exact(after.document, before.document));
        EXPECT_EQ(after.revision, before.revision);
        EXPECT_EQ(after.projection, before.projection);
        EXPECT_EQ(after.undo, before.undo);
        EXPECT_EQ(after.redo, before.redo);
        EXPECT_EQ(after.body_path, before.body_path);
    }

    // Owns the sessions; a reference from session() or body() points into it.
    DocumentSessions sessions_;
    // The session the helpers use; SetUp replaces it.
    std::uint64_t id_ = 0;
};

TEST_F(SessionHistory, OneChangedOptionGivesOneSparsePath) {
    json after = body();
    after["options"]["gap"] = 0.8;
    auto entry = record_session_history(body_entry(after));
    ASSERT_TRUE(entry) << reason(entry);
    EXPECT_EQ(entry->target, HistoryTargetKind::sparse_body);
    ASSERT_EQ(entry->change_paths, (std::vector<Path>{{"options", "gap"}}));
    EXPECT_EQ(test::compact(*entry->value_before), R"([{"present":true,"value":0.6}])");
    EXPECT_EQ(test::compact(*entry->value_after), R"([{"present":true,"value":0.8}])");
    // The size is the written length of both record lists: [{"present":true,"value":0.6}] has 30
    // characters, the 0.8 side has 30 as well, and 30 + 30 = 60. The path and the order trees add
    // nothing.
    EXPECT_EQ(entry->size, 60u);
    EXPECT_LT(entry->size, 1000u);

    // A commit answers with the new revision. Undo moves on to 2 instead of going back to 0, so a
    // revision number is not used twice for different contents.
    ASSERT_EQ(commit(TransactionOperation::change, *entry), 1u);
    EXPECT_EQ(body()["options"]["gap"], 0.8);
    EXPECT_EQ(session().projection_revision, 1u);
    ASSERT_EQ(commit(TransactionOperation::undo, *entry), 2u);
    EXPECT_EQ(body()["options"]["gap"], 0.6);
    EXPECT_EQ(session().projection_revision, 2u);  // every direction raises it
}

// A caller may take the members a body change replaces, to free them after its answer: the
// document and its history are those of a commit that frees them.
TEST_F(SessionHistory, ReplacedMembersGoToTheCallerWhoAsks) {
    json after = body();
    const json stones_before = after["stones"];
    after["stones"] = json::array({json{{"x", 1}, {"y", 2}, {"color", 0}}});
    after["options"]["gap"] = 0.8;
    after.erase("name");
    // The body's name decides whether the erase above yields a recorded path, and with it whether
    // two or three values are replaced.
    const bool had_name = body().contains("name");
    auto entry = record_session_history(body_entry(after));
    ASSERT_TRUE(entry) << reason(entry);
    const std::string before_text = text();

    ReplacedValues replaced;
    // Calls the commit directly because the fixture's helper does not pass on a place for replaced
    // values. Revision 0 is that of a session without commits.
    ASSERT_EQ(commit_project_transaction(sessions_,
                                         ProjectTransaction{TransactionOperation::change, *entry, "owner", id_, 0},
                                         make_cancel_flag(), &replaced),
              1u);
    EXPECT_TRUE(json_equal_exact(body(), after));
    // In the entry's order of paths: name (when the body had one), options.gap, stones.
    ASSERT_EQ(replaced.size(), had_name ? 3u : 2u);
    // Counted from the back, so the check holds with or without the name in front: gap is second
    // to last and the stones are last.
    EXPECT_EQ(replaced[replaced.size() - 2], 0.6);
    EXPECT_TRUE(json_equal_exact(replaced.back(), stones_before));
    // The undo restores the full text although the replaced members went to the caller, so the
    // entry must not depend on what `replaced` holds.
    ASSERT_EQ(commit(TransactionOperation::undo, *entry), 2u);
    EXPECT_EQ(text(), before_text);
}

// Records line up with the sorted paths by index: 0 is name, 1 is stones, 2 is zeta. An added
// member is absent on the before side, a removed one on the after side. Writing 2.8 over an equal
// diameter yields no path.
TEST_F(SessionHistory, SparseChangesFollowKeyOrderAndRecordAbsence) {
    json after = body();
    after["zeta"] = 1;                   // added
    after.erase("name");                 // removed
    after["stones"][1]["x"] = 11;        // inside an array: the whole array
    after["options"]["diameter"] = 2.8;  // unchanged value
    auto entry = record_session_history(body_entry(after));
    ASSERT_TRUE(entry) << reason(entry);
    EXPECT_EQ(entry->change_paths, (std::vector<Path>{{"name"}, {"stones"}, {"zeta"}}));
    EXPECT_EQ((*entry->value_before)[2], json({{"present", false}}));
    EXPECT_EQ((*entry->value_after)[0], json({{"present", false}}));
    // Paths stop at arrays. Changing x in one stone records the array with its three stones, not a
    // path to that stone.
    EXPECT_EQ((*entry->value_after)[1]["value"].size(), 3u);

    ASSERT_TRUE(commit(TransactionOperation::change, *entry));
    EXPECT_FALSE(body().contains("name"));
    EXPECT_EQ(body()["zeta"], 1);
    ASSERT_TRUE(commit(TransactionOperation::undo, *entry));
    EXPECT_FALSE(body().contains("zeta"));
    EXPECT_EQ(body()["name"], "Test");
    EXPECT_EQ(body()["stones"][1]["x"], 10);
}

// The json library's == treats 100 and 100.0 as equal, so a comparison built on it would miss this
// change. The two are written differently, and an undo has to bring back the original kind.
TEST_F(SessionHistory, NumberKindsCountAsChanges) {
    json after = body();
    after["options"]["density"] = 100.0;  // was the integer 100
    auto entry = record_session_history(body_entry(after));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->change_paths, (std::vector<Path>{{"options", "density"}}));
}

TEST_F(SessionHistory, EqualBodiesGiveAnEmptyListThatStillRaisesTheProjection) {
    auto entry = record_session_history(body_entry(body()));
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->change_paths.empty());
    EXPECT_EQ(test::compact(*entry->value_before), "[]");
    // Two empty lists, "[]" and "[]", make 2 + 2 characters.
    EXPECT_EQ(entry->size, 4u);
    // A commit without paths is still a commit: revision and projection both go up by one while
    // the text stays the same.
    ASSERT_TRUE(commit(TransactionOperation::change, *entry));
    EXPECT_EQ(session().projection_revision, 1u);
    EXPECT_EQ(session().revision, 1u);
    EXPECT_EQ(text(), test::compact(test::development_document(3)));
}

// A missing side and a side that is not an object get the same refusal as long as the other side
// is present. With both sides absent there is nothing to compare, and the entry finishes as a
// sparse one without paths.
TEST_F(SessionHistory, WholeDocumentEntriesNeedObjectsOnBothSides) {
    HistoryEntry entry;
    entry.target = HistoryTargetKind::whole_document;
    entry.value_before = make_history_value(*session().document);
    entry.value_after = make_history_value(json::array());
    EXPECT_EQ(reason(record_session_history(entry)), "Native sparse history requires a retained object body");
    entry.value_after = nullptr;
    EXPECT_EQ(reason(record_session_history(entry)), "Native sparse history requires a retained object body");
    entry.value_before = nullptr;  // both absent: nothing changed
    auto empty = record_session_history(entry);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->target, HistoryTargetKind::sparse_whole_document);
    EXPECT_TRUE(empty->change_paths.empty());
}

TEST(HistoryEntrySize, ByteLimitIsInclusiveAndAbsentCountsFour) {
    // Absent before (4) + a string of n characters written with its two quotes.
    for (const auto& [total, accepted] : {std::pair{kHistoryEntryByteLimit, true}, {kHistoryEntryByteLimit + 1, false}}) {
        HistoryEntry entry;
        entry.target = HistoryTargetKind::project_name;
        // The length follows from total = 4 + n + 2. For a total of 100 the string needs 94
        // letters: 4 for the absent side, 94 letters and 2 quotes. A project name is counted as
        // the bare value, without the record wrapping that body changes get.
        entry.value_after = make_history_value(json(std::string(total - 6, 'n')));
        auto finished = record_session_history(std::move(entry));
        if (accepted) {
            ASSERT_TRUE(finished) << reason(finished);
            EXPECT_EQ(finished->size, total);
        } else {
            EXPECT_EQ(reason(finished), "Native transaction history byte limit");
        }
    }
}

// A lone 0xff byte is not valid UTF-8, so the string has no JSON text and its size cannot be
// counted. The failure comes back as a reason when the entry is finished, before a commit could
// touch a session.
TEST(HistoryEntrySize, UnwritableValuesFailToFinish) {
    HistoryEntry entry;
    entry.target = HistoryTargetKind::project_name;
    entry.value_after = make_history_value(json(std::string("\xff")));
    EXPECT_EQ(reason(record_session_history(std::move(entry))), "Native history encoding failed");
}

// Undo keeps at most 25 entries. The first 25 commits (i = 0 to 24) fit; the one at i = 25 pushes
// out the oldest, and opened_text_current turns false with it. From then on, undoing the whole
// list ends at the state after the first change, not at the opened document.
TEST_F(SessionHistory, TheTwentySixthChangeDiscardsTheOldest) {
    for (int i = 0; i < 26; ++i) {
        json after = body();
        after["options"]["gap"] = 0.1 * (i + 1);
        ASSERT_TRUE(commit(TransactionOperation::change, *record_session_history(body_entry(after))));
        EXPECT_EQ(session().opened_text_current, i < 25);
    }
    EXPECT_EQ(session().undo.size(), 25u);
    // The front is now the second change, i = 1. The expected value is computed by the same
    // multiplication as in the loop, so both doubles have the same bits.
    EXPECT_EQ(session().undo.front().value_after->at(0)["value"], 0.1 * 2);
}

// The entries stay below the count limit of 25, so the discard seen here comes from the byte total
// alone.
TEST_F(SessionHistory, ByteTotalDiscardsBeforeThePushThatWouldPassIt) {
    // Twenty entries of 3,200,001 bytes: the twentieth would make 64,000,020.
    for (int i = 0; i < 20; ++i) {
        HistoryEntry entry;
        entry.target = HistoryTargetKind::project_name;
        entry.value_before = make_history_value(json(i == 0 ? "Test" : std::to_string(i - 1)));
        entry.value_after = make_history_value(json(std::to_string(i)));
        entry.order_before = entry.order_after = OrderNode::shared_leaf();
        // Set by hand, without record_session_history, so that small names can stand for large
        // entries. The commit adds up this stated size and does not measure the values again.
        entry.size = 3'200'001;
        ASSERT_TRUE(commit(TransactionOperation::change, entry));
        EXPECT_EQ(session().undo.size(), i < 19 ? std::size_t(i + 1) : std::size_t{19});
    }
    // 19 * 3,200,001 = 60,800,019. The first entry was dropped to make room for the twentieth,
    // which leaves the entry that wrote "1" at the front.
    EXPECT_EQ(session().undo_bytes, 19u * 3'200'001u);
    EXPECT_EQ(*session().undo.front().value_after, "1");
}

TEST_F(SessionHistory, LayerVisibilityOutsideTheLayersChangesNothing) {
    HistoryEntry entry;
    entry.target = HistoryTargetKind::layer_visibility;
    // Layers are counted from 0, so 1 is the last index and 2 is the first one outside. Recording
    // accepts the entry, since it does not look at a session; the commit refuses it.
    entry.layer_index = 2;  // two layers
    entry.value_before = make_history_value(json(false));
    entry.value_after = make_history_value(json(true));
    entry.order_before = entry.order_after = OrderNode::shared_leaf();
    const State before = state();
    EXPECT_EQ(reason(commit(TransactionOperation::change, *record_session_history(entry))), "Layer outside native project");
    expect_unchanged(before);

    // The same entry with an index inside the layers goes through, which shows that the index
    // alone caused the refusal.
    entry.layer_index = 1;
    ASSERT_TRUE(commit(TransactionOperation::change, *record_session_history(entry)));
    EXPECT_EQ(body()["layers"][1]["hidden"], true);
    ASSERT_TRUE(commit(TransactionOperation::undo, session().undo.back()));
    EXPECT_EQ(body()["layers"][1]["hidden"], false);
}

TEST_F(SessionHistory, StoneArrayAndNameEntriesReplaceTheirMember) {
    const json stones = json::array({{{"x", 20}, {"y", 20}, {"color", 1}}});
    HistoryEntry entry;
    entry.target = HistoryTargetKind::stone_array;
    entry.value_before = make_history_value(body()["stones"]);
    entry.value_after = make_history_value(stones);
    entry.order_before = std::make_shared<OrderNode>(*order_tree_get(session().order, Path{"project", "stones"}));
    auto order_after = parse_project_order_tree(R"([{"x":20,"y":20,"color":1}])");
    entry.order_after = std::make_shared<OrderNode>(*order_after);
    ASSERT_TRUE(commit(TransactionOperation::change, *record_session_history(entry)));
    // The json value sorts its keys (color, x, y), while the document text follows order_after (x,
    // y, color). Value and order are therefore checked separately; a commit that replaced just the
    // value would pass the first check and fail the second.
    EXPECT_EQ(test::compact(body()["stones"]), R"([{"color":1,"x":20,"y":20}])");
    EXPECT_NE(text().find(R"("stones":[{"x":20,"y":20,"color":1}])"), std::string::npos);
    ASSERT_TRUE(commit(TransactionOperation::undo, session().undo.back()));
    EXPECT_EQ(body()["stones"].size(), 3u);
    EXPECT_EQ(text(), test::compact(test::development_document(3)));
}

// A color state carries two members, stones and layers, and each must be present in the value and
// in its order tree. The test supplies them one step at a time: first the value lacks layers, then
// the order does, then both are complete. After each refusal the stones must be untouched too,
// although they were given correctly.
TEST_F(SessionHistory, ColorStateWritesNothingWhenAFieldIsMissing) {
    const json stones = json::array({{{"x", 5}, {"y", 5}, {"color", 0}}});
    const State before = state();
    HistoryEntry entry;
    entry.target = HistoryTargetKind::color_state;
    entry.value_after = make_history_value(json{{"stones", stones}});  // "layers" missing
    entry.order_after = std::make_shared<OrderNode>(*parse_project_order_tree(test::compact(json{{"stones", stones}})));
    entry.value_before = make_history_value(json{{"stones", body()["stones"]}, {"layers", body()["layers"]}});
    entry.order_before = entry.order_after;
    EXPECT_EQ(reason(commit(TransactionOperation::change, *record_session_history(entry))), "Missing native color field");
    expect_unchanged(before);

    const json full{{"stones", stones}, {"layers", body()["layers"]}};
    entry.value_after = make_history_value(full);
    EXPECT_EQ(reason(commit(TransactionOperation::change, *record_session_history(entry))),
              "Missing native color field order");
    expect_unchanged(before);

    entry.order_after = std::make_shared<OrderNode>(*parse_project_order_tree(test::compact(full)));
    ASSERT_TRUE(commit(TransactionOperation::change, *record_session_history(entry)));
    EXPECT_EQ(body()["stones"].size(), 1u);
    // Unlike body and whole-document entries, a color state leaves the projection revision where
    // it was.
    EXPECT_EQ(session().projection_revision, 0u);
}

// Undo writes the before side, so the damage goes into value_before and the shared paths. The
// session has two sound changes in one entry, and each damaged copy must be refused without
// leaving a partial undo behind.
TEST_F(SessionHistory, DamagedSparseUndoLeavesTheSessionUnchanged) {
    json after = body();
    after["options"]["gap"] = 0.8;
    after["name"] = "Changed";
    HistoryEntry entry = *record_session_history(body_entry(after));
    ASSERT_TRUE(commit(TransactionOperation::change, entry));
    ASSERT_EQ(entry.change_paths.size(), 2u);

    // One way of spoiling the entry, with the reason the undo must give for it.
    struct Damage {
        const char* what;
        std::vector<Path> paths;
        json before_records;
        const char* sentence;
    };
    const json name_record = {{"present", true}, {"value", "Test"}};
    const json gap_record = {{"present", true}, {"value", 0.6}};
    const Damage damages[] = {
        // The first change is written before the second one's parent turns out to be missing.
        {"missing parent", {{"name"}, {"nowhere", "gap"}}, json::array({name_record, gap_record}),
         "Missing sparse native parent"},
        {"parent not an object", {{"name"}, {"name", "x"}}, json::array({name_record, gap_record}),
         "Sparse native parent is not an object"},
        {"record count", {{"name"}, {"options", "gap"}}, json::array({name_record}), "Invalid sparse native history"},
        {"present without value", {{"name"}, {"options", "gap"}}, json::array({name_record, {{"present", true}}}),
         "Invalid sparse native history"},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        // Works on a copy so that the sound entry is still there for the next case and for the
        // undo at the end.
        HistoryEntry damaged = entry;
        damaged.change_paths = d.paths;
        damaged.value_before = make_history_value(d.before_records);
        const State before = state();
        EXPECT_EQ(reason(commit(TransactionOperation::undo, damaged)), d.sentence);
        expect_unchanged(before);
        // The undo would have set "Test", so "Changed" shows that a first write was taken back or
        // not made.
        EXPECT_EQ(body()["name"], "Changed");
    }

    // The values are written, then the (damaged) order tree refuses the body path: all is undone.
    const ProjectOrderTree saved_order = session().order;
    // The snapshot is taken after this replacement, because the refused undo has to leave the
    // session as it found it, damaged order included.
    session().order = OrderNode();
    {
        const State before = state();
        EXPECT_EQ(reason(commit(TransactionOperation::undo, entry)), "Native order path is not a container");
        expect_unchanged(before);
    }
    session().order = saved_order;

    // Points the body path at a member the document does not have, so the undo cannot find the
    // body to write into.
    session().body_path = {"project", "missing"};
    {
        const State before = state();
        EXPECT_EQ(reason(commit(TransactionOperation::undo, entry)), "Native document path corrupted");
        expect_unchanged(before);
    }
    session().body_path = {"project"};

    // After six refusals the original entry still undoes normally, so none of them used up or
    // altered the history.
    ASSERT_TRUE(commit(TransactionOperation::undo, entry));
    EXPECT_EQ(body()["name"], "Test");
}

// The projection may reach kMaxPageIdentifier but not pass it. At the limit the commit is refused
// and the new name must be gone again; one below it, the same entry commits and lands exactly on
// the limit.
TEST_F(SessionHistory, ExhaustedProjectionIsRefusedAfterTheWritesAndUndoesThem) {
    json after = body();
    after["name"] = "Changed";
    const HistoryEntry entry = *record_session_history(body_entry(after));
    session().projection_revision = kMaxPageIdentifier;
    const State before = state();
    EXPECT_EQ(reason(commit(TransactionOperation::change, entry)), "Native body projection identity exhausted");
    expect_unchanged(before);
    session().projection_revision = kMaxPageIdentifier - 1;
    ASSERT_TRUE(commit(TransactionOperation::change, entry));
    EXPECT_EQ(session().projection_revision, kMaxPageIdentifier);
}

TEST_F(SessionHistory, WholeDocumentUndoThatBreaksTheFormatIsRefused) {
    json after = *session().document;
    after["note"] = "added";
    HistoryEntry entry;
    entry.target = HistoryTargetKind::whole_document;
    entry.value_before = make_history_value(*session().document);
    entry.value_after = make_history_value(after);
    entry.order_before = std::make_shared<OrderNode>(session().order);
    entry.order_after = std::make_shared<OrderNode>(*parse_project_order_tree(test::compact(after)));
    HistoryEntry finished = *record_session_history(entry);
    // Adding note at the top is one path from the document's root. Paths of whole-document entries
    // start there, so the body's members begin with "project", as in the damage below.
    ASSERT_EQ(finished.change_paths, (std::vector<Path>{{"note"}}));
    ASSERT_TRUE(commit(TransactionOperation::change, finished));
    EXPECT_EQ(session().projection_revision, 1u);
    EXPECT_NE(text().find(R"("note":"added")"), std::string::npos);

    // Injected damage: undoing it would also drop the body's layers.
    HistoryEntry damaged = finished;
    // Path and record are added as a pair, so the counts still match and the refusal comes from
    // the format of the resulting document, which must have layers.
    damaged.change_paths.push_back({"project", "layers"});
    json records = *finished.value_before;
    records.push_back({{"present", false}});
    damaged.value_before = make_history_value(records);
    const State before = state();
    EXPECT_EQ(reason(commit(TransactionOperation::undo, damaged)), "Unsupported native layers");
    expect_unchanged(before);

    // A whole-document entry has to bring the order for the direction it is applied in. Undo uses
    // order_before, so clearing that side is enough for a refusal.
    HistoryEntry orderless = finished;
    orderless.order_before = nullptr;
    EXPECT_EQ(reason(commit(TransactionOperation::undo, orderless)), "Missing native envelope order");
    expect_unchanged(before);

    ASSERT_TRUE(commit(TransactionOperation::undo, finished));
    EXPECT_FALSE(session().document->contains("note"));
    EXPECT_EQ(session().projection_revision, 2u);
}

// Recording turns these two targets into their sparse kinds, so the plain kinds here stand for
// entries that skipped it. They go straight to apply_history_entry; forwards reads the after side,
// which is why the body case clears value_after.
TEST_F(SessionHistory, UnfinishedWholeDocumentEntriesAreRefused) {
    HistoryEntry entry;
    entry.target = HistoryTargetKind::whole_document;
    entry.value_after = make_history_value(*session().document);
    EXPECT_EQ(reason(apply_history_entry(session(), entry, HistoryDirection::forwards)),
              "Whole native generation body is internally addressed");
    entry.target = HistoryTargetKind::body;
    entry.value_after = nullptr;
    EXPECT_EQ(reason(apply_history_entry(session(), entry, HistoryDirection::forwards)), "Missing native generation body");
}

// Follows one entry through both lists. Its size leaves undo_bytes when it moves to redo and is
// added again when the redo brings it back.
TEST_F(SessionHistory, UndoMovesTheCallersCopyToRedo) {
    json after = body();
    after["options"]["gap"] = 0.7;
    const HistoryEntry entry = *record_session_history(body_entry(after));
    ASSERT_TRUE(commit(TransactionOperation::change, entry));
    ASSERT_TRUE(commit(TransactionOperation::undo, session().undo.back()));
    EXPECT_TRUE(session().undo.empty());
    EXPECT_EQ(session().undo_bytes, 0u);
    ASSERT_EQ(session().redo.size(), 1u);
    ASSERT_TRUE(commit(TransactionOperation::redo, session().redo.back()));
    EXPECT_EQ(session().undo_bytes, entry.size);
    EXPECT_EQ(body()["options"]["gap"], 0.7);
    // A new change empties the redo list.
    ASSERT_TRUE(commit(TransactionOperation::undo, session().undo.back()));
    // The undo before this put the body back to the entry's before side, so the same entry can be
    // committed as a new change. That commit, not a redo, is what must clear the waiting redo
    // entry.
    ASSERT_TRUE(commit(TransactionOperation::change, entry));
    EXPECT_TRUE(session().redo.empty());
}

// An entry whose value before is the session's own body (or document) holds one side and leaves
// the other in the document: its size and every side it gives back are those of an entry that
// copies both, through change, undo, redo and a refused commit.
TEST_F(SessionHistory, EntriesOfTheSessionsOwnValueExchangeTheirMembers) {
    struct Case {
        const char* name;
        HistoryTargetKind target;
    };
    for (const Case& c : {Case{"body", HistoryTargetKind::body}, Case{"document", HistoryTargetKind::whole_document}}) {
        SCOPED_TRACE(c.name);
        SetUp();  // a fresh session for each case
        const bool whole = c.target == HistoryTargetKind::whole_document;
        json after_body = body();
        // The edits cover the different kinds of exchange: a replaced array, a nested value, a
        // removed member and an added one. The mix of 1, 1.5 and 2.0 would show a number kind lost
        // on the way.
        after_body["stones"] = json::array({json{{"x", 1.5}, {"y", 2}, {"color", 1}}});
        after_body["options"]["gap"] = 0.8;
        after_body.erase("name");
        after_body["zeta"] = json::array({1, 2.0, "three"});
        json after_document = *session().document;
        after_document["project"] = after_body;
        after_document["note"] = "added";
        const json& after = whole ? after_document : after_body;

        auto entry_from = [&](HistoryValue before, bool from_session) {
            HistoryEntry entry;
            entry.target = c.target;
            entry.value_before = std::move(before);
            entry.value_after = make_history_value(after);
            entry.before_is_session = from_session;
            entry.order_before = whole ? std::make_shared<OrderNode>(session().order) : body_order();
            entry.order_after = whole ? std::make_shared<OrderNode>(*parse_project_order_tree(test::compact(after)))
                                      : body_order();
            return entry;
        };
        // This reference is read again after later commits, so the test needs them to write into
        // the same document object instead of putting a new one in its place.
        json& own = whole ? *session().document : body();
        auto copying = record_session_history(entry_from(make_history_value(own), false));
        // The pointer shares ownership of the whole document but points at `own`, so the before
        // side is the live value and not a copy. before_is_session tells the recording so; the
        // copying entry above is the yardstick for sizes, paths and records.
        auto exchanging = record_session_history(entry_from(HistoryValue(session().document, &own), true));
        ASSERT_TRUE(copying && exchanging) << reason(copying) << reason(exchanging);
        ASSERT_TRUE(exchanging->exchange);
        EXPECT_EQ(exchanging->size, copying->size);
        EXPECT_EQ(exchanging->change_paths, copying->change_paths);
        EXPECT_EQ(test::compact(*exchanging->value_after), test::compact(*copying->value_after));
        const std::string before_text = text();
        const json before_document = *session().document;

        // A copy made before the commit shares the records and what they hold.
        const HistoryEntry early_copy = *exchanging;
        ASSERT_TRUE(commit(TransactionOperation::change, *exchanging));
        EXPECT_TRUE(json_equal_exact(own, after));
        const std::string after_text = text();
        // The commit has swapped the sides: the after values are in the document and the entry now
        // holds the before values. It must give them back exactly as the copying entry recorded
        // them, and so must the copy made earlier.
        EXPECT_EQ(test::compact(*session().undo.back().value_before), test::compact(*copying->value_before));
        EXPECT_EQ(test::compact(*early_copy.value_before), test::compact(*copying->value_before));

        // Each commit swaps the held side. The second round starts from what the first one left
        // behind, so a member lost or changed in a swap would show up there.
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(commit(TransactionOperation::undo, session().undo.back()));
            EXPECT_EQ(text(), before_text);
            EXPECT_TRUE(json_equal_exact(*session().document, before_document));
            EXPECT_EQ(test::compact(*session().redo.back().value_after), test::compact(*copying->value_after));
            ASSERT_TRUE(commit(TransactionOperation::redo, session().redo.back()));
            EXPECT_EQ(text(), after_text);
            EXPECT_TRUE(json_equal_exact(own, after));
        }
        // Applied out of turn (its other side is not in the document) it is refused.
        const State at_after = state();
        // The document is at the after side and the entry holds the before side, so there is
        // nothing to write forwards. Going ahead would swap the old values in under the name of a
        // change.
        EXPECT_EQ(reason(commit(TransactionOperation::change, session().undo.back())),
                  whole ? "Invalid native envelope history" : "Invalid sparse native history");
        expect_unchanged(at_after);
    }
}

// A body entry that brings the written form of its new stones counts their record by that text and
// hands it to the session, whose document text then reuses it: the same size, the same texts.
// So does a whole-document entry that names where the body's stones lie.
TEST_F(SessionHistory, TheNewStonesWrittenFormCountsTheirRecordAndServesTheDocumentText) {
    for (const bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "document" : "body");
        SetUp();  // a fresh session for each case
        json after = body();
        // The quote inside the id has to be escaped in the written form, so a text reused without
        // escaping would differ from a fresh encoding.
        after["stones"] = json::array({json{{"x", 1.25}, {"y", 2}, {"color", 1}, {"id", "n\"1"}},
                                       json{{"x", 3}, {"y", 4.5}, {"color", 0}, {"id", "n2"}}});
        after["options"]["gap"] = 0.9;
        auto stones_order = std::make_shared<OrderNode>(OrderNode::array());
        for (const json& stone : after["stones"]) stones_order->push(*order_node_of_value(stone, "refused"));
        auto order_after = body_order();
        order_after->put("stones", stones_order);
        // Writes the stones once, in the order just built. The same order goes into order_after,
        // since the stored text stands in for what the document's order would produce.
        auto shared = share_json_array(after["stones"], stones_order.get());
        ASSERT_TRUE(shared) << reason(shared);
        const auto written = std::make_shared<const SharedJsonArray>(std::move(*shared));

        HistoryEntry plain = body_entry(after);
        plain.order_after = order_after;
        if (whole) {
            json document = *session().document;
            document["project"] = after;
            auto document_order = std::make_shared<OrderNode>(session().order);
            document_order->put("project", order_after);
            plain.target = HistoryTargetKind::whole_document;
            plain.value_before = make_history_value(*session().document);
            plain.value_after = make_history_value(document);
            plain.order_before = std::make_shared<OrderNode>(session().order);
            plain.order_after = document_order;
        }
        // Copied before `plain` is moved away below; the two entries differ just in the written
        // stones and, for a document, their path.
        HistoryEntry bringing = plain;
        bringing.body_stones_after = written;
        if (whole) bringing.body_stones_path = {"project", "stones"};
        auto counted = record_session_history(std::move(plain));
        auto brought = record_session_history(std::move(bringing));
        ASSERT_TRUE(counted && brought) << reason(counted) << reason(brought);
        EXPECT_EQ(brought->size, counted->size);

        const std::string before_text = text();
        const json before_document = *session().document;
        ASSERT_TRUE(commit(TransactionOperation::change, *brought));
        // Compares pointers: the session keeps the very object the entry brought, and the entry in
        // the undo list lets go of it.
        EXPECT_EQ(session().shared_stones, written);
        EXPECT_EQ(session().undo.back().body_stones_after, nullptr);
        const std::string after_text = text();
        const json after_document = *session().document;
        // A fresh encoding from value and order is the reference; the text that reuses the stored
        // stones must match it character by character.
        EXPECT_EQ(after_text, *encode_ordered_project_json(*session().document, &session().order));
        // Undo puts the old stones back, so the written form of the new ones must no longer be
        // used. Otherwise the text would show the new stones beside the old document.
        ASSERT_TRUE(commit(TransactionOperation::undo, session().undo.back()));
        EXPECT_EQ(text(), before_text);
        EXPECT_TRUE(json_equal_exact(*session().document, before_document));
        ASSERT_TRUE(commit(TransactionOperation::redo, session().redo.back()));
        EXPECT_EQ(text(), after_text);
        EXPECT_TRUE(json_equal_exact(*session().document, after_document));
    }
}

// A whole-document exchange whose changed document fails the format check puts every member back:
// the session is unchanged and the entry still holds its side.
TEST_F(SessionHistory, ARefusedExchangeLeavesSessionAndEntryAsTheyWere) {
    // Dropping layers makes the result fail the format check, while note gives the exchange a
    // further member to put back.
    json after = *session().document;
    after["project"].erase("layers");
    after["note"] = "added";
    HistoryEntry entry;
    entry.target = HistoryTargetKind::whole_document;
    entry.value_before = session().document;
    entry.before_is_session = true;
    entry.value_after = make_history_value(after);
    entry.order_before = std::make_shared<OrderNode>(session().order);
    entry.order_after = std::make_shared<OrderNode>(*parse_project_order_tree(test::compact(after)));
    auto finished = record_session_history(std::move(entry));
    ASSERT_TRUE(finished) << reason(finished);
    const std::string records = test::compact(*finished->value_after);
    const State before = state();
    EXPECT_EQ(reason(commit(TransactionOperation::change, *finished)), "Unsupported native layers");
    expect_unchanged(before);
    // The commit worked on a copy of `finished`, but copies share what the exchange holds. Reading
    // the records through `finished` therefore shows whether the refused swap was fully reversed:
    // the entry must hold the after side again and the document the before side.
    EXPECT_EQ(test::compact(*finished->value_after), records);
    EXPECT_TRUE(finished->exchange->holds_after);
}

// A job reads the session's document through views outside the lock. A commit while a view is held
// writes a copy, so the view sees the document as it was through change, undo and redo, and the
// session goes through them exactly as without the view; once no view is held, a commit writes the
// document itself.
TEST_F(SessionHistory, AViewKeepsTheDocumentItSawWhileTheSessionChanges) {
    json after = body();
    after["stones"] = json::array({json{{"x", 1.5}, {"y", 2}, {"color", 1}}});
    after["name"] = "renamed";
    const json before_document = *session().document;
    const std::string before_text = text();
    auto exchanging = [&] {
        HistoryEntry entry = body_entry(after);
        entry.value_before = HistoryValue(session().document, &body());
        entry.before_is_session = true;
        // A separate copy of `after` goes into the entry as its own value, which leaves the test's
        // `after` whole for the comparisons further down.
        entry.value_after = make_history_value(json(after));
        entry.after_is_own = true;
        return record_session_history(std::move(entry));
    };
    auto entry = exchanging();
    ASSERT_TRUE(entry) << reason(entry);

    // The view points at the stones but shares ownership of the whole document, so holding it is
    // enough to make a commit write to a copy.
    auto view = std::make_shared<HistoryValue>(session().document, &body()["stones"]);
    // A deep copy, taken as the yardstick; comparing the view with itself later would prove
    // nothing.
    const json seen = **view;
    ASSERT_TRUE(commit(TransactionOperation::change, *entry));
    const std::string after_text = text();
    EXPECT_TRUE(json_equal_exact(body(), after));
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(commit(TransactionOperation::undo, session().undo.back()));
        EXPECT_EQ(text(), before_text);
        EXPECT_TRUE(json_equal_exact(*session().document, before_document));
        ASSERT_TRUE(commit(TransactionOperation::redo, session().redo.back()));
        EXPECT_EQ(text(), after_text);
        EXPECT_TRUE(json_equal_exact(body(), after));
        // The first star reaches the shared pointer, the second the stones it points at. They must
        // still be the original stones, although the session has gone through several commits.
        EXPECT_TRUE(json_equal_exact(**view, seen));
    }

    view.reset();
    // A plain pointer, because a shared one would count as another holder and force the copy this
    // part wants to rule out. It is used for nothing but the comparison of addresses: the same
    // address after the undo means that the document was written in place.
    const json* held = session().document.get();
    ASSERT_TRUE(commit(TransactionOperation::undo, session().undo.back()));
    EXPECT_EQ(session().document.get(), held);
    EXPECT_TRUE(json_equal_exact(*session().document, before_document));
}

}  // namespace
}  // namespace corv
