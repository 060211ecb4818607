#pragma once
// Manual recolour: the plan that gives the selected stones one colour under the eight-colour rule,
// without moving a stone. The plan names the layers that stay in use, whether the colour joins an
// existing visible layer, is appended, or is written over a layer the selection empties, and every
// stone's new palette index; the caller applies it (the page, or the project document's "recolor"
// edit, which calls this directly with a flag of its own).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/exclusive_jobs.hpp"
#include "common/job_registry.hpp"
#include "common/typed_reader.hpp"

namespace corv {

inline constexpr std::string_view kManualRecolorAlgorithm = "manual-color-g140-v1";
inline constexpr std::size_t kManualRecolorMaxStones = 50'000;
inline constexpr std::size_t kManualRecolorMaxLayers = 256;

// All six members required; any other member is refused (a repeated member keeps its last value).
struct ColorSelectionRequest {
    std::uint32_t schema = 0;
    std::string algorithm;
    std::vector<std::uint64_t> colors;  // palette index of every stone
    SharedJson layers;                  // the palette layers, as sent
    std::vector<std::uint64_t> selected;
    std::string hex;
};

std::expected<ColorSelectionRequest, std::string> read_color_selection_request(const nlohmann::json& v,
                                                                               RepeatCursor at = {});

// The page command's job sentences: one recolour at a time, listed under the page's job id.
inline constexpr ExclusiveJobTexts kManualRecolorJobTexts = kEditorJobTexts;

// The recolour plan {schema, algorithm, sourceCount, selected, hex, noop, keep, target, append,
// replace, colors}, or the failure sentence ("Manual recolor cancelled" when the flag is seen).
std::expected<nlohmann::json, std::string> recolor_manual_g140(ColorSelectionRequest request,
                                                               const CancelFlag& cancel);

}  // namespace corv
