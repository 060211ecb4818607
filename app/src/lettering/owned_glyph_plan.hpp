#pragma once
// The plan of an owned glyph job: whether typed lettering may become owned stones of an open mixed
// project (a new text object, or a rebuild of one it already holds), what exactly will be built
// (the text object, its owner record, the design options the page renders under and the raster
// size), and the frame check of the page's measured line boxes against that plan, made when the
// page sends its measurements and again on the uploaded raster.
//
// Everything here works on the job's own copies and takes no lock.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "common/job_registry.hpp"
#include "document/activation_context.hpp"
#include "studio/glyph_params.hpp"

namespace corv {

inline constexpr std::size_t kMaxGlyphTextObjects = 12;
inline constexpr std::size_t kMaxGlyphTextUnits = 100;  // UTF-16 units, as the page counts them
inline constexpr std::size_t kMaxGlyphLines = 4;
inline constexpr std::uint64_t kMaxGlyphRasterSide = 1601;
inline constexpr std::uint64_t kMaxGlyphRasterPixels = 3'000'000;
inline constexpr std::size_t kMaxGlyphSnapshotBytes = 16'000'000;

inline constexpr std::string_view kGlyphCancelled = "Native retained glyph generation cancelled";
inline constexpr std::string_view kGlyphParamsRefused =
    "Native fresh text currently supports up to four bounded lines of supported Latin lettering";
inline constexpr std::string_view kGlyphGapRefused =
    "Saved gap is below the selected stone spacing minimum; adjust it before native lettering";

// What begin prepared from the project, carried by the job until generation.
struct PreparedGlyphJob {
    ActivationContext context;  // the captured session context, unchanged
    nlohmann::json spec;        // the text object as it will stand in typography.objects
    nlohmann::json options;     // the design options the lettering is rendered and filled under
    nlohmann::json mixed;       // the document's mixed record with the text's owner record set
    std::uint64_t raster_width = 0;
    std::uint64_t raster_height = 0;
};

// The twelve bundled fonts, the three alignments and a finite spacing from -5 to 20 mm.
bool is_supported_glyph_style(std::string_view font, std::string_view align, double spacing);

// The first element of `list` that is an object whose `id` is the text `id`.
const nlohmann::json* find_text_object_by_id(const nlohmann::json& list, std::string_view id);

// Copies of the stones whose `text65` equals the object's `id` (a missing member counts as null),
// in order.
nlohmann::json collect_text_object_stones(const nlohmann::json& stones, const nlohmann::json& object);

// Whether some stone has a truthy `size70a`.
bool any_stone_size_override(const nlohmann::json& stones);

// The plan of a job on the captured context (taken over). Refusals, in check order: "Fresh native
// text requires a retained mixed project", the writer's, "Native glyph snapshot exceeds16MB", the
// save validation's, "Missing retained glyph records", "Missing retained glyph palette", "Retained
// glyph palette needs explicit color visibility", the hole radii's, "Native text object limit
// reached", for a rebuild "Choose an existing retained text object", "Retained text has missing
// circles or per-stone size overrides; restore or remove those explicitly before rebuilding", "No
// lettering geometry change requested; use native recolor to preserve existing circles", "Native
// rebuilding supports bundled fonts, bounded spacing and rotation only", the text preservation
// core's; then "Restore excluded artwork before native glyph creation", kGlyphParamsRefused,
// "Missing native text owners", "Retained owner limit reached; unused-owner cleanup is not yet
// migrated", "Native text identity unavailable", the signature's, "Invalid native text physical
// settings", kGlyphGapRefused, "Missing glyph width", "Missing glyph height", "Unsupported native
// glyph raster dimensions".
std::expected<PreparedGlyphJob, std::string> prepare_glyph_begin(ActivationContext context, const Params& params,
                                                                 const std::optional<std::string>& id);

// The begin reply: the plan the page renders from.
nlohmann::json glyph_plan_reply(const PreparedGlyphJob& prepared, std::uint64_t job);

// The lines of the text object's `text` (split at every line feed; a trailing one gives a last, empty
// line), matched one to one by boxes whose `text` is the same text byte for byte.
bool match_line_boxes(const nlohmann::json& spec, const nlohmann::json& boxes);

// (cos, sin) of the text object's `rotation` in degrees, through the deterministic trigonometry. An
// object without a numeric rotation, or one beyond the trigonometry's range, gives NaN.
std::pair<double, double> spec_rotation_axes(const nlohmann::json& spec);

// kGlyphCancelled once the flag is raised.
std::expected<void, std::string> check_glyph_generation_cancelled(const CancelFlag& cancel);

// The frame check of the page's line boxes against the plan: "logical" at the metrics step (no
// edge alpha), "full" on the uploaded raster with the alpha of its border pixels. Failures:
// kGlyphCancelled, "Native text metrics mismatch", "Invalid native glyph preflight metrics", the
// check's own sentences, the check's refusal, "Native glyph preflight refused".
std::expected<void, std::string> preflight_owned_glyphs(const PreparedGlyphJob& prepared, nlohmann::json boxes,
                                                        std::vector<std::uint8_t> edge_alpha,
                                                        std::string_view operation, const CancelFlag& cancel);

}  // namespace corv
