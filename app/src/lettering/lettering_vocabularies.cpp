#include "lettering/lettering_vocabularies.hpp"

#include "common/json.hpp"

namespace corv {

std::expected<LetteringMode, std::string> read_lettering_mode(const nlohmann::json& v, RepeatCursor) {
    return read_enum<LetteringMode>(v, kLetteringModeNames, NameIndex::names_or_index);
}

std::expected<LetteringAlignment, std::string> read_lettering_alignment(const nlohmann::json& v, RepeatCursor) {
    return read_enum<LetteringAlignment>(v, kLetteringAlignmentNames, NameIndex::names_or_index);
}

std::expected<LetteringLayout, std::string> read_lettering_layout(const nlohmann::json& v, RepeatCursor) {
    return read_enum<LetteringLayout>(v, kLetteringLayoutNames, NameIndex::names_or_index);
}

std::expected<StudioTextPosition, std::string> read_studio_text_position_name(const nlohmann::json& v, RepeatCursor) {
    return read_enum<StudioTextPosition>(v, kStudioTextPositionNames, NameIndex::names_or_index);
}

std::expected<GlyphJobOperation, std::string> read_glyph_job_operation(const nlohmann::json& v, RepeatCursor) {
    return read_enum<GlyphJobOperation>(v, kGlyphJobOperationNames, NameIndex::names_or_index);
}

}  // namespace corv
