#pragma once
// The Text Studio layer stage: the page's editable lettering draft checked so the layer can be
// edited again, and the lettering the page rendered turned into stones by the owned raster
// generation, whose exact result is checked and converted.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "owned/owned_generation_core.hpp"
#include "scatter/scatter_stone.hpp"
#include "studio/studio_records.hpp"

namespace corv {

inline constexpr std::string_view kInvalidLetteringDraft = "Invalid lettering draft";
inline constexpr std::string_view kCheckLetteringDraft =
    "Check the lettering draft and physical frame; added radial effects are not supported yet.";
inline constexpr std::string_view kMissingEditableLetters = "Missing editable letters.";
inline constexpr std::string_view kInvalidLetterIdentity = "Invalid letter identity.";
inline constexpr std::string_view kInvalidLetterSettings = "Invalid individual letter settings.";
inline constexpr std::string_view kLetteringPrecisionFailed = "Native lettering precision check failed.";
inline constexpr std::string_view kMissingLetteringColors = "Missing native lettering colors.";
inline constexpr std::string_view kUnsupportedLetteringSize = "Unsupported lettering size.";
inline constexpr std::string_view kNoLetteringHolesFit = "No lettering holes fit.";
inline constexpr std::string_view kMissingLetteringColor = "Missing native lettering color.";

// The stones of a Text Studio layer in a design of width x height mm with the working gap `gap`, in
// the generation's order; `engines` are the generation engines the owned raster generation runs.
std::expected<std::vector<ScatterStone>, std::string> run_text_studio_layer(const StudioLettering& settings,
                                                                            const StudioRaster& raster, double width,
                                                                            double height, double gap,
                                                                            const CancelFlag& cancel,
                                                                            const GenerationEngines& engines);

// The draft's checks alone: one the studio can keep and open again in a frame of width x height mm.
std::expected<void, std::string> check_text_studio_draft(const nlohmann::json& draft, double width, double height);

// A raster generation's result as the layer's stones of studio size `size`: the exact check passed,
// colours from its palette in lower case, centres on the 0.0001 mm grid.
std::expected<std::vector<ScatterStone>, std::string> text_studio_result_stones(const nlohmann::json& result,
                                                                                std::string_view size);

}  // namespace corv
