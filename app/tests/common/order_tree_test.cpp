/*
 * Checks the tree that remembers a document's key order: parsing index segments, walking a path,
 * setting or removing the node at a path, and the array and path helpers beside them. Tests build
 * a small tree, often the shared fixture, run one operation on it, then compare key order, sizes,
 * kinds or node addresses. Children hang on shared pointers, so an equal address shows a subtree
 * still shared and a different one a subtree that was copied. Failure sentences are compared word
 * for word, so rewording one in the library fails a test here.
 */
#include "common/order_tree.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using corv::OrderNode;
using corv::OrderNodePtr;
using Path = std::vector<std::string>;

OrderNodePtr leaf() { return OrderNode::shared_leaf(); }

OrderNodePtr array_of(std::size_t n) {
    auto a = std::make_shared<OrderNode>(OrderNode::array());
    for (std::size_t i = 0; i < n; ++i) a->push(leaf());
    return a;
}

// Reads the keys by position, not by name, so the result shows the stored order and a misplaced
// key fails the comparison.
std::vector<std::string> order_keys_of(const OrderNode& n) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n.size(); ++i) keys.push_back(n.key_at(i));
    return keys;
}

// { "name": leaf, "stones": [5 leaves], "project": { "layers": [ {hidden: leaf} ] } }
OrderNode sample() {
    OrderNode root = OrderNode::object();
    root.put("name", leaf());
    root.put("stones", array_of(5));
    auto layer = std::make_shared<OrderNode>(OrderNode::object());
    layer->put("color", leaf());
    layer->put("hidden", leaf());
    auto layers = std::make_shared<OrderNode>(OrderNode::array());
    layers->push(layer);
    auto project = std::make_shared<OrderNode>(OrderNode::object());
    project->put("layers", layers);
    root.put("project", project);
    return root;
}

TEST(OrderIndex, Segments) {
    struct Case { const char* text; std::optional<std::uint64_t> value; };
    // One plus sign and leading zeros are accepted. 18446744073709551615 is the largest 64-bit
    // value; one more must be refused, not wrap round to 0.
    const Case cases[] = {
        {"0", 0}, {"+1", 1}, {"007", 7}, {"18446744073709551615", UINT64_MAX},
        {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"-1", std::nullopt},
        {"1a", std::nullopt}, {"++1", std::nullopt}, {" 1", std::nullopt},
        {"18446744073709551616", std::nullopt},
    };
    // The quotes in the message make an empty text or a leading space visible when a case fails.
    for (const auto& c : cases) EXPECT_EQ(corv::parse_order_index(c.text), c.value) << '"' << c.text << '"';
}

TEST(OrderTreeGet, WalksObjectsAndArrays) {
    OrderNode root = OrderNode::object();
    root.put("a", array_of(2));
    const OrderNode* a = root.child("a");
    EXPECT_EQ(corv::order_tree_get(root, Path{"a", "+1"}), a->child_at(1));
    // "2" parses but lies one past the end of the two elements; the others do not parse. The
    // getter answers null for both, while the setter has a separate sentence for each.
    for (const char* bad : {"-1", "", "+", "1a", "2"}) {
        EXPECT_EQ(corv::order_tree_get(root, Path{"a", bad}), nullptr) << bad;
    }
    EXPECT_EQ(corv::order_tree_get(root, Path{}), &root);
    EXPECT_EQ(corv::order_tree_get(root, Path{"missing"}), nullptr);
    EXPECT_EQ(corv::order_tree_get(root, Path{"a", "0", "x"}), nullptr);  // through a leaf
}

TEST(OrderTreeSet, Failures) {
    struct Case { Path path; const char* failure; };
    // The fixture has five stones, so 5 is the first index outside: setting there does not append.
    // A missing parent is likewise reported, not created.
    const Case cases[] = {
        {{"stones", "5"}, "Native order index outside array"},
        {{"stones", "x"}, "Invalid native order index"},
        {{"name", "first"}, "Native order path is not a container"},
        {{"missing", "k"}, "Native project order path missing"},
    };
    for (const auto& c : cases) {
        OrderNode root = sample();
        auto r = corv::order_tree_set(root, c.path, leaf());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.failure);
    }
}

TEST(OrderTreeSet, KeyPositions) {
    OrderNode root = sample();
    ASSERT_TRUE(corv::order_tree_set(root, Path{"zeta"}, leaf()));
    ASSERT_TRUE(corv::order_tree_set(root, Path{"name"}, array_of(1)));  // replaced keeps its place
    EXPECT_EQ(order_keys_of(root), (std::vector<std::string>{"name", "stones", "project", "zeta"}));
    EXPECT_TRUE(root.child("name")->is_array());
    // A null node asks for the key's removal, and the keys after it close up without changing
    // their order.
    ASSERT_TRUE(corv::order_tree_set(root, Path{"stones"}, nullptr));
    EXPECT_EQ(order_keys_of(root), (std::vector<std::string>{"name", "project", "zeta"}));
    EXPECT_EQ(root.child("stones"), nullptr);
    ASSERT_TRUE(corv::order_tree_set(root, Path{"not-there"}, nullptr));  // removing nothing succeeds
    EXPECT_EQ(root.size(), 3u);
}

// What a null node does depends on the place: an object key is removed, an array element turns
// into a leaf so that later indexes stay valid, and at the empty path the root itself becomes a
// leaf.
TEST(OrderTreeSet, EmptyPathAndArrayElements) {
    OrderNode root = sample();
    ASSERT_TRUE(corv::order_tree_set(root, Path{"stones", "2"}, nullptr));
    EXPECT_EQ(root.child("stones")->size(), 5u);  // an element becomes a leaf in place
    ASSERT_TRUE(corv::order_tree_set(root, Path{"stones", "1"}, array_of(3)));
    EXPECT_EQ(root.child("stones")->child_at(1)->size(), 3u);

    ASSERT_TRUE(corv::order_tree_set(root, Path{}, array_of(4)));
    EXPECT_TRUE(root.is_array());
    EXPECT_EQ(root.size(), 4u);
    ASSERT_TRUE(corv::order_tree_set(root, Path{}, nullptr));
    EXPECT_EQ(root.kind(), OrderNode::Kind::Leaf);
}

TEST(OrderTreeSet, CopiesShareUnchangedNodesAndLeaveTheOriginalAlone) {
    const OrderNode session = sample();
    OrderNode job = session;  // one node copied, children shared
    EXPECT_EQ(job.child("project"), session.child("project"));

    // The job starts out sharing its children with the session, so a write in place would show in
    // both. Each node from the root down to layer 0 has to be the job's own before the key is
    // added.
    ASSERT_TRUE(corv::order_tree_set(job, Path{"project", "layers", "0", "blink"}, leaf()));
    const Path layer0{"project", "layers", "0"};
    EXPECT_EQ(order_keys_of(*corv::order_tree_get(session, layer0)), (std::vector<std::string>{"color", "hidden"}));
    EXPECT_EQ(order_keys_of(*corv::order_tree_get(job, layer0)), (std::vector<std::string>{"color", "hidden", "blink"}));
    EXPECT_NE(job.child("project"), session.child("project"));
    EXPECT_EQ(job.child("stones"), session.child("stones"));  // off the path: still shared
}

TEST(OrderTreeSet, ManyKeysStayFindableThroughTheIndex) {
    OrderNode root = OrderNode::object();
    // Inserted downwards, so key number i sits at position 40 - i and k7 at 33. Sorting the keys,
    // or moving the repeated one to the end, would break that.
    for (int i = 40; i > 0; --i) root.put("k" + std::to_string(i), leaf());
    root.put("k7", array_of(1));  // repeated key keeps its first position
    EXPECT_EQ(root.key_at(33), "k7");
    EXPECT_TRUE(root.child("k7")->is_array());
    // k20 sat at position 20, so k19 to k1 each move down one place; the loop below checks that
    // lookups by name still find them.
    root.erase("k20");
    EXPECT_EQ(root.child("k20"), nullptr);
    for (int i = 1; i <= 40; ++i) {
        if (i == 20) continue;
        EXPECT_NE(root.child("k" + std::to_string(i)), nullptr) << i;
    }
}

TEST(PointOrderArray, OnlyArrays) {
    const OrderNode root = sample();
    auto stones = corv::point_order_array(*root.child("stones"));
    ASSERT_TRUE(stones.has_value());
    EXPECT_EQ(stones->size(), 5u);
    EXPECT_EQ(corv::point_order_array(root).error(), "Native point order array missing");
    EXPECT_EQ(corv::point_order_array(OrderNode::empty()).error(), "Native point order array missing");
}


// A missing node gives the caller's own sentence; a node that is there but no array gives the
// array's, so the two faults stay apart.
TEST(OrderArrayNodes, FoundMissingOrNoArray) {
    const OrderNode root = sample();
    auto stones = corv::order_array_nodes(root, Path{"stones"}, "Missing stones");
    ASSERT_TRUE(stones.has_value());
    EXPECT_EQ(stones->size(), 5u);
    // The same pointer is expected: the result holds the tree's own nodes, not copies.
    EXPECT_EQ(stones->front(), root.child("stones")->child_ptr_at(0));
    auto layers = corv::order_array_nodes(root, Path{"project", "layers"}, "Missing layers");
    ASSERT_TRUE(layers.has_value());
    EXPECT_EQ(layers->size(), 1u);
    // The stones lie under the root, not under the project, so this path finds nothing. Index 9 of
    // five elements counts as missing too, whereas the name exists but is a leaf.
    EXPECT_EQ(corv::order_array_nodes(root, Path{"project", "stones"}, "Missing stones").error(), "Missing stones");
    EXPECT_EQ(corv::order_array_nodes(root, Path{"stones", "9"}, "Missing stone").error(), "Missing stone");
    EXPECT_EQ(corv::order_array_nodes(root, Path{"name"}, "Missing name").error(), "Native point order array missing");
}
TEST(OrderPathForTarget, ByKind) {
    const std::vector<std::string> body{"project"};
    EXPECT_EQ(corv::order_path_for_target(body, 0, 0), (Path{"project", "name"}));
    EXPECT_EQ(corv::order_path_for_target(body, 1, 12), (Path{"project", "layers", "12", "hidden"}));
    EXPECT_EQ(corv::order_path_for_target(body, 1, 0), (Path{"project", "layers", "0", "hidden"}));
    EXPECT_EQ(corv::order_path_for_target(body, 2, 0), (Path{"project", "stones"}));
    for (int kind : {3, 4, 5}) EXPECT_EQ(corv::order_path_for_target(body, kind, 0), body);
    // An empty path addresses the root, as in the getter and setter above, unlike the kinds before
    // it, which stay at or below the body.
    EXPECT_EQ(corv::order_path_for_target(body, 6, 0), Path{});
    EXPECT_EQ(corv::order_path_for_target(body, 7, 0), Path{});
}

}  // namespace
