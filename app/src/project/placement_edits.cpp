/*
 * Works out the new stones array for an added stone or for stones put back on their saved homes,
 * and returns it with its field order or an error text. Both entry points choose a road by whether
 * the layout has mixed sizes: the uniform road goes through the drop context and drop checks, the
 * mixed road through an inspection of the whole stone list. Changes are made on a copy of the
 * session's stones, so a refusal or a cancel at any step simply drops that copy. Cancellation is
 * tested again after the long checks, just before the outcome is built.
 */
#include "project/placement_edits.hpp"

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "color/color_math_profile.hpp"
#include "color/color_math_selftest.hpp"
#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/physical_settings.hpp"
#include "common/stone_sizes.hpp"
#include "common/typed_reader.hpp"
#include "common/stone_protection.hpp"
#include "document/document_sessions.hpp"
#include "document/editing_source.hpp"
#include "document/grid_certification.hpp"
#include "document/mixed_export.hpp"
#include "document/owner_model.hpp"
#include "document/stone_deletion.hpp"
#include "editing/drop_checks.hpp"
#include "editing/drop_context.hpp"
#include "editing/drop_search.hpp"
#include "editing/drop_validation.hpp"
#include "outline/precision_contract.hpp"
#include "project/owned_apply_support.hpp"
#include "project/stone_edit_support.hpp"

namespace corv {
namespace {

using nlohmann::json;

constexpr std::string_view kPhysicalKeys[] = {"width", "height", "diameter", "holeExtra", "gap", "density"};
constexpr std::string_view kDropPointKeys[] = {"x", "y", "homeX", "homeY", "radius", "size70a"};

// Reads the options with read_style_physical, the reader add_uniform_stone also uses, so an add
// and a restore accept the same physical settings.
const RecordDecl<DropRequest, 9> kPointEditRequest = drop_request_decl<read_style_physical>();

// The six physical settings copied from layout options into a new object (null where missing).
json physical_members(const json& options) {
    json physical = json::object();
    // A missing setting becomes an explicit null, so the reader finds the member present and
    // decides about its value.
    for (const std::string_view key : kPhysicalKeys) physical[std::string(key)] = member_or_null(options, key);
    return physical;
}

bool has_member(const json& node, std::string_view key) { return member(node, key) != nullptr; }

bool non_null_member(const json& node, std::string_view key) {
    const json* value = member(node, key);
    return value != nullptr && !value->is_null();
}

// The uniform road still refuses a layout that carries any mark of mixed sizes: a "mixed" member of
// any value above the body, a set one on the body, or a stone sized on its own.
bool uniform_add_guarded(const json& root, std::span<const std::string> body_path, const json& body,
                         const json& stones) {
    // Each node is tested before stepping into the next, so the loop covers the root and the nodes
    // between but not the body. With path {"a", "b"} the root and `a` are refused for "mixed":
    // null, while the same null on `b`, the body, passes the test after the loop.
    const json* node = &root;
    for (const std::string& key : body_path) {
        if (has_member(*node, "mixed") || has_member(*node, "mixed70a")) return true;
        node = member(*node, key);
        if (node == nullptr) return false;
    }
    return non_null_member(body, "mixed") || non_null_member(body, "mixed70a") || point_has_radius_or_size70a(stones);
}

bool pointer_acceptable(const AddStoneRequest& request) {
    // Limits are inclusive for coordinates and the upper zoom: 1200 and -1200 pass, 1200.5 does
    // not; zoom 10000 passes and 0 does not.
    const auto coordinate = [](double v) { return std::isfinite(v) && std::fabs(v) <= kMaxAddCoordinate; };
    return coordinate(request.x) && coordinate(request.y) && std::isfinite(request.zoom) && request.zoom > 0 &&
           request.zoom <= kMaxAddZoom;
}

// Whether `color` names an existing layer that is not hidden, with room for one more stone.
bool add_has_capacity(const json& stones, const json& layers, std::uint64_t color) {
    // The comparison with layers.size() has to come before the lookup, which would otherwise index
    // past the end. The stone count is compared strictly because one more is about to be appended.
    return stones.size() < kMaxSelectedStones && color < layers.size() &&
           !layer_is_hidden(layers[static_cast<std::size_t>(color)]);
}

// The existing stones' order children followed by the node of the new stone.
std::expected<OrderNodePtr, std::string> appended_order(const DocumentSession& session, const json& stone,
                                                        std::string_view encode_failure) {
    auto children = stones_order_children(session, "Missing native point order");
    if (!children) return std::unexpected(std::move(children.error()));
    auto node = order_node_of_value(stone, encode_failure);
    if (!node) return std::unexpected(std::move(node.error()));
    // The node goes last because the callers also append the stone last; order children and array
    // elements have to match by index.
    children->push_back(std::move(*node));
    return array_node(std::move(*children));
}

// Refusals that need no geometry come first: capacity, marks of mixed sizes and unreadable
// settings. Then a drop context is built, initialised with the colour profile, searched for a slot
// near the click, and asked to confirm the one change it gave. The click is only a wish, so the
// stone may end up elsewhere.
std::expected<EditOutcome, std::string> add_uniform_stone(const EditActionContext& context,
                                                          const AddStoneRequest& request) {
    const DocumentSession& session = context.session;
    auto lists = read_stones_and_layers(session);
    if (!lists) return std::unexpected(std::move(lists.error()));
    const auto [body, stones, layers] = *lists;
    if (!add_has_capacity(*stones, *layers, request.color))
        return fail("Native Add needs a visible existing color and available stone capacity");
    if (uniform_add_guarded(*session.document, session.body_path, *body, *stones))
        return fail("Mixed-size native Add remains guarded");

    const json* options = member(*body, "options");
    // A body without options is read as six nulls, so it is up to the settings reader to refuse it
    // rather than a separate test here.
    auto settings = read_style_physical(physical_members(options != nullptr ? *options : null_json()));
    if (!settings) return fail("Unsupported native Add physical settings");

    const json points = collect_stone_points(*stones);
    auto drop = build_ordinary_drop_context(stones_of(points), {}, *settings, context.cancel);
    if (!drop) return std::unexpected(std::move(drop.error()));
    auto profile = select_default_color_math_profile();
    if (!profile) return std::unexpected(std::move(profile.error()));
    // The profile is set before the search and the final check, so both run on one initialised
    // context.
    if (auto profiled = init_drop_context(*drop, color_math_profile_name(*profile)); !profiled)
        return std::unexpected(std::move(profiled.error()));

    // One wanted point goes in, so exactly one change is expected back; any other count is treated
    // as no placement.
    const std::vector<json> wanted{json{{"x", request.x}, {"y", request.y}}};
    auto slot = search_drop_slot(*drop, wanted, request.zoom);
    if (!slot) return std::unexpected(std::move(slot.error()));
    const json* changes = array_member(*slot, "changes");
    // The null test must stay first, since the size is read through the pointer. A slot of kind
    // "invalid" is refused even when it carries one change.
    if (changes == nullptr || changes->size() != 1 || text_equals(member(*slot, "kind"), "invalid"))
        return fail("No safe native Add placement; project retained");
    // The stone keeps, and is checked at, the centre that is judged.
    const json change = judged_drop_change(*drop, (*changes)[0]);
    auto admitted = check_drop_selection(*drop, std::span<const json>(&change, 1));
    // Two different outcomes: an error from the check is passed on with its own text, while a
    // check that ran and answered false becomes the clearance refusal below.
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    if (!*admitted) return fail("Final exact clearance rejected native Add");
    if (auto live = check_transaction_cancelled(context.cancel); !live) return std::unexpected(std::move(live.error()));

    json stone = json::object();
    stone["color"] = request.color;
    // The position comes from the judged change and not from the request, so what is stored is
    // what the check accepted.
    stone["x"] = member_or_null(change, "x");
    stone["y"] = member_or_null(change, "y");
    // The order node is encoded before the stone is moved into the array below; the other way
    // round it would describe a moved-from value.
    auto order = appended_order(session, stone, "Native Add order encoding");
    if (!order) return std::unexpected(std::move(order.error()));
    json new_stones = *stones;
    new_stones.push_back(std::move(stone));
    return stones_outcome(std::move(new_stones), std::move(*order));
}

bool has_image_owner(const json& mixed) {
    // Holds only when mixed.objects.image.kind is the text "image"; an entry under "image" of
    // another kind does not count.
    return text_equals(member(member(member(mixed, "objects"), "image"), "kind"), "image");
}

// The click is kept as the position here, so there is no search: the layout must pass the
// inspection once as it stands and once more with the new stone in it.
std::expected<EditOutcome, std::string> add_mixed_stone(const EditActionContext& context,
                                                        const AddStoneRequest& request) {
    auto model = read_document_owner_model(context.sessions, context.owner, context.session_id, context.revision);
    if (!model) return std::unexpected(std::move(model.error()));
    const json& stones = *model->stones;
    if (!add_has_capacity(stones, *model->layers, request.color))
        return fail("Native mixed Add needs a visible existing color and available capacity");
    // Called for its error alone; the radii are not used here.
    if (auto radii = stone_hole_radii(*model); !radii) return std::unexpected(std::move(radii.error()));
    if (!model->is_mixed()) return fail("Missing mixed Add owner model");
    const json& mixed = *model->mixed;
    if (!has_image_owner(mixed)) return fail("Native mixed Add requires an existing image owner");
    // Asks whether a record that names only the image owner, as the new stone will, can be given a
    // size from this catalogue. The size itself is dropped.
    if (auto size = read_stone_size_catalog(json{{"owner70a", "image"}}, mixed); !size)
        return std::unexpected(std::move(size.error()));

    // Inspecting the untouched layout first lets a later failure be put down to the new stone
    // instead of to a problem that was already there.
    auto before = inspect_mixed_stone_list(*model->options, mixed, context.cancel, stones);
    if (!before) return std::unexpected(std::move(before.error()));
    if (!mixed_report_passes_all(*before, stones.size()))
        return fail("Original mixed-size layout has unsafe holes; nothing added");

    auto highest = highest_stable_identity(stones, context.cancel, "Unsafe native mixed Add identity");
    if (!highest) return std::unexpected(std::move(highest.error()));
    // Stops before the addition below could go past the largest number allowed in an identity.
    if (*highest >= kLargestStableNumber) return fail("Native mixed Add identity exhausted");

    json stone = json::object();
    stone["color"] = request.color;
    // One above the highest number in use, so gaps are not filled: with s70a-1 and s70a-3 present
    // the new stone is s70a-4.
    stone["id70a"] = std::string(kStableIdentityPrefix) + std::to_string(*highest + 1);
    stone["owner70a"] = "image";
    stone["perStoneManual59"] = true;
    // Rounded before the inspection, so the inspected centre is the stored one: a click at 3.14159
    // is inspected and kept as 3.1416.
    stone["x"] = round_to_4_decimals(request.x);
    stone["y"] = round_to_4_decimals(request.y);
    json new_stones = stones;
    // Copied and not moved, because the order node is made from `stone` after the inspection.
    new_stones.push_back(stone);
    auto after = inspect_mixed_stone_list(*model->options, mixed, context.cancel, new_stones);
    if (!after) return std::unexpected(std::move(after.error()));
    // The expected count includes the new stone, so the report has to account for one more than
    // the report before.
    if (!mixed_report_passes_all(*after, new_stones.size()))
        return fail("No safe native mixed Add placement at this position; project retained");
    if (auto live = check_transaction_cancelled(context.cancel); !live) return std::unexpected(std::move(live.error()));

    auto order = appended_order(context.session, stone, "Native mixed Add order encoding");
    if (!order) return std::unexpected(std::move(order.error()));
    return stones_outcome(std::move(new_stones), std::move(*order));
}

// A JSON number of any kind with a finite value.
const json* finite_home(const json& stone, std::string_view key) {
    const json* value = member(stone, key);
    return is_finite_number(value) ? value : nullptr;
}

// Sets `coordinate` to a copy of the home value unless it already holds that number; the home's
// kind carries over, so an integer home gives an integer coordinate.
void restore_coordinate(json& stone, std::string_view coordinate, const json& home) {
    const json* current = member(stone, coordinate);
    // Compared as doubles, so a mere difference of kind changes nothing: x = 5 with homeX = 5.0
    // stays the integer 5, while x = 6 becomes 5.0.
    if (current != nullptr && current->is_number() && current->get<double>() == home.get<double>()) return;
    stone[std::string(coordinate)] = home;
}

// Whether every restored stone's centre lies on the 0.0001 mm grid (integers always do).
bool restored_on_grid(const json& changed) {
    for (const json& stone : changed) {
        for (const std::string_view key : {"x", "y"}) {
            const json* value = member(stone, key);
            // 11.6003 passes, but 11.60026 rounds to 11.6003 and fails. A missing coordinate is
            // passed over.
            if (value != nullptr && value->is_number_float() &&
                round_to_4_decimals(value->get<double>()) != value->get<double>())
                return false;
        }
    }
    return true;
}

// Whether an inspection report names a restored stone: one outside the frame, or one of a pair
// closer than the pitch. Findings among the stones left where they are were there before the restore.
bool inspection_names_restored(const json& report, const std::vector<bool>& restored) {
    const auto named = [&restored](const json* index) {
        // The type and range are tested before the flag is read. With marks {false, true, false},
        // index 1 is named, index 0 is not, and index 7 is turned away without touching the
        // vector.
        return index != nullptr && index->is_number_unsigned() && index->get<std::uint64_t>() < restored.size() &&
               restored[static_cast<std::size_t>(index->get<std::uint64_t>())];
    };
    if (const json* outside = array_member(report, "outside")) {
        for (const json& index : *outside) {
            if (named(&index)) return true;
        }
    }
    if (const json* pairs = array_member(report, "pairs")) {
        for (const json& pair : *pairs) {
            // One restored stone in the pair is enough, whichever side it is on.
            if (named(member(pair, "a")) || named(member(pair, "b"))) return true;
        }
    }
    return false;
}

// The restored layout judged as it will be kept, every centre as given, by the exact inspection the
// save's geometry check runs; refused when it finds a restored stone outside or too close.
std::expected<void, std::string> check_restored_as_kept(const DocumentOwnerModel& model, const json& restored,
                                                        std::span<const std::uint64_t> selected,
                                                        const CancelFlag& cancel) {
    // Read without its points, which are the restored array itself (viewed, not copied).
    auto read = read_document_inspection_request(*model.options, json::array());
    if (!read) return fail("Invalid native uniform restore contract");
    // The request only borrows `restored`, so the array has to stay alive and unchanged until the
    // run below returns.
    read->points = borrow_shared_json(restored);
    auto report = run_precision_operation(std::move(*read), "inspect", false, cancel);
    if (!report) return std::unexpected(std::move(report.error()));
    // A pass ends the matter, but a failed report alone does not refuse. If only stone 5 was
    // restored, a pair of stones 0 and 3 leaves the restore accepted, while a pair of 3 and 5
    // refuses it.
    if (is_true_boolean(member(*report, "pass"))) return {};
    std::vector<bool> marks(restored.size(), false);
    // Not range checked here: the indexes must already have gone through validate_point_selection
    // for an array of this length.
    for (const std::uint64_t index : selected) marks[static_cast<std::size_t>(index)] = true;
    if (inspection_names_restored(*report, marks)) return fail("Original positions are occupied or no longer fit");
    return {};
}

// Runs the ordinary drop check first, on a request built as JSON, and adds the exact inspection
// only when that check rounded positions that will be kept unrounded.
std::expected<void, std::string> check_uniform_restore(const DocumentOwnerModel& model, const json& stones,
                                                       std::span<const std::uint64_t> selected,
                                                       const json& changed, const json& restored,
                                                       const CancelFlag& cancel) {
    auto profile = select_default_color_math_profile();
    if (!profile) return std::unexpected(std::move(profile.error()));
    json request = json::object();
    request["schema"] = 1;
    request["algorithm"] = kOrdinaryDropAlgorithm;
    request["mathProfile"] = color_math_profile_name(*profile);
    // The points are the stones before the restore, with the selected ones listed under "ignore"
    // and given again at their homes under "changes". Restoring stone 2 of five sends five points,
    // ignore [2] and one change.
    request["points"] = pick_drop_point_fields(stones);
    request["ignore"] = json(std::vector<std::uint64_t>(selected.begin(), selected.end()));
    request["changes"] = pick_drop_point_fields(changed);
    request["options"] = physical_members(*model.options);
    request["zoom"] = 1;
    request["operation"] = "check";
    // The request goes through the same strict reader as any other, so bad settings in the layout
    // surface here as a contract error.
    auto read = read_point_edit_request(request);
    if (!read) return fail("Invalid native uniform restore contract");
    auto result = run_drop_checks(*read, cancel);
    if (!result) return std::unexpected(std::move(result.error()));
    const json* pass = member(*result, "pass");
    // Anything but a boolean true refuses, including a result with no "pass" member.
    if (pass == nullptr || !pass->is_boolean() || !pass->get<bool>())
        return fail("Original positions are occupied or no longer fit");
    // On the grid the check judged each home rounded, but a restored stone keeps its home exactly
    // (it must sit at its saved original position afterwards). Engines write homes off the grid (a
    // pitch with a fifth decimal), and those are judged again where they are kept: one a hair short
    // of a pitch there (11.60026 beside 8.0003, judged as 11.6003) would be refused by the save.
    if (drop_check_rounds_to_grid(read->options) && !restored_on_grid(changed))
        return check_restored_as_kept(model, restored, selected, cancel);
    return {};
}

std::expected<void, std::string> check_mixed_restore(const DocumentOwnerModel& model, const json& restored,
                                                     const CancelFlag& cancel) {
    // Only the error matters: a model whose hole radii cannot be worked out is refused before the
    // inspection.
    if (auto radii = stone_hole_radii(model); !radii) return std::unexpected(std::move(radii.error()));
    const MixedInspection inspection{*model.options, *model.mixed, cancel};
    auto report = inspect_mixed_stones(inspection, restored, "Invalid native mixed restore contract");
    if (!report) return std::unexpected(std::move(report.error()));
    // Stricter than the uniform road: the whole list must pass, so a fault between two stones that
    // were not selected refuses the restore as well.
    if (!mixed_report_passes_all(*report, restored.size())) return fail("Original positions are occupied or no longer fit");
    return {};
}

}  // namespace

std::expected<json, std::string> inspect_mixed_stone_list(const json& options, const json& model,
                                                          const CancelFlag& cancel, const json& stones) {
    // add_mixed_stone calls this before and after adding; the restore calls inspect_mixed_stones
    // directly to give its own contract message.
    return inspect_mixed_stones(MixedInspection{options, model, cancel}, stones, "Invalid retained mixed Add contract");
}

bool point_has_radius_or_size70a(const json& stones) {
    for (const json& stone : stones) {
        if (has_member(stone, "radius") || has_member(stone, "size70a")) return true;
    }
    return false;
}

json pick_drop_point_fields(const json& stones) {
    // One point per stone in the same order, even an empty object for a stone with none of the
    // fields, because the indexes under "ignore" count positions in this list.
    json points = json::array();
    for (const json& stone : stones) {
        json point = json::object();
        for (const std::string_view key : kDropPointKeys) {
            if (const json* value = member(stone, key)) point[std::string(key)] = *value;
        }
        points.push_back(std::move(point));
    }
    return points;
}

std::expected<DropRequest, std::string> read_point_edit_request(const json& v, RepeatCursor at) {
    return kPointEditRequest.read(v, at);
}

std::expected<EditOutcome, std::string> add_project_stone_g138(const EditActionContext& context,
                                                               const AddStoneRequest& request) {
    // Must precede the mixed-size test, which dereferences the document.
    if (!context.session.document) return fail(kDocumentPathCorrupted);
    const bool mixed = layout_is_mixed(*context.session.document, context.session.body_path);
    if (!pointer_acceptable(request)) return fail("Invalid native Add pointer or zoom");
    return mixed ? add_mixed_stone(context, request) : add_uniform_stone(context, request);
}

// The selection is restored as a whole or not at all: the first protected stone, missing home or
// failed check returns an error and the copy is dropped. Selection errors are reported before the
// owner model is read.
std::expected<EditOutcome, std::string> restore_home_positions_g138(const EditActionContext& context,
                                                                    std::span<const std::uint64_t> selected) {
    if (auto live = check_transaction_cancelled(context.cancel); !live) return std::unexpected(std::move(live.error()));
    auto body = resolve_session_body(context.session);
    if (!body) return std::unexpected(std::move(body.error()));
    const json* stones = array_member(**body, "stones");
    if (stones == nullptr) return fail("Missing native restore records");
    if (auto valid = validate_point_selection(selected, stones->size()); !valid)
        return std::unexpected(std::move(valid.error()));
    if (selected.empty()) return fail("Select generated stones with saved original positions");
    auto model = read_document_owner_model(context.sessions, context.owner, context.session_id, context.revision);
    if (!model) return std::unexpected(std::move(model.error()));

    // `restored` is the full layout with the homes applied, while `changed` holds just the moved
    // stones in the order of the selection. The uniform check needs both, the mixed check only the
    // first.
    json restored = *stones;
    json changed = json::array();
    for (const std::uint64_t index : selected) {
        if (auto live = check_transaction_cancelled(context.cancel); !live)
            return std::unexpected(std::move(live.error()));
        // The index can be used directly because the selection was validated against this array's
        // length above.
        json& stone = restored[static_cast<std::size_t>(index)];
        if (stone_has_protection_flag(stone)) return fail("Protected native stones cannot be restored");
        for (const auto& [coordinate, home_key] : {std::pair{"x", "homeX"}, std::pair{"y", "homeY"}}) {
            const json* home = finite_home(stone, home_key);
            if (home == nullptr) return fail("Selected stone has no finite saved original position");
            // The home is copied first, since restore_coordinate writes into the same object that
            // `home` points into.
            restore_coordinate(stone, coordinate, json(*home));
        }
        // Taken after both coordinates are set, so the checks see the finished stone and not one
        // with only x restored.
        changed.push_back(stone);
    }

    auto checked = model->is_mixed() ? check_mixed_restore(*model, restored, context.cancel)
                                     : check_uniform_restore(*model, *stones, selected, changed, restored,
                                                             context.cancel);
    if (!checked) return std::unexpected(std::move(checked.error()));
    if (auto live = check_transaction_cancelled(context.cancel); !live) return std::unexpected(std::move(live.error()));
    // No stone was added, removed or reordered, so the field order can come from the session
    // instead of from a list with an appended node as in an add.
    return stones_outcome_in_session_order(context.session, std::move(restored), "Missing native restore field order");
}

}  // namespace corv
