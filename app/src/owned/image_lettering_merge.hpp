#pragma once
// Carrying a retained mixed project's lettering through a regeneration of its image part: the new
// image stones come first, then the text stones of every text object, unchanged and in their stored
// member order, with an order node for every stone so the caller can write them back. Each text
// stone keeps the colour its old layer had: the text composition core maps it onto the new palette
// (adding a layer only below eight) and holds the whole design to the project's colour cap.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

#include "common/job_registry.hpp"
#include "common/order_tree.hpp"
#include "document/activation_context.hpp"
#include "lettering/retained_text.hpp"
#include "lettering/text_composition.hpp"

namespace corv {

inline constexpr std::string_view kRetainedMergeCancelled = "Native retained text merge cancelled";
// The token of the merge's core requests: its values come from the stored document, not the page.
inline constexpr std::string_view kImageMergeToken = "00000000-0000-4000-8000-000000000161";
// A design that holds Text and Effects layers keeps its image: regenerating it would drop them.
inline constexpr std::string_view kStudioLayersDropped =
    "Image regeneration cannot keep Text and Effects layers; remove them first. Project retained.";

// The combined design: one order node per output stone, the stones (an array) and the layers.
struct ImageLetteringMerge {
    std::vector<OrderNodePtr> order;
    nlohmann::json points;
    nlohmann::json layers;
};

// The image stones (an array, taken over) and layers (taken over) merged with the lettering of the
// context's document. The context is only read; the text composition core runs in the calling task
// with the caller's flag. Failures, in check order: "Native retained text merge cancelled",
// "Invalid retained typography", "Missing retained text records", "Missing retained text colors",
// "Missing retained text order", "Native point order array missing", the image stones' order
// encoding ("Native image order encoding", "Invalid native project order tree"), "Missing text
// owner", "Invalid retained text layer", the order edit's sentences, "Orphaned retained text cannot
// be dropped by image regeneration", kStudioLayersDropped (a stone of a Text and Effects layer);
// then, for a project with text objects, the composition core's ("assemble", whose stone-limit
// sentence refuses an image and lettering that together pass the stones one project holds; then
// "budget" with the colour cap of the project's policy), the policy reader's, "Native retained text
// merge count mismatch" and the cancel sentence. Without text objects the image stones and layers
// are answered unchanged and the core is not asked.
std::expected<ImageLetteringMerge, std::string> compose_image_with_lettering(const ActivationContext& context,
                                                                             nlohmann::json image_stones,
                                                                             nlohmann::json image_layers,
                                                                             const CancelFlag& cancel);

// The composition core's request with the merge's fixed token.
CompositionRequest new_text_composition_request(std::string_view operation, nlohmann::json input);

// "Native retained text merge cancelled" when the flag is set.
std::expected<void, std::string> check_retained_merge_cancel(const CancelFlag& cancel);

// How many entries are objects whose "text65" is truthy.
std::size_t count_text65_stones(const nlohmann::json& stones);

// kStudioLayersDropped when the document's "base.stones" hold a stone of a Text and Effects layer.
// It depends on the project alone, so a regeneration's begin asks it before any generation work;
// the merge asks it again, the project having possibly changed in between.
std::expected<void, std::string> check_no_studio_layer_stones(const nlohmann::json& document);

// One order node per value, each from the value's compact text read back, or the first failure.
std::expected<std::vector<OrderNodePtr>, std::string> encode_image_order_values(const nlohmann::json& values);

}  // namespace corv
