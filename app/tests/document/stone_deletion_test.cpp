/*
 * Runs the two stone edits, delete_stones_g138 and toggle_repair_protection_g138, on small
 * sessions and checks what they hand back. Each session is parsed from generated text, so it holds
 * both a JSON value and an order tree, and some tests damage one of the two after the parse. The
 * edits take stone indices and return either an outcome, with the whole new stones array and its
 * order node, or an error sentence. Later checks compare that outcome with the session's own
 * stones, so they rely on the edit leaving the session as it was.
 */
#include "document/stone_deletion.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/json_equal.hpp"
#include "common/ordered_json_writer.hpp"
#include "document/document_fixtures.hpp"
#include "document/document_sessions.hpp"

namespace corv {
namespace {

using nlohmann::json;

// A development envelope (body under "project") whose stones carry the given extra members.
DocumentSession session_with_stones(const std::vector<json>& extras) {
    // One stone is generated for each entry of `extras`; an empty object leaves its stone plain,
    // and a member the stone already has is overwritten.
    json document = test::development_document(static_cast<int>(extras.size()));
    for (std::size_t i = 0; i < extras.size(); ++i) document["project"]["stones"][i].update(extras[i]);
    auto session = parse_native_document("owner", test::compact(document));
    EXPECT_TRUE(session.has_value()) << session.error();
    return std::move(*session);
}

const json& session_stones(const DocumentSession& session) { return (*session.document)["project"]["stones"]; }

// The node is dereferenced without a check, so call this only while the session's stones still
// have an order node. The reference points into the session's tree.
const OrderNode& stones_order_of(const DocumentSession& session) {
    const std::vector<std::string> path{"project", "stones"};
    return *order_tree_get(session.order, path);
}

// An accepted edit has no error to read; the placeholder matches no expected sentence, so the
// comparison fails with a readable text.
std::string error_of(const std::expected<EditOutcome, std::string>& outcome) {
    return outcome ? std::string("(accepted)") : outcome.error();
}

TEST(StoneDeletion, KeepsTheOtherStonesInOrderAndSharesTheirOrderNodes) {
    DocumentSession session = session_with_stones({{{"id", "a"}}, {{"id", "b"}}, {{"id", "c"}}, {{"id", "d"}},
                                                   {{"id", "e"}}});
    // Both indices count in the array before the deletion and are given in descending order: 3 is
    // d and 1 is b, so a, c and e stay.
    const std::vector<std::uint64_t> selected{3, 1};
    auto outcome = delete_stones_g138(session, selected);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->target, EditTarget::stones);
    ASSERT_EQ(outcome->value->size(), 3u);
    std::vector<std::string> ids;
    for (const json& stone : *outcome->value) ids.push_back(stone["id"].get<std::string>());
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "e"}));

    const OrderNode& before = stones_order_of(session);
    ASSERT_TRUE(outcome->order && outcome->order->is_array());
    ASSERT_EQ(outcome->order->size(), 3u);
    // These compare pointers, not contents: places 0, 1 and 2 must hold the very nodes that were
    // at 0, 2 and 4.
    EXPECT_EQ(outcome->order->child_ptr_at(0), before.child_ptr_at(0));
    EXPECT_EQ(outcome->order->child_ptr_at(1), before.child_ptr_at(2));
    EXPECT_EQ(outcome->order->child_ptr_at(2), before.child_ptr_at(4));
    // The session itself is only read.
    EXPECT_EQ(session_stones(session).size(), 5u);
}

TEST(StoneDeletion, ProtectionFlagsFollowTruthiness) {
    struct Case {
        json extra;
        bool is_protected;
    };
    // The flag's value decides, not its presence: 1, "yes", true and even an empty array protect,
    // while 0, an empty string, null and false do not.
    const Case cases[] = {
        {{{"locked", 1}}, true},          {{{"locked", 0}}, false},
        {{{"locked", ""}}, false},        {{{"locked", nullptr}}, false},
        {{{"protected", "yes"}}, true},   {{{"repairLocked", true}}, true},
        {{{"repairProtected", json::array()}}, true}, {{{"repairProtected", false}}, false},
        {{{"placementRole", "manual"}}, false},
    };
    for (const Case& c : cases) {
        // The flagged stone is at 1, beside a plain selected stone at 0: one protected stone
        // refuses the whole deletion. Otherwise both go and only the stone at 2 is left.
        DocumentSession session = session_with_stones({json::object(), c.extra, json::object()});
        const std::vector<std::uint64_t> selected{0, 1};
        auto outcome = delete_stones_g138(session, selected);
        if (c.is_protected) {
            EXPECT_EQ(error_of(outcome), "Protected native stones cannot be deleted") << c.extra.dump();
        } else {
            ASSERT_TRUE(outcome) << c.extra.dump() << ": " << outcome.error();
            EXPECT_EQ(outcome->value->size(), 1u);
        }
    }
    // A protected stone outside the selection does not matter.
    DocumentSession session = session_with_stones({{{"locked", true}}, json::object()});
    const std::vector<std::uint64_t> second{1};
    EXPECT_TRUE(delete_stones_g138(session, second));
}

TEST(StoneDeletion, SelectionRefusalsUseTheDeletionSentence) {
    DocumentSession session = session_with_stones({json::object(), json::object(), json::object()});
    std::vector<std::uint64_t> too_many(50'001);
    std::iota(too_many.begin(), too_many.end(), 0);
    // With three stones, 3 is the first index past the end. The largest 64-bit value comes after a
    // valid 0, so one bad index refuses the whole selection; it would turn into -1 if it were
    // converted to a signed type.
    const std::vector<std::vector<std::uint64_t>> refused = {{1, 1}, {3}, {0, 18446744073709551615ull}, too_many};
    for (const auto& selected : refused)
        EXPECT_EQ(error_of(delete_stones_g138(session, selected)), "Unsupported native deletion selection");

    // An empty selection is no refusal: the outcome holds all the stones unchanged.
    auto none = delete_stones_g138(session, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(json_equal_exact(*none->value, session_stones(session)));
}

TEST(StoneDeletion, MissingPiecesOfTheDocumentInCheckOrder) {
    DocumentSession session = session_with_stones({json::object(), json::object()});
    const std::vector<std::uint64_t> selected{0};

    DocumentSession lost = session_with_stones({json::object()});
    // No member of the document has this name, so the body cannot be reached, although the stones
    // are still there.
    lost.body_path = {"elsewhere"};
    EXPECT_EQ(error_of(delete_stones_g138(lost, selected)), "Native document path corrupted");
    EXPECT_EQ(error_of(toggle_repair_protection_g138(lost, selected)), "Native document path corrupted");

    DocumentSession no_points = session_with_stones({json::object()});
    (*no_points.document)["project"]["stones"] = json::object();
    EXPECT_EQ(error_of(delete_stones_g138(no_points, selected)), "Missing native points");
    EXPECT_EQ(error_of(toggle_repair_protection_g138(no_points, selected)), "Missing native points");

    const std::vector<std::string> path{"project", "stones"};
    DocumentSession no_order = session_with_stones({json::object()});
    // Only the order node goes; the stones' value stays. The two edits word this refusal
    // differently.
    ASSERT_TRUE(order_tree_set(no_order.order, path, nullptr));
    EXPECT_EQ(error_of(delete_stones_g138(no_order, selected)), "Missing native point order");
    EXPECT_EQ(error_of(toggle_repair_protection_g138(no_order, selected)), "Missing native stone order");

    DocumentSession leaf_order = session_with_stones({json::object()});
    // A leaf is a node, but no array, so the deletion answers with another sentence than for a
    // missing node.
    ASSERT_TRUE(order_tree_set(leaf_order.order, path, OrderNode::shared_leaf()));
    EXPECT_EQ(error_of(delete_stones_g138(leaf_order, selected)), "Native point order array missing");

    // The selection is refused before the order is looked at.
    const std::vector<std::uint64_t> repeated{0, 0};
    // Both faults are present here, the repeated index and the missing order, so the sentence
    // shows which check comes first.
    EXPECT_EQ(error_of(delete_stones_g138(no_order, repeated)), "Unsupported native deletion selection");
    EXPECT_EQ(error_of(toggle_repair_protection_g138(no_order, repeated)), "Invalid native point selection");
}

// The toggle reads the flag as the stage's ring shows it: a 1 or "yes" from a file is on, so a
// click on stones that all wear the ring clears it; the flag is always written back as a boolean.
TEST(RepairProtectionToggle, ClearsOnlyWhenEverySelectedStoneWearsTheRing) {
    struct Case {
        std::vector<json> extras;
        std::vector<std::uint64_t> selected;
        // The one value that all selected stones must have afterwards. With stones on, plain, on
        // and 0 and 1 selected, the plain one makes it true for both; stone 2 is not asked.
        bool expected;
    };
    const json on = {{"repairProtected", true}};
    const Case cases[] = {
        {{on, on, json::object()}, {0, 1}, false},
        {{on, json::object(), on}, {0, 1}, true},
        {{on, {{"repairProtected", 1}}}, {0, 1}, false},
        {{on, {{"repairProtected", "yes"}}}, {1, 0}, false},
        {{on, {{"repairProtected", 0}}}, {0, 1}, true},
        {{on, {{"repairProtected", ""}}}, {0, 1}, true},
        {{{{"repairProtected", false}}}, {0}, true},
    };
    for (const Case& c : cases) {
        DocumentSession session = session_with_stones(c.extras);
        auto outcome = toggle_repair_protection_g138(session, c.selected);
        ASSERT_TRUE(outcome) << outcome.error();
        for (std::size_t i = 0; i < c.extras.size(); ++i) {
            const json& stone = (*outcome->value)[i];
            const bool selected = std::find(c.selected.begin(), c.selected.end(), i) != c.selected.end();
            if (selected) {
                // The exact comparison tells true from 1. Clearing leaves the member in place with
                // false instead of removing it.
                EXPECT_TRUE(json_equal_exact(stone["repairProtected"], json(c.expected))) << stone.dump();
            } else {
                EXPECT_TRUE(json_equal_exact(stone, session_stones(session)[i])) << "unselected stone changed";
            }
        }
    }
}

TEST(RepairProtectionToggle, EmptySelectionChangesNothingAndNewFlagsAreWrittenLast) {
    DocumentSession session = session_with_stones({json::object(), {{"repairProtected", true}}});
    auto none = toggle_repair_protection_g138(session, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(json_equal_exact(*none->value, session_stones(session)));

    std::vector<std::uint64_t> too_many(50'001);
    std::iota(too_many.begin(), too_many.end(), 0);
    for (const auto& selected : std::vector<std::vector<std::uint64_t>>{{2}, {1, 1}, too_many})
        EXPECT_EQ(error_of(toggle_repair_protection_g138(session, selected)), "Invalid native point selection");

    // The copied order keeps the stone's remembered keys first; the new member follows them.
    const std::vector<std::uint64_t> first{0};
    auto outcome = toggle_repair_protection_g138(session, first);
    ASSERT_TRUE(outcome);
    auto text = encode_ordered_project_json(*outcome->value, outcome->order.get());
    ASSERT_TRUE(text);
    // The cut at the first closing brace takes the first stone alone, as it holds no nested
    // object. Sorted by bytes, repairProtected would stand between color and x; at the end it
    // shows that the remembered keys lead.
    EXPECT_EQ(text->substr(0, text->find('}') + 1), R"([{"color":0,"x":5,"y":5,"repairProtected":true})");
}

}  // namespace
}  // namespace corv
