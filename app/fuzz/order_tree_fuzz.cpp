// The order tree's set and get against a model that copies deeply. The input is a program of
// operations: set (a leaf, an empty object or array, or a sub-tree shared from the tree or from a
// kept copy), remove, get, keep a copy of the whole tree, go back to a kept copy. After every
// operation the tree and every kept copy must equal their models: a write through shared nodes
// must never show in a copy.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/order_tree.hpp"
#include "fuzz_targets.hpp"

namespace corv {

namespace fuzz {

// Equality means the same kinds, the same sizes and the same keys in the same positions, so two
// objects holding equal keys in a different order are different trees. The sizes are compared
// before any position is read, so the index stays valid for both nodes.
bool same_order_tree(const OrderNode& a, const OrderNode& b) {
    if (a.kind() != b.kind() || a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a.is_object()) {
            if (a.key_at(i) != b.key_at(i)) return false;
            // The keyed lookup must find the same child as the position.
            if (a.child(a.key_at(i)) != a.child_at(i)) return false;
        }
        const OrderNode* ca = a.child_at(i);
        const OrderNode* cb = b.child_at(i);
        if (ca == nullptr || cb == nullptr) return false;
        // Two positions holding the very same node need no descent, which keeps the comparison
        // short where trees share large parts.
        if (ca != cb && !same_order_tree(*ca, *cb)) return false;
    }
    return true;
}

namespace {
constexpr std::string_view kName = "order_tree";
// Sharing lets a tree hold itself many times at little cost, but the model copies every node.
// Setting the tree into itself over and over would double the model each time, so a set that could
// pass this count is skipped.
constexpr std::size_t kMaxModelNodes = 4000;
// Every operation ends with a full comparison of the tree and the kept copies, so the length of a
// program is bounded too.
constexpr std::size_t kMaxOperations = 200;
constexpr std::size_t kMaxKept = 4;

void check(bool holds, std::string_view property) { fuzz_check(holds, kName, property); }

// The model: plain values, copied whole.
struct Model {
    // A default model is a leaf, which is also what removing at the root or at an array element
    // leaves behind.
    OrderNode::Kind kind = OrderNode::Kind::Leaf;
    // For an object, keys[i] names children[i], so both vectors must grow and shrink together.
    // Arrays and leaves leave it empty.
    std::vector<std::string> keys;  // object: in order
    std::vector<Model> children;

    // The node itself counts, so a leaf is 1 and an object with two leaves is 3.
    std::size_t count() const {
        std::size_t n = 1;
        for (const auto& c : children) n += c.count();
        return n;
    }
    // Keys are unique because model_set replaces an existing key, so the first match is the only
    // one. The pointer lasts until the children vector next changes.
    Model* find(std::string_view key) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == key) return &children[i];
        }
        return nullptr;
    }
};

// Walks the whole tree with no shortcut for shared nodes, since a stray write inside a shared node
// is exactly what must be seen. For objects, lookup by key must also give the same node as lookup
// by position.
bool matches(const OrderNode& node, const Model& model) {
    if (node.kind() != model.kind || node.size() != model.children.size()) return false;
    for (std::size_t i = 0; i < model.children.size(); ++i) {
        if (model.kind == OrderNode::Kind::Object) {
            if (node.key_at(i) != model.keys[i]) return false;
            if (node.child(model.keys[i]) != node.child_at(i)) return false;
        }
        const OrderNode* child = node.child_at(i);
        if (child == nullptr || !matches(*child, model.children[i])) return false;
    }
    return true;
}

// An empty path gives the root. A missing key, an unusable or too large index and a step below a
// leaf all give null.
const Model* model_get(const Model& root, const std::vector<std::string>& path) {
    const Model* current = &root;
    for (const auto& segment : path) {
        if (current->kind == OrderNode::Kind::Object) {
            // The cast is there only because find is not const; nothing is written through it.
            current = const_cast<Model*>(current)->find(segment);
        } else if (current->kind == OrderNode::Kind::Array) {
            const auto index = parse_order_index(segment);
            if (!index || *index >= current->children.size()) return nullptr;
            current = &current->children[*index];
        } else {
            return nullptr;
        }
        if (current == nullptr) return nullptr;
    }
    return current;
}

// The rule of order_tree_set, written plainly on values.
std::expected<void, std::string> model_set(Model& root, const std::vector<std::string>& path,
                                           const std::optional<Model>& node) {
    // Every failure returns before anything is written, so a refused set leaves the model as it
    // was, and the comparison after the operation then demands the same of the tree.
    Model* current = &root;
    for (std::size_t s = 0; s < path.size(); ++s) {
        const std::string& segment = path[s];
        const bool last = s + 1 == path.size();
        // When an index is the last segment, the loop ends here and the element is overwritten
        // after it. Removal therefore never shortens an array: removing "1" from three elements
        // leaves three, the middle one a leaf.
        if (current->kind == OrderNode::Kind::Array) {
            const auto index = parse_order_index(segment);
            if (!index) return std::unexpected(std::string("Invalid native order index"));
            if (*index >= current->children.size()) return std::unexpected(std::string("Native order index outside array"));
            current = &current->children[*index];
            continue;
        }
        if (current->kind != OrderNode::Kind::Object) {
            return std::unexpected(std::string("Native order path is not a container"));
        }
        // Missing parents are refused, not created; only the last key may be new.
        if (!last) {
            current = current->find(segment);
            if (current == nullptr) return std::unexpected(std::string("Native project order path missing"));
            continue;
        }
        // Replacing keeps the key's position, while removing and setting again moves it to the
        // end: a, b, c becomes a, c, b.
        for (std::size_t i = 0; i < current->keys.size(); ++i) {
            if (current->keys[i] == segment) {
                if (node) {
                    current->children[i] = *node;
                } else {
                    current->keys.erase(current->keys.begin() + static_cast<std::ptrdiff_t>(i));
                    current->children.erase(current->children.begin() + static_cast<std::ptrdiff_t>(i));
                }
                return {};
            }
        }
        // A new key goes last. Removing a key that is absent succeeds and changes nothing.
        if (node) {
            current->keys.push_back(segment);
            current->children.push_back(*node);
        }
        return {};
    }
    *current = node ? *node : Model{};
    return {};
}

// The shared pointer to the node at a non-empty path, for handing a sub-tree on.
OrderNodePtr pointer_at(const OrderNode& root, const std::vector<std::string>& path) {
    // The root is held by value and has no parent slot to take a shared pointer from, so the
    // caller has to expect null here.
    if (path.empty()) return nullptr;
    const std::vector<std::string> parent_path(path.begin(), path.end() - 1);
    const OrderNode* parent = order_tree_get(root, parent_path);
    if (parent == nullptr) return nullptr;
    const OrderNode* target = order_tree_get(*parent, std::vector<std::string>{path.back()});
    if (target == nullptr) return nullptr;
    // order_tree_get gives a plain pointer, so the owning one is found by address among the
    // parent's children. If several slots share the node, any of them serves.
    for (std::size_t i = 0; i < parent->size(); ++i) {
        if (parent->child_at(i) == target) return parent->child_ptr_at(i);
    }
    return nullptr;
}

class Program {
public:
    explicit Program(Input input) : input_(input) {}
    bool done() const { return at_ >= input_.size(); }
    // Past the end every byte reads as 0, so an operation cut short still completes with zeros for
    // its missing parts.
    std::uint8_t byte() { return at_ < input_.size() ? input_[at_++] : 0; }

    std::string segment() {
        const std::uint8_t b = byte();
        // Enough distinct keys to pass the size where objects get a sorted index.
        static constexpr std::string_view kSpecial[] = {"0", "1", "2", "+1", "01", "18446744073709551615",
                                                        "18446744073709551616", "-1", "", "x"};
        // Bytes below 160 give the letters a to x, so 25 gives "b"; 160 to 199 give k0 to k19, so
        // 165 gives "k5".
        if (b < 160) return std::string(1, static_cast<char>('a' + b % 24));
        if (b < 200) return std::string("k") + std::to_string(b % 20);
        // The rest are index edge cases, such as the largest 64-bit number and the one after it;
        // 203 picks "+1". They also serve as ordinary object keys.
        return std::string(kSpecial[b % std::size(kSpecial)]);
    }
    std::vector<std::string> path() {
        // Zero to four segments; zero addresses the root, so a set or remove can replace the whole
        // tree.
        std::vector<std::string> p(byte() % 5);
        for (auto& s : p) s = segment();
        return p;
    }

private:
    Input input_;
    std::size_t at_ = 0;
};

// The tree copy may share nodes with the live tree, while the model copy shares nothing, so a
// difference between them exposes a write through a shared node.
struct Kept {
    ProjectOrderTree tree;
    Model model;
};
}  // namespace

void order_tree_target(Input input) {
    Program program(input);
    ProjectOrderTree tree = OrderNode::object();
    Model model;
    model.kind = OrderNode::Kind::Object;
    std::vector<Kept> kept;

    for (std::size_t op = 0; op < kMaxOperations && !program.done(); ++op) {
        const std::uint8_t code = program.byte();
        // Remainders 4 to 7 all fall to set, giving it half of the codes.
        switch (code % 8) {
            case 0: {  // keep a copy
                // The oldest copy makes room for the new one.
                if (kept.size() == kMaxKept) kept.erase(kept.begin());
                kept.push_back({tree, model});
                break;
            }
            case 1: {  // go back to a kept copy (the copy stays kept)
                if (kept.empty()) break;
                const Kept& k = kept[program.byte() % kept.size()];
                tree = k.tree;
                model = k.model;
                break;
            }
            case 2: {  // remove
                const auto path = program.path();
                const auto got = order_tree_set(tree, path, nullptr);
                const auto expected = model_set(model, path, std::nullopt);
                check(got.has_value() == expected.has_value(), "removal succeeds as the model's");
                if (!got) check(got.error() == expected.error(), "removal fails with the model's sentence");
                break;
            }
            case 3: {  // get
                const auto path = program.path();
                const OrderNode* node = order_tree_get(tree, path);
                const Model* expected = model_get(model, path);
                check((node == nullptr) == (expected == nullptr), "get finds what the model finds");
                if (node != nullptr) check(matches(*node, *expected), "get finds the model's node");
                break;
            }
            default: {  // set
                const auto path = program.path();
                const std::uint8_t what = program.byte();
                OrderNodePtr node;
                Model node_model;
                switch (what % 5) {
                    case 0: node = OrderNode::shared_leaf(); break;
                    case 1: node = std::make_shared<OrderNode>(OrderNode::object()); node_model.kind = OrderNode::Kind::Object; break;
                    case 2: node = std::make_shared<OrderNode>(OrderNode::array()); node_model.kind = OrderNode::Kind::Array; break;
                    default: {
                        // A sub-tree shared from the tree itself or from a kept copy.
                        const std::size_t source = kept.empty() ? 0 : what % (kept.size() + 1);
                        // Source 0 is the live tree and n is kept copy n - 1. With two copies and
                        // what = 8, 8 % 5 = 3 leads here and 8 % 3 = 2 picks kept[1].
                        const ProjectOrderTree& from_tree = source == 0 ? tree : kept[source - 1].tree;
                        const Model& from_model = source == 0 ? model : kept[source - 1].model;
                        const auto from = program.path();
                        node = pointer_at(from_tree, from);
                        const Model* m = model_get(from_model, from);
                        // An empty path finds the model's root but no shared pointer, so that case
                        // is expected to be null. A fresh leaf then stands in, matching the
                        // default node_model.
                        check((node == nullptr) == (m == nullptr || from.empty()), "a sub-tree is found as in the model");
                        if (!node) {
                            node = std::make_shared<OrderNode>();
                        } else {
                            node_model = *m;
                        }
                    }
                }
                // Arrays grow by setting one past the end being refused, so a new array element comes
                // from replacing the whole array with a longer one built here.
                if (node->is_array() && what >= 128 && node_model.children.size() < 8) {
                    // The node may belong to the tree or a kept copy, so a copy of it is
                    // lengthened; pushing onto the node itself would change them behind their
                    // models. For example, what = 132 picks the empty array and gives it one leaf.
                    auto longer = std::make_shared<OrderNode>(*node);
                    longer->push(OrderNode::shared_leaf());
                    node_model.children.emplace_back();
                    node = longer;
                }
                // This leaves only the switch, before either side is changed, so the comparisons
                // below still run.
                if (model.count() + node_model.count() > kMaxModelNodes) break;
                const auto got = order_tree_set(tree, path, node);
                const auto expected = model_set(model, path, node_model);
                check(got.has_value() == expected.has_value(), "set succeeds as the model's");
                if (!got) check(got.error() == expected.error(), "set fails with the model's sentence");
                break;
            }
        }
        check(matches(tree, model), "the tree equals its model");
        for (const auto& k : kept) check(matches(k.tree, k.model), "a kept copy is untouched by later writes");
    }
}

}  // namespace fuzz
}  // namespace corv
