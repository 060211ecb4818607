#pragma once
// The protected source model of a Smart Repair session: the artwork's outline paths traced from
// its mask, and, when the page's colour groups are usable and pixels were uploaded, a label plane
// giving each pixel's source colour group, with the tables that tie groups to layout layers.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/job_registry.hpp"
#include "color/oklab.hpp"
#include "common/json.hpp"
#include "repair/repair_math.hpp"
#include "repair/smart_repair_settings.hpp"

namespace corv {

inline constexpr std::uint64_t kMaxRepairSourcePixels = 4000000;
inline constexpr std::size_t kMaxRepairSourceLayers = 256;
inline constexpr std::size_t kRepairColorCacheLimit = 4096;

// `mask` one byte per pixel (non-zero inside), `pixels` red, green, blue, alpha per pixel when
// uploaded; `scatter_layers` the ids of the studio layers whose stones were scattered around the
// ink (see held_to_ink). Failures: the settings sentences, "SmartRepair source dimensions/layers
// exceed supported limits", "Unsupported Smart Repair setting: <key>", the tracing sentences,
// "Incomplete SmartRepair source pixels", "Smart Repair cancelled".
std::expected<SmartRepairSource, std::string> prepare_smart_repair_source(
    std::uint64_t width, std::uint64_t height, std::span<const std::uint8_t> mask,
    std::optional<std::span<const std::uint8_t>> pixels, const nlohmann::json& options,
    std::span<const nlohmann::json> layers, const nlohmann::json& color_settings, const CancelFlag& cancel,
    std::span<const std::string> scatter_layers = {});

// Whether the source's ink bounds the stone: every stone but one the studio laid in one of the
// interior's scatter layers (its "layerRR06"). Without a traced interior there is no ink to hold
// a stone to, and the frame alone judges it.
bool held_to_ink(const SourceInterior* interior, const nlohmann::json& stone);

// Per pixel 0, or 1 + the group whose Oklab colour is nearest: pixels outside the mask, with alpha
// below 49, or (with the options' "ignoreWhite") at or above "white" in every channel keep 0.
// Polls the settings' cancel flag every 1,024 pixels ("Smart Repair cancelled").
std::expected<std::vector<std::uint8_t>, std::string> label_repair_source_pixels(std::span<const std::uint8_t> mask,
                                                                 std::span<const std::uint8_t> pixels,
                                                                 const std::vector<Oklab>& groups,
                                                                 const SmartRepairSettings& settings);

// "#" and six hexadecimal digits in either case.
std::optional<std::array<std::uint8_t, 3>> parse_repair_hex_color(const nlohmann::json& value);
// 2 to 8 objects with distinct string "id"s and readable "sourceHex" and "mappedHex".
bool validate_color_clusters(std::span<const nlohmann::json> groups);
std::vector<Oklab> cluster_source_oklab(std::span<const nlohmann::json> groups);
std::vector<nlohmann::json> collect_cluster_ids(std::span<const nlohmann::json> groups);
// Per group, the first visible layer whose "color" matches "mappedHex" without regard to case; -1
// when none does.
std::vector<std::int64_t> map_clusters_to_layers(std::span<const nlohmann::json> groups,
                                                 std::span<const nlohmann::json> layers);
// The layers the stage draws as hidden (layer_is_hidden), ascending.
std::vector<std::uint64_t> hidden_layer_indices(std::span<const nlohmann::json> layers);

}  // namespace corv
