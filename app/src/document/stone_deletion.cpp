#include "document/stone_deletion.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/stone_protection.hpp"
#include "document/document_sessions.hpp"
#include "document/editing_source.hpp"

namespace corv {
namespace {

using nlohmann::json;

std::expected<const json*, std::string> body_stones(const DocumentSession& session) {
    auto body = resolve_session_body(session);
    if (!body) return std::unexpected(std::move(body.error()));
    const json& value = **body;
    if (!value.is_object()) return fail("Missing native points");
    const auto it = value.find("stones");
    if (it == value.end() || !it->is_array()) return fail("Missing native points");
    return &*it;
}

// Marks the selected indices; false on more than 50,000 entries, a repeat or an index out of range.
bool mark_selection(std::span<const std::uint64_t> selected, std::size_t count, std::vector<bool>& marks) {
    if (selected.size() > kMaxSelectedStones) return false;
    marks.assign(count, false);
    for (const std::uint64_t index : selected) {
        if (index >= count || marks[static_cast<std::size_t>(index)]) return false;
        marks[static_cast<std::size_t>(index)] = true;
    }
    return true;
}

const OrderNode* stones_order(const DocumentSession& session) {
    std::vector<std::string> path = order_path_for_target(session.body_path, static_cast<int>(EditTarget::stones), 0);
    return order_tree_get(session.order, path);
}

// The session's own node of the stones' order, shared rather than copied: order nodes are copied
// on write, and an undo entry that kept a copy would hold one pointer per stone for nothing.
OrderNodePtr shared_stones_order(const DocumentSession& session) {
    const OrderNode* body = order_tree_get(session.order, session.body_path);
    if (body == nullptr || !body->is_object()) return nullptr;
    for (std::size_t i = 0; i < body->size(); ++i) {
        if (body->key_at(i) == "stones") return body->child_ptr_at(i);
    }
    return nullptr;
}

// The session's shared stones with `change` run on each selected stone (it returns false to drop
// the stone); nullptr when the session does not hold its stones shared.
std::expected<SharedJsonArrayPtr, std::string> shared_with_changes(const DocumentSession& session, const json& list,
                                                                   std::span<const std::uint64_t> selected,
                                                                   const ElementChange& change) {
    if (!session.shared_stones || session.shared_stones->size() != list.size()) return nullptr;
    std::vector<std::size_t> touched(selected.begin(), selected.end());
    std::sort(touched.begin(), touched.end());
    auto changed = change_shared_elements(*session.shared_stones, list, touched, change);
    if (!changed) return std::unexpected(std::move(changed.error()));
    return std::make_shared<const SharedJsonArray>(std::move(*changed));
}

// The outcome of `change(index, stone)` run on each selected stone, every stone kept and their
// order shared as it is; `missing_order` is the sentence when the session has no order for them.
template <class Change>
std::expected<EditOutcome, std::string> stones_changed_in_place(const DocumentSession& session, const json& list,
                                                                std::span<const std::uint64_t> selected,
                                                                const Change& change,
                                                                std::string_view missing_order) {
    const OrderNode* order = stones_order(session);
    if (order == nullptr) return fail(missing_order);

    EditOutcome outcome;
    outcome.target = EditTarget::stones;
    auto shared = shared_with_changes(session, list, selected, change);
    if (!shared) return std::unexpected(std::move(shared.error()));
    outcome.shared_value = std::move(*shared);
    if (!outcome.shared_value) {
        json updated = list;
        for (const std::uint64_t index : selected) {
            change(static_cast<std::size_t>(index), updated[static_cast<std::size_t>(index)]);
        }
        outcome.value = make_history_value(std::move(updated));
    }
    outcome.order = shared_stones_order(session);
    if (!outcome.order) outcome.order = std::make_shared<OrderNode>(*order);
    return outcome;
}

}  // namespace

std::expected<void, std::string> validate_point_selection(std::span<const std::uint64_t> selected,
                                                          std::size_t stone_count) {
    std::vector<bool> marks;
    if (!mark_selection(selected, stone_count, marks)) return fail("Invalid native point selection");
    return {};
}

json collect_kept_values(const json& elements, const std::vector<bool>& removed) {
    json kept = json::array();
    if (!elements.is_array()) return kept;
    kept.get_ref<json::array_t&>().reserve(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i < removed.size() && removed[i]) continue;
        kept.push_back(elements[i]);
    }
    return kept;
}

std::vector<OrderNodePtr> collect_kept_order_nodes(std::span<const OrderNodePtr> children,
                                                   const std::vector<bool>& removed) {
    std::vector<OrderNodePtr> kept;
    kept.reserve(children.size());
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (i < removed.size() && removed[i]) continue;
        kept.push_back(children[i]);
    }
    return kept;
}

std::expected<EditOutcome, std::string> delete_stones_g138(const DocumentSession& session,
                                                           std::span<const std::uint64_t> selected) {
    auto stones = body_stones(session);
    if (!stones) return std::unexpected(std::move(stones.error()));
    const json& list = **stones;

    std::vector<bool> removed;
    if (!mark_selection(selected, list.size(), removed)) return fail("Unsupported native deletion selection");
    for (const std::uint64_t index : selected) {
        if (stone_has_protection_flag(list[static_cast<std::size_t>(index)]))
            return fail("Protected native stones cannot be deleted");
    }

    const OrderNode* order = stones_order(session);
    if (order == nullptr) return fail("Missing native point order");
    auto children = point_order_array(*order);
    if (!children) return std::unexpected(std::move(children.error()));

    auto kept_order = std::make_shared<OrderNode>(OrderNode::array());
    for (OrderNodePtr& child : collect_kept_order_nodes(*children, removed)) kept_order->push(std::move(child));

    EditOutcome outcome;
    outcome.target = EditTarget::stones;
    auto shared = shared_with_changes(session, list, selected, [](std::size_t, json&) { return false; });
    if (!shared) return std::unexpected(std::move(shared.error()));
    outcome.shared_value = std::move(*shared);
    if (!outcome.shared_value) outcome.value = make_history_value(collect_kept_values(list, removed));
    outcome.order = std::move(kept_order);
    return outcome;
}

std::expected<EditOutcome, std::string> toggle_repair_protection_g138(const DocumentSession& session,
                                                                      std::span<const std::uint64_t> selected) {
    auto stones = body_stones(session);
    if (!stones) return std::unexpected(std::move(stones.error()));
    const json& list = **stones;
    if (auto valid = validate_point_selection(selected, list.size()); !valid) return std::unexpected(valid.error());

    // On is what the stage's ring shows (any truthy flag, 1 or "yes" from a file included), so a
    // click on stones that already wear the ring clears it; either way the flag is written back as
    // a real boolean.
    bool all_on = !selected.empty();
    for (const std::uint64_t index : selected) {
        const json& stone = list[static_cast<std::size_t>(index)];
        if (!stone.is_object() || !json_truthy(member(stone, "repairProtected"))) {
            all_on = false;
            break;
        }
    }
    const bool new_flag = !all_on;
    // The format check admits only object stones; anything else is left as it is.
    const auto set_flag = [new_flag](std::size_t, json& stone) {
        if (stone.is_object()) stone["repairProtected"] = new_flag;
        return true;
    };
    return stones_changed_in_place(session, list, selected, set_flag, "Missing native stone order");
}

std::expected<EditOutcome, std::string> move_selected_stones(const DocumentSession& session,
                                                             std::span<const std::uint64_t> selected,
                                                             std::span<const json> changes) {
    auto stones = body_stones(session);
    if (!stones) return std::unexpected(std::move(stones.error()));
    const json& list = **stones;
    std::unordered_map<std::uint64_t, std::size_t> position;
    position.reserve(selected.size());
    for (std::size_t k = 0; k < selected.size() && k < changes.size(); ++k) position.emplace(selected[k], k);
    const auto place = [&](std::size_t index, json& stone) {
        const auto it = position.find(index);
        if (it == position.end() || !stone.is_object()) return true;
        const json& change = changes[it->second];
        // A stone dropped back on its own centre keeps it as written (197 stays 197, not 197.0):
        // the drop then leaves the stones as they were and makes no undo step.
        move_stone_centre(stone, member_or_null(change, "x"), member_or_null(change, "y"));
        return true;
    };
    return stones_changed_in_place(session, list, selected, place, "Missing native point order");
}

}  // namespace corv
