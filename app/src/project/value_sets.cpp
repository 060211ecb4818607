#include "project/value_sets.hpp"

#include <nlohmann/json.hpp>

namespace corv {

using json = nlohmann::json;

namespace {

template <class E, std::size_t N>
std::expected<E, std::string> read_set(const json& v, const std::array<std::string_view, N>& names) {
    auto i = read_name_variant(v, names);
    if (!i) return std::unexpected(std::move(i.error()));
    return static_cast<E>(*i);
}

}  // namespace

json stone_size_value(StoneSizeName s) { return json(std::string(stone_size_text(s))); }

json color_origin_value(ColorOrigin c) { return json(std::string(kColorOriginNames[static_cast<std::size_t>(c)])); }

std::expected<StoneSizeName, std::string> read_stone_size_name(const json& v, RepeatCursor) {
    return read_set<StoneSizeName>(v, kStoneSizeNames);
}

std::expected<PortraitStoneSize, std::string> read_portrait_stone_size(const json& v, RepeatCursor) {
    return read_set<PortraitStoneSize>(v, kPortraitStoneSizeNames);
}

std::expected<SpacingPreset, std::string> read_spacing_preset(const json& v, RepeatCursor) {
    return read_set<SpacingPreset>(v, kSpacingPresetNames);
}

std::expected<ColorOrigin, std::string> read_color_origin(const json& v, RepeatCursor) {
    return read_set<ColorOrigin>(v, kColorOriginNames);
}

}  // namespace corv
