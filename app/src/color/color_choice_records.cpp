/*
 * Turns the names and keys of small colour records into enum values, parameters or key indexes.
 * The three key functions share key_index and differ only in the list they pass, so an embedding
 * reader can switch on the index and read the value itself.
 */
#include "color/color_choice_records.hpp"

#include <span>

#include "common/json.hpp"

namespace corv {

namespace {

// Takes names only, unlike read_color_mode_value, which also accepts a position.
std::expected<OwnedColorMode, std::string> read_owned_color_mode(const nlohmann::json& v, RepeatCursor) {
    return read_enum<OwnedColorMode>(v, kOwnedColorModeNames);
}

const RecordDecl<OwnedColorParams, 2> kParams{
    "Params",
    {field<&OwnedColorParams::mode, read_owned_color_mode>("mode"), field<&OwnedColorParams::cap, read_u64>("cap")}};

std::expected<std::size_t, std::string> key_index(std::string_view key, std::span<const std::string_view> keys) {
    // The index is the place in the array, so "hex" gives 1 for a recolour edit; reordering a key
    // array changes what its callers receive.
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == key) return i;
    return std::unexpected(unknown_field(key, keys));
}

}  // namespace

std::expected<ColorModeValue, std::string> read_color_mode_value(const nlohmann::json& v, RepeatCursor) {
    // Both "auto" and position 1 give ColorModeValue::automatic.
    return read_enum<ColorModeValue>(v, kColorModeValueNames, NameIndex::names_or_index);
}

std::expected<OwnedColorParams, std::string> read_owned_color_params(const nlohmann::json& v, RepeatCursor at) {
    // This record's type refusal names its element count, unlike the walker's own.
    if (!v.is_object() && !json_is_array(v)) return std::unexpected(invalid_type(v, "struct Params with 2 elements"));
    return kParams.read(v, at);
}

std::expected<std::size_t, std::string> recolor_edit_key(std::string_view key) {
    return key_index(key, kRecolorEditKeys);
}
std::expected<std::size_t, std::string> studio_recolor_key(std::string_view key) {
    return key_index(key, kStudioRecolorKeys);
}
std::expected<std::size_t, std::string> owned_generation_begin_key(std::string_view key) {
    return key_index(key, kOwnedGenerationBeginKeys);
}

}  // namespace corv
