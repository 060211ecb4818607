#pragma once
// The small records that carry a colour decision inside requests of other command families: the
// colour mode of a design, the parameters of an owned colours job, and the keys of the recolour edit,
// the studio's recolour intent and the start of an owned generation job.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/typed_reader.hpp"

namespace corv {

// The colour mode of a design, in this order.
enum class ColorModeValue : std::uint8_t { single, automatic, limited };
inline constexpr std::array<std::string_view, 3> kColorModeValueNames = {"single", "auto", "limited"};

// The name, or an object whose one member is the name with the value null or {}. Intent records of
// the page also give a value by its position.
std::expected<ColorModeValue, std::string> read_color_mode_value(const nlohmann::json& v, RepeatCursor at = {});

enum class OwnedColorMode : std::uint8_t { legacy, original };
inline constexpr std::array<std::string_view, 2> kOwnedColorModeNames = {"legacy", "original"};

// "struct Params with 2 elements"; both keys required.
struct OwnedColorParams {
    OwnedColorMode mode = OwnedColorMode::legacy;
    std::uint64_t cap = 0;
};

std::expected<OwnedColorParams, std::string> read_owned_color_params(const nlohmann::json& v, RepeatCursor at = {});

// Keys of the records whose values the embedding request reads itself: the key's index, or the
// reader's unknown-field text listing the record's keys.
inline constexpr std::array<std::string_view, 2> kRecolorEditKeys = {"selected", "hex"};
inline constexpr std::array<std::string_view, 2> kStudioRecolorKeys = {"layer", "color"};
inline constexpr std::array<std::string_view, 4> kOwnedGenerationBeginKeys = {"session", "revision", "color",
                                                                              "engine"};

std::expected<std::size_t, std::string> recolor_edit_key(std::string_view key);
std::expected<std::size_t, std::string> studio_recolor_key(std::string_view key);
std::expected<std::size_t, std::string> owned_generation_begin_key(std::string_view key);

}  // namespace corv
