// Random edit, undo and redo sequences on a 5,000-stone project: the session holds its stones in
// shared chunks and assembles its text from them, so after every step the reply's document text
// must be byte for byte the plain writer's text of a deep copy of the document, and the document
// must be the one a plain model of the same steps holds. Undo and redo must give back the very text
// the document had (stones are read with their keys in varying orders, so a stone written with
// another stone's order shows).

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/json_equal.hpp"
#include "common/json_reader.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/reply_text_value.hpp"
#include "project/project_edit.hpp"
#include "project/session_fixtures.hpp"

namespace corv {
namespace {

using nlohmann::json;

// One state of the document: its value and its text (empty until a reply showed it).
struct Version {
    json value;
    std::string text;
};

// The document as a plain model of the steps sees it: the current state and the two stacks, with
// the session's bound of 25 undo entries.
struct Model {
    Version current;
    std::deque<Version> undo;
    std::vector<Version> redo;

    void change(json next) {
        undo.push_back(std::move(current));
        if (undo.size() > kUndoEntryLimit) undo.pop_front();
        redo.clear();
        current = {std::move(next), {}};
    }
};

// Undo and redo: the current state goes onto one stack, the newest of the other becomes current.
template <class From, class To>
void take_newest(Version& current, From& from, To& to) {
    to.push_back(std::move(current));
    current = std::move(from.back());
    from.pop_back();
}

// The text of a document whose every third stone has its "y" before its "x".
std::string text_with_varied_key_orders(const json& document) {
    const std::string plain = test::text_of(document);
    std::string text;
    std::size_t at = 0;
    for (int n = 0;; ++n) {
        const std::size_t x = plain.find("\"x\":", at);
        if (x == std::string::npos) break;
        const std::size_t y = plain.find(",\"y\":", x);
        const std::size_t end = plain.find('}', y);
        text.append(plain, at, x - at);
        if (n % 3 == 1) {
            text.append(plain, y + 1, end - y - 1);
            text += ',';
            text.append(plain, x, y - x);
        } else {
            text.append(plain, x, end - x);
        }
        at = end;
    }
    text.append(plain, at, std::string::npos);
    return text;
}

json stones_body(const json& document) { return document.at("stones"); }

class SharedStonesHistoryTest : public ::testing::Test {
protected:
    std::expected<json, std::string> edit(const json& edit_value) {
        auto read = read_project_edit(edit_value);
        EXPECT_TRUE(read) << edit_value.dump();
        DocumentSession& session = test::session_of(state_, id_);
        return test::reply_value(
            run_project_edit(jobs_, state_, {std::string(test::kOwner), id_, session.revision, ++job_, std::move(*read)}));
    }

    // The reply's text against a fresh full write of a deep copy (and against the text the model's
    // state had when it was current before), and the document against the model.
    void check(const std::string& document_text, Model& model, int step) {
        const DocumentSession& session = test::session_of(state_, id_);
        const json copy = *session.document;
        const std::string expected = session.opened_text_current && session.undo.empty()
                                         ? session.opened_text
                                         : *encode_ordered_project_json(copy, &session.order);
        ASSERT_EQ(document_text, expected) << "step " << step;
        if (model.current.text.empty()) model.current.text = document_text;
        ASSERT_EQ(document_text, model.current.text) << "step " << step;
        ASSERT_TRUE(json_equal_exact(*session.document, model.current.value)) << "step " << step;
        ASSERT_EQ(session.undo.size(), model.undo.size()) << "step " << step;
        ASSERT_EQ(session.redo.size(), model.redo.size()) << "step " << step;
    }

    // An action's outcome through the edit command's road: transaction, commit, snapshot.
    std::expected<json, std::string> commit_outcome(const EditOutcome& outcome) {
        DocumentSession& session = test::session_of(state_, id_);
        auto transaction = transaction_for_outcome(session, outcome);
        if (!transaction) return std::unexpected(transaction.error());
        EXPECT_EQ(transaction->operation, TransactionOperation::change);
        transaction->owner = std::string(test::kOwner);
        transaction->session = id_;
        transaction->expected_revision = session.revision;
        auto committed = commit_project_transaction(state_.data, std::move(*transaction), make_cancel_flag());
        if (!committed) return std::unexpected(committed.error());
        // The entry holds the stones shared, not as plain arrays, and their order as the chunks'.
        EXPECT_TRUE(session.undo.back().shared_before && session.undo.back().shared_after);
        EXPECT_TRUE(session.undo.back().stones_order_in_chunks);
        return project_session_snapshot(state_.data, test::kOwner, id_, *committed);
    }

    const std::vector<std::string> kStonesPath{"stones"};
    const std::vector<std::string> kLayersPath{"layers"};
    DocumentSessionsState state_;
    FilledJobs jobs_;
    std::uint64_t id_ = 0;
    std::uint64_t job_ = 939000000;
};

TEST_F(SharedStonesHistoryTest, RandomEditsUndoAndRedoWriteTheTextOfAFullEncode) {
    json document = test::plain_project(5000);
    for (std::size_t i = 0; i < document["stones"].size(); i += 97) document["stones"][i]["locked"] = true;
    const std::string text = text_with_varied_key_orders(document);
    id_ = test::open_session(state_, text);
    Model model{{read_json(text).value(), text}, {}, {}};

    std::mt19937 random(6969);
    auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    auto selection = [&](std::size_t count) {
        std::vector<std::size_t> picked;
        const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 3)(random);
        while (picked.size() < n) {
            const std::size_t index = below(count);
            if (std::find(picked.begin(), picked.end(), index) == picked.end()) picked.push_back(index);
        }
        return picked;
    };

    for (int step = 0; step < 400; ++step) {
        const std::size_t count = model.current.value["stones"].size();
        const std::size_t roll = below(100);
        std::expected<json, std::string> reply = std::unexpected(std::string("no step"));
        if (roll < 30) {
            const auto picked = selection(count);
            bool locked = false;  // a locked or repair-protected stone refuses the delete
            json next = model.current.value;
            std::vector<std::size_t> sorted = picked;
            std::sort(sorted.rbegin(), sorted.rend());
            for (const std::size_t index : sorted) {
                const json& stone = next["stones"][index];
                locked = locked || stone.contains("locked") ||
                         (stone.contains("repairProtected") && stone["repairProtected"].get<bool>());
                next["stones"].erase(index);
            }
            reply = edit({{"action", "delete"}, {"selected", picked}});
            if (locked) {
                ASSERT_FALSE(reply);
                EXPECT_EQ(reply.error(), "Protected native stones cannot be deleted");
                continue;
            }
            const HistoryEntry& entry = test::session_of(state_, id_).undo.back();
            EXPECT_TRUE(entry.shared_after) << "step " << step;
            // A one-stone entry holds no order node of the whole stones beside its chunks.
            EXPECT_TRUE(entry.stones_order_in_chunks && !entry.order_before && !entry.order_after) << "step " << step;
            model.change(std::move(next));
        } else if (roll < 50) {
            const auto picked = selection(count);
            json next = model.current.value;
            bool all_on = true;
            for (const std::size_t index : picked) {
                const json& stone = next["stones"][index];
                all_on = all_on && stone.contains("repairProtected") && stone["repairProtected"].is_boolean() &&
                         stone["repairProtected"].get<bool>();
            }
            for (const std::size_t index : picked) next["stones"][index]["repairProtected"] = !all_on;
            reply = edit({{"action", "toggle_repair_protection"}, {"selected", picked}});
            model.change(std::move(next));
        } else if (roll < 55) {
            json next = model.current.value;
            next["name"] = "Step " + std::to_string(step);
            reply = edit({{"action", "rename"}, {"name", next["name"]}});
            model.change(std::move(next));
        } else if (roll < 60) {
            json next = model.current.value;
            const bool hidden = !next["layers"][0]["hidden"].get<bool>();
            next["layers"][0]["hidden"] = hidden;
            reply = edit({{"action", "layer_visibility"}, {"layer", 0}, {"hidden", hidden}});
            model.change(std::move(next));
        } else if (roll < 63) {
            // A change that hands the whole stones array over as a plain value, the way a job's
            // result does: the session must leave its shared stones and make them again later.
            DocumentSession& session = test::session_of(state_, id_);
            json next = model.current.value;
            next["stones"][below(count)]["x"] = 0.5;
            HistoryEntry entry;
            entry.target = HistoryTargetKind::stone_array;
            entry.value_before = make_history_value(stones_body(*session.document));
            entry.value_after = make_history_value(stones_body(next));
            entry.order_before = std::make_shared<OrderNode>(*order_tree_get(session.order, kStonesPath));
            entry.order_after = entry.order_before;
            auto recorded = record_session_history(std::move(entry));
            ASSERT_TRUE(recorded) << recorded.error();
            const std::uint64_t revision = session.revision;
            auto committed = commit_project_transaction(
                state_.data, {TransactionOperation::change, std::move(*recorded), std::string(test::kOwner), id_, revision},
                make_cancel_flag());
            ASSERT_TRUE(committed) << committed.error();
            reply = project_session_snapshot(state_.data, test::kOwner, id_, *committed);
            model.change(std::move(next));
        } else if (roll < 66) {
            // An action that answers a whole plain stones array with one stone moved.
            DocumentSession& session = test::session_of(state_, id_);
            json next = model.current.value;
            json& stone = next["stones"][below(count)];
            stone["x"] = stone["x"].get<double>() + 0.5;
            EditOutcome outcome;
            outcome.target = EditTarget::stones;
            outcome.value = make_history_value(next["stones"]);
            outcome.order = std::make_shared<OrderNode>(*order_tree_get(session.order, kStonesPath));
            reply = commit_outcome(outcome);
            model.change(std::move(next));
        } else if (roll < 70) {
            // A recolour: stones and layers together, sometimes with a new layer.
            DocumentSession& session = test::session_of(state_, id_);
            json next = model.current.value;
            json& stone = next["stones"][below(count)];
            if (below(3) == 0 && next["layers"].size() < 8) {
                next["layers"].push_back({{"color", "#00ff00"}, {"hidden", false}});
                stone["color"] = next["layers"].size() - 1;
            } else {
                stone["color"] = (stone["color"].get<std::uint64_t>() + 1) % next["layers"].size();
            }
            EditOutcome outcome;
            outcome.target = EditTarget::stones_and_layers;
            outcome.value = make_history_value(json{{"stones", next["stones"]}, {"layers", next["layers"]}});
            auto order = std::make_shared<OrderNode>(OrderNode::object());
            order->put("stones", std::make_shared<OrderNode>(*order_tree_get(session.order, kStonesPath)));
            order->put("layers", std::make_shared<OrderNode>(*order_tree_get(session.order, kLayersPath)));
            outcome.order = std::move(order);
            reply = commit_outcome(outcome);
            model.change(std::move(next));
        } else {
            const bool undo = roll < 85;
            reply = edit({{"action", undo ? "undo" : "redo"}});
            if (undo ? model.undo.empty() : model.redo.empty()) {
                ASSERT_FALSE(reply);
                EXPECT_EQ(reply.error(), undo ? "Nothing to undo" : "Nothing to redo");
                continue;
            }
            if (undo) {
                take_newest(model.current, model.undo, model.redo);
            } else {
                take_newest(model.current, model.redo, model.undo);
            }
        }
        ASSERT_TRUE(reply) << "step " << step << ": " << reply.error();
        check((*reply)["documentText"].get<std::string>(), model, step);
    }
}

// A one-stone edit's undo entry counts the chunks it changed, not the whole array, so the byte
// budget holds far more of them than the count bound lets the queue keep; the queue still drops
// its oldest entry first.
TEST_F(SharedStonesHistoryTest, OneStoneEntriesCountTheirChunks) {
    const json document = test::plain_project(5000);
    const std::string text = test::text_of(document);
    id_ = test::open_session(state_, text);
    for (int i = 0; i < 30; ++i) {
        auto reply = edit({{"action", "toggle_repair_protection"}, {"selected", {i * 150}}});
        ASSERT_TRUE(reply) << reply.error();
    }
    const DocumentSession& session = test::session_of(state_, id_);
    ASSERT_EQ(session.undo.size(), kUndoEntryLimit);
    std::uint64_t total = 0;
    for (const HistoryEntry& entry : session.undo) {
        // Two chunks of 128 stones of 5,000 (the whole array would count twice the text).
        EXPECT_LT(entry.size, text.size() / 10);
        total += entry.size;
    }
    EXPECT_EQ(session.undo_bytes, total);
    EXPECT_FALSE(session.opened_text_current);
    // The oldest kept entry is the sixth edit's: its stone went back to unprotected when undone last.
    for (int i = 29; i >= 5; --i) ASSERT_TRUE(edit({{"action", "undo"}}));
    const json undone = *read_json(*session_document_text(state_.data, test::kOwner, id_, session.revision));
    EXPECT_FALSE(undone["stones"][5 * 150].contains("repairProtected"));
    EXPECT_TRUE(undone["stones"][4 * 150]["repairProtected"].get<bool>());
}

}  // namespace
}  // namespace corv
