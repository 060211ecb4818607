/*
 * Keeps a tree of nodes that remembers the order in which object keys and array elements were
 * added, and reads or edits it by a path of text segments. An object holds its keys and children
 * in two parallel vectors, and past a size limit also a list of key positions sorted by key text,
 * which every change to the keys must keep in step. Subtrees are shared through reference-counted
 * pointers, so a path edit first copies each shared node it descends through and leaves other
 * holders' trees unchanged. Reads by path return borrowed pointers or spans into the tree, while
 * failed edits and array lookups report their reason as text.
 */
#include "common/order_tree.hpp"

#include <algorithm>
#include <cstdint>

#include "common/unsigned_decimal_text.hpp"

namespace corv {

namespace {
// Objects with more keys than this get a sorted index; below it a linear scan is faster and
// costs no memory, which matters for the tens of thousands of small stone objects.
constexpr std::size_t kIndexedKeys = 12;
}  // namespace

OrderNode OrderNode::object() {
    OrderNode n;
    n.kind_ = Kind::Object;
    return n;
}

OrderNode OrderNode::array() {
    OrderNode n;
    n.kind_ = Kind::Array;
    return n;
}

// The static pointer keeps its own reference, so a slot that also holds this leaf has a use count
// of at least 2, and unshare copies the leaf before an edit can reach it.
const OrderNodePtr& OrderNode::shared_leaf() {
    static const OrderNodePtr leaf = std::make_shared<OrderNode>();
    return leaf;
}

const OrderNode& OrderNode::empty() {
    static const OrderNode node;
    return node;
}

const std::string& OrderNode::key_at(std::size_t i) const { return keys_.at(i); }

// Returns the key's position in insertion order, or -1 for an absent key or a node that is not an
// object. An empty sorted_ means that no index exists, not that there are no keys.
std::ptrdiff_t OrderNode::find(std::string_view key) const {
    if (kind_ != Kind::Object) return -1;
    if (sorted_.empty()) {
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (keys_[i] == key) return static_cast<std::ptrdiff_t>(i);
        }
        return -1;
    }
    // sorted_ holds positions, not text, so the comparison looks each key up: keys b, a, c would
    // be indexed as 1, 0, 2.
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), key,
                               [this](std::uint32_t idx, std::string_view k) { return keys_[idx] < k; });
    // lower_bound stops at the first key not less than the one sought, which may be a different
    // key, so equality still has to be checked.
    if (it != sorted_.end() && keys_[*it] == key) return static_cast<std::ptrdiff_t>(*it);
    return -1;
}

// Rebuilds the index from scratch. With 12 keys or fewer it stays empty, which sends find back to
// the linear scan.
void OrderNode::reindex() {
    sorted_.clear();
    if (keys_.size() <= kIndexedKeys) return;
    sorted_.resize(keys_.size());
    for (std::size_t i = 0; i < keys_.size(); ++i) sorted_[i] = static_cast<std::uint32_t>(i);
    std::sort(sorted_.begin(), sorted_.end(), [this](std::uint32_t a, std::uint32_t b) { return keys_[a] < keys_[b]; });
}

const OrderNode* OrderNode::child(std::string_view key) const {
    const auto i = find(key);
    return i < 0 ? nullptr : children_[static_cast<std::size_t>(i)].get();
}

// Gives null for a leaf or a position out of range, where child_ptr_at throws instead.
const OrderNode* OrderNode::child_at(std::size_t i) const {
    if (kind_ == Kind::Leaf || i >= children_.size()) return nullptr;
    return children_[i].get();
}

const OrderNodePtr& OrderNode::child_ptr_at(std::size_t i) const { return children_.at(i); }

// Replacing an existing key keeps its position, and a new key goes to the end. The index changes
// only in the second case, since positions and key texts otherwise stay the same.
void OrderNode::put(std::string key, OrderNodePtr child) {
    const auto i = find(key);
    if (i >= 0) {
        children_[static_cast<std::size_t>(i)] = std::move(child);
        return;
    }
    keys_.push_back(std::move(key));
    children_.push_back(std::move(child));
    if (keys_.size() > kIndexedKeys) {
        // The 13th key builds the whole index; later ones are inserted at their sorted place,
        // which avoids a full sort per key.
        if (sorted_.empty()) {
            reindex();
        } else {
            const auto idx = static_cast<std::uint32_t>(keys_.size() - 1);
            // The key argument has been moved from by now, so the text is read back from keys_.
            auto it = std::lower_bound(sorted_.begin(), sorted_.end(), keys_.back(),
                                       [this](std::uint32_t a, const std::string& k) { return keys_[a] < k; });
            sorted_.insert(it, idx);
        }
    }
}

void OrderNode::push(OrderNodePtr child) { children_.push_back(std::move(child)); }

void OrderNode::erase(std::string_view key) {
    const auto i = find(key);
    if (i < 0) return;
    keys_.erase(keys_.begin() + i);
    children_.erase(children_.begin() + i);
    // Every position after the erased one has dropped by one, so the stored positions are stale
    // and the index is rebuilt, or cleared once 12 keys remain.
    reindex();
}

std::optional<std::uint64_t> parse_order_index(std::string_view segment) { return read_unsigned_decimal(segment); }

OrderNodePtr order_child(const OrderNode& node, std::string_view key) {
    if (!node.is_object()) return nullptr;
    for (std::size_t i = 0; i < node.size(); ++i) {
        if (node.key_at(i) == key) return node.child_ptr_at(i);
    }
    return nullptr;
}

// An empty path returns the node itself. Array segments must parse as an unsigned index below the
// size; the result is borrowed from the tree.
const OrderNode* order_tree_get(const OrderNode& node, std::span<const std::string> path) {
    const OrderNode* current = &node;
    for (const auto& segment : path) {
        if (current->is_object()) {
            current = current->child(segment);
        } else if (current->is_array()) {
            const auto index = parse_order_index(segment);
            if (!index || *index >= current->size()) return nullptr;
            current = current->child_at(static_cast<std::size_t>(*index));
        } else {
            return nullptr;
        }
        if (current == nullptr) return nullptr;
    }
    return current;
}

// Lets order_tree_set and array_node reach into a node's children without widening the public
// interface.
struct OrderTreeEditor {
    static OrderNodePtr& slot(OrderNode& node, std::size_t i) { return node.children_[i]; }
    static std::vector<OrderNodePtr>& children(OrderNode& node) { return node.children_; }
    static std::ptrdiff_t find(const OrderNode& node, std::string_view key) { return node.find(key); }

    // The copy is shallow: it gets its own child list, but the children stay shared until the
    // descent reaches them.
    static OrderNode& unshare(OrderNodePtr& ptr) {
        if (ptr.use_count() != 1) ptr = std::make_shared<OrderNode>(*ptr);
        return *ptr;
    }
};

// Sets or removes the node at path. A null new_node erases an object key, but an array element or
// the root becomes a default node, so array indexes never shift. An error can leave nodes already
// unshared, with their content unchanged.
std::expected<void, std::string> order_tree_set(OrderNode& root, std::span<const std::string> path,
                                                OrderNodePtr new_node) {
    OrderNode* current = &root;
    OrderNodePtr* current_slot = nullptr;  // null while current is the root held by value
    for (std::size_t s = 0; s < path.size(); ++s) {
        const std::string& segment = path[s];
        const bool last = s + 1 == path.size();
        if (current->is_array()) {
            const auto index = parse_order_index(segment);
            if (!index) return std::unexpected(std::string("Invalid native order index"));
            if (*index >= current->size()) return std::unexpected(std::string("Native order index outside array"));
            OrderNodePtr& slot = OrderTreeEditor::slot(*current, static_cast<std::size_t>(*index));
            // The last element is replaced whole below; copying it first would be wasted work.
            current = last ? slot.get() : &OrderTreeEditor::unshare(slot);
            current_slot = &slot;
            continue;
        }
        if (!current->is_object()) return std::unexpected(std::string("Native order path is not a container"));
        // Intermediate keys must exist, while the last one may be new: put then appends it.
        if (!last) {
            const auto i = OrderTreeEditor::find(*current, segment);
            if (i < 0) return std::unexpected(std::string("Native project order path missing"));
            OrderNodePtr& slot = OrderTreeEditor::slot(*current, static_cast<std::size_t>(i));
            current = &OrderTreeEditor::unshare(slot);
            current_slot = &slot;
            continue;
        }
        if (new_node) {
            current->put(segment, std::move(new_node));
        } else {
            current->erase(segment);
        }
        return {};
    }
    // The path ended on the root or on an array element: replace that node in place.
    if (current_slot != nullptr) {
        *current_slot = new_node ? std::move(new_node) : OrderNode::shared_leaf();
    } else {
        root = new_node ? OrderNode(*new_node) : OrderNode();
    }
    return {};
}

std::expected<std::span<const OrderNodePtr>, std::string> point_order_array(const OrderNode& node) {
    if (!node.is_array()) return std::unexpected(std::string("Native point order array missing"));
    std::span<const OrderNodePtr> children;
    // Taking element 0 of an empty array would throw, so the span stays empty. It views the node's
    // own storage and is invalidated when children are added or removed.
    if (node.size() > 0) children = std::span<const OrderNodePtr>(&node.child_ptr_at(0), node.size());
    return children;
}

// The caller's text is used when the path leads nowhere; a node that is not an array gets
// point_order_array's message.
std::expected<std::span<const OrderNodePtr>, std::string> order_array_nodes(const OrderNode& root,
                                                                            std::span<const std::string> path,
                                                                            std::string_view missing) {
    const OrderNode* node = order_tree_get(root, path);
    if (node == nullptr) return std::unexpected(std::string(missing));
    return point_order_array(*node);
}

OrderNodePtr array_node(std::vector<OrderNodePtr> children) {
    auto node = std::make_shared<OrderNode>(OrderNode::array());
    OrderTreeEditor::children(*node) = std::move(children);  // what pushing each in turn gives
    return node;
}

// Body path {"a", "3"} with kind 1 and layer 2 gives a, 3, layers, 2, hidden. Kinds 6 and 7 give
// the empty path, which order_tree_get and order_tree_set take as the root.
std::vector<std::string> order_path_for_target(std::span<const std::string> body_path, int target_kind,
                                               std::size_t layer_index) {
    std::vector<std::string> path(body_path.begin(), body_path.end());
    switch (target_kind) {
        case 0: path.emplace_back("name"); break;
        case 1:
            path.emplace_back("layers");
            path.push_back(std::to_string(layer_index));
            path.emplace_back("hidden");
            break;
        case 2: path.emplace_back("stones"); break;
        case 6:
        case 7: path.clear(); break;
        default: break;  // 3, 4, 5: the body itself
    }
    return path;
}

}  // namespace corv
