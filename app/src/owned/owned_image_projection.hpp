#pragma once
// The owned image job between the image generation and the commit: the records that travel from
// the job to the generation step and back, the projection of a regenerated mixed document into its
// hole radii and exact spacing report, and the small helpers the generation step builds its layers
// with. Everything here works on the job's own copies with no lock held.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

#include "common/job_registry.hpp"
#include "common/order_tree.hpp"
#include "document/activation_context.hpp"
#include "owned/owned_generation_core.hpp"

namespace corv {

inline constexpr std::string_view kOwnedImageAlgorithm = "owned-image-g160-v1";
inline constexpr std::string_view kImageRegenerationCancelled = "Native image regeneration cancelled";

// The hole radius (mm) of every stone of a regenerated document, in stone order, and the exact
// spacing report of the whole layout ("pass", "checked", "count", "truncated", ...).
struct ImageProjection {
    std::vector<double> radii;
    nlohmann::json report;
};

// A regenerated project as the job keeps it between generate and apply.
struct ImagePreview {
    ActivationContext context;
    std::vector<double> radii;
    ProjectOrderTree order;   // the new document's key order
    nlohmann::json document;  // the whole new document
    nlohmann::json report;
    CancelFlag cancel;
};

// What the job hands the generation step: the generation run over the finished upload, a copy of
// the job's context, a copy of the completed owner-policy result ("options", "model",
// "preserveCurrent181") and the job's flag.
struct ImageRegenerationInput {
    GenerationRun generation;
    ActivationContext context;
    nlohmann::json policy;
    CancelFlag cancel;
};

// What the generation step hands back: the preview to store, and the generated layout after its
// colours were assigned (an object whose "stones" the generation registry records).
struct ImageRegenerationResult {
    ImagePreview preview;
    nlohmann::json layout;
};

// Nothing, or kImageRegenerationCancelled once the flag is raised.
std::expected<void, std::string> check_image_job_cancelled(const CancelFlag& cancel);

// One layer {"color": copy of the value, "hidden": false} per entry of `colors`, in order (an
// empty list for a value that is not an array).
nlohmann::json color_layers_from_colors(const nlohmann::json& colors);

// The first entry of `list` that is an object whose "color" is a text equal to the probe's "color"
// text with A-Z folded; nullptr when none is, or when the probe is not an object with a text
// "color". Entries without a text "color" are skipped.
const nlohmann::json* find_object_with_color(const nlohmann::json& list, const nlohmann::json& probe);

// The radii and the exact "inspect" report of a whole regenerated document ("base" holds "stones"
// and "layers", "mixed" the size model, or none for a uniform layout) under the context's options.
// Failures, in check order: kImageRegenerationCancelled, "Missing native mixed image records",
// "Missing image palette", the hole radii's, the spacing check's (its cancel sentence included),
// kImageRegenerationCancelled.
std::expected<ImageProjection, std::string> project_owned_image(const ActivationContext& context,
                                                                const nlohmann::json& document,
                                                                const CancelFlag& cancel);

}  // namespace corv
