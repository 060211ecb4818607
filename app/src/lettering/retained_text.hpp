#pragma once
// The retained lettering of a mixed project when an owned job rebuilds the rest of it, and the
// routines every host-side caller of the two text cores shares: the physical signature of a text
// object (the physical settings its stones were made under), the text stones of a stone list, the
// core requests with their undefined-value token, and the preparation that asks the text
// preservation core whether each text object's stones can be carried into the rebuilt project
// exactly as they are.
//
// Everything here reads the job's captured context and never changes it.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"

#include "common/job_registry.hpp"
#include "document/activation_context.hpp"
#include "lettering/text_composition.hpp"

namespace corv {

inline constexpr std::size_t kMaxRetainedTextObjects = 12;

inline constexpr std::string_view kRetainedTextCancelled = "Retained native text preparation cancelled";
// A retained document whose base holds no stone list.
inline constexpr std::string_view kMissingRetainedTextRecords = "Missing retained text records";
inline constexpr std::string_view kInvalidRetainedTextObjects = "Invalid saved text preparation objects";
inline constexpr std::string_view kRetainedTextNeedsGlyphs =
    "Original Image Colors needs native glyph regeneration for this text; existing project retained";
// The token of the retained preparation's core requests: its values come from the stored document.
inline constexpr std::string_view kRetainedPreparationToken = "00000000-0000-4000-8000-000000000163";

// Copies of the stones that are objects with a truthy "text65", in list order; anything else, and a
// value that is not an array, gives fewer (or no) entries.
nlohmann::json list_retained_owner_points(const nlohmann::json& stones);

// Nothing, or kRetainedTextCancelled once the flag is raised.
std::expected<void, std::string> check_retained_preparation_cancelled(const CancelFlag& cancel);

// The hole diameter a calibrated text owner records beside its diameter: both rounded to whole
// 0.0001 mm before they are added, so the sum is exact on the grid; null for anything not a number or
// a sum that is not finite.
nlohmann::json text_owner_hole_diameter(const nlohmann::json& diameter, const nlohmann::json& allowance);

// "Retained text preparation refused: " followed by the cause.
std::string refuse_retained_text(std::string_view cause);

// The JSON text of [width, height, D, H, gap, density, spaceX, spaceY] a text object's stones were
// made under, written with ECMAScript numbers (2.0 as "2") exactly as the page's JSON.stringify
// writes its own lettering's; a member the options lack is null. The stone size comes from the
// object's truthy "stoneSize70a", its owner record's truthy "size", else the options' "size"; the
// allowance H from "holeExtra70a", the owner's "holeExtra", else the options' (the first present
// and not null); D is the nominal diameter of the size, or under the nominal catalog the owner's
// calibrated "diameter70s" where the owner is of that size. Failures: "Missing retained text
// identity", "Unsupported retained text owner size", "Unknown temporary text catalog", "Invalid
// retained text calibration", "Invalid retained text allowance", "Unsupported text calibration
// precision", the stone-size catalog's sentences, the writer's.
std::expected<std::string, std::string> retained_text_physical_signature(const ActivationContext& context,
                                                                         const nlohmann::json& object);

// The text preservation core run in the calling task on {schema 1, "text-preservation-g137-v1",
// a token no marker of `input` uses, operation, input}: the reply's "out" (null when it has none),
// or the core's sentence unchanged.
std::expected<nlohmann::json, std::string> run_text_preservation_operation(std::string_view operation,
                                                                          nlohmann::json input,
                                                                          const CancelFlag& cancel);

// The text composition core's request {schema 1, "text-composition-g135-v1", a token no marker of
// `input` uses, operation, input}; the caller runs the core with it and reads "out".
CompositionRequest new_text_composition_context(std::string_view operation, nlohmann::json input);

// The preservation "prepare" input's "clusters": the source's colour clusters when they are a
// list, else an empty list (the core requires a list; a project without a source has none).
nlohmann::json retained_text_clusters(const nlohmann::json& document);

// One prepared row per text object of the document's "typography"."objects", in that order, each
// the stored stones of its text (every point owned by the text) when the text preservation core
// says they can be reused unchanged. Failures, in check order: kRetainedTextCancelled,
// kInvalidRetainedTextObjects (not an array, or more than twelve; an empty list answers the empty
// list at once), "Missing retained text spec order", the writer's, "Invalid text spec JSON",
// "Missing retained text records", the signature's, "Retained text preparation refused: " + the
// core's sentence, kRetainedTextNeedsGlyphs (the core would recolour or rebuild a text), "Missing
// native reusable text rows", kRetainedTextCancelled at the end. The context is only read.
std::expected<nlohmann::json, std::string> prepare_retained_text(const ActivationContext& context,
                                                                 const CancelFlag& cancel);

}  // namespace corv
