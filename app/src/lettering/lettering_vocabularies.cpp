/*
 * Reads a glyph job operation by exact name or 0-based index, so 1 means chunk.
 */
#include "lettering/lettering_vocabularies.hpp"

#include "common/json.hpp"

namespace corv {

std::expected<GlyphJobOperation, std::string> read_glyph_job_operation(const nlohmann::json& v, RepeatCursor) {
    return read_enum<GlyphJobOperation>(v, kGlyphJobOperationNames, NameIndex::names_or_index);
}

}  // namespace corv
