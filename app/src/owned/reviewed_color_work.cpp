#include "owned/reviewed_color_work.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <span>
#include <utility>

#include "common/json.hpp"

#include "color/color_math_selftest.hpp"
#include "color/image_color_policy.hpp"
#include "color/original_colors.hpp"
#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_equal.hpp"
#include "common/json_number_reading.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/project_formats.hpp"
#include "common/short_text.hpp"
#include "common/stone_sizes.hpp"
#include "common/undefined_marker.hpp"
#include "common/stone_protection.hpp"
#include "document/integration_policy.hpp"
#include "document/mixed_export.hpp"
#include "document/owner_model.hpp"
#include "document/save_validation.hpp"
#include "document/shared_array.hpp"
#include "owned/owned_source_frame.hpp"
#include "project/color_upload_request.hpp"
#include "spacing/mixed_size_validation.hpp"

namespace corv {

using nlohmann::json;

namespace {

const json* body_of(const json& document, const std::vector<std::string>& path) {
    const json* level = &document;
    for (const std::string& name : path) {
        level = member(*level, name);
        if (level == nullptr) return nullptr;
    }
    return level;
}

constexpr std::string_view kRetainedProjectAndCap =
    "Native reviewed colors need a retained mixed project and cap4,6or8";
// The members a recolouring may change on a stone.
constexpr std::array<std::string_view, 3> kColorMembers = {"color", "legacyHex70", "autoColor70"};

bool is_color_member(std::string_view key) {
    return std::find(kColorMembers.begin(), kColorMembers.end(), key) != kColorMembers.end();
}

// A stone's colour members in the order of kColorMembers (nullptr where absent), found in one walk
// over its members: the order is rebuilt for every stone of the project.
std::array<const json*, kColorMembers.size()> color_members_of(const json& stone) {
    std::array<const json*, kColorMembers.size()> found{};
    const auto* members = stone.get_ptr<const json::object_t*>();
    if (members == nullptr) return found;
    static_assert(kColorMembers[0] == "color" && kColorMembers[1] == "legacyHex70" && kColorMembers[2] == "autoColor70");
    for (const auto& [key, value] : *members) {
        // Told apart by length first: a stone's other members rarely share these lengths.
        if (key.size() == 5) {
            if (same_short_text(key, "color")) found[0] = &value;
        } else if (key.size() == 11) {
            if (same_short_text(key, "legacyHex70")) found[1] = &value;
            else if (same_short_text(key, "autoColor70")) found[2] = &value;
        }
    }
    return found;
}

// The new value of a member unless the old stone holds an equal one.
const json* changed_member(const json* value, const json* old) {
    if (value == nullptr) return nullptr;
    if (old != nullptr && json_equal_exact(*old, *value)) return nullptr;
    return value;
}

// Equal objects once their colour members are left out of both (exact JSON equality otherwise).
// Both objects hold their members in ascending key order, so the two member lists are walked side
// by side, each skipping its colour members, and must match member for member.
bool equal_apart_from_colors(const json& before, const json& after) {
    if (!before.is_object() || !after.is_object()) return json_equal_exact(before, after);
    const auto& old_members = before.get_ref<const json::object_t&>();
    const auto& new_members = after.get_ref<const json::object_t&>();
    auto a = old_members.begin();
    auto b = new_members.begin();
    for (;;) {
        while (a != old_members.end() && is_color_member(a->first)) ++a;
        while (b != new_members.end() && is_color_member(b->first)) ++b;
        if (a == old_members.end() || b == new_members.end()) return a == old_members.end() && b == new_members.end();
        if (a->first != b->first || !json_equal_exact(a->second, b->second)) return false;
        ++a;
        ++b;
    }
}

// The policy input's `list` and `current`, where the input does not hold its own: the stones of the
// captured document, lent rather than copied (the document is the session's value, which nobody
// writes while the job holds it).
LentPolicyMembers policy_stones(const json& document, const json& input) {
    const json& stones = member_or_null(member_or_null(document, "base"), "stones");
    LentPolicyMembers lent;
    for (const char* name : {"current", "list"}) {
        if (member(input, name) == nullptr) lent.emplace_back(name, &stones);
    }
    return lent;
}

// The source-colour clusters the policy keeps by hand-set identity: none, a list, or refused.
std::expected<json, std::string> retained_clusters(const json& body) {
    const json* clusters = member(member(member(&body, "source"), "colorSettings"), "clusters");
    if (clusters == nullptr || clusters->is_null()) return json::array();
    if (!clusters->is_array()) return fail("Invalid retained manual color groups; project retained");
    return *clusters;
}

// The policy config of the job: the retained policy with this job's mode and cap, and in mode
// "original" the colour math profile it samples with.
std::expected<json, std::string> owned_colors_config(const json& document, const json& body,
                                                     const OwnedColorParams& params) {
    auto policy = read_integration_policy(document);
    if (!policy) return std::unexpected(std::move(policy.error()));
    json config = std::move(*policy);
    const bool original = params.mode == OwnedColorMode::original;
    config["mode"] = original ? "original" : "legacy";
    config["cap"] = params.cap;
    if (!original) return config;
    std::optional<std::string_view> saved;
    const json* saved_mode = member(member(member(&document, "integration"), "color"), "mode");
    const json* saved_name = member(config, "nativeColorProfile70z");
    if (text_equals(saved_mode, "original") && saved_name != nullptr && saved_name->is_string()) {
        saved = saved_name->get_ref<const std::string&>();
    }
    auto profile = resolve_color_math_profile(saved);
    if (!profile) return std::unexpected(std::move(profile.error()));
    config["nativeColorProfile70z"] = std::string(color_math_profile_name(*profile));
    const json* type = member(member(&body, "source"), "type");
    if (!text_equals(type, "sample") && !text_equals(type, "image")) {
        return fail("Import source artwork before Original Image Colors");
    }
    return config;
}

// The source colour under every free stone, sampled from the uploaded frame.
std::expected<json, std::string> sampled_colors(const OwnedColorsBegin& begin, const json& document,
                                                const json& stones, ByteBuffer pixels,
                                                const CancelFlag& cancel) {
    const json* free = member(begin.prepared, "free");
    if (free == nullptr || !free->is_array()) return fail("Missing native color allocation");
    auto record = find_document_mixed_record(document, begin.context.body_path);
    if (!record) return std::unexpected(std::move(record.error()));
    const json& model = *record != nullptr ? **record : null_json();
    json points = json::array();
    for (const json& entry : *free) {
        if (auto c = check_colors_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
        const auto index = unsigned_value(&entry);
        if (!index || *index >= stones.size()) return fail("Invalid native color index");
        const json& stone = stones[*index];
        auto size = read_stone_size_catalog(stone, model);
        if (!size) return std::unexpected(std::move(size.error()));
        const auto diameter = color_footprint_diameter(size->size_name);
        if (!diameter) return fail("Unsupported source footprint size");
        points.push_back({{"x", member_or_null(stone, "x")}, {"y", member_or_null(stone, "y")}, {"diameter", *diameter}});
    }
    const json& options = begin.context.options ? *begin.context.options : null_json();
    const json footprint = {
        {"schema", 1},
        {"algorithm", kOriginalColorAlgorithm},
        {"mathProfile", member_or_null(begin.config, "nativeColorProfile70z")},
        {"width", begin.width},
        {"height", begin.height},
        {"rgba", json::array()},
        {"options",
         {{"width", member_or_null(options, "width")},
          {"height", member_or_null(options, "height")},
          {"diameter", member_or_null(options, "diameter")}}},
        {"points", std::move(points)},
        {"cap", member_or_null(begin.prepared, "availableCap")},
        {"captureTiming", false},
    };
    auto request = read_original_color_request(footprint);
    if (!request) return fail("Invalid retained footprint contract");
    request->rgba = std::move(pixels);
    auto analysis = analyze_original_colors(*request, cancel);
    if (!analysis) return std::unexpected(std::move(analysis.error()));
    json* colors = analysis->is_object() && analysis->contains("colors") ? &(*analysis)["colors"] : nullptr;
    if (colors == nullptr || !colors->is_array()) return fail("Missing original colors");
    return std::move(*colors);
}

// An object whose every member is a scalar's leaf.
bool is_flat_object(const OrderNode* node) {
    if (node == nullptr || !node->is_object()) return false;
    for (std::size_t i = 0; i < node->size(); ++i) {
        if (node->child_at(i)->kind() != OrderNode::Kind::Leaf) return false;
    }
    return true;
}

// Whether `node` is an object of leaves with the keys of `flat` (itself such an object, or null) in
// the same order.
bool has_flat_shape_of(const OrderNode* node, const OrderNode* flat) {
    if (flat == nullptr || node == nullptr) return false;
    if (node == flat) return true;
    if (!node->is_object() || node->size() != flat->size()) return false;
    for (std::size_t i = 0; i < node->size(); ++i) {
        if (node->child_at(i)->kind() != OrderNode::Kind::Leaf || !same_short_text(node->key_at(i), flat->key_at(i)))
            return false;
    }
    return true;
}

// Roots of one kind holding the same keys in the same order and the very same children: the same
// tree, since nodes are copied on write.
bool same_order_root(const OrderNode& a, const OrderNode& b) {
    if (a.kind() != b.kind() || a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a.child_ptr_at(i) != b.child_ptr_at(i) || (a.is_object() && a.key_at(i) != b.key_at(i))) return false;
    }
    return true;
}

// The recoloured document's key order: only colour members that changed, the palette and the
// policy members that differ are encoded again; every other node stays shared with the original.
// A stone whose node has the previous changed stone's flat shape, and whose changed members are
// the same scalars' names, takes that stone's new node (nodes are copied on write).
std::expected<ProjectOrderTree, std::string> recolored_order(const ActivationContext& context,
                                                             const json& old_stones, const json& new_stones,
                                                             const json& new_layers, const json& config) {
    ProjectOrderTree order = context.order;
    std::vector<std::string> stones_path = context.body_path;
    stones_path.emplace_back("stones");
    auto elements = order_array_nodes(order, stones_path, "Missing reviewed point order");
    if (!elements) return std::unexpected(std::move(elements.error()));
    auto rebuilt = std::make_shared<OrderNode>(OrderNode::array());
    const json::array_t* old_list = old_stones.get_ptr<const json::array_t*>();
    const OrderNode* shape_before = nullptr;  // the last changed flat stone's node before and after
    OrderNodePtr shape_after;
    std::array<bool, kColorMembers.size()> shape_changes{};
    for (std::size_t i = 0; i < elements->size(); ++i) {
        OrderNodePtr element = (*elements)[i];
        bool copied = false;
        const auto fresh = i < new_stones.size() ? color_members_of(new_stones[i]) : decltype(color_members_of(new_stones)){};
        const auto old = old_list != nullptr && i < old_list->size() ? color_members_of((*old_list)[i])
                                                                     : decltype(color_members_of(old_stones)){};
        std::array<const json*, kColorMembers.size()> changed{};
        std::array<bool, kColorMembers.size()> changes{};
        bool any = false, scalars = true;
        for (std::size_t k = 0; k < kColorMembers.size(); ++k) {
            changed[k] = changed_member(fresh[k], old[k]);
            changes[k] = changed[k] != nullptr;
            any = any || changes[k];
            scalars = scalars && (changed[k] == nullptr || (changed[k]->is_primitive() && !changed[k]->is_binary()));
        }
        if (any && scalars && changes == shape_changes && has_flat_shape_of(element.get(), shape_before)) {
            // Each changed member is still checked as its own node would be.
            for (const json* value : changed) {
                if (value == nullptr) continue;
                if (auto node = order_node_of_value(*value, "Color field order encoding"); !node)
                    return std::unexpected(std::move(node.error()));
            }
            rebuilt->push(shape_after);
            continue;
        }
        const OrderNode* element_before = element.get();
        for (std::size_t k = 0; k < kColorMembers.size(); ++k) {
            const std::string_view name = kColorMembers[k];
            if (changed[k] == nullptr) continue;
            auto node = order_node_of_value(*changed[k], "Color field order encoding");
            if (!node) return std::unexpected(std::move(node.error()));
            if (!copied) {  // the stone's own node, written once the first member changes
                element = std::make_shared<OrderNode>(element ? *element : OrderNode::object());
                copied = true;
            }
            const std::string key(name);
            if (element->is_object()) {
                element->put(key, std::move(*node));  // what the one-member path below does on an object
            } else if (auto set = order_tree_set(*element, std::span<const std::string>(&key, 1), std::move(*node));
                       !set) {
                return std::unexpected(std::move(set.error()));
            }
        }
        if (any && scalars && is_flat_object(element_before)) {
            shape_before = element_before;
            shape_after = element;
            shape_changes = changes;
        }
        rebuilt->push(std::move(element));
    }
    if (auto set = order_tree_set(order, stones_path, std::move(rebuilt)); !set) return std::unexpected(std::move(set.error()));

    std::vector<std::string> layers_path = context.body_path;
    layers_path.emplace_back("layers");
    auto layers_node = order_node_of_value(new_layers, "Color layer encoding");
    if (!layers_node) return std::unexpected(std::move(layers_node.error()));
    if (auto set = order_tree_set(order, layers_path, std::move(*layers_node)); !set) {
        return std::unexpected(std::move(set.error()));
    }

    const json* saved = member(member(context.document.get(), "integration"), "color");
    std::vector<std::string> names;
    for (auto it = config.begin(); it != config.end(); ++it) names.push_back(it.key());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::vector<std::string> path = {"integration", "color", name};
        const json* kept = member(saved, name);
        const json& value = config.at(name);
        if (kept != nullptr && json_equal_exact(*kept, value)) {
            if (order_tree_get(order, path) == nullptr) return fail("Missing saved color order");
            continue;
        }
        auto node = order_node_of_value(value, "Color config encoding");
        if (!node) return std::unexpected(std::move(node.error()));
        if (auto set = order_tree_set(order, path, std::move(*node)); !set) return std::unexpected(std::move(set.error()));
    }
    return order;
}

// The document with the new stones and palette and the job's policy; built member by member so
// that the old stone list is never copied.
json recolored_document(const json& document, const json& stones, const json& layers, const json& config) {
    json out = json::object();
    for (auto it = document.begin(); it != document.end(); ++it) {
        if (it.key() != "base" || !it->is_object()) {
            out[it.key()] = *it;
            continue;
        }
        json body = json::object();
        for (auto member_it = it->begin(); member_it != it->end(); ++member_it) {
            if (member_it.key() != "stones" && member_it.key() != "layers") body[member_it.key()] = *member_it;
        }
        body["stones"] = stones;
        body["layers"] = layers;
        out["base"] = std::move(body);
    }
    json& integration = out["integration"];
    if (!integration.is_object()) integration = json::object();
    integration["color"] = config;
    return out;
}

json owned_colors_preview(const json& config, json stones, json layers, std::vector<double> radii,
                          const json& document, const std::vector<std::string>& body_path) {
    json palette = json::array();
    json visible = json::array();
    for (const json& layer : layers) {
        palette.push_back(member_or_null(layer, "color"));
        visible.push_back(!layer_is_hidden(layer));
    }
    json radius_list = json::array();
    for (double r : radii) radius_list.push_back(finite_or_null(r));
    auto record = find_document_mixed_record(document, body_path);
    return {
        {"schema", 1},
        {"algorithm", kOwnedColorsAlgorithm},
        {"config", config},
        {"stones", std::move(stones)},
        {"layers", std::move(layers)},
        {"palette", std::move(palette)},
        {"visible", std::move(visible)},
        {"radii", std::move(radius_list)},
        {"model", record && *record != nullptr ? **record : json(nullptr)},
        {"canApply", true},
    };
}

}  // namespace

std::optional<double> color_footprint_diameter(std::string_view size_name) {
    const auto size = find_stone_size_name(size_name);
    if (!size) return std::nullopt;
    return nominal_stone_diameter(*size, false);
}

const json* changed_color_field(const json* value, const json& old_stones, std::size_t index, std::string_view name) {
    const json* old = old_stones.is_array() && index < old_stones.size() ? member(old_stones[index], name) : nullptr;
    return changed_member(value, old);
}

std::expected<OwnedColorsBegin, std::string> prepare_owned_colors(ActivationContext context,
                                                                  const OwnedColorParams& params) {
    if (!context.document) return fail(kRetainedProjectAndCap);
    const json& document = *context.document;
    const bool retained = document.is_object() && text_equals(member(document, "format"), kMixedDevelopmentFormat) &&
                          context.body_path == std::vector<std::string>{"base"};
    if (!retained || !is_whole_design_color_cap(params.cap)) return fail(kRetainedProjectAndCap);
    {
        // The bound reads the length of the document's text alone, which the key order the tree
        // remembers does not change: it is counted, and the text is not built.
        auto fits = ordered_project_json_fits(document, kOwnedColorsSnapshotLimit);
        if (!fits) return std::unexpected(std::move(fits.error()));
        if (!*fits) return fail("Native reviewed color snapshot exceeds16MB");
    }
    // Nobody raises this flag: the project must already be valid cutting geometry. The text was just
    // shown within the snapshot bound, which lies below the save limit.
    const CancelFlag unused = make_cancel_flag();
    static_assert(kOwnedColorsSnapshotLimit <= kMaxSaveTextBytes);
    if (auto gate = validate_owned_colors_layout(context, document, unused, nullptr, true); !gate) {
        return std::unexpected(std::move(gate.error()));
    }
    const json& body = document["base"];
    auto config = owned_colors_config(document, body, params);
    if (!config) return std::unexpected(std::move(config.error()));
    auto clusters = retained_clusters(body);
    if (!clusters) return std::unexpected(std::move(clusters.error()));

    const json& layers = member_or_null(body, "layers");
    // A project without lettering has no typography member: it excludes no colour (the policy
    // refuses a list that is not there).
    const json* excluded = member(member(&document, "typography"), "excluded");
    // The stones, as `list` and `current`, are lent from the captured document (policy_stones).
    json input = {
        {"layers", layers},
        {"currentLayers", layers},
        {"sameList", true},
        {"excluded", excluded == nullptr || excluded->is_null() ? json::array() : *excluded},
        {"prepared", json::array()},
        {"clusters", std::move(*clusters)},
        {"config", *config},
    };
    auto prepared = run_color_policy_step("prepare", input, unused, policy_stones(document, input));
    if (!prepared) return std::unexpected(std::move(prepared.error()));

    const json& options = context.options ? *context.options : null_json();
    const json& width = member_or_null(options, "width");
    if (!width.is_number()) return fail("Missing reviewed color width");
    const json& height = member_or_null(options, "height");
    if (!height.is_number()) return fail("Missing reviewed color height");
    // The policy keeps only the layers that stones use: with no stone it would leave no layer, and a
    // project without one can be neither committed nor saved. A preview would offer an Apply that
    // cannot succeed, so the review is refused before anything is asked of the page; every other
    // refusal of the project comes first, as it would for a project with stones.
    if (const json& stones = member_or_null(body, "stones"); stones.is_array() && stones.empty()) {
        return fail("Native reviewed colors need existing stones");
    }
    const OwnedSourceFrame frame = owned_source_frame(width.get<double>(), height.get<double>());

    OwnedColorsBegin begin;
    begin.width = frame.width;
    begin.height = frame.height;
    begin.expected = 0;
    if (params.mode == OwnedColorMode::original) {
        // At most 1000 x 1000 x 4; a saturated side keeps the product from wrapping.
        std::uint64_t bytes = 0;
        if (__builtin_mul_overflow(frame.width, frame.height, &bytes) || __builtin_mul_overflow(bytes, 4, &bytes)) {
            bytes = std::numeric_limits<std::uint64_t>::max();
        }
        begin.expected = bytes;
    }
    begin.context = std::move(context);
    begin.config = std::move(*config);
    begin.input = std::move(input);
    begin.prepared = std::move(*prepared);
    return begin;
}

std::expected<OwnedColorsResult, std::string> generate_owned_colors_g169(
    OwnedColorsBegin begin, ByteBuffer pixels, const CancelFlag& cancel,
    std::vector<std::shared_ptr<const void>>* retired) {
    if (auto c = check_colors_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
    if (pixels.size() != begin.expected) return fail("Reviewed color preview upload incomplete");
    if (!begin.context.document) return fail("Missing retained color records");
    const json& document = *begin.context.document;
    const json& body = member_or_null(document, "base");
    const json& old_stones = member_or_null(body, "stones");
    if (!old_stones.is_array()) return fail("Missing retained color records");

    json assigned = json::array();
    if (!pixels.empty()) {
        auto colors = sampled_colors(begin, document, old_stones, std::move(pixels), cancel);
        if (!colors) return std::unexpected(std::move(colors.error()));
        assigned = std::move(*colors);
    }
    json input = std::move(begin.input);
    input["assigned"] = std::move(assigned);
    auto finished = run_color_policy_step("finish", input, cancel, policy_stones(document, input));
    // What the policy left of its input (the members other than the lent stones) is done with.
    if (retired != nullptr) retired->push_back(std::make_shared<const json>(std::move(input)));
    input = json();
    if (!finished) return std::unexpected(std::move(finished.error()));
    json new_stones = finished->is_object() && finished->contains("stones") ? std::move((*finished)["stones"]) : json();
    json new_layers = finished->is_object() && finished->contains("layers") ? std::move((*finished)["layers"]) : json();
    if (!new_stones.is_array() || new_stones.size() != old_stones.size()) return fail("Reviewed colors changed record count");
    for (std::size_t i = 0; i < new_stones.size(); ++i) {
        if (!new_stones[i].is_object()) return fail("Invalid reviewed color record");
        if (!equal_apart_from_colors(old_stones[i], new_stones[i])) {
            return fail("Reviewed colors changed physical or retained metadata");
        }
    }

    auto order = recolored_order(begin.context, old_stones, new_stones, new_layers, begin.config);
    if (!order) return std::unexpected(std::move(order.error()));
    auto recolored = std::make_shared<json>(recolored_document(document, new_stones, new_layers, begin.config));

    // The recoloured stones are written once, with the templates the session's document text will
    // look for; stones that cannot be written are left to the checks, which refuse them.
    SharedJsonArrayPtr stones_text;
    {
        std::vector<std::string> stones_path = begin.context.body_path;
        stones_path.emplace_back("stones");
        const json* body = body_of(*recolored, begin.context.body_path);
        const json* stones = body != nullptr ? member(*body, "stones") : nullptr;
        if (stones != nullptr && stones->is_array()) {
            if (auto written = share_json_array(*stones, order_tree_get(*order, stones_path)))
                stones_text = std::make_shared<const SharedJsonArray>(std::move(*written));
        }
    }
    ActivationContext checked = begin.context;
    checked.order = *order;
    auto radii = validate_owned_colors_layout(checked, *recolored, cancel, stones_text.get());
    if (!radii) return std::unexpected(std::move(radii.error()));
    auto covered = std::make_shared<const CheckedColorLayout>(
        CheckedColorLayout{recolored, *order, checked.options, stones_text, checked.body_path, checked.owner,
                           checked.session, checked.revision});
    json preview = owned_colors_preview(begin.config, std::move(new_stones), std::move(new_layers), std::move(*radii),
                                        *recolored, begin.context.body_path);
    if (auto c = check_colors_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
    OwnedColorsResult result;
    result.context = std::move(begin.context);
    result.order = std::move(*order);
    result.document = std::move(recolored);
    result.preview = std::move(preview);
    result.cancel = cancel;
    result.stones_text = std::move(stones_text);
    result.checked = std::move(covered);
    return result;
}

bool color_layout_check_covers(const OwnedColorsResult& result) {
    const CheckedColorLayout* checked = result.checked.get();
    if (checked == nullptr || !result.document || checked->document != result.document ||
        checked->options != result.context.options || checked->stones_text != result.stones_text ||
        checked->body_path != result.context.body_path || checked->owner != result.context.owner ||
        checked->session != result.context.session || checked->revision != result.context.revision)
        return false;
    return same_order_root(checked->order, result.order);
}

std::expected<OwnedDocumentJob, std::string> revalidate_color_result(const OwnedColorsResult& result,
                                                                     bool session_unchanged) {
    if (!result.document) return fail("Missing retained color records");
    if (session_unchanged && color_layout_check_covers(result)) {
        // The gate is a function of the document, its order, the options and the stones' text, and
        // generate's passed check read these very values: run again it would pass again. Its cancel
        // point stays.
        if (auto c = check_colors_cancelled(result.cancel); !c) return std::unexpected(std::move(c.error()));
    } else {
        ActivationContext checked = result.context;
        checked.order = result.order;
        auto radii = validate_owned_colors_layout(checked, *result.document, result.cancel, result.stones_text.get());
        if (!radii) return std::unexpected(std::move(radii.error()));
    }
    OwnedDocumentJob job = owned_document_job(result.context, result.order, result.document, result.cancel);
    job.stones_text = result.stones_text;
    return job;
}

std::expected<void, std::string> check_colors_cancelled(const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail(kReviewedColorsCancelled);
    return {};
}

std::expected<std::vector<double>, std::string> validate_owned_colors_layout(const ActivationContext& context,
                                                                             const json& document,
                                                                             const CancelFlag& cancel,
                                                                             const SharedJsonArray* stones_text,
                                                                             bool within_save_limit) {
    if (auto c = check_colors_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
    const json* body = body_of(document, context.body_path);
    const json* stones = body != nullptr ? member(*body, "stones") : nullptr;
    if (stones == nullptr || !stones->is_array()) return fail("Missing retained color records");
    const json* layers = member(*body, "layers");
    if (layers == nullptr || !layers->is_array()) return fail("Missing retained color layers");

    auto record = find_document_mixed_record(document, context.body_path);
    if (!record) return std::unexpected(std::move(record.error()));
    const DocumentOwnerModel model = borrowed_owner_model(context, *stones, *layers, *record);

    auto radii = stone_hole_radii(model);
    if (!radii) return std::unexpected(std::move(radii.error()));
    auto request = build_mixed_radius_request(model, *stones, "inspect", false);
    if (!request) return fail("Invalid reviewed color geometry");
    auto report = run_mixed_size_validation(*request, cancel);
    if (!report) return std::unexpected(std::move(report.error()));
    if (!mixed_report_passes_all(*report, radii->size()))
        return fail("Reviewed colors require valid complete cutting geometry");

    // The save check reads the value the text would be written from (its length is measured, not
    // written), and takes the report above for its geometry check when it would run the very same one.
    auto fits = [&]() -> std::expected<bool, std::string> {
        if (within_save_limit) return true;
        if (stones_text == nullptr) return ordered_project_json_fits(document, kMaxSaveTextBytes);
        auto size = ordered_project_json_size(document, stones, stones_text->text_size());
        if (!size) return std::unexpected(std::move(size.error()));
        return *size <= kMaxSaveTextBytes;
    }();  // a text is never empty
    if (!fits) return std::unexpected(std::move(fits.error()));
    const KnownSaveContract known{.inspection = &*request, .report = &*report};
    const auto write = [&] { return encode_ordered_project_json(document, &context.order); };
    if (auto saved = validate_measured_project_save(*fits, document, write, known); !saved) {
        return std::unexpected(std::move(saved.error()));
    }
    if (auto c = check_colors_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
    return radii;
}

std::expected<json, std::string> run_color_policy_step(std::string_view operation, json& input,
                                                       const CancelFlag& cancel, LentPolicyMembers lent) {
    std::vector<const json*> values{&input};
    for (const auto& [name, value] : lent) values.push_back(value);
    std::string token = collect_value_token_set_over_pieces(values);
    auto request =
        text_core_request<ColorPolicyRequest>(kColorPolicyAlgorithm, std::move(token), operation, std::move(input));
    auto reply = apply_color_policy_in_place(request, cancel, std::move(lent));
    input = std::move(request.input);
    if (!reply) return std::unexpected(std::move(reply.error()));
    json* out = reply->is_object() && reply->contains("out") ? &(*reply)["out"] : nullptr;
    return out != nullptr ? std::move(*out) : json(nullptr);
}

std::expected<json, std::string> run_color_policy_step(std::string_view operation, json&& input,
                                                       const CancelFlag& cancel) {
    return run_color_policy_step(operation, input, cancel);
}

}  // namespace corv
