#pragma once
// The design a studio preview works on: the project brought into the unified form, its gates
// (full density, standard spacing, no older lettering or repair data, one known size catalog),
// the design area with any expansion, and working copies of the stones, colour rows, mixed-size
// record and layer composition.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/job_registry.hpp"
#include "common/json.hpp"
#include "studio/studio_records.hpp"

namespace corv {

inline constexpr std::string_view kStudioSpacingGate = "Text and Scatter require full density and standard physical spacing.";
inline constexpr std::string_view kStudioFormatRefused = "This project format cannot add unified layers yet.";
inline constexpr std::string_view kStudioOlderData =
    "This project has older lettering or repair data. Existing edits were retained.";
inline constexpr std::string_view kStudioCatalogMigration =
    "This legacy mixed-size catalog requires migration before adding layers.";
inline constexpr std::string_view kStudioAreaTooSmall =
    "Enter a width and height at least as large as the current design area.";
inline constexpr std::string_view kStudioArtworkTooSmall =
    "The artwork cannot keep its size on a design area this large. Enlarge the artwork first.";
inline constexpr std::string_view kInvalidLayerRecipes = "Invalid saved layer recipes.";
inline constexpr std::string_view kUnsupportedLayerRecipes = "Unsupported saved layer recipes.";
inline constexpr std::size_t kMaxStudioLayers = 12;

// The design the editor shows, as the project session hands it over.
struct StudioSessionView {
    std::vector<std::string> path;  // empty for an ordinary project, {"base"} for a unified one
    nlohmann::json root;
    nlohmann::json options;                // the default design settings overlaid with the design's own
    std::optional<nlohmann::json> mixed;  // the design's retained mixed-size record
};

struct StudioDesign {
    nlohmann::json envelope;  // the unified document; its `base` stones and rows moved to the copies below
    nlohmann::json options;   // effective options, with any expansion written in
    nlohmann::json stones;
    nlohmann::json rows;
    nlohmann::json mixed;
    Composition composition;
    std::array<double, 2> frame{};  // the design area after any expansion
    double gap = 0;
};

// The preparation of one preview up to the intent, on the view (taken by value: a caller that no
// longer needs it moves it in); the first failing gate answers with its sentence.
std::expected<StudioDesign, std::string> prepare_studio_design(StudioSessionView view,
                                                               std::optional<std::array<double, 2>> expansion,
                                                               const CancelFlag& cancel);

}  // namespace corv
