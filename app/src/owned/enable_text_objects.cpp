#include "owned/enable_text_objects.hpp"

#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>

#include "common/json.hpp"

#include "common/color_text.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_fields.hpp"
#include "common/json_reader.hpp"
#include "common/utf8_text.hpp"

namespace corv {
namespace {

using nlohmann::json;

// The font identities the program is built with, kept as the text of a JSON array: the list the
// page offers and the one a retained object is held to.
constexpr std::string_view kCompiledTextFonts =
    R"(["sans","sansbold","barlowcondensed","bebasneue","lora","cormorantgaramond","cinzel","breeserif",)"
    R"("pacifico","greatvibes","dancingscript","lorabold","fredoka","baloo2","dynapuff","rubikbubbles",)"
    R"("bungeeshade","graduate","anton","permanentmarker","rye","pirataone","creepster","chewy","monoton",)"
    R"("righteous","sairastencilone","bungeeoutline","patrickhand","pressstart2p","limelight","montserrat"])";

constexpr std::size_t kMaxTextScalars = 100;
constexpr std::size_t kMaxTextLines = 4;

bool is_blank_scalar(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
           cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
}

// Texts come from the strict reader, so they are valid UTF-8.
bool lettering_fits(std::string_view text) {
    std::size_t scalars = 0;
    std::size_t line_feeds = 0;
    bool visible = false;
    for_each_code_point(text, [&](std::uint32_t cp) {
        if (cp == '\n') ++line_feeds;
        if (!is_blank_scalar(cp)) visible = true;
        ++scalars;
    });
    return visible && scalars <= kMaxTextScalars && line_feeds + 1 <= kMaxTextLines;
}

bool identity_fits(std::string_view id) {
    if (id.size() < 5 || id.size() > 80 || !id.starts_with("t65-")) return false;
    for (const char c : id.substr(4)) {
        if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
    }
    return true;
}

}  // namespace

std::expected<void, std::string> read_enable_text_objects(const json& object) {
    const std::string* id = object.is_object() ? string_member(object, "id") : nullptr;
    if (id == nullptr) return fail("Missing text owner identity");
    const auto fonts = read_json(kCompiledTextFonts);
    if (!fonts || !fonts->is_array()) return fail("Invalid compiled text font identities");
    const std::string* text = string_member(object, "text");
    if (text == nullptr) return fail("Missing text owner content");

    const std::string* font = string_member(object, "font");
    const std::string* align = string_member(object, "align");
    bool known_font = false;
    if (font != nullptr) {
        for (const json& name : *fonts) known_font = known_font || (name.is_string() && name == *font);
    }
    const bool owner_ok = identity_fits(*id) && lettering_fits(*text) && known_font && align != nullptr &&
                          (*align == "left" || *align == "center" || *align == "right");
    if (!owner_ok) return fail("Invalid retained editable text owner");

    const std::string* color = string_member(object, "color");
    const bool geometry_ok = color != nullptr && is_hex_color(*color) && number_within(object, "size", 1, 250) &&
                             number_within(object, "x", -600, 1200) && number_within(object, "y", -600, 1200) &&
                             number_within(object, "spacing", -2, 20) && number_within(object, "rotation", -180, 180);
    if (!geometry_ok) return fail("Invalid retained text geometry metadata");
    return {};
}

}  // namespace corv
