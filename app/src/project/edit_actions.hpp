#pragma once
// One user-level change to a project, as the page sends it in the "edit" argument: a record tagged
// by "action". Each action's operation reads the session (sessions lock held by the caller) and
// returns the part of the document it replaces; undo and redo have no operation of their own.
// "text" recolours or removes a retained text object and replaces the whole document;
// "remove_layers" drops colour layers that no stone uses; "artwork_settings" changes several artwork
// settings as one step of the history; "cutting_machine" makes a configuration the project's
// cutting machine.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "artwork/artwork_settings.hpp"
#include "common/job_registry.hpp"
#include "common/typed_reader.hpp"
#include "document/edit_outcome.hpp"
#include "document/project_name.hpp"
#include "lettering/text_edit_intent.hpp"
#include "project/placement_edits.hpp"
#include "project/stone_array_edits.hpp"

namespace corv {

namespace edit {
struct FrameArtwork { bool reset = false; };
struct PrepareArtwork {};
struct RestorePositions { std::vector<std::uint64_t> selected; };
struct Text { TextEditIntent intent; };
struct ArtworkSetting { ArtworkSettingIntent intent; };
using Add = AddStoneRequest;  // the clicked point, the layer and the view zoom, as the placement takes them
struct Rename { std::string name; };
struct LayerVisibility { std::uint64_t layer = 0; bool hidden = false; };
struct Duplicate { std::vector<std::uint64_t> selected; };
struct Align {
    std::vector<std::uint64_t> selected;
    std::string mode;
};
struct Cleanup { std::string mode; };
struct Delete { std::vector<std::uint64_t> selected; };
struct Recolor {
    std::vector<std::uint64_t> selected;
    std::string hex;
};
struct ToggleRepairProtection { std::vector<std::uint64_t> selected; };
// Undo and redo may name the step they mean (the snapshot's "undoStep" or "redoStep"): another
// step there is refused as a stale revision is.
struct Undo { std::optional<std::uint64_t> step; };
struct Redo { std::optional<std::uint64_t> step; };
struct RemoveLayers { std::vector<std::uint64_t> layers; };
struct ArtworkSettings { std::vector<ArtworkSettingIntent> intents; };
// The project's cutting machine: the page's configuration object, or null for none.
struct CuttingMachine { SharedJson configuration; };
}  // namespace edit

using Edit = std::variant<edit::FrameArtwork, edit::PrepareArtwork, edit::RestorePositions, edit::Text, edit::ArtworkSetting,
                          edit::Add, edit::Rename, edit::LayerVisibility, edit::Duplicate, edit::Align,
                          edit::Cleanup, edit::Delete, edit::Recolor, edit::ToggleRepairProtection, edit::Undo,
                          edit::Redo, edit::RemoveLayers, edit::ArtworkSettings, edit::CuttingMachine>;

// The action names the reader accepts, in the order the page's contract lists them.
std::span<const std::string_view> accepted_edit_actions();

// Tag "action" (object) or first element (array form, fields in declared order). Failures are the
// typed reader's reasons ("internally tagged enum Edit", "struct variant Edit::Rename with 1
// element", ...).
std::expected<Edit, std::string> read_project_edit(const nlohmann::json& v, RepeatCursor at = {});

// The members of an "align" edit, which the owned editing fixes too, read alone as
// read_project_edit reads them: the tag member (or first element) is skipped.
using AlignEdit = edit::Align;
std::expected<AlignEdit, std::string> read_align_edit(const nlohmann::json& v, RepeatCursor at = {});

// The action's operation on the session the edit command found in the registry it holds locked.
// Undo and redo are not operations: calling this with one of them is a caller fault and answers
// "Unsupported native project edit". `kernels` are the engines the stone-array edits ask.
std::expected<EditOutcome, std::string> run_edit_action(const EditActionContext& context, const Edit& edit,
                                                        const StoneArrayKernels& kernels = shipped_stone_array_kernels());

}  // namespace corv
