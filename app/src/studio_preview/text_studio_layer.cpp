/*
 * Turns lettering that the page has already rendered into the stones of a layer, and decides
 * whether the editable draft behind it can be kept. run_text_studio_layer first checks the draft,
 * then the raster's limits, decodes the pixels, runs the generation and passes its result to
 * text_studio_result_stones. The first failure ends the run and its message goes back to the
 * caller, so stones come back only as a complete list. The draft and the pixels are not compared
 * with each other here; the stones come from the pixels alone.
 */
#include "studio_preview/text_studio_layer.hpp"

#include <cmath>
#include <set>

#include "common/base64.hpp"
#include "common/color_text.hpp"
#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/json.hpp"
#include "common/json_access.hpp"
#include "common/json_fields.hpp"
#include "common/json_number_reading.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/utf8_text.hpp"
#include "studio/studio_sizes.hpp"
#include "studio_preview/lettering_field.hpp"
#include "studio_preview/stage_checks.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// Counts the bytes of the draft as check_text_studio_draft encodes it again, not as the page sent
// it.
constexpr std::size_t kMaxDraftBytes = 128'000;
// UTF-16 units, so a character beyond U+FFFF counts twice: 64 units hold 64 Latin letters but only
// 32 emoji.
constexpr std::size_t kMaxDraftWordUnits = 64;
constexpr std::size_t kMaxDraftLetters = 64;
constexpr std::size_t kMaxLetterIdBytes = 96;
constexpr std::size_t kMaxLetterFontBytes = 64;
constexpr std::uint64_t kMaxRasterSide = 1000;
// The base64 text of 1000 x 1000 RGBA pixels.
constexpr std::size_t kMaxRasterText = 5'333'336;
constexpr std::size_t kMaxLetteringStones = 50'000;
constexpr double kMillimetresPerInch = 25.4;
// How far the draft's frame may lie from the design's, in mm.
constexpr double kFrameTolerance = 0.001;

// Both bounds are inclusive and count bytes, not characters. A missing member arrives as null and
// fails like a value of the wrong type.
bool text_of_bytes(const json* v, std::size_t lo, std::size_t hi) {
    return v != nullptr && v->is_string() && v->get_ref<const std::string&>().size() >= lo &&
           v->get_ref<const std::string&>().size() <= hi;
}

// Exactly one Unicode scalar value in well-formed UTF-8.
bool one_character(const json* v) {
    if (v == nullptr || !v->is_string()) return false;
    const std::string& s = v->get_ref<const std::string&>();
    if (s.empty() || s.size() > 4 || find_utf8_fault(s)) return false;
    const auto lead = static_cast<std::uint8_t>(s[0]);
    // In well-formed UTF-8 the first byte alone tells how long the character is, so the text is
    // one character when that length is the whole size. "é" is C3 A9: C3 gives 2 and the size is
    // 2, accepted. "ab" gives 1 against a size of 2, refused, as is a letter followed by a
    // separate combining mark.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    return length == s.size();
}

bool frame_matches(const json* inches, double mm) {
    if (inches == nullptr || !inches->is_number()) return false;
    // The draft holds inches and the design millimetres: 10 in becomes 254 mm. The tolerance is
    // tight enough that inches rounded to two decimals, up to 0.127 mm off, can fail.
    return std::fabs(inches->get<double>() * kMillimetresPerInch - mm) < kFrameTolerance;
}

std::expected<void, std::string> check_letters(const json* letters) {
    if (letters == nullptr || !letters->is_array() || letters->empty() || letters->size() > kMaxDraftLetters) {
        return fail(kMissingEditableLetters);
    }
    // Ids seen so far in this draft; they must be unique among its letters.
    std::set<std::string, std::less<>> seen;
    for (const json& letter : *letters) {
        const json* id = member(letter, "id");
        // The id is settled before the other settings because the insertion below reads it as a
        // string without testing it again. "@all" is reserved and cannot name a single letter.
        if (!text_of_bytes(id, 1, kMaxLetterIdBytes) || id->get_ref<const std::string&>() == "@all") {
            return fail(kInvalidLetterIdentity);
        }
        const json* color = member(letter, "color");
        // insert reports false for an id already present, so a duplicate is refused with the
        // settings message, not the identity one. The order matters at the end of the chain: color
        // is tested for null and for type before its text is read.
        const bool settings_ok = seen.insert(id->get<std::string>()).second && one_character(member(letter, "char")) &&
                                 text_of_bytes(member(letter, "font"), 1, kMaxLetterFontBytes) &&
                                 number_within(letter, "x", -1000, 2000) &&
                                 number_within(letter, "y", -1000, 1700) &&
                                 number_within(letter, "size", 20, 360) &&
                                 number_within(letter, "rotation", -360, 360) &&
                                 number_within(letter, "stretch", 40, 200) && color != nullptr &&
                                 color->is_string() && is_hex_color(color->get_ref<const std::string&>());
        if (!settings_ok) return fail(kInvalidLetterSettings);
    }
    return {};
}

}  // namespace

std::expected<void, std::string> check_text_studio_draft(const json& draft, double width, double height) {
    const json* schema = member(draft, "schema");
    // Only the integer 1: a draft written as 1.0 came from somewhere else.
    if (schema == nullptr || !schema->is_number_integer() || *schema != 1) return fail(kCheckLetteringDraft);
    // Encoding gives the size limit a text to measure. A draft that cannot be encoded gets its own
    // message, unlike one that is too long.
    const auto text = encode_ordered_project_json(draft, nullptr);
    if (!text) return fail(kInvalidLetteringDraft);
    if (text->size() > kMaxDraftBytes) return fail(kCheckLetteringDraft);
    const json* words = member(draft, "words");
    const json* effects = member(draft, "effects");
    // Empty words pass, but effects must be present as an empty array: a missing member is refused
    // just like a filled one. The null and type tests stand before each read.
    const bool frame_ok = words != nullptr && words->is_string() &&
                          utf16_length(words->get_ref<const std::string&>()) <= kMaxDraftWordUnits &&
                          effects != nullptr && effects->is_array() && effects->empty() &&
                          frame_matches(member(draft, "frameWidthIn"), width) &&
                          frame_matches(member(draft, "frameHeightIn"), height);
    if (!frame_ok) return fail(kCheckLetteringDraft);
    return check_letters(member(draft, "letters"));
}

std::expected<std::vector<ScatterStone>, std::string> text_studio_result_stones(const json& result,
                                                                                std::string_view size) {
    const json* precision = member(result, "precision57b");
    const json* pass = member(member(precision, "final"), "pass");
    // Only the boolean true passes; a missing value, 1 or "true" is refused before any stone is
    // read.
    if (pass == nullptr || !pass->is_boolean() || !pass->get<bool>()) return fail(kLetteringPrecisionFailed);
    const json* palette = member(result, "palette");
    if (palette == nullptr || !palette->is_array()) return fail(kMissingLetteringColors);
    const auto studio_size = lookup_studio_size(size);
    if (!studio_size) return fail(kUnsupportedLetteringSize);
    const json* stones = member(result, "stones");
    // A result without stones is a failure, not an empty layer.
    if (stones == nullptr || !stones->is_array() || stones->empty() || stones->size() > kMaxLetteringStones) {
        return fail(kNoLetteringHolesFit);
    }

    std::vector<ScatterStone> out;
    out.reserve(stones->size());
    for (const json& stone : *stones) {
        double centre[2] = {0, 0};
        for (int axis = 0; axis < 2; ++axis) {
            const char* name = axis == 0 ? "x" : "y";
            const json* v = member(stone, name);
            if (v == nullptr || !v->is_number() || !std::isfinite(v->get<double>())) {
                return fail(std::string("Invalid project ") + name + ".");
            }
            centre[axis] = v->get<double>();
        }
        // The stone's color is a zero-based index into the palette: with three entries 0 to 2 are
        // accepted and 3 is refused. The range test must come before the entry is read.
        const auto index = unsigned_value(member(stone, "color"));
        if (!index || *index >= palette->size() || !(*palette)[*index].is_string()) return fail(kMissingLetteringColor);
        auto color = normalize_studio_color((*palette)[*index].get_ref<const std::string&>());
        if (!color) return std::unexpected(std::move(color.error()));
        // The ordinal is the number of stones already in the list, so it runs 0, 1, 2 in the
        // result's order. It has no gaps, because a bad stone ends the conversion instead of being
        // skipped. Centres are rounded, 12.34567 to 12.3457, and the radius comes from the studio
        // size, not from the stone in the result.
        out.push_back(ScatterStone{.color = std::move(*color),
                                   .ordinal = out.size(),
                                   .x = round_product_to_4_decimals(centre[0]),
                                   .y = round_product_to_4_decimals(centre[1]),
                                   .r = studio_size->hole_radius});
    }
    return out;
}

std::expected<std::vector<ScatterStone>, std::string> run_text_studio_layer(const StudioLettering& settings,
                                                                            const StudioRaster& raster, double width,
                                                                            double height, double gap,
                                                                            const CancelFlag& cancel,
                                                                            const GenerationEngines& engines) {
    // A layer without a draft is checked as a null document, so its absence is refused by the same
    // check as a bad draft.
    static const json kNoDraft;
    if (auto draft = check_text_studio_draft(settings.draft ? *settings.draft : kNoDraft, width, height); !draft) {
        return std::unexpected(std::move(draft.error()));
    }
    // The limits come before decoding, so an oversized text is never expanded. The longest text
    // allowed follows from 1000 x 1000 x 4 = 4,000,000 bytes: base64 writes 4 characters for every
    // 3 bytes begun, 1,333,334 x 4 = 5,333,336.
    if (raster.width < 1 || raster.width > kMaxRasterSide || raster.height < 1 || raster.height > kMaxRasterSide ||
        raster.rgba.size() > kMaxRasterText) {
        return fail(kInvalidLetteringRasterSize);
    }
    ByteBuffer rgba;
    if (auto decoded = decode_base64_strict_append(raster.rgba, rgba); !decoded) {
        return std::unexpected(std::move(decoded.error()));
    }
    // The generation compares the pixels with the frame and their bytes with width x height x 4.
    auto result = begin_owned_generation_from_settings(LetteringRaster{.width_mm = width,
                                                                       .height_mm = height,
                                                                       .gap_mm = gap,
                                                                       .mode = settings.mode,
                                                                       .stone_size = settings.size,
                                                                       .width = raster.width,
                                                                       .height = raster.height,
                                                                       .rgba = std::move(rgba)},
                                                       cancel, engines);
    if (!result) return std::unexpected(std::move(result.error()));
    // The size given to the generation is also the one that sets the hole radius, so both must
    // stay the same value.
    return text_studio_result_stones(*result, settings.size);
}

}  // namespace corv
