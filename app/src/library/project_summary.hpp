#pragma once
// What the library shows of a project without opening it: its description (size, stone and colour
// counts, lettering, effects, mixed sizes, format) read from the document's body, its own name, and
// a 400 x 280 thumbnail of its stones on the panel's dark background. Takes no lock and touches no
// library file.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "library/library_item.hpp"

namespace corv {

inline constexpr std::uint32_t kProjectThumbnailWidth = 400;
inline constexpr std::uint32_t kProjectThumbnailHeight = 280;
inline constexpr std::uint32_t kProjectDrawingWidth = 368;
inline constexpr std::uint32_t kProjectDrawingHeight = 248;
inline constexpr std::size_t kMaxProjectEnvelopeDescents = 8;

struct ProjectSummary {
    ProjectMeta meta;
    std::optional<std::string> name;  // cleaned to 100 characters; present and empty when it cleans away
    std::string thumbnail_png;
    // The document read from the bytes, kept rather than released inside the summary: releasing a
    // large design's values costs about half of reading them, and a caller that answers the page
    // first releases them after its answer.
    std::shared_ptr<const nlohmann::json> document;
};

// Failures: the save validation's sentence, "Malformed project JSON", "Missing project body",
// "Project envelope nesting limit exceeded", "Missing stones array", "Missing layers array",
// "Missing width", "Missing height", "Missing diameter", and the stone-size, renderer and encoder
// sentences.
std::expected<ProjectSummary, std::string> summarize_project_for_library(std::string_view bytes);

// The steps after the save validation and the parse: the summary of a document the validation
// accepted under the save format id `extension`.
std::expected<ProjectSummary, std::string> summarize_project_document(const nlohmann::json& document,
                                                                      std::string extension);

struct ProjectStoneCounts {
    std::uint64_t stones = 0;
    std::uint64_t visible = 0;
    std::uint64_t colors = 0;  // distinct colour texts (ASCII case ignored) of layers with visible stones
};

// A stone's layer is its `color` when that is a non-negative integer, else layer 0; a stone on a
// hidden layer is skipped, one on a layer that does not exist is neither visible nor coloured.
ProjectStoneCounts count_project_stones(const nlohmann::json& stones, const nlohmann::json& layers);

// The drawing's size in pixels for a design of the given millimetres: scaled to fit 368 x 248,
// rounded half away from zero, anything not a number or below 1 made 1.
struct DrawingSize {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
};
DrawingSize project_drawing_size(double width_mm, double height_mm);

// The stones of a project body as the 400 x 280 thumbnail PNG. `mixed` (mixed-size settings, or
// null) gives every stone its own hole radius; without it every stone has the radius of
// (diameter + hole extra) / 2. Radii below 0.4 mm are drawn at 0.4 mm.
struct ProjectDrawing {
    double width_mm = 0;
    double height_mm = 0;
    double diameter = 0;
    double hole_extra = 0.2;
    const nlohmann::json* stones = nullptr;
    const nlohmann::json* layers = nullptr;
    const nlohmann::json* mixed = nullptr;
};
std::expected<std::string, std::string> render_project_thumbnail(const ProjectDrawing& drawing);

}  // namespace corv
