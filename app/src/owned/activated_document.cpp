#include "owned/activated_document.hpp"

#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/json.hpp"

#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/project_formats.hpp"
#include "document/integration_policy.hpp"

namespace corv {
namespace {

using nlohmann::json;

constexpr std::string_view kColorBudgetFailure = "Invalid retained combined color budget";

// The order of a plain project's new envelope, and of the integration member it gets.
constexpr std::string_view kPlainEnvelopeOrder =
    R"({"format":"","version":1,"base":{},"typography":{},"integration":{},"mixed":{}})";
constexpr std::string_view kIntegrationOrder = R"({"color":{"mode":"","cap":8},"legacyBackup":{}})";

json legacy_integration(const json& root) {
    json integration = json::object();
    integration["color"] = {{"mode", "legacy"}, {"cap", 8}};
    integration["legacyBackup"] = root;
    return integration;
}

// The colour integration of the new document may not let the stones use more distinct layer
// colours than its cap.
std::expected<void, std::string> check_color_budget(const json& document, const json& layers, const json& stones) {
    const json* color = member(member(&document, "integration"), "color");
    const json* mode = member(color, "mode");
    const json* cap = member(color, "cap");
    if (mode == nullptr || !(text_equals(mode, "original") || text_equals(mode, "legacy"))) {
        return fail(kColorBudgetFailure);
    }
    const auto cap_value = cap != nullptr && cap->is_number_integer() ? unsigned_value(cap) : std::nullopt;
    if (!cap_value || !is_whole_design_color_cap(*cap_value)) return fail(kColorBudgetFailure);
    std::unordered_set<std::string_view> used;
    for (const json& stone : stones) {
        const auto index = unsigned_value(member(stone, "color"));
        if (!index || !layers.is_array() || *index >= layers.size()) continue;
        const json* text = member(layers[static_cast<std::size_t>(*index)], "color");
        if (text != nullptr && text->is_string()) used.insert(text->get_ref<const std::string&>());
    }
    if (used.size() > *cap_value) return fail(kColorBudgetFailure);
    return {};
}

// The key order of a value written with its keys in ascending byte order.
std::expected<OrderNodePtr, std::string> sorted_order_of(const json& value) {
    auto text = encode_ordered_project_json(value, nullptr);
    if (!text) return fail("Native owner order encoding");
    auto order = parse_project_order_tree(*text);
    if (!order) return std::unexpected(std::move(order.error()));
    return std::make_shared<OrderNode>(std::move(*order));
}

// Every stone node gains id70a and then owner70a where it lacks them; a member it has keeps its
// place. Stones with one key order often share one node, so each distinct node is copied once.
std::expected<OrderNodePtr, std::string> stone_order_with_owners(const OrderNode& stones_node) {
    auto elements = point_order_array(stones_node);
    if (!elements) return std::unexpected(std::move(elements.error()));
    auto updated = std::make_shared<OrderNode>(OrderNode::array());
    std::unordered_map<const OrderNode*, OrderNodePtr> copies;
    for (const OrderNodePtr& element : *elements) {
        if (element && element->is_object() && element->child("id70a") != nullptr &&
            element->child("owner70a") != nullptr) {
            updated->push(element);
            continue;
        }
        auto [it, fresh] = copies.try_emplace(element.get());
        if (fresh) {
            auto copy = std::make_shared<OrderNode>(element && element->is_object() ? *element : OrderNode::object());
            if (copy->child("id70a") == nullptr) copy->put("id70a", OrderNode::shared_leaf());
            if (copy->child("owner70a") == nullptr) copy->put("owner70a", OrderNode::shared_leaf());
            it->second = std::move(copy);
        }
        updated->push(it->second);
    }
    return updated;
}

std::expected<ProjectOrderTree, std::string> activated_order(const ActivatedDocumentInput& input, bool plain,
                                                             bool research) {
    const OrderNode* body = order_tree_get(input.order, input.body_path);
    if (body == nullptr) return fail("Missing retained body order");
    const OrderNode* stones = body->child("stones");
    if (stones == nullptr) return fail("Missing retained stone order");
    auto stone_order = stone_order_with_owners(*stones);
    if (!stone_order) return std::unexpected(std::move(stone_order.error()));
    auto body_order = std::make_shared<OrderNode>(*body);
    body_order->put("stones", std::move(*stone_order));

    ProjectOrderTree start = input.order;
    if (plain) {
        auto parsed = parse_project_order_tree(kPlainEnvelopeOrder);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        start = std::move(*parsed);
    }
    if (start.child("format") == nullptr) start.put("format", OrderNode::shared_leaf());
    start.put("base", std::move(body_order));
    auto mixed = sorted_order_of(input.model);
    if (!mixed) return std::unexpected(std::move(mixed.error()));
    start.put("mixed", std::move(*mixed));
    if (plain) {
        auto typography = sorted_order_of(input.typography);
        if (!typography) return std::unexpected(std::move(typography.error()));
        start.put("typography", std::move(*typography));
    }
    if (plain || research) {
        auto integration = parse_project_order_tree(kIntegrationOrder);
        if (!integration) return std::unexpected(std::move(integration.error()));
        integration->put("legacyBackup", std::make_shared<OrderNode>(input.order));
        start.put("integration", std::make_shared<OrderNode>(std::move(*integration)));
    }
    return start;
}

}  // namespace

const json& value_at_path(const json& root, std::span<const std::string> path) {
    const json* at = &root;
    for (const std::string& key : path) {
        at = member(*at, key);
        if (at == nullptr) return null_json();
    }
    return *at;
}

const json& activation_body(const json& root, const std::vector<std::string>& body_path) {
    return value_at_path(root, body_path);
}

std::expected<ActivatedDocument, std::string> build_activated_document(const ActivatedDocumentInput& input) {
    const json* format = member(input.root, "format");
    const bool research = text_equals(format, kResearchFormat);
    const bool development = text_equals(format, kDevelopmentFormat);
    const bool plain = !research && !development;

    json document;
    if (plain) {
        json base = input.root;
        base["stones"] = input.stones;
        document = json::object();
        document["format"] = kMixedDevelopmentFormat;
        document["version"] = 1;
        document["base"] = std::move(base);
        document["typography"] = input.typography;
        document["integration"] = legacy_integration(input.root);
        document["mixed"] = input.model;
    } else {
        document = input.root;
        document["format"] = kMixedDevelopmentFormat;
        document["mixed"] = input.model;
        if (research) document["integration"] = legacy_integration(input.root);
        json& base = document["base"];
        if (!base.is_object()) base = json::object();
        base["stones"] = input.stones;
    }
    const json& layers = member_or_null(activation_body(input.root, input.body_path), "layers");
    if (auto budget = check_color_budget(document, layers, input.stones); !budget) {
        return std::unexpected(std::move(budget.error()));
    }
    auto order = activated_order(input, plain, research);
    if (!order) return std::unexpected(std::move(order.error()));
    return ActivatedDocument{std::make_shared<const json>(std::move(document)), std::move(*order)};
}

}  // namespace corv
