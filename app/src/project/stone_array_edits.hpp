#pragma once
// Edits of a project's stone array that other engines decide: recolouring the selected stones,
// removing overlapping or isolated stones, aligning the selected stones and duplicating them. The
// host chooses no colour and no position itself: it turns the document into the request of the
// colour or editor engine and maps the answer back onto the stones, the layers and their key order.
// On mixed-size layouts every result is first proven by the exact mixed-size inspection.
//
// Each body reads the session the edit command found (sessions lock held by the caller) and returns
// the replacement; the edit command compares, records the undo entry and commits.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "color/manual_recolor.hpp"
#include "common/job_registry.hpp"
#include "common/typed_reader.hpp"
#include "document/document_sessions.hpp"
#include "document/edit_outcome.hpp"
#include "editing/editor_transform.hpp"

namespace corv {

// What the edit command hands an action body: the registry it holds locked, the session it found
// there, and the edit's owner, session id, revision and cancel flag.
struct EditActionContext {
    DocumentSessions& sessions;
    const DocumentSession& session;
    std::string_view owner;
    std::uint64_t session_id = 0;
    std::uint64_t revision = 0;
    const CancelFlag& cancel;
};

// The engines these edits ask. Tests replace them to reach the mapping of unusual answers.
using RecolorJob = std::function<std::expected<nlohmann::json, std::string>(ColorSelectionRequest, const CancelFlag&)>;
// The editor-actions entry, given the request as built from the document; a request its reader
// refuses answers "Unsupported native editor document physical contract".
using EditorActionsKernel =
    std::function<std::expected<nlohmann::json, std::string>(const nlohmann::json& request, const CancelFlag&)>;
// The transform kernel, given its request as built from the document and the caller's check of
// proposed positions; a request its reader refuses answers `contract_failure`.
using TransformKernel = std::function<std::expected<nlohmann::json, std::string>(
    const nlohmann::json& request, std::string_view contract_failure, const PlacementCheck&)>;

struct StoneArrayKernels {
    RecolorJob recolor;
    EditorActionsKernel editor_actions;
    TransformKernel transform;
};

// The engines the program ships.
const StoneArrayKernels& shipped_stone_array_kernels();

// The transform engine's request as the document built it: "struct Request with 7 elements"
// (schema, algorithm, operation, mode, points, selected, physical), every member required, no other
// member, or the seven values in this order as an array; `physical` spells `hole_extra`.
std::expected<TransformRequest, std::string> read_selection_request(const nlohmann::json& v, RepeatCursor at = {});

// Mixed-size when an object on the walk from the root along the body path (the root and the body
// included) has an object-valued "mixed" or "mixed70a". A step that cannot be followed ends the walk.
bool layout_is_mixed(const nlohmann::json& root, std::span<const std::string> body_path);

// Whole 0.0001 mm of a number within +-1200 with at most four decimals, rounded half up; else
// "Mixed cleanup requires finite four-decimal coordinates/settings".
std::expected<std::int64_t, std::string> read_cleanup_units(const nlohmann::json* value);

// Copies of the values (shared order nodes) at the indices, in the indices' order. Every index
// must be below the list's length.
nlohmann::json pick_values(std::span<const std::size_t> indices, const nlohmann::json& values);
std::vector<OrderNodePtr> pick_order_nodes(std::span<const std::size_t> indices, std::span<const OrderNodePtr> nodes);

// One stone of the mixed clean-up: doubled centre and cutting-hole diameter in 0.0001 mm, and whether
// it may not be removed.
struct MixedCleanupStone {
    std::int64_t x2 = 0;
    std::int64_t y2 = 0;
    std::int64_t hole = 0;
    bool protected_stone = false;
};
enum class MixedCleanupMode : std::uint8_t { remove_overlap, remove_isolated };

// The indices the mode keeps, ascending: "remove_overlap" drops a stone whose hole comes closer than
// `gap` to a stone kept before it; "remove_isolated" one with no stone within 2.5 times the required
// distance in the layout as given. Each stone looks only at the 3 x 3 cells of a grid around it;
// `work` receives the number of candidates looked at. Failures: "Native mixed cleanup work budget
// exceeded; project retained", "Protected, hidden or manual stone would be removed by mixed
// cleanup; project retained", the cancel sentence.
std::expected<std::vector<std::size_t>, std::string> select_mixed_cleanup_keepers(
    std::span<const MixedCleanupStone> stones, std::int64_t gap, MixedCleanupMode mode, const CancelFlag& cancel,
    std::uint64_t* work = nullptr);

// The selected stones take the colour `hex` as the recolour job plans it: layers the plan keeps, in
// its order, the new colour appended or written over the layer at its target, every stone's new
// layer index, and "perStoneManual59" on the selected stones. Target: stones and layers.
std::expected<EditOutcome, std::string> recolor_stones_g138(const EditActionContext& context,
                                                            std::span<const std::uint64_t> selected,
                                                            std::string_view hex, const RecolorJob& job);

// Uniform layouts: the editor-actions entry decides (operation "align", "duplicate" or a clean-up
// operation) and its answer is mapped onto the stones. Target: stones.
std::expected<EditOutcome, std::string> apply_ordinary_editor_action_g138(const EditActionContext& context,
                                                                          std::string_view operation,
                                                                          std::string_view mode,
                                                                          std::span<const std::uint64_t> selected,
                                                                          const EditorActionsKernel& kernel);

// "remove_overlap" or "remove_isolated". Mixed-size layouts are thinned here in exact units and the
// rest proven by the inspection; uniform ones go to the editor-actions entry.
std::expected<EditOutcome, std::string> cleanup_project_stones_g138(const EditActionContext& context,
                                                                    std::string_view mode,
                                                                    const StoneArrayKernels& kernels);

// Lines the selected stones up (or spaces them evenly) by `mode`; on a mixed-size layout only a
// proposal the inspection passes is written, and only the selected stones' coordinates change.
std::expected<EditOutcome, std::string> align_stones_g138(const EditActionContext& context,
                                                          std::span<const std::uint64_t> selected,
                                                          std::string_view mode, const StoneArrayKernels& kernels);

// Copies of the selected stones appended at the nearest offset where they fit; on a mixed-size
// layout the copies get new "s70a-" identities and the whole layout must pass the inspection.
std::expected<EditOutcome, std::string> duplicate_stones_g138(const EditActionContext& context,
                                                              std::span<const std::uint64_t> selected,
                                                              const StoneArrayKernels& kernels);

}  // namespace corv
