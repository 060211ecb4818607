#pragma once
// The studio changes that make stones: a lettering layer, a Scatter layer around the artwork or
// around lettering, and a Text Studio layer. A new layer takes the next id; an edited one keeps its
// place and is made again from scratch. The generated stones become stone objects of the unified
// document with their size objects, colour rows and ids, and the layer is stored in the composition.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/job_registry.hpp"
#include "common/json.hpp"
#include "lettering/lettering_placement.hpp"
#include "owned/owned_generation_core.hpp"
#include "scatter/scatter_stone.hpp"
#include "studio/studio_records.hpp"
#include "studio_preview/studio_catalog.hpp"
#include "studio_preview/studio_envelope.hpp"

namespace corv {

inline constexpr std::string_view kLayerLimitReached = "This project has reached its layer limit.";
inline constexpr std::string_view kLayerIdentityLimit = "Layer identity limit reached.";
inline constexpr std::string_view kLayerEditedOrOtherKind =
    "The layer has manual edits or a different type. The design was retained.";
inline constexpr std::string_view kRemoveAttachedEffects =
    "Remove effects attached to this lettering before changing its shape.";
inline constexpr std::string_view kGenerateArtworkFirst = "Generate the artwork or choose a text layer first.";
inline constexpr std::string_view kChooseExistingTextLayer = "Choose an existing text layer.";
inline constexpr std::string_view kChooseArtworkOrText = "Choose artwork or a text layer.";
inline constexpr std::string_view kCheckLetterHeightPosition =
    "Check the letter height and position against the design area.";
inline constexpr std::string_view kUnreadableLetteringDiagnostics = "Cannot read lettering diagnostics.";
inline constexpr std::string_view kChooseExtraClearance = "Choose extra clearance between 0 and 5 mm.";
inline constexpr std::string_view kNoSupportedLayout =
    "No supported layout fits. Try a larger frame, smaller stones or a different preset.";
// Stones a design may hold once a layer has been generated into it.
inline constexpr std::size_t kMaxStudioStones = 50'000;
// The working gap never goes below this, whatever the design's own gap.
inline constexpr double kMinStudioGap = 0.6;

// What the generating stages need besides the design: the page's fonts and the generation engines
// the Text Studio layer runs.
struct StudioPreviewEngines {
    StudioAssets assets;
    GenerationEngines generation;
};

// What a generated layer adds to the preview.
struct GeneratedLayerOutcome {
    nlohmann::json diagnostics;  // the lettering report of a text layer; null otherwise
    std::string layer_id;
    std::uint64_t replaced_stones = 0;
    // The records of the stones the design held before the layer's own, when they still hold for
    // those stones once the layer is written (no stone removed, no size object they read replaced by
    // another); empty when not. Colour-row compaction keeps them too: a renumbered stone's row is a copy.
    std::vector<ScatterStone> kept_records;
};

// A text, Scatter or Text Studio intent applied to the design's working copies (its stones, colour
// rows, mixed record and composition). On failure the copies may be half changed: the caller drops
// them. `stage_ms`, when given, receives the time of the generating stage itself.
std::expected<GeneratedLayerOutcome, std::string> generate_studio_layer(StudioDesign& design, const StudioIntent& intent,
                                                                        LetteringCache& cache,
                                                                        const StudioPreviewEngines& engines,
                                                                        const CancelFlag& cancel,
                                                                        double* stage_ms = nullptr);

}  // namespace corv
