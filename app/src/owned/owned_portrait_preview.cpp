/*
 * Turns a generated portrait and the job's captured project into a complete replacement document,
 * its key order and the reply for the page, and hands them back without touching the open project.
 * The points become stones with fresh identities, are merged with the lettering when the job
 * carries a model, and replace four members of the body in a copy of the root. That copy must then
 * pass the size limit, the save check, the layout export and the radius calculation, in that
 * order. The first failure ends the build with its own text, and cancellation is polled at the
 * start, at each point and at the end.
 */
#include "owned/owned_portrait_preview.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <memory>
#include <span>
#include <utility>

#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/order_tree.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/stone_protection.hpp"
#include "document/mixed_export.hpp"
#include "document/owner_model.hpp"
#include "document/save_validation.hpp"
#include "export/layout_export.hpp"
#include "artwork/prepared_color_jobs.hpp"
#include "owned/activated_document.hpp"
#include "owned/image_lettering_merge.hpp"
#include "owned/portrait_lettering_overlap.hpp"
#include "owned/portrait_source_record.hpp"
#include "outline/precision_contract.hpp"

namespace corv {
namespace {

using nlohmann::json;
using BuildClock = std::chrono::steady_clock;

// Consecutive calls split the build into adjoining spans: the time since the last mark goes to
// `slot`, and the mark moves to now. With a null slot the mark still moves, so an untimed step is
// not charged to the next one. Time is added, not set, so one timings record can sum several
// builds.
void add_time(std::chrono::nanoseconds* slot, BuildClock::time_point& since) {
    const auto now = BuildClock::now();
    if (slot != nullptr) *slot += now - since;
    since = now;
}

bool exact_validation_passes(const json& generation) {
    const json* exact = member(member(generation, "validation"), "exact");
    return is_true_boolean(member(exact, "pass"));
}

// The four body members a portrait replaces, in the order their key order is rewritten.
constexpr std::array<std::string_view, 4> kReplacedMembers = {"stones", "layers", "options", "source"};

bool is_replaced_member(std::string_view key) {
    for (std::string_view replaced : kReplacedMembers) {
        if (key == replaced) return true;
    }
    return false;
}

// A copy of the root whose body (at `path`) holds `replaced` in place of its four members; the
// members replaced are never copied (the old stones may be tens of megabytes).
json copy_with_body(const json& node, std::span<const std::string> path, json (&replaced)[4]) {
    // Each level copies its siblings of the path's key and recurses into that key with the rest of
    // the path. With the path {"a", "b"}, the root is copied without "a", "a" without "b", and "b"
    // without the four replaced members. A missing or non-object level becomes an object, so the
    // whole path exists in the result. The values are moved out of `replaced`, which is spent
    // afterwards.
    json copy = json::object();
    if (path.empty()) {
        if (node.is_object()) {
            for (const auto& [key, value] : node.items()) {
                if (!is_replaced_member(key)) copy[key] = value;
            }
        }
        // Names and values are paired by index alone, so the caller must fill `replaced` in the
        // order of kReplacedMembers.
        for (std::size_t i = 0; i < kReplacedMembers.size(); ++i) {
            copy[std::string(kReplacedMembers[i])] = std::move(replaced[i]);
        }
        return copy;
    }
    if (node.is_object()) {
        for (const auto& [key, value] : node.items()) {
            if (key != path.front()) copy[key] = value;
        }
    }
    const json* child = member(node, path.front());
    copy[path.front()] = copy_with_body(child != nullptr ? *child : json(), path.subspan(1), replaced);
    return copy;
}

// The order node of a replaced member. The stone list's is built record by record rather than
// by writing the whole list and reading it back: a record's node is the one its own text reads
// back as, and records of one shape share the node of the record before.
std::expected<OrderNodePtr, std::string> replaced_member_order(const json& value, std::string_view name) {
    constexpr std::string_view kFailure = "Portrait serialization failed";
    if (name != "stones" || !value.is_array()) return order_node_of_value(value, kFailure);
    auto list = std::make_shared<OrderNode>(OrderNode::array());
    OrderNodePtr shape;
    for (const json& stone : value.get_ref<const json::array_t&>()) {
        auto node = order_node_of_value(stone, shape, kFailure);
        if (!node) return std::unexpected(std::move(node.error()));
        shape = std::move(*node);
        list->push(shape);
    }
    return list;
}

}  // namespace

std::expected<void, std::string> check_preview_cancelled(const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail(kPortraitPreviewCancelled);
    return {};
}

// Reads the number of an identity: "s70a-17" and "s70a-+17" give 17, "s70a-007" gives 7, while
// "s70a-", "s70a-+" and "s70a-1x" give nothing. The size test asks for the five-character prefix
// and at least one character more.
std::optional<std::uint64_t> parse_stone_identity(const json& stone) {
    const json* id = member(stone, "id70a");
    if (id == nullptr || !id->is_string()) return std::nullopt;
    std::string_view text = id->get_ref<const std::string&>();
    if (text.size() < 6 || !text.starts_with("s70a-")) return std::nullopt;
    text.remove_prefix(5);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t number = 0;
    // Only digits are left here, so the failure still possible is a number above 64 bits, which
    // counts as no identity.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

// Answers a copy, so the text stays valid after the layer it came from is replaced. A colour that
// is not a string counts as none.
std::optional<std::string> color_member_text(const json& value) {
    const json* color = member(value, "color");
    if (color == nullptr || !color->is_string()) return std::nullopt;
    return color->get<std::string>();
}

std::vector<bool> layer_visibility(const json& layers) {
    std::vector<bool> visible;
    if (!layers.is_array()) return visible;
    visible.reserve(layers.size());
    for (const json& layer : layers) visible.push_back(!layer_is_hidden(layer));
    return visible;
}

// The limit is inclusive: a text of exactly kMaxPortraitDocumentBytes passes.
std::expected<void, std::string> check_portrait_document_size(std::size_t bytes) {
    if (bytes > kMaxPortraitDocumentBytes) return fail("Portrait project too large; existing project retained");
    return {};
}

std::expected<OwnedPortraitPreviewResult, std::string> build_owned_portrait_preview(OwnedPortraitJob job,
                                                                                    const json& generation,
                                                                                    std::string_view frame_digest,
                                                                                    const PortraitBuildHooks& hooks) {
    PortraitBuildTimings* timings = hooks.timings;
    auto started = BuildClock::now();
    const CancelFlag& cancel = job.cancel;
    if (auto live = check_preview_cancelled(cancel); !live) return std::unexpected(std::move(live.error()));
    // A context without a document is read as null, from which copy_with_body still makes an
    // object with the four new members. `root` and `path` refer into job.context, so the context
    // may be moved away only in the last step.
    const json& root = job.context.document ? *job.context.document : null_json();
    const std::vector<std::string>& path = job.context.body_path;
    const json* body = &value_at_path(root, path);

    const json* points = member(generation, "points");
    if (points == nullptr || !points->is_array() || points->empty() || points->size() > kMaxPortraitPoints)
        return fail("No portrait stones generated; existing design retained");
    if (!exact_validation_passes(generation)) return fail("Portrait exact validation refused");

    // Existing identities count with or without a model: a later envelope must not reuse them.
    std::uint64_t counter = 0;
    // Finds the highest number in use: with s70a-3, s70a-12 and a stone without an identity the
    // counter ends at 12, and the first new stone becomes s70a-13.
    if (const json* existing = member(*body, "stones"); existing != nullptr && existing->is_array()) {
        for (const json& stone : *existing) {
            if (const auto number = parse_stone_identity(stone); number && *number > counter) counter = *number;
        }
    }
    // Must come before the numbering: the loop below only counts upward, and an unsigned counter
    // at its maximum would wrap to 0 and give out low numbers again.
    if (counter > kMaxExistingStoneNumber) return fail("Unsafe existing stone identity");

    // A missing hook and a hook that answers nothing end the same way, since every stone carries
    // this identity.
    const auto guid = hooks.guid ? hooks.guid() : std::nullopt;
    if (!guid) return fail("Portrait generation identity unavailable");
    const std::string identity = generation_identity_text(kPortraitIdentityPrefix, *guid);
    const bool owned = job.model.has_value();

    json stones = json::array();
    stones.get_ref<json::array_t&>().reserve(points->size());
    std::size_t index = 0;
    for (const json& point : *points) {
        if (auto live = check_preview_cancelled(cancel); !live) return std::unexpected(std::move(live.error()));
        ++counter;
        // The point's other members are kept, and those set below override its own. A point that
        // is not an object starts as an empty stone instead of ending the build.
        json stone = point.is_object() ? point : json::object();
        stone["color"] = 0;
        stone["homeX"] = member_or_null(point, "x");
        stone["homeY"] = member_or_null(point, "y");
        if (owned) {
            stone["id70a"] = "s70a-" + std::to_string(counter);
            stone["owner70a"] = "image";
        }
        stone["generationId"] = identity;
        // The anchor index starts at 0 in each generation, unlike the stone number, which
        // continues from the existing ones: after s70a-12, the first stone is s70a-13 with an
        // anchor ending in ":0".
        stone["anchorId"] = identity + ":" + std::to_string(index);
        stones.push_back(std::move(stone));
        ++index;
    }

    // The portrait takes over the colour of the first old layer. The default stays when there is
    // no layer or its colour is not a string.
    const json* old_layers = member(*body, "layers");
    std::string color(kDefaultPortraitLayerColor);
    if (old_layers != nullptr && old_layers->is_array() && !old_layers->empty()) {
        if (auto first = color_member_text(old_layers->front())) color = std::move(*first);
    }
    json layers = json::array({json{{"color", color}, {"hidden", false}}});

    if (owned) {
        // Counted before the stones are moved into the merge, whose result can hold lettering too;
        // the overlap check needs the portrait's own count.
        const std::size_t portrait_count = stones.size();
        auto merge = compose_image_with_lettering(job.context, std::move(stones), std::move(layers), cancel);
        if (!merge) return std::unexpected(std::move(merge.error()));
        // Later steps read both as arrays; the merge promises that, and anything else is refused here.
        if (!merge->points.is_array() || !merge->layers.is_array()) return fail("Portrait composition failed");
        stones = std::move(merge->points);
        layers = std::move(merge->layers);
        // The lettering stays where it is, so a portrait laid over it could never be saved: say which
        // lettering is in the way before the whole design is encoded and checked.
        const json& objects = value_at_path(root, std::array<std::string, 2>{"typography", "objects"});
        if (auto crowded = lettering_under_portrait(stones, portrait_count, job.options, *job.model, objects, cancel))
            return std::unexpected(portrait_over_lettering_text(*crowded));
    }

    const json* old_source = member(*body, "source");
    auto source = build_portrait_source(old_source != nullptr ? *old_source : null_json(), job, generation,
                                        frame_digest);
    if (!source) return std::unexpected(std::move(source.error()));
    add_time(timings ? &timings->stones : nullptr, started);

    // The order is that of kReplacedMembers. The options are copied rather than moved because the
    // layout model below still borrows job.options.
    json replaced[4] = {std::move(stones), std::move(layers), job.options, std::move(*source)};
    json document = copy_with_body(root, path, replaced);
    // The model belongs to the root, not to the body at `path`.
    if (owned) document["mixed"] = *job.model;
    json* new_body = &document;
    for (const std::string& key : path) new_body = &(*new_body)[key];

    // Edited as a copy; the commit carries it beside the context, which keeps the order it was
    // captured with.
    ProjectOrderTree order = job.context.order;
    // The last element is a slot refilled for each name: a body at {"a"} gives {"a", "stones"},
    // then {"a", "layers"}, and so on.
    std::vector<std::string> member_path = path;
    member_path.emplace_back();
    for (std::string_view name : kReplacedMembers) {
        member_path.back() = std::string(name);
        auto node = replaced_member_order((*new_body)[member_path.back()], name);
        if (!node) return std::unexpected(std::move(node.error()));
        if (auto set = order_tree_set(order, member_path, std::move(*node)); !set)
            return std::unexpected(std::move(set.error()));
    }
    if (owned) {
        const std::array<std::string, 1> mixed_path = {"mixed"};
        auto node = order_node_of_value(document["mixed"], "Portrait serialization failed");
        if (!node) return std::unexpected(std::move(node.error()));
        if (auto set = order_tree_set(order, mixed_path, std::move(*node)); !set)
            return std::unexpected(std::move(set.error()));
    }
    add_time(timings ? &timings->order : nullptr, started);

    // The save check's inspection of the new stones: the export asks the same of the same centres.
    KnownInspection inspection;
    {
        // The block frees this text, the whole project encoded, before the export and the reply
        // take their own memory. The size is tested first, so an oversized text never reaches the
        // save check.
        auto text = encode_ordered_project_json(document, &order);
        if (!text) return std::unexpected(std::move(text.error()));
        if (auto size = check_portrait_document_size(text->size()); !size)
            return std::unexpected(std::move(size.error()));
        add_time(timings ? &timings->encoding : nullptr, started);
        KnownSaveContract contract;
        // The save check has to run before the export, which is handed the same inspection; it is
        // declared outside the block to outlive both.
        contract.uniform_inspection = &inspection;
        if (auto saved = validate_encoded_project_save(*text, document, contract); !saved)
            return std::unexpected(std::move(saved.error()));
        add_time(timings ? &timings->validation : nullptr, started);
    }

    // Both refer into `document`, which must stay in place until the reply has copied what it
    // needs.
    const json& new_stones = (*new_body)["stones"];
    const json& new_layers = (*new_body)["layers"];
    // The layout record is the owner model of the new design: a uniform layout's stones reduced to
    // their centre and colour (all its export reads), a mixed one's whole.
    const json reduced = owned ? json() : reduced_uniform_stones(new_stones);
    // Makes a fresh model for each of its two uses. The large members are borrowed, so `document`,
    // `reduced` and job.options must outlive every model made here.
    const auto layout = [&] {
        DocumentOwnerModel model;
        model.owner = job.context.owner;
        model.session = job.context.session;
        model.revision = job.context.revision;
        model.stones = borrow_shared_json(owned ? new_stones : reduced);
        model.layers = borrow_shared_json(new_layers);
        model.options = borrow_shared_json(job.options);
        if (owned) model.mixed = borrow_shared_json(document["mixed"]);
        return model;
    };
    // Only success matters: the exported layout is dropped, and a design that cannot be exported
    // never becomes a preview.
    if (auto exported = export_layout_g150(layout(), ExportFormat::svg, false, cancel, &inspection); !exported)
        return std::unexpected(std::move(exported.error()));
    add_time(timings ? &timings->export_check : nullptr, started);
    auto radii = stone_hole_radii(layout());
    if (!radii) return std::unexpected(std::move(radii.error()));
    add_time(timings ? &timings->radii : nullptr, started);

    json palette = json::array();
    for (json& color_value : collect_color_members(new_layers.get_ref<const json::array_t&>()))
        palette.push_back(std::move(color_value));
    json visible = json::array();
    for (const bool shown : layer_visibility(new_layers)) visible.push_back(shown);
    json radius_list = json::array();
    radius_list.get_ref<json::array_t&>().reserve(radii->size());
    for (const double r : *radii) radius_list.push_back(r);
    // Session and revision are those captured with the job, not the current ones. `canApply` can
    // be a constant because each refusal has already returned by now.
    json reply = {
        {"schema", 1},
        {"algorithm", kOwnedPortraitAlgorithm},
        {"session", job.context.session},
        {"revision", job.context.revision},
        {"shadowLift", job.shadow_lift},
        {"framing", write_framing(job.framing)},
        {"effectiveCrop", member_or_null(generation, "effectiveCrop")},
        {"stones", new_stones},
        {"palette", std::move(palette)},
        {"visible", std::move(visible)},
        {"radii", std::move(radius_list)},
        {"canApply", true},
    };
    add_time(timings ? &timings->reply : nullptr, started);
    // Catches a cancellation that came during the long checks above, before a result is handed
    // out.
    if (auto live = check_preview_cancelled(cancel); !live) return std::unexpected(std::move(live.error()));

    // From here the context and the document are moved from, so nothing may read `root`, `path` or
    // the new body any more. `cancel` refers to the job itself, not its context, and is still
    // valid.
    PortraitPreviewCommit commit{std::move(job.context), std::move(order),
                                 std::make_shared<const json>(std::move(document)), cancel};
    return OwnedPortraitPreviewResult{std::move(commit), std::move(reply)};
}

}  // namespace corv
