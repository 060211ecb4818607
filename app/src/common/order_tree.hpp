#pragma once
// The remembered shape of a JSON document: key order of every object, the elements of
// every array, nothing of scalar values. Nodes are shared and copied on write, so a job or a
// history entry can keep a copy of a whole project's order for the cost of one node.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corv {

class OrderNode;
struct OrderTreeEditor;
using OrderNodePtr = std::shared_ptr<OrderNode>;

class OrderNode {
public:
    enum class Kind : std::uint8_t { Leaf, Object, Array };

    OrderNode() = default;  // a leaf
    static OrderNode object();
    static OrderNode array();

    Kind kind() const { return kind_; }
    bool is_object() const { return kind_ == Kind::Object; }
    bool is_array() const { return kind_ == Kind::Array; }

    // Object: number of keys. Array: number of elements. Leaf: 0.
    std::size_t size() const { return children_.size(); }
    // Object only: the i-th remembered key.
    const std::string& key_at(std::size_t i) const;
    // Object: child under the key, or nullptr. Array/leaf: nullptr.
    const OrderNode* child(std::string_view key) const;
    // Object: child of the i-th key. Array: i-th element. nullptr when out of range.
    const OrderNode* child_at(std::size_t i) const;
    const OrderNodePtr& child_ptr_at(std::size_t i) const;

    // Building (used by the reader): append a member/element; an object member whose key is
    // already present keeps its first position and takes the new child.
    void put(std::string key, OrderNodePtr child);
    void push(OrderNodePtr child);
    // Object: remove a key (no-op when absent).
    void erase(std::string_view key);

    // The one shared leaf; every leaf of a parsed tree is this node.
    static const OrderNodePtr& shared_leaf();
    // A shared empty node that carries no order (used where a template has no child).
    static const OrderNode& empty();

private:
    friend struct OrderTreeEditor;
    std::ptrdiff_t find(std::string_view key) const;
    void reindex();

    Kind kind_ = Kind::Leaf;
    std::vector<std::string> keys_;           // object: remembered order
    std::vector<OrderNodePtr> children_;      // object: parallel to keys_; array: elements
    std::vector<std::uint32_t> sorted_;       // object with many keys: indices sorted by key
};

// The root is held by value by its owner (session, job, history entry): copying it copies one
// node and shares all children.
using ProjectOrderTree = OrderNode;

// Builds the order tree of a document text. Any reader error gives
// "Invalid native project order tree".
std::expected<ProjectOrderTree, std::string> parse_project_order_tree(std::string_view text);

// Index segment through an array node: optional single "+", then digits only, fits 64 bits.
std::optional<std::uint64_t> parse_order_index(std::string_view segment);

const OrderNode* order_tree_get(const OrderNode& node, std::span<const std::string> path);
// The child under `key` of an object node, as a shareable pointer; nullptr when absent or when the
// node is not an object.
OrderNodePtr order_child(const OrderNode& node, std::string_view key);

// Replaces, inserts or removes (new_node empty) the node at the path, copying shared nodes on
// the way. Failures: "Invalid native order index", "Native order index outside array",
// "Native order path is not a container", "Native project order path missing".
std::expected<void, std::string> order_tree_set(OrderNode& root, std::span<const std::string> path,
                                                OrderNodePtr new_node);

// The child list of an array node, or "Native point order array missing".
std::expected<std::span<const OrderNodePtr>, std::string> point_order_array(const OrderNode& node);

// The child list of the array node at `path` below `root`; `missing` when there is no node there,
// point_order_array's failure when the node is not an array.
std::expected<std::span<const OrderNodePtr>, std::string> order_array_nodes(const OrderNode& root,
                                                                            std::span<const std::string> path,
                                                                            std::string_view missing);

// A new array node holding the given element nodes, in order.
OrderNodePtr array_node(std::vector<OrderNodePtr> children);

// The path a history entry's target kind (0..7) addresses below the body path.
std::vector<std::string> order_path_for_target(std::span<const std::string> body_path, int target_kind,
                                               std::size_t layer_index);

}  // namespace corv
