#pragma once
// The Text Studio Scatter handoff: a reviewed Text Studio design whose draft keeps Scatter recipes
// becomes a unified document in which the effect holes are real stones. The recipes are composed
// again exactly as the live preview composed them, converted, merged into the base and recorded as
// `studio_scatter` composition layers. The same document always gives the same bytes.
//
// The document travels with its order tree: the JSON value sorts its members, the tree keeps the
// order they were written in, and the ordered writer needs both.

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/job_registry.hpp"
#include "common/json.hpp"
#include "common/order_tree.hpp"
#include "studio/studio_records.hpp"

namespace corv {

inline constexpr std::string_view kHandoffNeedsNewDesign = "Scatter handoff requires a new uniform lettering design.";
inline constexpr std::string_view kMissingStudioDraft = "Missing editable Text Studio draft.";
inline constexpr std::string_view kInvalidSavedRecipes = "Invalid saved Scatter recipes.";
inline constexpr std::string_view kKeepReviewedOptions =
    "Keep the reviewed lettering mode, stone size and standard spacing before applying Scatter.";
inline constexpr std::string_view kDesignFrameChanged =
    "The design frame changed. Return to Text Studio and review Scatter.";
inline constexpr std::string_view kMissingLetteringSize = "Missing lettering size.";
inline constexpr std::string_view kUnsupportedHoleCalibration = "Unsupported lettering hole calibration.";
inline constexpr std::string_view kGenerateLetteringFirst = "Generate lettering first.";
inline constexpr std::string_view kMissingLetteringPalette = "Missing lettering palette.";
inline constexpr std::string_view kEmptyScatterLayer =
    "A Scatter layer has no usable holes. Increase reach or reduce density/letter size and review again.";
inline constexpr std::string_view kPreexistingOwnership = "Unexpected pre-existing mixed lettering ownership.";
inline constexpr std::string_view kUnsupportedColorBudget = "Unsupported project color budget.";
inline constexpr std::string_view kInvalidRetainedColor = "Invalid retained color.";
inline constexpr std::string_view kScatterColorLimit = "Scatter exceeds the project color limit. Choose fewer colors.";
inline constexpr std::string_view kInvalidLetteringBody = "Invalid lettering body.";
inline constexpr std::string_view kEditableRecipeMissing = "The original editable Scatter recipe is missing.";
inline constexpr std::string_view kEditableRecipeInconsistent = "The original editable Scatter recipe is inconsistent.";
inline constexpr std::string_view kEditableRecipeUnwritable = "Cannot preserve the editable Scatter recipe.";

// A document with the member order it was read with.
struct OrderedDocument {
    nlohmann::json value;
    ProjectOrderTree order;
};

// The unified document of a reviewed Text Studio design with its Scatter recipes merged in as
// stones, or the first refusal. A draft without recipes gives the document back unchanged. The
// document is consumed: on failure nothing of it comes back.
std::expected<OrderedDocument, std::string> build_scatter_handoff(OrderedDocument document, const CancelFlag& cancel);

// Replaces (or, with `remove`, takes out) the draft's one recipe with the recipe's id; the
// document changes only on success. A replaced recipe is written with its ten members in order.
std::expected<void, std::string> update_editable_recipe(OrderedDocument& document, const EffectLayer& recipe,
                                                        bool remove);

// True when some composed layer is not an object or has no holes.
bool has_empty_effect_layer(const nlohmann::json& layers);

// The project's colour budget, integration.color.cap: 4, 6 or 8, else "Unsupported project color
// budget.".
std::expected<std::uint64_t, std::string> read_project_color_budget(const nlohmann::json& document);

// The distinct colours of the rows, lower-cased; hidden rows count. "Invalid retained color." at the
// first row whose `color` is not "#RRGGBB".
std::expected<std::set<std::string>, std::string> collect_retained_colors(const nlohmann::json& rows);

// One `studio_scatter` composition layer per (summary, recipe) pair, as many as the shorter list;
// a summary member that is missing is written as null.
std::expected<nlohmann::json, std::string> build_studio_scatter_layers(const nlohmann::json& summaries,
                                                                       const std::vector<EffectLayer>& recipes);

// False for null and for the text "image"; true for anything else.
bool is_non_image_owner(const nlohmann::json& owner);

}  // namespace corv
