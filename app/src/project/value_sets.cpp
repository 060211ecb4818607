/*
 * Turns named settings into JSON strings and back. The writers produce a value's name, while the
 * readers pass the JSON value and the matching name table to read_enum and ignore their cursor
 * argument.
 */
#include "project/value_sets.hpp"

#include "common/json.hpp"

namespace corv {

using json = nlohmann::json;

json stone_size_value(StoneSizeName s) { return json(std::string(stone_size_text(s))); }

// The enumerator's number is the index into kColorOriginNames, so the two must keep one order:
// Original is 1 and gives "original".
json color_origin_value(ColorOrigin c) { return json(std::string(kColorOriginNames[static_cast<std::size_t>(c)])); }

std::expected<StoneSizeName, std::string> read_stone_size_name(const json& v, RepeatCursor) {
    return read_enum<StoneSizeName>(v, kStoneSizeNames);
}

std::expected<PortraitStoneSize, std::string> read_portrait_stone_size(const json& v, RepeatCursor) {
    return read_enum<PortraitStoneSize>(v, kPortraitStoneSizeNames);
}

std::expected<SpacingPreset, std::string> read_spacing_preset(const json& v, RepeatCursor) {
    return read_enum<SpacingPreset>(v, kSpacingPresetNames);
}

std::expected<ColorOrigin, std::string> read_color_origin(const json& v, RepeatCursor) {
    return read_enum<ColorOrigin>(v, kColorOriginNames);
}

}  // namespace corv
