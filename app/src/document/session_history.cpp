#include "document/session_history.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "common/json.hpp"

#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_equal.hpp"
#include "common/ordered_json_writer.hpp"
#include "document/document_sessions.hpp"
#include "document/format_check.hpp"

namespace corv {
namespace {

using nlohmann::json;
using Path = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------
// Sparse change lists

// Stands in for a member that an exchanging entry leaves in the document.
const json kHeldPlaceholder = nullptr;

// `movable`: the value belongs to the entry alone and is taken instead of copied.
json change_record(const json* value, bool movable = false) {
    json record = json::object();
    record["present"] = value != nullptr;
    if (value != nullptr) record["value"] = movable ? std::move(*const_cast<json*>(value)) : *value;
    return record;
}

struct SparseChanges {
    std::vector<Path> paths;
    json before = json::array();
    json after = json::array();
    // With `before_held`, the before records are placeholders ({"present":true,"value":null} or
    // {"present":false}) and the members they stand for are listed here, for their size.
    bool before_held = false;
    std::vector<const json*> before_members;
};

void collect_changes(const json* before, const json* after, Path& path, SparseChanges& out, bool movable_after) {
    if (before == nullptr && after == nullptr) return;
    if (before != nullptr && after != nullptr) {
        if (json_equal_exact(*before, *after)) return;
        if (before->is_object() && after->is_object()) {
            // Both maps iterate in ascending byte order of the key; merge them.
            auto b = before->begin();
            auto a = after->begin();
            while (b != before->end() || a != after->end()) {
                const bool take_b = b != before->end() && (a == after->end() || b.key() <= a.key());
                const bool take_a = a != after->end() && (b == before->end() || a.key() <= b.key());
                path.push_back(take_b ? b.key() : a.key());
                collect_changes(take_b ? &*b : nullptr, take_a ? &*a : nullptr, path, out, movable_after);
                path.pop_back();
                if (take_b) ++b;
                if (take_a) ++a;
            }
            return;
        }
    }
    out.paths.push_back(path);
    if (out.before_held) {
        out.before.push_back(change_record(before != nullptr ? &kHeldPlaceholder : nullptr));
        out.before_members.push_back(before);
    } else {
        out.before.push_back(change_record(before));
    }
    out.after.push_back(change_record(after, movable_after));
}

// The compact text of {"present":true,"value":V} is these bytes and V's; {"present":false} is 17.
constexpr std::uint64_t kPresentRecordBytes = std::string_view(R"({"present":true,"value":})").size();
constexpr std::uint64_t kAbsentRecordBytes = std::string_view(R"({"present":false})").size();

// The length of the records array of these members as the writer would write it.
// `known` (one of them, or nullptr) counts as `known_size` bytes.
std::expected<std::uint64_t, std::string> records_size(std::span<const json* const> members, const json* known,
                                                       std::uint64_t known_size) {
    std::uint64_t size = 2 + (members.empty() ? 0 : members.size() - 1);  // brackets and commas
    for (const json* member : members) {
        if (member == nullptr) {
            size += kAbsentRecordBytes;
            continue;
        }
        if (member == known) {
            size += kPresentRecordBytes + known_size;
            continue;
        }
        auto value = ordered_project_json_size(*member);
        if (!value) return fail("Native history encoding failed");
        size += kPresentRecordBytes + *value;
    }
    return size;
}

std::expected<std::uint64_t, std::string> encoded_size(const HistoryValue& value) {
    if (!value) return std::uint64_t{4};  // the length of "null"
    auto size = ordered_project_json_size(*value);
    if (!size) return fail("Native history encoding failed");
    return *size;
}

// ---------------------------------------------------------------------------------------------
// Walking the document


// Follows the body path through objects from the root.
std::expected<json*, std::string> walk_body_for_edit(json& root, std::span<const std::string> body_path) {
    json* current = &root;
    for (const std::string& key : body_path) {
        json* next = mutable_member(*current, key);
        if (next == nullptr) return fail(kDocumentPathCorrupted);
        current = next;
    }
    return current;
}

Path extended(std::span<const std::string> base, std::string_view key) {
    Path path(base.begin(), base.end());
    path.emplace_back(key);
    return path;
}

// ---------------------------------------------------------------------------------------------
// Kinds 0, 1, 2: one member below the body.

std::expected<void, std::string> apply_member_entry(DocumentSession& session, const HistoryEntry& entry,
                                                    const HistoryValue& value, const OrderNodePtr& order) {
    const int kind = static_cast<int>(entry.target);
    const Path target_path = order_path_for_target(session.body_path, kind, static_cast<std::size_t>(entry.layer_index));
    auto body = walk_body_for_edit(*session.document, session.body_path);
    if (!body) return std::unexpected(std::move(body.error()));

    json* parent = nullptr;
    std::string key;
    if (entry.target == HistoryTargetKind::layer_visibility) {
        json* layers = mutable_member(**body, "layers");
        if (layers == nullptr || !layers->is_array() || entry.layer_index >= layers->size() ||
            !(*layers)[static_cast<std::size_t>(entry.layer_index)].is_object())
            return fail("Layer outside native project");
        parent = &(*layers)[static_cast<std::size_t>(entry.layer_index)];
        key = "hidden";
    } else {
        if (!(*body)->is_object()) return fail("Missing native base object");
        parent = *body;
        key = entry.target == HistoryTargetKind::project_name ? "name" : "stones";
    }

    // The order tree is changed on a copy first: its failure must not leave the value written. The
    // value is copied before the member's place is made, the one write that may fail and then
    // changes nothing.
    ProjectOrderTree order_tree = session.order;
    if (auto set = order_tree_set(order_tree, target_path, order); !set) return std::unexpected(std::move(set.error()));

    if (value) {
        json copy = *value;
        (*parent)[key] = std::move(copy);
    } else {
        parent->erase(key);
    }
    session.order = std::move(order_tree);
    return {};
}

// Kind 8: one member of the document's root (of the body too when the body is the root, whose
// checks never read it).
std::expected<void, std::string> apply_root_member_entry(DocumentSession& session, const HistoryValue& value,
                                                         const OrderNodePtr& order) {
    if (!session.document->is_object()) return fail(kDocumentPathCorrupted);
    const std::string key(kProjectMachineMember);
    const Path target_path{key};
    // As for the body's members: the order tree changes on a copy, and the value is copied before
    // the one write that may fail.
    ProjectOrderTree order_tree = session.order;
    if (auto set = order_tree_set(order_tree, target_path, order); !set) return std::unexpected(std::move(set.error()));
    if (value) {
        json copy = *value;
        (*session.document)[key] = std::move(copy);
    } else {
        session.document->erase(key);
    }
    session.order = std::move(order_tree);
    return {};
}

// A member made ahead in a map node of its own, so that putting it into an object later needs no
// allocation.
json::object_t::node_type member_node(const std::string& key, json value) {
    json::object_t holder;
    holder.emplace(key, std::move(value));
    return holder.extract(holder.begin());
}

// A member write made so that it cannot fail: the value is held already and, for a member the
// parent lacks, so is the map node that will hold it. The parent's other members may change
// meanwhile.
class PreparedMember {
public:
    PreparedMember(json& parent, const std::string& key, json value) : members_(parent.get_ref<json::object_t&>()) {
        const auto it = members_.find(key);
        if (it != members_.end()) {
            target_ = &it->second;
            value_ = std::move(value);
            return;
        }
        node_ = member_node(key, std::move(value));
    }

    void write() noexcept {
        if (target_ != nullptr) {
            *target_ = std::move(value_);
        } else {
            members_.insert(std::move(node_));
        }
    }

private:
    json::object_t& members_;
    json* target_ = nullptr;
    json value_;
    json::object_t::node_type node_;
};

// Makes the body's "stones" the array `value` describes, splicing in only the elements between the
// chunks it shares with the session's stones, and makes `value` the session's shared stones.
// Changes nothing on failure.
std::expected<void, std::string> splice_session_stones(DocumentSession& session, json& body,
                                                       const SharedJsonArrayPtr& value) {
    json* stones = mutable_member(body, "stones");
    const SharedJsonArrayPtr live = stones != nullptr && stones->is_array() ? session_shared_stones(session) : nullptr;
    if (live) {
        if (auto spliced = splice_shared_array(*stones, *live, *value); !spliced) return spliced;
    } else {
        json fresh = json::array();
        if (auto spliced = splice_shared_array(fresh, SharedJsonArray{}, *value); !spliced) return spliced;
        body["stones"] = std::move(fresh);
    }
    session.shared_stones = value;
    return {};
}

// Kind 3: the body's "stones" and "layers" together. Every check, including the order tree's,
// runs before the first write.
// With shared stones the value holds "layers" alone and the stones are spliced in.
// `stones_order_in_chunks`: the order holds no "stones" child; it is rebuilt from the shared stones.
std::expected<void, std::string> apply_color_state(DocumentSession& session, const HistoryValue& value,
                                                   const SharedJsonArrayPtr& shared_stones, const OrderNodePtr& order,
                                                   bool stones_order_in_chunks) {
    if (!value) return fail("Missing native color state");
    if (!order) return fail("Missing native color order");
    ProjectOrderTree order_tree = session.order;
    json* body = nullptr;
    for (const std::string_view key : {"stones", "layers"}) {
        const bool held_shared = shared_stones && key == "stones";
        if (!value->is_object() || (!held_shared && !value->contains(key))) return fail("Missing native color field");
        OrderNodePtr child = held_shared && stones_order_in_chunks ? order_from_chunks(*shared_stones)
                                                                   : order_child(*order, key);
        if (!child) return fail("Missing native color field order");
        auto walked = walk_body_for_edit(*session.document, session.body_path);
        if (!walked) return std::unexpected(std::move(walked.error()));
        if (!(*walked)->is_object()) return fail("Missing native body");
        body = *walked;
        if (auto set = order_tree_set(order_tree, extended(session.body_path, key), std::move(child)); !set)
            return std::unexpected(std::move(set.error()));
    }
    // The copies and the members' places are made before the first write; the splice changes the
    // stones completely or not at all, and nothing after it can fail.
    PreparedMember layers(*body, "layers", value->at("layers"));
    if (shared_stones) {
        if (auto spliced = splice_session_stones(session, *body, shared_stones); !spliced) return spliced;
    } else {
        PreparedMember stones(*body, "stones", value->at("stones"));
        stones.write();
    }
    layers.write();
    session.order = std::move(order_tree);
    return {};
}

// Kind 2 with shared stones: the elements between the chunks the session's stones and the entry's
// share are spliced into the document, and the entry's chunks become the session's.
std::expected<void, std::string> apply_shared_stones(DocumentSession& session, const SharedJsonArrayPtr& value,
                                                     const OrderNodePtr& order) {
    if (!value) return fail(kDocumentPathCorrupted);
    const Path target_path = order_path_for_target(session.body_path, static_cast<int>(HistoryTargetKind::stone_array), 0);
    auto body = walk_body_for_edit(*session.document, session.body_path);
    if (!body) return std::unexpected(std::move(body.error()));
    if (!(*body)->is_object()) return fail("Missing native base object");

    ProjectOrderTree order_tree = session.order;
    if (auto set = order_tree_set(order_tree, target_path, order); !set) return std::unexpected(std::move(set.error()));

    if (auto spliced = splice_session_stones(session, **body, value); !spliced) return spliced;
    session.order = std::move(order_tree);
    return {};
}

std::expected<void, std::string> check_projection_room(const DocumentSession& session, std::string_view sentence) {
    if (session.projection_revision >= kMaxPageIdentifier) return fail(sentence);
    return {};
}

// Kind 4, only for an entry that was never finished into the sparse form.
std::expected<void, std::string> apply_whole_body(DocumentSession& session, const HistoryValue& value,
                                                  const OrderNodePtr& order) {
    if (!value) return fail("Missing native generation body");
    auto body = walk_body_for_edit(*session.document, session.body_path);
    if (!body) return std::unexpected(std::move(body.error()));
    ProjectOrderTree order_tree = session.order;
    if (auto set = order_tree_set(order_tree, session.body_path, order); !set)
        return std::unexpected(std::move(set.error()));
    if (auto room = check_projection_room(session, "Native body projection identity exhausted"); !room) return room;
    **body = *value;
    session.order = std::move(order_tree);
    ++session.projection_revision;
    return {};
}

// Kind 5. The changes are written in place (a copy of a large body per commit would cost more
// than the whole edit), but every write is journaled with the member it replaced; any failure, a
// refusal or an exception, puts those members back in reverse order, so the session ends exactly
// as it was. Neither a write nor putting it back allocates: each value comes in a map node of its
// own made beforehand, and a member taken out stays in its node, so it goes back without one.
class SparseJournal {
public:
    using Node = json::object_t::node_type;

    SparseJournal(json& root, std::span<const std::string> body_path, std::size_t writes)
        : root_(root), body_path_(body_path) {
        steps_.reserve(writes);
    }
    SparseJournal(const SparseJournal&) = delete;
    SparseJournal& operator=(const SparseJournal&) = delete;
    ~SparseJournal() {
        if (!committed_) roll_back();
    }

    // Writes `incoming` (a node under the path's last key) into `parent`, or removes the member
    // when it is empty. At most as many writes as the journal was made for.
    void write(json& parent, const Path& path, Node incoming) noexcept {
        auto& members = parent.get_ref<json::object_t&>();
        const auto it = members.find(path.back());
        Step step{&path, false, {}};
        if (incoming) {
            if (it != members.end()) {
                std::swap(it->second, incoming.mapped());
                step.held = std::move(incoming);
            } else {
                members.insert(std::move(incoming));
                step.inserted = true;
            }
        } else if (it != members.end()) {
            step.held = members.extract(it);
        }
        steps_.push_back(std::move(step));
    }
    // The replaced members go to `replaced` when given (room for one per write made beforehand),
    // otherwise they are freed with the journal.
    void commit(ReplacedValues* replaced) noexcept {
        committed_ = true;
        if (replaced == nullptr) return;
        for (Step& step : steps_) {
            if (step.held) replaced->push_back(std::move(step.held.mapped()));
        }
    }

private:
    void roll_back() noexcept {
        for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
            // The parents existed when the change was written and only later changes (already undone)
            // touched anything since, so the walk finds them again.
            auto body = walk_body_for_edit(root_, body_path_);
            if (!body) continue;
            json* parent = *body;
            const Path& path = *step->path;
            for (std::size_t i = 0; i + 1 < path.size() && parent != nullptr; ++i) parent = mutable_member(*parent, path[i]);
            if (parent == nullptr || !parent->is_object()) continue;
            auto& members = parent->get_ref<json::object_t&>();
            const auto it = members.find(path.back());
            if (step->inserted) {
                if (it != members.end()) step->held = members.extract(it);  // freed with the journal
            } else if (step->held) {
                if (it != members.end()) {
                    std::swap(it->second, step->held.mapped());
                } else {
                    members.insert(std::move(step->held));
                }
            }
        }
    }

    struct Step {
        const Path* path;
        bool inserted;  // the member was absent and the write added it
        Node held;      // the member the write took out, in its node
    };
    json& root_;
    std::span<const std::string> body_path_;
    std::vector<Step> steps_;
    bool committed_ = false;
};

// The object holding the member a change path names, walked from `base` (the body or the
// document): `missing` when a member on the way is absent, `not_object` when the holder is no
// object.
std::expected<json*, std::string> change_parent(json& base, const Path& path, std::string_view missing,
                                                std::string_view not_object) {
    json* parent = &base;
    for (std::size_t s = 0; s + 1 < path.size(); ++s) {
        parent = mutable_member(*parent, path[s]);
        if (parent == nullptr) return fail(missing);
    }
    if (!parent->is_object()) return fail(not_object);
    return parent;
}

// Writes a change record into parent[key] (or removes the member); returns what was there.
std::expected<std::optional<json>, std::string> write_record(json& parent, const std::string& key, const json& record,
                                                             std::string_view invalid_sentence) {
    const json* new_value = nullptr;
    if (record.is_object()) {
        const auto present = record.find("present");
        if (present != record.end() && present->is_boolean() && present->get<bool>()) {
            const auto value = record.find("value");
            if (value == record.end()) return fail(invalid_sentence);
            new_value = &*value;
        }
    }
    std::optional<json> previous;
    const auto it = parent.find(key);
    if (it != parent.end()) previous = std::move(*it);
    if (new_value != nullptr) {
        if (it != parent.end()) {
            *it = *new_value;
        } else {
            parent[key] = *new_value;
        }
    } else if (it != parent.end()) {
        parent.erase(it);
    }
    return previous;
}

// The value a change record writes, or nullptr when it removes the member (as write_record reads
// it); `invalid` for a record that says present without a value.
const json* written_value(const json& record, bool& invalid) {
    invalid = false;
    if (!record.is_object()) return nullptr;
    const auto present = record.find("present");
    if (present == record.end() || !present->is_boolean() || !present->get<bool>()) return nullptr;
    const auto value = record.find("value");
    if (value == record.end()) {
        invalid = true;
        return nullptr;
    }
    return &*value;
}

std::expected<void, std::string> apply_sparse_body(DocumentSession& session, const HistoryEntry& entry,
                                                   const HistoryValue& value, const OrderNodePtr& order,
                                                   ReplacedValues* replaced) {
    const char* const invalid = "Invalid sparse native history";
    if (!value || !value->is_array() || value->size() != entry.change_paths.size()) return fail(invalid);
    for (const Path& path : entry.change_paths) {
        if (path.empty()) return fail(invalid);
    }
    // Every allocation of the writes comes first: the values' copies in their nodes, the journal's
    // steps, the caller's room for the replaced members.
    const std::size_t n = entry.change_paths.size();
    std::vector<SparseJournal::Node> incoming;
    incoming.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        bool bad = false;
        const json* written = written_value((*value)[i], bad);
        incoming.push_back(written != nullptr ? member_node(entry.change_paths[i].back(), *written)
                                              : SparseJournal::Node{});
    }
    if (replaced != nullptr) replaced->reserve(replaced->size() + n);
    SparseJournal journal(*session.document, session.body_path, n);
    for (std::size_t i = 0; i < n; ++i) {
        const Path& path = entry.change_paths[i];
        auto body = walk_body_for_edit(*session.document, session.body_path);
        if (!body) return std::unexpected(std::move(body.error()));
        auto parent =
            change_parent(**body, path, "Missing sparse native parent", "Sparse native parent is not an object");
        if (!parent) return std::unexpected(std::move(parent.error()));
        bool bad = false;
        (void)written_value((*value)[i], bad);
        if (bad) return fail(invalid);
        journal.write(**parent, path, std::move(incoming[i]));
    }
    ProjectOrderTree order_tree = session.order;
    if (auto set = order_tree_set(order_tree, session.body_path, order); !set)
        return std::unexpected(std::move(set.error()));
    if (auto room = check_projection_room(session, "Native body projection identity exhausted"); !room) return room;
    journal.commit(replaced);
    session.order = std::move(order_tree);
    ++session.projection_revision;
    return {};
}

// A copy of the document without the members the change paths name: each is written (or removed)
// next, so copying it first (a whole stone list, say) would be wasted. Members on the way to a
// changed member are copied member by member.
json copy_except_changed(const json& value, std::span<const Path> paths, std::size_t depth = 0) {
    if (!value.is_object() || paths.empty()) return value;
    json out = json::object();
    auto& members = *out.get_ptr<json::object_t*>();
    for (auto it = value.begin(); it != value.end(); ++it) {
        std::vector<Path> below;
        bool replaced = false;
        for (const Path& path : paths) {
            if (path.size() <= depth || path[depth] != it.key()) continue;
            if (path.size() == depth + 1) replaced = true;
            else below.push_back(path);
        }
        if (replaced) continue;
        members.emplace_hint(members.end(), it.key(), copy_except_changed(*it, below, depth + 1));
    }
    return out;
}

// Kind 7: on a copy of the whole document, which must pass the format check before it replaces
// the session's.
std::expected<void, std::string> apply_sparse_document(DocumentSession& session, const HistoryEntry& entry,
                                                       const HistoryValue& value, const OrderNodePtr& order) {
    const char* const invalid = "Invalid native envelope history";
    if (!value || !value->is_array() || value->size() != entry.change_paths.size()) return fail(invalid);
    json copy = copy_except_changed(*session.document, entry.change_paths);
    for (std::size_t i = 0; i < entry.change_paths.size(); ++i) {
        const Path& path = entry.change_paths[i];
        if (path.empty()) return fail(invalid);
        auto parent = change_parent(copy, path, "Missing native envelope parent",
                                    "Native envelope history parent is not object");
        if (!parent) return std::unexpected(std::move(parent.error()));
        if (auto written = write_record(**parent, path.back(), (*value)[i], invalid); !written)
            return std::unexpected(std::move(written.error()));
    }
    auto body_path = check_document_format(copy);
    if (!body_path) return std::unexpected(std::move(body_path.error()));
    if (!order) return fail("Missing native envelope order");
    if (auto room = check_projection_room(session, "Native envelope identity exhausted"); !room) return room;
    ProjectOrderTree order_tree(*order);  // copied before the first write
    *session.document = std::move(copy);
    session.order = std::move(order_tree);
    session.body_path = std::move(*body_path);
    ++session.projection_revision;
    return {};
}

// ---------------------------------------------------------------------------------------------
// Exchanging entries (HistoryEntry::before_is_session): kinds 5 and 7 applied by moving the
// records' values into the document and the document's members into the other side's records.

// No change path may be another's prefix (or equal to it): writing one then never moves the
// parent of another, so every parent can be found before the first write. Sparse conversion
// never makes such paths.
bool paths_independent(std::span<const Path> paths) {
    std::vector<const Path*> sorted;
    sorted.reserve(paths.size());
    for (const Path& path : paths) sorted.push_back(&path);
    std::sort(sorted.begin(), sorted.end(), [](const Path* a, const Path* b) { return *a < *b; });
    // A prefix sorts before everything that extends it, with only such paths in between.
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        const Path& shorter = *sorted[i - 1];
        const Path& longer = *sorted[i];
        if (shorter.size() <= longer.size() && std::equal(shorter.begin(), shorter.end(), longer.begin())) return false;
    }
    return true;
}

// The value a record writes, or nullptr when it removes the member (as write_record reads it);
// a record that says present without a value fails.
std::expected<json*, std::string> record_value(json& record, std::string_view invalid_sentence) {
    bool invalid = false;
    const json* value = written_value(record, invalid);
    if (invalid) return fail(invalid_sentence);
    return const_cast<json*>(value);
}

// One change path's exchange, with everything it needs made beforehand, so that neither the
// exchange nor putting it back allocates.
struct ExchangeSlot {
    json* parent = nullptr;
    const std::string* key = nullptr;
    json* value = nullptr;  // in the applied side's record; nullptr: the member is removed
    // The other side's new record ({"present":true,"value":...} or {"present":false}), and its
    // "value", which takes the member the document held (nullptr: the member was absent).
    json record;
    json* previous = nullptr;
    // A member added: its node, made before with the key. A member removed: the node it leaves in,
    // kept for the way back.
    json::object_t::node_type node;
};

struct ExchangeSides {
    json* applied = nullptr;  // the records the direction writes
    json* other = nullptr;    // the records that take the document's members
};

std::expected<ExchangeSides, std::string> exchange_sides(const HistoryEntry& entry, bool forwards,
                                                         std::string_view invalid_sentence) {
    const HistoryExchange& exchange = *entry.exchange;
    // Applied only from the top of its stack: the records of the direction hold the values.
    if (exchange.holds_after != forwards || !exchange.before || !exchange.after ||
        entry.value_before.get() != exchange.before.get() || entry.value_after.get() != exchange.after.get())
        return fail(invalid_sentence);
    ExchangeSides sides{forwards ? exchange.after.get() : exchange.before.get(),
                        forwards ? exchange.before.get() : exchange.after.get()};
    const std::size_t n = entry.change_paths.size();
    if (!sides.applied->is_array() || !sides.other->is_array() || sides.applied->size() != n ||
        sides.other->size() != n || !paths_independent(entry.change_paths))
        return fail(invalid_sentence);
    return sides;
}

// Finds every parent and checks every record, in the order of the paths, before anything is
// written: `base` is the body (kind 5) or the document (kind 7).
std::expected<std::vector<ExchangeSlot>, std::string> exchange_slots(json& base, const HistoryEntry& entry,
                                                                     json& applied, std::string_view invalid,
                                                                     std::string_view missing_parent,
                                                                     std::string_view parent_not_object) {
    std::vector<ExchangeSlot> slots;
    slots.reserve(entry.change_paths.size());
    for (std::size_t i = 0; i < entry.change_paths.size(); ++i) {
        const Path& path = entry.change_paths[i];
        if (path.empty()) return fail(invalid);
        auto parent = change_parent(base, path, missing_parent, parent_not_object);
        if (!parent) return std::unexpected(std::move(parent.error()));
        auto value = record_value(applied[i], invalid);
        if (!value) return std::unexpected(std::move(value.error()));
        ExchangeSlot slot;
        slot.parent = *parent;
        slot.key = &path.back();
        slot.value = *value;
        // No path is another's prefix, so what is present now is present when the slot is written.
        const bool present = (*parent)->contains(path.back());
        slot.record = json::object();
        slot.record["present"] = present;
        if (present) {
            slot.previous = &(slot.record["value"] = nullptr);
        } else if (slot.value != nullptr) {
            slot.node = member_node(path.back(), nullptr);
        }
        slots.push_back(std::move(slot));
    }
    return slots;
}

// Moves the record's value into the document and the member it replaces into the other side's
// record; nothing here allocates.
void exchange_in(ExchangeSlot& slot) noexcept {
    auto& members = slot.parent->get_ref<json::object_t&>();
    const auto it = members.find(*slot.key);
    if (it != members.end()) {
        *slot.previous = std::move(it->second);
        if (slot.value != nullptr) {
            it->second = std::move(*slot.value);
        } else {
            slot.node = members.extract(it);
        }
    } else if (slot.value != nullptr) {
        slot.node.mapped() = std::move(*slot.value);
        members.insert(std::move(slot.node));
    }
}

// Undoes exchange_in: the written member back into its record, the previous one back in place.
void exchange_back(ExchangeSlot& slot) noexcept {
    auto& members = slot.parent->get_ref<json::object_t&>();
    const auto it = members.find(*slot.key);
    if (slot.previous != nullptr) {
        if (slot.value != nullptr) {
            *slot.value = std::move(it->second);
            it->second = std::move(*slot.previous);
        } else {
            slot.node.mapped() = std::move(*slot.previous);
            members.insert(std::move(slot.node));
        }
    } else if (slot.value != nullptr) {
        slot.node = members.extract(it);
        *slot.value = std::move(slot.node.mapped());
    }
}

// The document's members now stand in the other side's records; the entry holds that side.
void finish_exchange(const HistoryEntry& entry, std::vector<ExchangeSlot>& slots, json& other, bool forwards) noexcept {
    auto& records = other.get_ref<json::array_t&>();
    for (std::size_t i = 0; i < slots.size(); ++i) records[i] = std::move(slots[i].record);
    entry.exchange->holds_after = !forwards;
}

// Kind 5, exchanging. Every check of apply_sparse_body runs, in its order, before the first write,
// so nothing needs rolling back.
std::expected<void, std::string> exchange_sparse_body(DocumentSession& session, const HistoryEntry& entry,
                                                      bool forwards, const OrderNodePtr& order) {
    const char* const invalid = "Invalid sparse native history";
    auto sides = exchange_sides(entry, forwards, invalid);
    if (!sides) return std::unexpected(std::move(sides.error()));
    for (const Path& path : entry.change_paths) {
        if (path.empty()) return fail(invalid);
    }
    std::vector<ExchangeSlot> slots;
    if (!entry.change_paths.empty()) {
        auto body = walk_body_for_edit(*session.document, session.body_path);
        if (!body) return std::unexpected(std::move(body.error()));
        auto found = exchange_slots(**body, entry, *sides->applied, invalid, "Missing sparse native parent",
                                    "Sparse native parent is not an object");
        if (!found) return std::unexpected(std::move(found.error()));
        slots = std::move(*found);
    }
    ProjectOrderTree order_tree = session.order;
    if (auto set = order_tree_set(order_tree, session.body_path, order); !set)
        return std::unexpected(std::move(set.error()));
    if (auto room = check_projection_room(session, "Native body projection identity exhausted"); !room) return room;
    for (ExchangeSlot& slot : slots) exchange_in(slot);
    finish_exchange(entry, slots, *sides->other, forwards);
    session.order = std::move(order_tree);
    ++session.projection_revision;
    return {};
}

// Kind 7, exchanging: written in place instead of on a copy of the document; when the changed
// document fails a check, every member is put back as it was and the records get their values
// again, so the session and the entry end as they were.
std::expected<void, std::string> exchange_sparse_document(DocumentSession& session, const HistoryEntry& entry,
                                                          bool forwards, const OrderNodePtr& order) {
    const char* const invalid = "Invalid native envelope history";
    auto sides = exchange_sides(entry, forwards, invalid);
    if (!sides) return std::unexpected(std::move(sides.error()));
    auto slots = exchange_slots(*session.document, entry, *sides->applied, invalid, "Missing native envelope parent",
                                "Native envelope history parent is not object");
    if (!slots) return std::unexpected(std::move(slots.error()));
    for (ExchangeSlot& slot : *slots) exchange_in(slot);
    auto put_back = [&] {
        for (auto slot = slots->rbegin(); slot != slots->rend(); ++slot) exchange_back(*slot);
    };
    // The checks of the changed document, and the copy of its order, may fail by an exception too
    // (no memory): the members go back then as well.
    ProjectOrderTree order_tree;
    std::expected<std::vector<std::string>, std::string> checked;
    try {
        checked = [&]() -> std::expected<std::vector<std::string>, std::string> {
            auto body_path = check_document_format(*session.document);
            if (!body_path) return body_path;
            if (!order) return fail("Missing native envelope order");
            if (auto room = check_projection_room(session, "Native envelope identity exhausted"); !room)
                return std::unexpected(std::move(room.error()));
            order_tree = ProjectOrderTree(*order);
            return body_path;
        }();
    } catch (...) {
        put_back();
        throw;
    }
    if (!checked) {
        put_back();
        return std::unexpected(std::move(checked.error()));
    }
    finish_exchange(entry, *slots, *sides->other, forwards);
    session.order = std::move(order_tree);
    session.body_path = std::move(*checked);
    ++session.projection_revision;
    return {};
}

// The orders a shared stones entry is stored with when its stones order nodes are exactly the
// templates its chunks hold (what every edit on shared stones produces): the room's flag is set
// then. Otherwise the entry keeps them.
void hold_stones_order_in_chunks(const HistoryEntry& entry, UndoRoom& room) {
    if (entry.stones_order_in_chunks || !entry.shared_before || !entry.shared_after) return;
    const bool color_state = entry.target == HistoryTargetKind::color_state;
    if (!color_state && entry.target != HistoryTargetKind::stone_array) return;
    auto stones_order = [&](const OrderNodePtr& order) -> const OrderNode* {
        if (!order) return nullptr;
        return color_state ? order->child("stones") : order.get();
    };
    if (!order_matches_chunks(stones_order(entry.order_before), *entry.shared_before) ||
        !order_matches_chunks(stones_order(entry.order_after), *entry.shared_after))
        return;
    auto without_stones = [&](const OrderNodePtr& order) -> OrderNodePtr {
        if (!color_state) return nullptr;
        auto kept = std::make_shared<OrderNode>(*order);
        kept->erase("stones");
        return kept;
    };
    room.order_before = without_stones(entry.order_before);
    room.order_after = without_stones(entry.order_after);
    room.stones_order_in_chunks = true;
}

}  // namespace

void own_session_document(DocumentSession& session) {
    if (!session.document) return;
    // Only a holder of the session's pointer can make another, and every holder but the session
    // got its copy under the sessions lock this caller holds: a count of one cannot grow meanwhile.
    if (session.document.use_count() > 1) session.document = std::make_shared<json>(*session.document);
    // A reader that has just let go of its view did so on its own thread; its reads come before
    // the writes that follow.
    std::atomic_thread_fence(std::memory_order_acquire);
}

HistoryValue make_history_value(const json& value) { return std::make_shared<const json>(value); }
// Held as a value that is not itself const, so that record_session_history may take its members
// when the entry says it is the entry's own (HistoryEntry::after_is_own).
HistoryValue make_history_value(json&& value) { return std::make_shared<json>(std::move(value)); }

std::expected<HistoryEntry, std::string> record_session_history(HistoryEntry entry) {
    std::optional<std::uint64_t> held_before_size;
    std::optional<std::uint64_t> known_after_size;
    if (entry.target == HistoryTargetKind::body || entry.target == HistoryTargetKind::whole_document) {
        SparseChanges changes;
        Path path;
        // A new value no one else holds gives its changed members to the records; it is dropped
        // right after.
        const bool movable = entry.after_is_own && entry.value_after && entry.value_after.use_count() == 1;
        changes.before_held = entry.before_is_session;
        collect_changes(entry.value_before.get(), entry.value_after.get(), path, changes, movable);
        for (const Path& p : changes.paths) {
            if (p.empty()) return fail("Native sparse history requires a retained object body");
        }
        if (changes.before_held) {
            // Measured where they lie: the commit moves them into the records.
            auto size = records_size(changes.before_members, entry.before_known, entry.before_known_size);
            if (!size) return std::unexpected(std::move(size.error()));
            held_before_size = *size;
        }
        entry.target = entry.target == HistoryTargetKind::body ? HistoryTargetKind::sparse_body
                                                               : HistoryTargetKind::sparse_whole_document;
        entry.change_paths = std::move(changes.paths);
        if (entry.body_stones_after) {
            // The stones' record is counted by the text already written for them.
            const Path stones = entry.target == HistoryTargetKind::sparse_body ? Path{"stones"} : entry.body_stones_path;
            for (std::size_t i = 0; i < entry.change_paths.size(); ++i) {
                json& record = changes.after[i];
                if (entry.change_paths[i] != stones || !record.contains("value")) continue;
                auto size = ordered_project_json_size(changes.after, &record["value"],
                                                      entry.body_stones_after->text_size());
                if (!size) return fail("Native history encoding failed");
                known_after_size = *size;
            }
        }
        auto before = std::make_shared<json>(std::move(changes.before));
        auto after = std::make_shared<json>(std::move(changes.after));
        entry.value_before = before;
        entry.value_after = after;
        if (changes.before_held)
            entry.exchange = std::make_shared<HistoryExchange>(HistoryExchange{true, before, after});
    }
    entry.before_known = nullptr;  // a view of the session's value, read only while recording
    const bool shared_stones = entry.shared_before && entry.shared_after;
    std::uint64_t size = 0;
    if (shared_stones) {
        size = shared_array_added_bytes(*entry.shared_before, *entry.shared_after) +
               shared_array_added_bytes(*entry.shared_after, *entry.shared_before);
    }
    if (!shared_stones || entry.target != HistoryTargetKind::stone_array) {
        auto before = held_before_size ? std::expected<std::uint64_t, std::string>(*held_before_size)
                                       : encoded_size(entry.value_before);
        if (!before) return std::unexpected(std::move(before.error()));
        auto after = known_after_size ? std::expected<std::uint64_t, std::string>(*known_after_size)
                                      : encoded_size(entry.value_after);
        if (!after) return std::unexpected(std::move(after.error()));
        size += *before + *after;
    }
    if (size > kHistoryEntryByteLimit) return fail("Native transaction history byte limit");
    entry.size = size;
    return entry;
}

std::expected<void, std::string> apply_history_entry(DocumentSession& session, const HistoryEntry& entry,
                                                     HistoryDirection direction, ReplacedValues* replaced) {
    if (!session.document) return fail(kDocumentPathCorrupted);
    own_session_document(session);
    const bool forwards = direction == HistoryDirection::forwards;
    const HistoryValue& value = forwards ? entry.value_after : entry.value_before;
    const OrderNodePtr& order = forwards ? entry.order_after : entry.order_before;
    const SharedJsonArrayPtr& shared = forwards ? entry.shared_after : entry.shared_before;
    if (entry.shared_before || entry.shared_after) {
        const bool rebuild_order = entry.stones_order_in_chunks && shared;
        if (entry.target == HistoryTargetKind::stone_array)
            return apply_shared_stones(session, shared, rebuild_order ? order_from_chunks(*shared) : order);
        if (entry.target == HistoryTargetKind::color_state)
            return apply_color_state(session, value, shared, order, rebuild_order);
    }

    // Every kind below sets it: the commit makes no sentence on its way, whose allocation could fail
    // under the sessions lock.
    std::expected<void, std::string> applied;
    switch (entry.target) {
        case HistoryTargetKind::project_name:
        case HistoryTargetKind::layer_visibility: return apply_member_entry(session, entry, value, order);
        case HistoryTargetKind::project_machine: return apply_root_member_entry(session, value, order);
        case HistoryTargetKind::stone_array: applied = apply_member_entry(session, entry, value, order); break;
        case HistoryTargetKind::color_state: applied = apply_color_state(session, value, nullptr, order, false); break;
        case HistoryTargetKind::body: applied = apply_whole_body(session, value, order); break;
        case HistoryTargetKind::sparse_body:
            applied = entry.exchange ? exchange_sparse_body(session, entry, forwards, order)
                                     : apply_sparse_body(session, entry, value, order, replaced);
            break;
        case HistoryTargetKind::whole_document: {
            auto body = walk_body_for_edit(*session.document, session.body_path);
            if (!body) return std::unexpected(std::move(body.error()));
            return fail("Whole native generation body is internally addressed");
        }
        case HistoryTargetKind::sparse_whole_document:
            applied = entry.exchange ? exchange_sparse_document(session, entry, forwards, order)
                                     : apply_sparse_document(session, entry, value, order);
            break;
    }
    // These kinds may replace the stones wholesale: their shared form is made again on next need,
    // unless the entry brings the form of the body's stones after it.
    if (applied) {
        bool brought = forwards && entry.target == HistoryTargetKind::sparse_body;
        if (forwards && entry.target == HistoryTargetKind::sparse_whole_document && entry.body_stones_after) {
            // Compared in place: nothing may allocate once the document is written.
            const Path& body_path = session.body_path;
            const Path& stones = entry.body_stones_path;
            brought = stones.size() == body_path.size() + 1 && stones.back() == "stones" &&
                      std::equal(body_path.begin(), body_path.end(), stones.begin());
        }
        session.shared_stones = brought ? entry.body_stones_after : nullptr;
    }
    return applied;
}

UndoRoom make_undo_room(DocumentSession& session, const HistoryEntry& entry) {
    UndoRoom room;
    hold_stones_order_in_chunks(entry, room);
    // The discards below keep the queue under its limit before the push.
    if (session.undo.capacity() < kUndoEntryLimit) session.undo.reserve(kUndoEntryLimit);
    return room;
}

// Moving entries within the queue and onto it must not fail.
static_assert(std::is_nothrow_move_constructible_v<HistoryEntry> && std::is_nothrow_move_assignable_v<HistoryEntry>);

void push_undo_with_discard(DocumentSession& session, HistoryEntry entry, UndoRoom room) noexcept {
    if (room.stones_order_in_chunks) {
        entry.order_before = std::move(room.order_before);
        entry.order_after = std::move(room.order_after);
        entry.stones_order_in_chunks = true;
    }
    entry.body_stones_after = nullptr;  // the session's shared stones now, if the commit took them
    const std::size_t discards = undo_discards_before_push(session, entry.size);
    for (std::size_t i = 0; i < discards; ++i) session.undo_bytes -= session.undo[i].size;
    if (discards != 0) {
        session.undo.erase(session.undo.begin(), session.undo.begin() + static_cast<std::ptrdiff_t>(discards));
        session.opened_text_current = false;
    }
    session.undo_bytes += entry.size;
    session.undo.push_back(std::move(entry));  // within the room made: fewer than 25 here
}

std::size_t undo_discards_before_push(const DocumentSession& session, std::uint64_t entry_size) noexcept {
    std::size_t discards = 0;
    std::uint64_t bytes = session.undo_bytes;
    for (;;) {
        const std::size_t n = session.undo.size() - discards;
        const bool too_many = n >= kUndoEntryLimit;
        const bool too_large = n >= 1 && bytes + entry_size > kUndoByteLimit;
        if (!too_many && !too_large) return discards;
        bytes -= session.undo[discards].size;
        ++discards;
    }
}

}  // namespace corv
