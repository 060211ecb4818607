/*
 * Turns a palette request from JSON into typed records, finds the allowed swatch closest to the
 * source colour and writes the choice back as JSON text. nearest_palette_color applies the count,
 * identifier and hex rules itself, so they also hold for a request that was not built by the
 * reader. The first failure ends the work and travels up as the error string; no state is kept
 * between calls.
 */
#include "filled/palette_nearest.hpp"

#include <limits>

#include "common/json.hpp"

#include "common/failure.hpp"
#include "common/ordered_json_writer.hpp"
#include "filled/srgb_oklab.hpp"
#include "common/color_text.hpp"

namespace corv {
namespace {

constexpr RecordDecl<PaletteSwatch, 2> kSwatchRecord{
    "PaletteSwatch",
    {field<&PaletteSwatch::id, read_string>("id"), field<&PaletteSwatch::hex, read_string>("hex")},
    2, RecordForm::Struct, true};

std::expected<std::vector<PaletteSwatch>, std::string> read_swatches(const nlohmann::json& v, RepeatCursor at) {
    return read_sequence_of<PaletteSwatch>(v, at, [](const nlohmann::json& e, RepeatCursor c) {
        return kSwatchRecord.read(e, c);
    });
}

constexpr RecordDecl<PaletteRequest, 2> kRequestRecord{
    "PaletteRequest",
    {field<&PaletteRequest::source_hex, read_string>("sourceHex"),
     field<&PaletteRequest::allowed, read_swatches>("allowed")},
    2, RecordForm::Struct, true};

// Source and swatches both pass through here, so they meet the same hex rule and are compared in
// the same space.
std::expected<Oklab, std::string> hex_oklab(std::string_view text) {
    auto rgb = parse_source_hex(text);
    if (!rgb) return fail(std::move(rgb.error()));
    return palette_rgb_to_oklab((*rgb)[0], (*rgb)[1], (*rgb)[2]);
}

}  // namespace

std::expected<PaletteRequest, std::string> read_palette_request(const nlohmann::json& v, RepeatCursor at) {
    return kRequestRecord.read(v, at);
}

std::expected<std::array<std::uint8_t, 3>, std::string> parse_source_hex(std::string_view text) {
    if (text.size() != 7 || text[0] != '#') return fail(kPaletteHexRefused);
    std::array<std::uint8_t, 3> rgb{};
    // Channel k has its digits at 1 + 2k and 2 + 2k; the last pair is 5 and 6, inside the seven
    // characters checked above.
    for (std::size_t k = 0; k < 3; ++k) {
        const int high = hex_digit_value(text[1 + 2 * k]);
        const int low = hex_digit_value(text[2 + 2 * k]);
        if (high < 0 || low < 0) return fail(kPaletteHexRefused);
        // "3C" gives 3 * 16 + 12 = 60; the largest pair, "FF", gives 255, so the cast loses
        // nothing.
        rgb[k] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return rgb;
}

std::expected<PaletteChoice, std::string> nearest_palette_color(const PaletteRequest& request) {
    if (request.allowed.empty() || request.allowed.size() > kPaletteSwatchLimit) return fail(kPaletteCountRefused);
    auto source = hex_oklab(request.source_hex);
    if (!source) return fail(std::move(source.error()));
    std::size_t best = 0;
    double best_distance = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < request.allowed.size(); ++i) {
        const PaletteSwatch& swatch = request.allowed[i];
        // size() counts bytes, so an identifier with non-ASCII characters reaches the limit in
        // fewer characters.
        if (swatch.id.empty() || swatch.id.size() > kSwatchIdLimit) return fail(kSwatchIdRefused);
        auto lab = hex_oklab(swatch.hex);
        if (!lab) return fail(std::move(lab.error()));
        const double dl = source->L - lab->L;
        const double da = source->a - lab->a;
        const double db = source->b - lab->b;
        // No square root is taken: it would not change which distance is smallest.
        const double distance = (dl * dl + da * da) + db * db;
        if (distance < best_distance) {
            best = i;
            best_distance = distance;
        }
    }
    // The empty list was refused at the top, so allowed[best] exists; index is zero-based in the
    // request's order.
    return PaletteChoice{best, request.allowed[best].id, request.allowed[best].hex};
}

std::string palette_choice_json(const PaletteChoice& choice) {
    // Both texts came through the strict JSON reader, so they are valid UTF-8.
    std::string out = "{\"index\":" + std::to_string(choice.index) + ",\"id\":";
    append_json_string(out, choice.id);
    out += ",\"hex\":";
    append_json_string(out, choice.hex);
    out += '}';
    return out;
}

}  // namespace corv
