#pragma once
// Palette remap: moves the source-colour clusters of an image design onto the named stone colours
// the user allows and gives every stone that follows its cluster the cluster's new colour, without
// moving a stone. Without fidelity every cluster moves to the allowed colour nearest its source
// colour (squared Oklab distance, the earlier table row on a tie) and at most eight colours result;
// with fidelity manual and already allowed clusters keep their mapping, hand-set and protected
// stones keep their colour, and the budget comes from the settings' colour mode.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <span>

#include "color/oklab.hpp"
#include "common/json.hpp"
#include "common/typed_reader.hpp"

namespace corv {

inline constexpr std::string_view kPaletteRemapAlgorithm = "manual-palette-remap-r10-v1";
inline constexpr std::size_t kPaletteRemapMaxStones = 50'000;
inline constexpr std::size_t kPaletteRemapMaxLayers = 256;
inline constexpr std::size_t kPaletteRemapMaxClusters = 8;

// All six members required; any other member is refused (a repeated member keeps its last value).
struct PaletteRemapRequest {
    std::uint32_t schema = 0;
    std::string algorithm;
    bool fidelity = false;
    SharedJson stones;
    SharedJson layers;
    SharedJson settings;
};

std::expected<PaletteRemapRequest, std::string> read_palette_remap_request(const nlohmann::json& v,
                                                                           RepeatCursor at = {});

// The position of the row nearest to `source` by squared Oklab distance, (ΔL² + Δa²) + Δb²; a later
// row replaces the best so far only when strictly nearer, so a tie goes to the earlier row. `rows`
// is not empty.
std::size_t nearest_remap_row(const Oklab& source, std::span<const Oklab> rows);

// {algorithm, clusters, hexes} or the failure sentence.
std::expected<nlohmann::json, std::string> remap_palette_r10(const PaletteRemapRequest& request);

}  // namespace corv
