#include "lettering/complex_glyphs.hpp"

#include <string_view>

#include "common/json.hpp"

namespace corv {

namespace {

// All nineteen letters are ASCII, so a byte search cannot match inside a multi-byte character.
constexpr std::string_view kComplexCapitals = "ABDEGHKMNOPQRSUVWXY";

bool holds_complex_capital(const nlohmann::json& glyph) {
    if (!glyph.is_object()) return false;
    const auto ch = glyph.find("char");
    if (ch == glyph.end() || !ch->is_string()) return false;
    return ch->get_ref<const std::string&>().find_first_of(kComplexCapitals) != std::string::npos;
}

}  // namespace

const nlohmann::json* read_glyph_box_metrics(GlyphRecordCursor& cursor) {
    if (cursor.glyphs == nullptr || !cursor.glyphs->is_array()) return nullptr;
    const std::size_t n = cursor.glyphs->size();
    while (cursor.next < n) {
        const nlohmann::json& glyph = (*cursor.glyphs)[cursor.next++];
        if (holds_complex_capital(glyph)) return &glyph;
    }
    return nullptr;
}

}  // namespace corv
