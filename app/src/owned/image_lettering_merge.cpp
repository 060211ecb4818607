/*
 * Puts newly generated image stones in front of a document's stored text stones and builds a list
 * of order nodes in the same sequence. The merge first gathers: it encodes the image stones, then
 * collects each text object's stones together with the colour they had in the old layers. Once the
 * gathered stones are shown to account for all stored lettering, the rows go to the composition
 * core twice, to be assembled and then held to the colour cap. The order nodes never pass through
 * the core, so a final count check compares its result with them.
 */
#include "owned/image_lettering_merge.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "document/integration_policy.hpp"

namespace corv {
namespace {

using nlohmann::json;

// A text stone of the object with identity `id`: an object whose "text65" is that same text.
bool is_text_stone_of(const json& stone, const std::string& id) {
    const json* owner = member(stone, "text65");
    return owner != nullptr && owner->is_string() && owner->get_ref<const std::string&>() == id;
}

// The lettering row of one text object: its colour and its stones, each carrying the colour its
// stone had in the old palette.
struct TextRow {
    json hex;
    json points = json::array();
};

}  // namespace

std::expected<void, std::string> check_retained_merge_cancel(const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail(kRetainedMergeCancelled);
    return {};
}

std::size_t count_text65_stones(const json& stones) {
    std::size_t count = 0;
    if (!stones.is_array()) return count;
    for (const json& stone : stones) {
        // This test is wider than the exact string match of is_text_stone_of. A stone with
        // "text65": 7 counts here but belongs to no text object, so the merge sees two different
        // totals and refuses.
        if (stone.is_object() && json_truthy(member(stone, "text65"))) ++count;
    }
    return count;
}

std::expected<void, std::string> check_no_studio_layer_stones(const json& document) {
    const json* stones = member(member(document, "base"), "stones");
    if (stones == nullptr || !stones->is_array()) return {};
    // Lettering and effect layers added in Text and Effects are stones of the body that neither the
    // image nor a text object owns: a new image would leave them out while the composition still
    // lists them, and the user's layers would be gone.
    if (std::any_of(stones->begin(), stones->end(), [](const json& stone) { return member(stone, "layerRR06") != nullptr; }))
        return fail(kStudioLayersDropped);
    return {};
}

std::expected<std::vector<OrderNodePtr>, std::string> encode_image_order_values(const json& values) {
    std::vector<OrderNodePtr> nodes;
    // A value that is not an array gives an empty list, not a failure, so a caller must settle
    // what such a value means before it compares counts.
    if (!values.is_array()) return nodes;
    nodes.reserve(values.size());
    for (const json& value : values) {
        auto node = order_node_of_value(value, "Native image order encoding");
        if (!node) return std::unexpected(std::move(node.error()));
        nodes.push_back(std::move(*node));
    }
    return nodes;
}

std::expected<ImageLetteringMerge, std::string> compose_image_with_lettering(const ActivationContext& context,
                                                                             json image_stones, json image_layers,
                                                                             const CancelFlag& cancel) {
    if (auto live = check_retained_merge_cancel(cancel); !live) return std::unexpected(std::move(live.error()));
    const json& document = context.document ? *context.document : null_json();
    const json* objects = member(member(document, "typography"), "objects");
    if (objects == nullptr || !objects->is_array() || objects->size() > kMaxRetainedTextObjects)
        return fail("Invalid retained typography");
    const json* base = member(document, "base");
    const json* stones = member(base, "stones");
    if (stones == nullptr || !stones->is_array()) return fail("Missing retained text records");
    const json* layers = member(base, "layers");
    if (layers == nullptr || !layers->is_array()) return fail("Missing retained text colors");

    static const std::array<std::string, 2> kStonesPath = {"base", "stones"};
    auto stone_nodes = order_array_nodes(context.order, kStonesPath, "Missing retained text order");
    if (!stone_nodes) return std::unexpected(std::move(stone_nodes.error()));

    // Done before the encoding because a non-array yields no order nodes, while size() of an
    // object would count its members. Both must agree when the totals are compared at the end.
    if (!image_stones.is_array()) image_stones = json::array();
    auto nodes = encode_image_order_values(image_stones);
    if (!nodes) return std::unexpected(std::move(nodes.error()));

    std::vector<TextRow> rows;
    std::size_t text_stones = 0;
    static const std::array<std::string, 1> kLiteralHexPath = {"literalHex65"};
    for (const json& object : *objects) {
        if (auto live = check_retained_merge_cancel(cancel); !live) return std::unexpected(std::move(live.error()));
        const json* id = member(object, "id");
        if (id == nullptr || !id->is_string()) return fail("Missing text owner");
        // The row is added before its stones are looked for, so an object without stones still
        // keeps its place in the prepared list. The reference holds through the inner loop, since
        // rows grows only here.
        TextRow& row = rows.emplace_back();
        row.hex = member_or_null(object, "color");
        // The full scan per object groups the output by object and keeps stored order within each.
        // Stones A1, B1, A2 with objects A, B come out as A1, A2, B1, and the order nodes are
        // appended in that same sequence.
        for (std::size_t i = 0; i < stones->size(); ++i) {
            const json& stone = (*stones)[i];
            if (!is_text_stone_of(stone, id->get_ref<const std::string&>())) continue;
            if (auto live = check_retained_merge_cancel(cancel); !live)
                return std::unexpected(std::move(live.error()));
            const json* color = member(stone, "color");
            // The integer test comes first, so a layer written as 1.0 is refused. With three
            // layers, index 2 is accepted and 3 is not.
            const auto layer = color != nullptr && color->is_number_integer() ? unsigned_value(color) : std::nullopt;
            if (!layer || *layer >= layers->size()) return fail("Invalid retained text layer");
            // The copy still holds its old layer index, which says nothing about the new palette.
            // "literalHex65" therefore carries the colour itself, looked up while the old layers
            // are at hand.
            json point = stone;
            point["literalHex65"] = member_or_null((*layers)[static_cast<std::size_t>(*layer)], "color");
            row.points.push_back(std::move(point));
            // The document and its order tree describe one stone array; a node the tree lacks is
            // a corrupted context, reported as the missing order.
            if (i >= stone_nodes->size()) return fail("Missing retained text order");
            // The node is copied because the stored tree is held through pointers and the context
            // must stay as it is. The edit then takes "literalHex65" out of the copy, so that this
            // helper member gets no place in the stone's order.
            OrderNode node = *(*stone_nodes)[i];
            if (auto erased = order_tree_set(node, kLiteralHexPath, nullptr); !erased)
                return std::unexpected(std::move(erased.error()));
            nodes->push_back(std::make_shared<OrderNode>(std::move(node)));
            ++text_stones;
        }
    }
    // Equal totals show that each lettered stone found its object. With 12 lettered stones of
    // which the objects claim 11, one would vanish from the new design, so the merge stops. Two
    // objects sharing an id claim their stones twice and fail here as well.
    if (count_text65_stones(*stones) != text_stones)
        return fail("Orphaned retained text cannot be dropped by image regeneration");
    if (auto kept = check_no_studio_layer_stones(document); !kept) return std::unexpected(std::move(kept.error()));

    // With no objects the text total is 0, and the check above has then proved that no lettered
    // stones exist, so returning the image alone loses nothing.
    if (objects->empty()) {
        if (!image_layers.is_array()) image_layers = json::array();
        return ImageLetteringMerge{std::move(*nodes), std::move(image_stones), std::move(image_layers)};
    }

    // Counted now because image_stones is moved into the request below. With 400 image stones and
    // 60 text stones, both the points and the order nodes must number 460 at the end.
    const std::size_t expected = image_stones.size() + text_stones;
    json prepared = json::array();
    for (TextRow& row : rows) prepared.push_back({{"hex", std::move(row.hex)}, {"points", std::move(row.points)}});
    auto assembled = run_text_composition(
        new_text_composition_request("assemble", {{"basePoints", std::move(image_stones)},
                                                  {"baseLayers", std::move(image_layers)},
                                                  {"prepared", std::move(prepared)}}),
        cancel);
    if (!assembled) return std::unexpected(std::move(assembled.error()));
    auto policy = read_integration_policy(document);
    if (!policy) return std::unexpected(std::move(policy.error()));
    auto budgeted = run_text_composition(
        new_text_composition_request("budget", {{"out", std::move((*assembled)["out"])},
                                                {"hasSource", true},
                                                {"cap", member_or_null(*policy, "cap")}}),
        cancel);
    if (!budgeted) return std::unexpected(std::move(budgeted.error()));
    json& out = (*budgeted)["out"];
    // Indexing a mutable object adds a null for a missing key, so an absent "points" ends in the
    // array test below and its count mismatch sentence.
    json* points = out.is_object() ? &out["points"] : nullptr;
    if (points == nullptr || !points->is_array() || points->size() != expected || nodes->size() != expected)
        return fail("Native retained text merge count mismatch");
    if (auto live = check_retained_merge_cancel(cancel); !live) return std::unexpected(std::move(live.error()));
    json layers_out = out.contains("layers") ? std::move(out["layers"]) : json(nullptr);
    return ImageLetteringMerge{std::move(*nodes), std::move(*points), std::move(layers_out)};
}

CompositionRequest new_text_composition_request(std::string_view operation, json input) {
    return text_core_request<CompositionRequest>(kTextCompositionAlgorithm, std::string(kImageMergeToken), operation,
                                                 std::move(input));
}

}  // namespace corv
