#pragma once
// The page's nearest allowed palette colour: a source colour against at most 128 swatches, compared
// as squared distances in Oklab. Records refuse members they do not name.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/typed_reader.hpp"

namespace corv {

inline constexpr std::size_t kPaletteSwatchLimit = 128;
inline constexpr std::size_t kSwatchIdLimit = 128;
inline constexpr const char* kPaletteCountRefused = "Choose between one and 128 allowed colors";
inline constexpr const char* kPaletteHexRefused = "Expected a six-digit #RRGGBB hexadecimal color";
inline constexpr const char* kSwatchIdRefused = "Invalid swatch identifier";

struct PaletteSwatch {
    std::string id;
    std::string hex;
};

struct PaletteRequest {
    std::string source_hex;
    std::vector<PaletteSwatch> allowed;
};

struct PaletteChoice {
    std::size_t index = 0;
    std::string id;
    std::string hex;
};

std::expected<PaletteRequest, std::string> read_palette_request(const nlohmann::json& v, RepeatCursor at = {});

// Exactly "#" and six hexadecimal digits of either case: red, green, blue.
std::expected<std::array<std::uint8_t, 3>, std::string> parse_source_hex(std::string_view text);

// Every swatch is checked, also after an exact match; the first of equal distances wins.
std::expected<PaletteChoice, std::string> nearest_palette_color(const PaletteRequest& request);

// {"index":…,"id":…,"hex":…}
std::string palette_choice_json(const PaletteChoice& choice);

}  // namespace corv
