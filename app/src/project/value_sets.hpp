#pragma once
// Named setting values read from JSON: stone size names, the portrait's two sizes, spacing presets
// and colour origins. A value is its exact name (case-sensitive, no trimming), or an object whose
// only member is the name with the value null; a name outside the set is refused with the list of
// the set's names in their order, any other kind with "expected string or map".

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/stone_sizes.hpp"
#include "common/typed_reader.hpp"

namespace corv {

enum class PortraitStoneSize : std::uint8_t { SS6, SS10 };
enum class SpacingPreset : std::uint8_t { Tight, Classic, Standard, Open };
enum class ColorOrigin : std::uint8_t { Legacy, Original };

inline constexpr std::array<std::string_view, 2> kPortraitStoneSizeNames = {"SS6", "SS10"};
inline constexpr std::array<std::string_view, 4> kSpacingPresetNames = {"tight", "classic", "standard", "open"};
inline constexpr std::array<std::string_view, 2> kColorOriginNames = {"legacy", "original"};

nlohmann::json stone_size_value(StoneSizeName s);
nlohmann::json color_origin_value(ColorOrigin c);

std::expected<StoneSizeName, std::string> read_stone_size_name(const nlohmann::json& v, RepeatCursor at = {});
std::expected<PortraitStoneSize, std::string> read_portrait_stone_size(const nlohmann::json& v, RepeatCursor at = {});
std::expected<SpacingPreset, std::string> read_spacing_preset(const nlohmann::json& v, RepeatCursor at = {});
std::expected<ColorOrigin, std::string> read_color_origin(const nlohmann::json& v, RepeatCursor at = {});

}  // namespace corv
