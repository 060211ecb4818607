#pragma once
// The lettering vocabularies: the member names of every lettering record in declaration order (also
// the order of a record's array form) and the enumerations with their values in index order. Names
// match exactly, case included. An enumeration value is its exact name or its 0-based index; a
// refusal lists the expected names in the order below. The enumerations of the studio's lettering
// settings (mode, layout, alignment, text position) and the glyph jobs' parameter names stand with
// the studio's records, whose readers use them.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/typed_reader.hpp"

namespace corv {

// ---- record members ----
inline constexpr std::array<std::string_view, 9> kTextFrameRequestKeys = {
    "schema", "algorithm", "operation", "physical", "spec", "boxes", "width", "height", "edgeAlpha"};
inline constexpr std::array<std::string_view, 5> kFrameSpecKeys = {"font", "x", "y", "co", "si"};
inline constexpr std::array<std::string_view, 8> kLetteringSpecKeys = {"id", "text", "font", "size",
                                                                       "x",  "y",    "co",   "si"};
inline constexpr std::array<std::string_view, 6> kLineBoxKeys = {"text", "inkHeight", "left", "right", "top", "bottom"};
inline constexpr std::array<std::string_view, 4> kGlyphBoxKeys = {"left", "right", "top", "bottom"};
inline constexpr std::array<std::string_view, 6> kGlyphKeys = {"char", "line",     "index",
                                                               "box",  "advanceMM", "inkHeightMM"};
inline constexpr std::array<std::string_view, 7> kGlyphStudyRequestKeys = {"schema", "algorithm", "width",   "height",
                                                                           "alpha",  "physical",  "baseline"};
// The `setting` member of the unified studio's intent.
inline constexpr std::array<std::string_view, 21> kStudioArtworkSettingKeys = {
    "width",      "height", "diameter",   "holeExtra", "gap",      "density", "detail",
    "threshold",  "edge",   "minFeature", "white",     "brightness", "contrast", "rotation",
    "scale",      "offsetX", "offsetY",   "cropL",     "cropR",    "cropT",   "cropB"};
// The metrics request of the owned glyph job.
inline constexpr std::array<std::string_view, 3> kGlyphMetricsRequestKeys = {"job", "boxes", "glyphs"};

// ---- enumerations ----
// The `operation` tag of the owned glyph job's request.
enum class GlyphJobOperation : std::uint8_t { begin, chunk, metrics, generate, apply, cancel };
inline constexpr std::array<std::string_view, 6> kGlyphJobOperationNames = {"begin",    "chunk", "metrics",
                                                                            "generate", "apply", "cancel"};

std::expected<GlyphJobOperation, std::string> read_glyph_job_operation(const nlohmann::json& v, RepeatCursor at = {});

}  // namespace corv
