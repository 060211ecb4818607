#pragma once
// The new stones of one text object merged into a copy of its project: the text's old stones (on a
// rebuild) give way to the new ones, every other retained text keeps its stones exactly, the text
// composition settles the palette and the stone colours, the text object and its owner record take
// their places, and the key order the saved project follows is rebuilt along the four paths that
// changed. The combined layout is checked for cutting-hole clearance and a preview is built; nothing
// touches the session.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"

#include "common/job_registry.hpp"
#include "common/order_tree.hpp"
#include "document/activation_context.hpp"
#include "lettering/owned_glyph_plan.hpp"

namespace corv {

inline constexpr std::string_view kHiddenLetteringWarning =
    "The lettering color layer is hidden. Show that layer or choose another color to see it.";
inline constexpr std::string_view kGlyphMergeInconsistent = "Native glyph merge input is inconsistent";

// What apply commits: the captured context (its document is the one the session must still hold),
// the new document with its key order, the preview the page saw and the flag it was made under.
struct GlyphPreview {
    ActivationContext context;
    ProjectOrderTree order;
    nlohmann::json document;
    nlohmann::json preview;
    CancelFlag cancel;
};

// The key-order node of a new value: its text read back (members in ascending byte order). A value
// the writer refuses gives "Glyph order encoding failed"; the order reader's failure passes through.
std::expected<OrderNodePtr, std::string> json_to_order_node(const nlohmann::json& value);

// The clearance check of a whole document's stones under the context's design options: the
// mixed-size "inspect" report, "Invalid combined native glyph geometry" for a request that does not
// read, or the validation's own sentence.
std::expected<nlohmann::json, std::string> validate_combined_glyph_geometry(const ActivationContext& context,
                                                                            const nlohmann::json& document,
                                                                            const CancelFlag& cancel);

// The merge of `new_stones` (the text's new stone records) with the prepared job's project, and the
// preview. Failures: "Orphaned retained text cannot be dropped by native lettering; existing project
// retained", kGlyphMergeInconsistent, the order tree's, the retained preparation's, "Missing
// retained text preparation", the composition's and the policy reader's, "Missing glyph record
// order", "Glyph order encoding failed", "Missing glyph layers order", "Missing prior glyph owner
// order", the geometry check's, kGlyphCancelled, the size catalog's.
std::expected<GlyphPreview, std::string> merge_owned_glyphs(const PreparedGlyphJob& prepared,
                                                            nlohmann::json new_stones, nlohmann::json audit,
                                                            const CancelFlag& cancel);

}  // namespace corv
