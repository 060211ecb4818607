#pragma once
// Composed Scatter effect layers turned into the pieces a unified document stores: stone objects
// owned by their hole size, colour rows, the mixed-size records of the sizes used and one summary
// per layer. Every layer and hole is checked again for the exact form the composition writes, since
// the array may come from anywhere.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corv {

inline constexpr std::string_view kInvalidScatterLayers = "Invalid native Scatter layers.";
inline constexpr std::string_view kInvalidScatterIdentity = "Invalid native Scatter identity.";
inline constexpr std::string_view kInvalidScatterLayer = "Invalid native Scatter layer.";
inline constexpr std::string_view kInvalidScatterVisibility = "Invalid Scatter visibility.";
inline constexpr std::string_view kMissingScatterHoles = "Missing native Scatter holes.";
inline constexpr std::string_view kScatterHoleLimit = "Composition exceeds the native hole limit.";
inline constexpr std::string_view kScatterPrecisionChanged = "Scatter precision changed.";
inline constexpr std::string_view kUnsupportedScatterRadius = "Unsupported native Scatter radius.";
inline constexpr std::string_view kInvalidScatterColor = "Invalid native Scatter color.";

// {stones, palette, owners, layers} for the layers of compose_scatter_effect, given how many stones
// and colour rows the document already holds: stone `color` indices count on from the document's
// rows, layer ids are layer-1 to layer-4 and hole ids "s70a-rr06-<layer id>-<index>". The document
// never holds more than 50,000 stones after the merge. The first refusal is the only result.
std::expected<nlohmann::json, std::string> convert_effect_layers(const nlohmann::json& layers,
                                                                 std::uint64_t base_stone_count,
                                                                 std::uint64_t base_row_count);

}  // namespace corv
