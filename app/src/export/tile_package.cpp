/*
 * Plans a layout's visible stones onto sheets once and derives every package member from that
 * single plan, so the drawings, the picture and the documents share one set of coordinates.
 * build_tile_package first runs an SVG export of which only a failure matters, then turns the JSON
 * stones into a CutterRequest, with mirroring and hidden layers settled there, and collects the
 * members under names kept distinct across the whole package. write_tile_layout_png scales the
 * same plan to pixels, flattens the rendering onto white and draws the seams last. The cancel flag
 * is checked between stages and once per stone and per sheet; the first failure ends the build.
 */
#include "export/tile_package.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <utility>

#include "common/json.hpp"

#include "common/color_text.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "common/stone_protection.hpp"
#include "document/mixed_export.hpp"
#include "export/layout_export.hpp"
#include "export/png_render.hpp"
#include "export/stored_zip.hpp"
#include "export/tile_documents.hpp"

namespace corv {

using nlohmann::json;

namespace {

// In pixels, on each side of the picture: stones and seams must both be moved by it, or the dashes
// no longer fall between the right stones.
constexpr int kBorder = 20;
constexpr std::uint8_t kSeamColour[3] = {195, 55, 83};

const RecordDecl<Choices, 5> kChoices{
    "Choices",
    {field<&Choices::profile, read_cutter_profile>("profile"), field<&Choices::smart, read_bool>("smart"),
     field<&Choices::separate_colors, read_bool>("separateColors"),
     field<&Choices::seams_x, read_optional_seams>("seamsX", false),
     field<&Choices::seams_y, read_optional_seams>("seamsY", false)}};

std::expected<void, std::string> check_tile_export_cancelled(const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail(kTileCancelled);
    return {};
}

// The negated test catches NaN as well as negative values. Both bounds are settled before the
// cast, since converting an out-of-range double to an integer is undefined.
std::uint32_t clamped_pixels(double v) {
    if (!(v >= 0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(v);
}

// Halves go away from zero (2.5 gives 3, -2.5 gives -3) and the clamp precedes the cast. The
// result is 64 bits wide so that it compares with a 32-bit canvas size without wrapping.
std::int64_t round_saturated_i32(double v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(v);
    return static_cast<std::int64_t>(std::clamp(r, -2147483648.0, 2147483647.0));
}

// Each channel value c at each alpha A flattened onto white, round(255 (1 - a) + a c) with
// a = A / 255, half away from zero: the edge pixels of a layout picture are many, their pairs few.
using WhiteBlend = std::array<std::array<std::uint8_t, 256>, 256>;
// Indexed [alpha][channel] and built once, on the first call. For alpha 128 and channel 0 the
// entry is round(255 * 127 / 255) = 127.
const WhiteBlend& white_blend() {
    static const WhiteBlend table = [] {
        WhiteBlend t{};
        for (std::size_t alpha = 0; alpha < 256; ++alpha) {
            const double a = static_cast<double>(alpha) / 255.0;
            for (std::size_t c = 0; c < 256; ++c) {
                const double v = std::round(255.0 * (1.0 - a) + a * static_cast<double>(c));
                t[alpha][c] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
            }
        }
        return t;
    }();
    return table;
}

}  // namespace

std::expected<Choices, std::string> read_tile_choices(const json& v, RepeatCursor at) { return kChoices.read(v, at); }

std::string tile_sheet_base_name(const CutterTile& tile) {
    // Room for any 64-bit number (at most 20 digits); %03 is a minimum width, so longer numbers
    // are not cut.
    char number[32];
    std::snprintf(number, sizeof number, "%03llu", static_cast<unsigned long long>(tile.number));
    return std::string(number) + "_R" + std::to_string(tile.row + 1) + "_C" + std::to_string(tile.column + 1);
}

std::expected<std::string, std::string> write_tile_layout_png(const CutterPlan& plan, const CancelFlag& cancel) {
    // Pixels per plan unit, the smaller ratio so that both sides fit. A 400 x 300 plan gives
    // min(2.4, 2.0) = 2.0, hence 800 x 600 pixels and a canvas of 840 x 640 with the borders.
    const double s = std::fmin(960.0 / plan.width, 600.0 / plan.height);
    const std::uint32_t pw = clamped_pixels(std::ceil(plan.width * s));
    const std::uint32_t ph = clamped_pixels(std::ceil(plan.height * s));
    // Widened before the borders are added: a side clamped to 4294967295 then exceeds the limit
    // and is refused, where 32-bit arithmetic would wrap it to a tiny canvas.
    const std::uint64_t canvas_w64 = std::uint64_t{pw} + 2 * kBorder;
    const std::uint64_t canvas_h64 = std::uint64_t{ph} + 2 * kBorder;
    if (canvas_w64 > 4294967295u || canvas_h64 > 4294967295u) return fail("Invalid native PNG dimensions");
    const auto canvas_w = static_cast<std::uint32_t>(canvas_w64);
    const auto canvas_h = static_cast<std::uint32_t>(canvas_h64);

    // The set yields distinct texts in sorted order, and a text's place in that order is its
    // colour index. The lower_bound below depends on the sorting, and it always finds its text
    // because the set was filled from the same stones.
    std::set<std::string> colour_set;
    for (const CutterStone& stone : plan.original_stones) colour_set.insert(stone.color);
    const std::vector<std::string> colour_list(colour_set.begin(), colour_set.end());
    json colours = json::array();
    for (const std::string& c : colour_list) colours.push_back({{"color", c}, {"hidden", false}});
    // Records rather than JSON objects: the picture reads only the centres and colour indices.
    std::vector<PngStone> stones;
    stones.reserve(plan.original_stones.size());
    std::vector<double> radii;
    radii.reserve(plan.original_stones.size());
    bool uniform = true;
    // The border in plan units, as the renderer takes positions in those. With s = 2 the shift is
    // 10, so a stone at x = 5 goes to 15 units, which is pixel 30 = 20 + 2 * 5.
    const double shift = kBorder / s;
    for (const CutterStone& stone : plan.original_stones) {
        const auto colour = static_cast<std::uint64_t>(
            std::lower_bound(colour_list.begin(), colour_list.end(), stone.color) - colour_list.begin());
        stones.push_back({stone.x + shift, stone.y + shift, colour});
        radii.push_back(stone.r);
        // An exact comparison: one stone whose radius differs from the halo sends the whole
        // picture through the renderer that takes a radius per stone. A plan with no stones stays
        // uniform.
        if (stone.r != plan.halo) uniform = false;
    }
    // The size of the whole canvas, borders included, so that pixels per unit remain s along both
    // axes.
    const double width_mm = canvas_w / s;
    const double height_mm = canvas_h / s;
    const std::span<const PngStone> records(stones);
    auto image = uniform ? render_project_png(canvas_w, canvas_h, width_mm, height_mm, records, colours, plan.halo,
                                              std::nullopt, false, cancel)
                         : render_png_thumbnail(canvas_w, canvas_h, width_mm, height_mm, records, colours, radii, false,
                                                cancel);
    if (!image) return std::unexpected(std::move(image.error()));
    RgbaImage& rgba = *image;
    for (std::size_t p = 0; p + 3 < rgba.size(); p += 4) {
        // Most pixels are blank or inside a stone, where the blend below gives white or the colour
        // itself exactly.
        if (rgba[p + 3] == 0) {
            rgba[p] = rgba[p + 1] = rgba[p + 2] = rgba[p + 3] = 255;
            continue;
        }
        if (rgba[p + 3] == 255) continue;
        const std::array<std::uint8_t, 256>& onto_white = white_blend()[rgba[p + 3]];
        for (std::size_t c = 0; c < 3; ++c) rgba[p + c] = onto_white[rgba[p + c]];
        rgba[p + 3] = 255;
    }
    // Does no bounds check: callers must pass x below canvas_w and y below canvas_h. The offset is
    // computed in 64 bits.
    auto paint = [&](std::uint64_t x, std::uint64_t y) {
        const std::size_t at = static_cast<std::size_t>((y * canvas_w + x) * 4);
        rgba[at] = kSeamColour[0];
        rgba[at + 1] = kSeamColour[1];
        rgba[at + 2] = kSeamColour[2];
        rgba[at + 3] = 255;
    };
    for (const double seam : plan.seams_x) {
        // The same mapping as the stones': border plus scaled position. At s = 2 a seam at 100
        // falls on column 220; one that lands off the canvas is skipped.
        const std::int64_t c = round_saturated_i32(kBorder + s * seam);
        if (c < 0 || c >= static_cast<std::int64_t>(canvas_w) || ph < 1) continue;
        for (std::uint64_t k = kBorder; k <= std::uint64_t{ph} + kBorder - 1 && k < canvas_h; ++k) {
            // The dash phase counts from the canvas edge, not the border: k starts at 20, where 20
            // % 8 = 4, so a seam opens with four blank pixels and its first dash covers 24 to 27.
            if (k % 8 < 4) paint(static_cast<std::uint64_t>(c), k);
        }
    }
    for (const double seam : plan.seams_y) {
        const std::int64_t q = round_saturated_i32(kBorder + s * seam);
        if (q < 0 || q >= static_cast<std::int64_t>(canvas_h) || pw < 1) continue;
        for (std::uint64_t k = kBorder; k <= std::uint64_t{pw} + kBorder - 1 && k < canvas_w; ++k) {
            if (k % 8 < 4) paint(k, static_cast<std::uint64_t>(q));
        }
    }
    return encode_png_rgba(canvas_w, canvas_h, rgba, false, cancel);
}

std::expected<ExportFile, std::string> build_tile_package(ExportInput input, const Choices& choices, bool mirror,
                                                          const CancelFlag& cancel) {
    if (auto c = check_tile_export_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
    // Works on a clone because the input is still read below and handed to the ZIP writer at the
    // end.
    auto validation = export_layout_g150(clone_export_input(input), ExportFormat::svg, mirror, cancel);
    if (!validation) return std::unexpected(std::move(validation.error()));

    const json& settings = input.options ? *input.options : null_json();
    const auto width = number_value(member(settings, "width"));
    if (!width) return fail("Missing tile width");
    const auto height = number_value(member(settings, "height"));
    if (!height) return fail("Missing tile height");
    auto radii = stone_hole_radii(input);
    if (!radii) return std::unexpected(std::move(radii.error()));

    // Anything but an array counts as an empty list.
    const json& stones = input.stones && input.stones->is_array() ? *input.stones : empty_array();
    const json& layers = input.layers && input.layers->is_array() ? *input.layers : empty_array();
    CutterRequest request;
    request.stones.reserve(stones.size());
    for (std::size_t i = 0; i < stones.size(); ++i) {
        if (auto c = check_tile_export_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
        const json& stone = stones[i];
        const auto index = unsigned_value(member(stone, "color"));
        if (!stone.is_object() || !index) return fail("Invalid tile color");
        // An index past the layer list gets the null record instead of reading out of bounds.
        const json& layer = *index < layers.size() ? layers[static_cast<std::size_t>(*index)] : null_json();
        // Hidden stones drop out before their coordinates are read here, but their colour index
        // must still be valid.
        if (layer_is_hidden(layer)) continue;
        auto x = number_value(member(stone, "x"));
        if (!x) return fail("Invalid tile x");
        // Mirrored before planning, so every member shows the mirrored layout: at width 100, x =
        // 30 becomes 70. The seams in the choices are passed on as given.
        if (mirror) *x = *width - *x;
        const auto y = number_value(member(stone, "y"));
        if (!y) return fail("Invalid tile y");
        const json* colour = member(layer, "color");
        if (colour == nullptr || !colour->is_string()) return fail("Invalid tile palette");
        // i is the stone's place in the input list, which is also how the radii are indexed.
        // Hidden stones therefore leave gaps: with the second of three hidden, 0 and 2 remain.
        request.stones.push_back(CutterStone{i, *x, *y, (*radii)[i], colour->get<std::string>()});
    }
    // A legacy input keeps gap 0 and its settings are not asked for one; any other input must have
    // a numeric gap.
    double gap = 0;
    if (!input.legacy) {
        const auto read_gap = number_value(member(settings, "gap"));
        if (!read_gap) return fail("Missing tile gap");
        gap = *read_gap;
    }
    request.profile = clone_cutter_profile(choices.profile);
    request.width = *width;
    request.height = *height;
    request.gap = gap;
    request.split = true;
    request.smart = choices.smart;
    request.seams_x = choices.seams_x;
    request.seams_y = choices.seams_y;
    auto plan = plan_cutter_ct01(request);
    if (!plan) return std::unexpected(std::move(plan.error()));
    if (auto c = check_tile_export_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
    // Drops the trial export's result before the members are built up in memory.
    validation = {};

    std::vector<PackageMember> members;
    // Names are kept apart in any letter case, so that no member overwrites another when unpacked.
    PackageMemberNames names;
    for (const CutterTile& tile : plan->tiles) {
        if (auto c = check_tile_export_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
        const std::string base = tile_sheet_base_name(tile);
        if (!choices.separate_colors) {
            members.push_back({names.distinct(base + ".svg"), tile.svg});
            continue;
        }
        // One file per colour. Texts that differ only in letter case name one colour, and files named
        // apart only by case would overwrite each other where names ignore case, so they share the
        // file of the text that sorts first.
        std::set<std::string_view> texts;
        // The views point into the plan's stones, so the plan must stay unchanged while they are
        // in use. Upper case sorts before lower case in ASCII: of "#FF0000" and "#ff0000" the
        // first names the file.
        for (const CutterStone& s : tile.stones) texts.insert(s.color);
        std::set<std::string> named;
        for (const std::string_view colour : texts) {
            // A lower-cased text seen before means its stones already went into an earlier group,
            // so a second file would repeat them.
            if (!named.insert(ascii_lower(colour)).second) continue;
            std::vector<CutterStone> group;
            for (const CutterStone& s : tile.stones)
                if (equal_ignoring_ascii_case(s.color, colour)) group.push_back(s);
            // Drops the first character of the colour text: "#FF0000" on sheet 1 gives
            // "001_R1_C1_Color_FF0000.svg". The empty text is tested first because substr(1) on it
            // would throw.
            members.push_back(
                {names.distinct(base + "_Color_" + std::string(colour.empty() ? colour : colour.substr(1)) + ".svg"),
                 write_grouped_cutting_svg(tile.width, tile.height, group)});
        }
    }
    auto png = write_tile_layout_png(*plan, cancel);
    if (!png) return std::unexpected(std::move(png.error()));
    members.push_back({names.distinct("Tile_Layout.png"), std::move(*png)});
    members.push_back({names.distinct("Assembly_Guide.pdf"), write_assembly_guide_pdf(*plan)});
    auto coordinates = write_tile_coordinates_json(*plan);
    if (!coordinates) return std::unexpected(std::move(coordinates.error()));
    members.push_back({names.distinct("Tile_Coordinates.json"), std::move(*coordinates)});
    members.push_back({names.distinct("Cutting_Information.txt"), write_cutting_information(*plan)});
    return write_zip_export_file(input, std::move(members), cancel);
}

}  // namespace corv
