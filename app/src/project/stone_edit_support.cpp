/*
 * Reads an open session's stones, layers and key order, and packs edited JSON into the EditOutcome
 * that an edit returns. Nothing here writes to the session: lookups borrow from it, and the
 * builders work on copies or on chunks they share with it. A new value travels with the order node
 * that describes its keys, so callers must change both in step. The mixed-size helpers stand apart
 * from this: one wraps a stone list in an inspection request, the other scans identities for the
 * highest number in use. Failures come back as sentences, several of them chosen by the caller.
 */
#include "project/stone_edit_support.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "common/json.hpp"

#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "document/editing_source.hpp"
#include "spacing/mixed_size_validation.hpp"
#include "spacing/radius_request.hpp"

namespace corv {

using nlohmann::json;

// The returned pointers are borrowed, so they are usable only while the session's document stays
// in place and unchanged.
std::expected<StonesAndLayers, std::string> read_stones_and_layers(const DocumentSession& session) {
    auto body = resolve_session_body(session);
    if (!body) return std::unexpected(std::move(body.error()));
    const json* stones = array_member(**body, "stones");
    if (stones == nullptr) return std::unexpected(std::string("Missing native points"));
    const json* layers = array_member(**body, "layers");
    if (layers == nullptr) return std::unexpected(std::string("Missing native layers"));
    return StonesAndLayers{*body, stones, layers};
}

// A JSON integer written without fraction or exponent, at or above zero.
std::optional<std::uint64_t> whole_index(const json* value) {
    // The test is on the stored number type, not the value: 3 goes on to the conversion, while 3.0
    // and 3e0 are parsed as floating point and give nullopt.
    if (value == nullptr || !(value->is_number_unsigned() || value->is_number_integer())) return std::nullopt;
    return unsigned_value(value);
}

namespace {

const OrderNode* stones_order_node(const DocumentSession& session) {
    const std::vector<std::string> path =
        order_path_for_target(session.body_path, static_cast<int>(EditTarget::stones), 0);
    return order_tree_get(session.order, path);
}

}  // namespace

// The children of the session's stones order node, copied, or `missing` when there is none.
std::expected<std::vector<OrderNodePtr>, std::string> stones_order_children(const DocumentSession& session,
                                                                            std::string_view missing) {
    const OrderNode* node = stones_order_node(session);
    if (node == nullptr) return fail(missing);
    auto children = point_order_array(*node);
    if (!children) return std::unexpected(std::move(children.error()));
    // Copies the pointers, not the nodes: the list may be thinned or reordered freely, but a node
    // reached through it is still the session's own.
    return std::vector<OrderNodePtr>(children->begin(), children->end());
}

EditOutcome stones_outcome(json stones, OrderNodePtr order) {
    EditOutcome outcome;
    outcome.target = EditTarget::stones;
    outcome.value = make_history_value(std::move(stones));
    outcome.order = std::move(order);
    return outcome;
}

std::expected<EditOutcome, std::string> stones_outcome_in_session_order(const DocumentSession& session, json stones,
                                                                        std::string_view missing) {
    const OrderNode* node = stones_order_node(session);
    if (node == nullptr) return fail(missing);
    // The node is a bare pointer into the session's tree, so the outcome needs a copy that it can
    // own.
    return stones_outcome(std::move(stones), std::make_shared<OrderNode>(*node));
}

std::expected<EditOutcome, std::string> stones_and_layers_outcome(const DocumentSession& session, const json& stones,
                                                                  std::span<const std::size_t> touched,
                                                                  const ElementChange& change, json layers,
                                                                  OrderNodePtr order) {
    EditOutcome outcome;
    outcome.target = EditTarget::stones_and_layers;
    outcome.order = std::move(order);
    // Only the lengths are compared, so `stones` must hold the same stones as the session's shared
    // array.
    if (session.shared_stones && session.shared_stones->size() == stones.size()) {
        auto changed = change_shared_elements(*session.shared_stones, stones, touched, change);
        if (!changed) return std::unexpected(std::move(changed.error()));
        outcome.shared_value = std::make_shared<const SharedJsonArray>(std::move(*changed));
        // On this path the stones travel in `shared_value` and `value` holds the layers alone; the
        // whole-copy path below puts both into `value`.
        outcome.value = make_history_value(json{{"layers", std::move(layers)}});
        return outcome;
    }
    json new_stones = stones;
    // Indices must be below the stone count, because indexing a mutable JSON array past its end
    // grows it with nulls.
    for (const std::size_t i : touched) change(i, new_stones[i]);
    outcome.value = make_history_value(json{{"stones", std::move(new_stones)}, {"layers", std::move(layers)}});
    return outcome;
}

// {x, y} of every stone, copies of its members (null where absent or not an object).
json collect_stone_points(const json& stones) {
    json points = json::array();
    points.get_ref<json::array_t&>().reserve(stones.size());
    for (const json& stone : stones) points.push_back(copied_members(stone, {"x", "y"}));
    return points;
}



std::expected<json, std::string> inspect_mixed_stones(const MixedInspection& settings, json stones,
                                                      std::string_view contract_failure) {
    json request = json::object();
    request["schema"] = 1;
    request["algorithm"] = kRadiusAlgorithm;
    request["operation"] = "inspect";
    request["points"] = std::move(stones);
    request["options"] = settings.options;
    request["model"] = settings.model;
    request["layers"] = json::array();
    auto read = read_radius_request(request);
    // The reader's own message is replaced by the caller's sentence, whereas a failure of the
    // inspection itself is passed on unchanged.
    if (!read) return fail(contract_failure);
    return run_mixed_size_validation(*read, settings.cancel);
}

std::expected<std::uint64_t, std::string> highest_stable_identity(const json& stones, const CancelFlag& cancel,
                                                                  std::string_view unsafe, std::uint64_t limit) {
    std::uint64_t highest = 0;
    for (const json& stone : stones) {
        if (auto live = check_transaction_cancelled(cancel); !live) return std::unexpected(std::move(live.error()));
        const json* id = stone.is_object() ? member(stone, "id70a") : nullptr;
        if (id == nullptr || !id->is_string()) continue;
        const std::string& text = id->get_ref<const std::string&>();
        // The length test matters for a bare "s70a-": the digit check below accepts empty text,
        // which would then count as number 0.
        if (text.size() <= kStableIdentityPrefix.size() || !text.starts_with(kStableIdentityPrefix)) continue;
        const std::string_view digits = std::string_view(text).substr(kStableIdentityPrefix.size());
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        std::uint64_t number = 0;
        for (const char c : digits) {
            const auto digit = static_cast<std::uint64_t>(c - '0');
            // Tested before multiplying, since unsigned overflow would wrap silently. With
            // 1844674407370955161 read so far, a next digit of 5 just reaches the 64-bit maximum
            // and passes, while 6 fails.
            if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return fail(unsafe);
            number = number * 10 + digit;
        }
        // One number above the limit fails the whole scan instead of being skipped, so a returned
        // result covers every numbered stone. With the default limit, 2^53 - 1 passes and 2^53
        // fails.
        if (number > limit) return fail(unsafe);
        highest = std::max(highest, number);
    }
    return highest;
}

}  // namespace corv
