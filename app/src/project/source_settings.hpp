#pragma once
// Readers of the conversion settings of a raster source and of the source preparation request (the
// records themselves and their validation stand with the source preparation), the value sets of the
// same vocabulary, and the contract check of an upload declaration. The studio's lettering image
// (StudioRaster) is read with the studio's records.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "artwork/source_request.hpp"
#include "common/typed_reader.hpp"
#include "common/physical_settings.hpp"

namespace corv {

enum class ConversionMode : std::uint8_t { Fill, Silhouette, Outline, Contour };
enum class Foreground : std::uint8_t { Artwork, Stencil };
enum class OutlineColor : std::uint8_t { Source, Single };
enum class BooleanSetting : std::uint8_t { Invert, IgnoreWhite };
enum class TextOverlap : std::uint8_t { Preserve, Replace, Clear };

inline constexpr std::array<std::string_view, 4> kConversionModeNames = {"fill", "silhouette", "outline", "contour"};
inline constexpr std::array<std::string_view, 2> kForegroundNames = {"artwork", "stencil"};
inline constexpr std::array<std::string_view, 2> kOutlineColorNames = {"source", "single"};
inline constexpr std::array<std::string_view, 2> kBooleanSettingNames = {"invert", "ignoreWhite"};
inline constexpr std::array<std::string_view, 3> kTextOverlapNames = {"preserve", "replace", "clear"};

std::expected<SourceSettings, std::string> read_source_settings(const nlohmann::json& v, RepeatCursor at = {});
std::expected<SourcePreparationRequest, std::string> read_source_preparation_request(const nlohmann::json& v,
                                                                                     RepeatCursor at = {});

std::expected<ConversionMode, std::string> read_conversion_mode(const nlohmann::json& v, RepeatCursor at = {});
std::expected<Foreground, std::string> read_foreground(const nlohmann::json& v, RepeatCursor at = {});
std::expected<OutlineColor, std::string> read_outline_color(const nlohmann::json& v, RepeatCursor at = {});
std::expected<BooleanSetting, std::string> read_boolean_setting(const nlohmann::json& v, RepeatCursor at = {});
std::expected<TextOverlap, std::string> read_text_overlap(const nlohmann::json& v, RepeatCursor at = {});

// An upload declaration (its pixels follow in chunks): "Upload dimension overflow", "Unsupported
// source upload contract". Ranges and mode are checked when the upload is finished.
std::expected<void, std::string> validate_source_upload_declaration(const SourcePreparationRequest& r);

}  // namespace corv
