#pragma once
// Carrying a retained mixed project's lettering through a regeneration of its image part: the new
// image stones come first, then the text stones of every text object, unchanged and in their stored
// member order, with an order node for every stone so the caller can write them back.
//
// This is the least form that the image regeneration needs today. It checks the project's lettering
// records and stone order, refuses orphaned text stones, and answers the image stones and layers
// unchanged for a project without text objects. A project with text objects is refused with the
// retained-text sentence until the text composition core exists; its text rows are already
// gathered here (old layer colour in `literalHex65`, order node without it), so the assembly and the
// colour budget are the steps left to add after the orphan check.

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

namespace corv {

inline constexpr std::string_view kRetainedMergeCancelled = "Native retained text merge cancelled";

// The combined design: one order node per output stone, the stones (an array) and the layers.
struct ImageLetteringMerge {
    std::vector<OrderNodePtr> order;
    nlohmann::json points;
    nlohmann::json layers;
};

// The image stones (an array, taken over) and layers (taken over) merged with the lettering of the
// context's document. The context is only read. Failures, in check order: "Native retained text
// merge cancelled", "Invalid retained typography", "Missing retained text records", "Missing
// retained text colors", "Missing retained text order", "Native point order array missing", the
// image stones' order encoding ("Native image order encoding", "Invalid native project order
// tree"), "Missing text owner", "Invalid retained text layer", the order edit's sentences,
// "Orphaned retained text cannot be dropped by image regeneration", and for a project with text
// objects "Retained text preparation refused: native text preservation is not available".
std::expected<ImageLetteringMerge, std::string> compose_image_with_lettering(const ActivationContext& context,
                                                                             nlohmann::json image_stones,
                                                                             nlohmann::json image_layers,
                                                                             const CancelFlag& cancel);

// "Native retained text merge cancelled" when the flag is set.
std::expected<void, std::string> check_retained_merge_cancel(const CancelFlag& cancel);

// How many entries are objects whose "text65" is truthy.
std::size_t count_text65_stones(const nlohmann::json& stones);

// One order node per value, each from the value's compact text read back, or the first failure.
std::expected<std::vector<OrderNodePtr>, std::string> encode_image_order_values(const nlohmann::json& values);

}  // namespace corv
