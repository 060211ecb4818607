#pragma once
// Recolouring or removing one retained text object of a mixed project, for the project edit action
// "text". The lettering decisions are the text cores': the text preservation core says which stones
// and objects a removal keeps and gives each text object's recoloured (or reused) stones, and the
// text composition core assembles them with the plain stones under the project's colour budget.
// What is left here is bookkeeping that keeps the document, its member order and the text owner
// records consistent.
//
// The edit works on copies of the captured context and never writes a session: its caller commits
// the document and order it answers as one undoable change.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.hpp"

#include "common/job_registry.hpp"
#include "common/order_tree.hpp"
#include "document/activation_context.hpp"
#include "lettering/text_edit_intent.hpp"

namespace corv {

inline constexpr std::size_t kMaxTextEditSnapshotBytes = 16'000'000;
inline constexpr std::string_view kTextEditCancelled = "Native retained text edit cancelled";

// The edited project. An edit that changes nothing (no text object has the id, or a recolour to the
// colour the object already has, written the same way) answers the context's own document and
// order, shared.
struct OwnedTextEdit {
    std::shared_ptr<const nlohmann::json> document;
    ProjectOrderTree order;
};

// The intent applied to the context's document. Common refusals, in check order: the cancel
// sentence, "Native text editing currently requires its retained mixed envelope", the writer's,
// "Native text edit snapshot exceeds16MB", the save validation's, "Invalid retained text objects",
// "Missing retained text records", "Missing retained text palette", "Invalid native text
// identity", "Choose a six-digit text color" (recolour), the preservation core's "delete",
// "Missing native text point order", "Missing native text spec order", the order tree's. A removal
// then answers "Missing native text deletion projection", "Missing native text object projection"
// or "Invalid native text projection index"; a recolour "Restore excluded artwork before native
// text recoloring", "Invalid native text spec", the signature's, the preservation core's "prepare",
// "This text needs native glyph regeneration; existing artwork retained", "Missing native prepared
// text", the composition core's and the colour policy reader's, "Native text edit cannot drop or
// add stones", "Missing native text layer order", "Invalid native text palette result", "Missing
// text owner", "Invalid native text physics", "Native text recolor cannot change owner sizing;
// native glyph regeneration is required". Both end with the cancel sentence, the writer's and the
// save validation's on the new document. The flag is handed to every core call.
std::expected<OwnedTextEdit, std::string> apply_owned_text_edit(const ActivationContext& context,
                                                               const TextEditIntent& intent,
                                                               const CancelFlag& cancel);

// 5 to 80 bytes: "t65-" and then only '-', '0'-'9' and 'a'-'z'.
bool acceptable_text_identity(std::string_view id);

// '#' and six hexadecimal digits of either case.
bool acceptable_text_color(std::string_view hex);

}  // namespace corv
