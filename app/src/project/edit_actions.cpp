#include "project/edit_actions.hpp"

#include <utility>

#include "common/json.hpp"

#include "artwork/artwork_edit_actions.hpp"
#include "common/typed_reader.hpp"
#include "document/activation_context.hpp"
#include "document/document_sessions.hpp"
#include "document/stone_deletion.hpp"
#include "lettering/owned_text_edit.hpp"
#include "project/cutting_machine.hpp"
#include "project/layer_removal.hpp"

namespace corv {
namespace {

using nlohmann::json;

constexpr std::string_view kActionTag = "action";

// Same order as the alternatives of Edit; "remove_layers", "artwork_settings" and "cutting_machine",
// ours, stay last (see the refusal below).
constexpr std::array<std::string_view, 19> kActions = {
    "frame_artwork", "prepare_artwork", "restore_positions", "text", "artwork_setting", "add",
    "rename",        "layer_visibility", "duplicate",        "align",           "cleanup",
    "delete",        "recolor",          "toggle_repair_protection", "undo",    "redo",
    "remove_layers", "artwork_settings", "cutting_machine",
};
constexpr std::size_t kSharedActions = 16;  // the ones every client of the edit knows
static_assert(kActions.size() == std::variant_size_v<Edit>);

constexpr RecordForm kVariant = RecordForm::StructVariant;

const RecordDecl<edit::FrameArtwork, 1> kFrameArtwork{
    "Edit::FrameArtwork", {field<&edit::FrameArtwork::reset, read_bool>("reset")}, 1, kVariant};
const RecordDecl<edit::PrepareArtwork, 0> kPrepareArtwork{"Edit::PrepareArtwork", {}, 0, kVariant};
const RecordDecl<edit::RestorePositions, 1> kRestorePositions{
    "Edit::RestorePositions", {field<&edit::RestorePositions::selected, read_u64_sequence>("selected")}, 1, kVariant};
const RecordDecl<edit::Text, 1> kText{
    "Edit::Text", {field<&edit::Text::intent, read_text_edit_intent>("intent")}, 1, kVariant};
const RecordDecl<edit::ArtworkSetting, 1> kArtworkSetting{
    "Edit::ArtworkSetting", {field<&edit::ArtworkSetting::intent, read_artwork_setting_intent>("intent")}, 1, kVariant};
const RecordDecl<edit::Add, 4> kAdd{
    "Edit::Add",
    {field<&edit::Add::x, read_f64>("x"), field<&edit::Add::y, read_f64>("y"),
     field<&edit::Add::color, read_u64>("color"), field<&edit::Add::zoom, read_f64>("zoom")},
    4,
    kVariant};
const RecordDecl<edit::Rename, 1> kRename{"Edit::Rename", {field<&edit::Rename::name, read_string>("name")}, 1,
                                          kVariant};
const RecordDecl<edit::LayerVisibility, 2> kLayerVisibility{
    "Edit::LayerVisibility",
    {field<&edit::LayerVisibility::layer, read_u64>("layer"), field<&edit::LayerVisibility::hidden, read_bool>("hidden")},
    2,
    kVariant};
const RecordDecl<edit::Duplicate, 1> kDuplicate{
    "Edit::Duplicate", {field<&edit::Duplicate::selected, read_u64_sequence>("selected")}, 1, kVariant};
const RecordDecl<edit::Align, 2> kAlign{
    "Edit::Align",
    {field<&edit::Align::selected, read_u64_sequence>("selected"), field<&edit::Align::mode, read_string>("mode")},
    2,
    kVariant};
const RecordDecl<edit::Cleanup, 1> kCleanup{"Edit::Cleanup", {field<&edit::Cleanup::mode, read_string>("mode")}, 1,
                                            kVariant};
const RecordDecl<edit::Delete, 1> kDelete{
    "Edit::Delete", {field<&edit::Delete::selected, read_u64_sequence>("selected")}, 1, kVariant};
const RecordDecl<edit::Recolor, 2> kRecolor{
    "Edit::Recolor",
    {field<&edit::Recolor::selected, read_u64_sequence>("selected"), field<&edit::Recolor::hex, read_string>("hex")},
    2,
    kVariant};
const RecordDecl<edit::ToggleRepairProtection, 1> kToggle{
    "Edit::ToggleRepairProtection", {field<&edit::ToggleRepairProtection::selected, read_u64_sequence>("selected")},
    1, kVariant};
constexpr auto read_history_step = read_nullable<std::uint64_t, read_u64>;
const RecordDecl<edit::Undo, 1> kUndo{"Edit::Undo", {field<&edit::Undo::step, read_history_step>("step", false)}, 0, kVariant};
const RecordDecl<edit::Redo, 1> kRedo{"Edit::Redo", {field<&edit::Redo::step, read_history_step>("step", false)}, 0, kVariant};
const RecordDecl<edit::RemoveLayers, 1> kRemoveLayers{
    "Edit::RemoveLayers", {field<&edit::RemoveLayers::layers, read_u64_sequence>("layers")}, 1, kVariant};

std::expected<std::vector<ArtworkSettingIntent>, std::string> read_artwork_setting_intents(const json& v,
                                                                                         RepeatCursor at) {
    return read_sequence_of<ArtworkSettingIntent>(v, at, [](const json& element, RepeatCursor element_at) {
        return read_artwork_setting_intent(element, element_at);
    });
}
const RecordDecl<edit::ArtworkSettings, 1> kArtworkSettings{
    "Edit::ArtworkSettings", {field<&edit::ArtworkSettings::intents, read_artwork_setting_intents>("intents")}, 1,
    kVariant};

const RecordDecl<edit::CuttingMachine, 1> kCuttingMachine{
    "Edit::CuttingMachine", {field<&edit::CuttingMachine::configuration, read_any_json>("configuration")}, 1,
    kVariant};

template <class T, std::size_t N>
std::expected<Edit, std::string> read_as(const RecordDecl<T, N>& decl, const json& v, RepeatCursor at) {
    auto read = decl.read_variant(v, kActionTag, at);
    if (!read) return std::unexpected(std::move(read.error()));
    return Edit(std::move(*read));
}

EditOutcome from_artwork(ArtworkEditOutcome outcome) {
    EditOutcome converted;
    converted.target = outcome.target == ArtworkEditTarget::body ? EditTarget::body : EditTarget::stones;
    converted.value = std::move(outcome.value);
    converted.order = std::move(outcome.order);
    return converted;
}

std::expected<EditOutcome, std::string> from_artwork(std::expected<ArtworkEditOutcome, std::string> outcome) {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return from_artwork(std::move(*outcome));
}

EditOutcome scalar_outcome(EditTarget target, json value, std::uint64_t layer = 0) {
    EditOutcome outcome;
    outcome.target = target;
    outcome.layer_index = layer;
    outcome.value = make_history_value(std::move(value));
    outcome.order = OrderNode::shared_leaf();
    return outcome;
}

// The whole document of a retained text edit: the context is captured under the lock the edit task
// holds, and the edit itself locks nothing.
std::expected<EditOutcome, std::string> edit_retained_text(const EditActionContext& context,
                                                           const TextEditIntent& intent) {
    auto captured = capture_activation_context(context.sessions, context.owner, context.session_id, context.revision);
    if (!captured) return std::unexpected(std::move(captured.error()));
    auto edited = apply_owned_text_edit(*captured, intent, context.cancel);
    if (!edited) return std::unexpected(std::move(edited.error()));
    EditOutcome outcome;
    outcome.target = EditTarget::document;
    outcome.value = std::move(edited->document);
    outcome.order = std::make_shared<OrderNode>(std::move(edited->order));
    return outcome;
}

}  // namespace

std::span<const std::string_view> accepted_edit_actions() { return kActions; }

std::expected<Edit, std::string> read_project_edit(const json& v, RepeatCursor at) {
    // "remove_layers", "artwork_settings" and "cutting_machine" are this program's own actions: the
    // refusal of an unknown action keeps naming the sixteen every client of the edit knows, word for
    // word.
    auto index = read_variant_tag(v, kActionTag, "Edit", kActions, at, NameIndex::names_only, kSharedActions);
    if (!index) return std::unexpected(std::move(index.error()));
    switch (*index) {
        case 0: return read_as(kFrameArtwork, v, at);
        case 1: return read_as(kPrepareArtwork, v, at);
        case 2: return read_as(kRestorePositions, v, at);
        case 3: return read_as(kText, v, at);
        case 4: return read_as(kArtworkSetting, v, at);
        case 5: return read_as(kAdd, v, at);
        case 6: return read_as(kRename, v, at);
        case 7: return read_as(kLayerVisibility, v, at);
        case 8: return read_as(kDuplicate, v, at);
        case 9: return read_as(kAlign, v, at);
        case 10: return read_as(kCleanup, v, at);
        case 11: return read_as(kDelete, v, at);
        case 12: return read_as(kRecolor, v, at);
        case 13: return read_as(kToggle, v, at);
        case 14: return read_as(kUndo, v, at);
        case 15: return read_as(kRedo, v, at);
        case 16: return read_as(kRemoveLayers, v, at);
        case 17: return read_as(kArtworkSettings, v, at);
        default: return read_as(kCuttingMachine, v, at);
    }
}

std::expected<AlignEdit, std::string> read_align_edit(const json& v, RepeatCursor at) {
    return kAlign.read_variant(v, kActionTag, at);
}

std::expected<EditOutcome, std::string> run_edit_action(const EditActionContext& context, const Edit& edit,
                                                        const StoneArrayKernels& kernels) {
    const DocumentSession& session = context.session;
    const CancelFlag& cancel = context.cancel;
    return std::visit(
        [&](const auto& action) -> std::expected<EditOutcome, std::string> {
            using A = std::decay_t<decltype(action)>;
            if constexpr (std::is_same_v<A, edit::FrameArtwork>) {
                return from_artwork(frame_artwork_g138(session, action.reset, cancel));
            } else if constexpr (std::is_same_v<A, edit::PrepareArtwork>) {
                return from_artwork(prepare_artwork_g138(session, cancel));
            } else if constexpr (std::is_same_v<A, edit::RestorePositions>) {
                return restore_home_positions_g138(context, action.selected);
            } else if constexpr (std::is_same_v<A, edit::Text>) {
                return edit_retained_text(context, action.intent);
            } else if constexpr (std::is_same_v<A, edit::Add>) {
                return add_project_stone_g138(context, action);
            } else if constexpr (std::is_same_v<A, edit::ArtworkSetting>) {
                return from_artwork(apply_artwork_setting_g138(session, action.intent, cancel));
            } else if constexpr (std::is_same_v<A, edit::ArtworkSettings>) {
                return from_artwork(apply_artwork_settings(session, action.intents, cancel));
            } else if constexpr (std::is_same_v<A, edit::Rename>) {
                if (!acceptable_project_name(action.name))
                    return std::unexpected(std::string("Unsupported native project name"));
                return scalar_outcome(EditTarget::project_name, json(action.name));
            } else if constexpr (std::is_same_v<A, edit::LayerVisibility>) {
                return scalar_outcome(EditTarget::layer_visibility, json(action.hidden), action.layer);
            } else if constexpr (std::is_same_v<A, edit::Duplicate>) {
                return duplicate_stones_g138(context, action.selected, kernels);
            } else if constexpr (std::is_same_v<A, edit::Align>) {
                return align_stones_g138(context, action.selected, action.mode, kernels);
            } else if constexpr (std::is_same_v<A, edit::Cleanup>) {
                return cleanup_project_stones_g138(context, action.mode, kernels);
            } else if constexpr (std::is_same_v<A, edit::Delete>) {
                return delete_stones_g138(session, action.selected);
            } else if constexpr (std::is_same_v<A, edit::Recolor>) {
                return recolor_stones_g138(context, action.selected, action.hex, kernels.recolor);
            } else if constexpr (std::is_same_v<A, edit::ToggleRepairProtection>) {
                return toggle_repair_protection_g138(session, action.selected);
            } else if constexpr (std::is_same_v<A, edit::RemoveLayers>) {
                return remove_unused_layers(context, action.layers);
            } else if constexpr (std::is_same_v<A, edit::CuttingMachine>) {
                return choose_cutting_machine(shared_or_null(action.configuration));
            } else {
                return std::unexpected(std::string("Unsupported native project edit"));
            }
        },
        edit);
}

}  // namespace corv
