/*
 * Collects the distinct size and hole pairs of a layout and draws a card for each. Diameters are
 * integers of 0.0001 mm, so equal holes compare equal and the printed decimals are exact.
 * export_cut_test_cards fills a std::set from the visible stones of a mixed layout, or from the
 * settings when that leaves it empty. pack_cut_test_cards then returns a lone card as it is, or
 * names several, lists them in a readme and passes them to the ZIP writer. The drawn holes and the
 * readme's diameters both start from first_row_units, so they agree.
 */
#include "export/cut_test_cards.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "common/number_text.hpp"
#include "common/stone_sizes.hpp"
#include "document/mixed_export.hpp"
#include "export/stored_zip.hpp"
#include "spacing/xml_escape.hpp"
#include "common/failure.hpp"
#include "common/stone_protection.hpp"

namespace corv {

using nlohmann::json;

namespace {

constexpr int kRows = 5;
constexpr std::int64_t kRowStepUnits = 1'000;     // 0.1 mm
constexpr std::int64_t kFirstRowBelowUnits = 2'000;  // the first row is 0.2 mm below the hole
// With four steps of 1,000 units above it, a first row of 136,000 ends at 140,000, which is
// kMaxCutTestHoleUnits. A change to kRows or kRowStepUnits has to move this value too.
constexpr std::int64_t kMaxFirstRowUnits = 136'000;
constexpr int kCardColumns[] = {12, 28, 44, 60, 76};

// The rounding to whole units makes the value fit for comparison in the set: 3.05 mm becomes
// 30,500 even if the double product lands a hair beside it. The range is not checked here;
// write_cut_test_card does that.
std::expected<CutTestCombination, std::string> settings_combination(const json& settings) {
    const json* size = member(settings, "size");
    if (size == nullptr || !size->is_string()) return fail("Missing stone size");
    auto hole = export_hole_diameter(settings);
    if (!hole) return std::unexpected(std::move(hole.error()));
    return CutTestCombination{size->get<std::string>(), round_to_i64(*hole * 10000.0)};
}

// units / 10^decimals written with exactly `decimals` decimals (units >= 0 here).
void append_fixed(std::string& out, std::int64_t units, int decimals) {
    // The remainder loses its leading zeros as an integer, so they are put back: 100,500 with 4
    // decimals gives 10 and 500, and one zero of padding makes "10.0500".
    std::int64_t scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;
    append_decimal(out, units / scale);
    out += '.';
    std::string fraction;
    append_decimal(fraction, units % scale);
    out.append(static_cast<std::size_t>(decimals) - fraction.size(), '0');
    out += fraction;
}

// Centres the five rows on the hole where the limits allow it: 30,000 starts at 28,000, so the
// third row is the hole itself. Near a limit the whole ladder shifts instead of shrinking: 8,000
// starts at 8,000 and has the hole in the first row, 140,000 starts at 136,000 and has it in the
// last.
std::int64_t first_row_units(std::int64_t hole_units) {
    // pack_cut_test_cards asks for the readme's diameters before write_cut_test_card has refused
    // an out-of-range hole, so any 64-bit value can arrive here and a plain subtraction could
    // overflow.
    const std::int64_t below = hole_units > std::numeric_limits<std::int64_t>::min() + kFirstRowBelowUnits
                                   ? hole_units - kFirstRowBelowUnits
                                   : std::numeric_limits<std::int64_t>::min();
    return std::min(std::max(below, kMinCutTestHoleUnits), kMaxFirstRowUnits);
}

// "2.8000, 2.9000, 3.0000, 3.1000, 3.2000"
std::string row_diameters_text(std::int64_t hole_units) {
    const std::int64_t first = first_row_units(hole_units);
    std::string out;
    for (int k = 0; k < kRows; ++k) {
        if (k > 0) out += ", ";
        append_fixed(out, first + kRowStepUnits * k, 4);
    }
    return out;
}

}  // namespace

std::string millimetre_text(std::int64_t units) {
    std::string out;
    const bool negative = units < 0;
    // Negating in unsigned arithmetic also covers the smallest 64-bit value, whose magnitude has
    // no signed form.
    const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(units) : static_cast<std::uint64_t>(units);
    if (negative) out += '-';
    append_decimal(out, magnitude / 10000);
    std::uint64_t fraction = magnitude % 10000;
    if (fraction != 0) {
        // digits counts the decimals still to be shown while trailing zeros are dropped. For
        // 20,500 the fraction 500 shrinks to 5 with digits at 2, so one zero is padded and the
        // text is "2.05", not "2.5".
        int digits = 4;
        while (fraction % 10 == 0) {
            fraction /= 10;
            --digits;
        }
        std::string text;
        append_decimal(text, fraction);
        out += '.';
        out.append(static_cast<std::size_t>(digits) - text.size(), '0');
        out += text;
    }
    return out;
}

std::expected<StoneVisibility, std::string> resolve_stone_visibility(const json& layers, const json& stone) {
    const auto index = unsigned_value(member(stone, "color"));
    const std::size_t count = layers.is_array() ? layers.size() : 0;
    if (!index || *index >= count) return fail("Invalid stone color index");
    const json& layer = layers[static_cast<std::size_t>(*index)];
    // A hidden layer returns before its colour is read, so a missing or non-text colour matters
    // only on a visible layer.
    if (layer_is_hidden(layer)) return StoneVisibility{};
    const json* colour = member(layer, "color");
    if (colour == nullptr || !colour->is_string()) return fail("Invalid color");
    return StoneVisibility{true, colour->get<std::string>()};
}

// Without a mixed model the stone is not looked at: every stone of a uniform layout has the pair
// given by the settings.
std::expected<CutTestCombination, std::string> resolve_stone_combination(const ExportInput& input,
                                                                          const json& stone) {
    if (input.mixed) {
        auto size = read_stone_size_catalog(stone, *input.mixed);
        if (!size) return std::unexpected(std::move(size.error()));
        return CutTestCombination{std::move(size->size_name), size->cutting_hole_units};
    }
    return settings_combination(input.options ? *input.options : null_json());
}

std::expected<std::string, std::string> write_cut_test_card(std::string_view size, std::int64_t hole_units) {
    if (hole_units < kMinCutTestHoleUnits || hole_units > kMaxCutTestHoleUnits)
        return fail("Invalid calibration hole diameter");
    const std::int64_t first = first_row_units(hole_units);
    std::string svg;
    svg.reserve(2048);
    append_svg_sheet_opening(svg, "90", "90");
    svg += ">\n";
    svg += "<title>Corvenstead ";
    // A uniform layout's size is free text from the settings; escaped, it cannot break the card.
    svg += escape_xml_text(size);
    svg += " cut-test card</title>\n";
    svg += "<desc>Five holes per row. Top to bottom (mm): ";
    svg += row_diameters_text(hole_units);
    svg += ". Verify size on import and test on actual material.</desc>\n";
    svg += "<g fill=\"#000000\">\n";
    // Centres lie 16 mm apart both ways, from 12 to 76. Even the widest hole, 14 mm, leaves 2 mm
    // between neighbours and ends at 83 on the 90 mm card.
    for (int k = 0; k < kRows; ++k) {
        const std::int64_t diameter = first + kRowStepUnits * k;
        std::string radius;
        append_fixed(radius, diameter * 5, 5);  // diameter / 20000 mm = 5 x diameter / 100000
        for (const int cx : kCardColumns) {
            svg += "<circle cx=\"";
            append_decimal(svg, static_cast<std::int64_t>(cx));
            svg += "\" cy=\"";
            append_decimal(svg, static_cast<std::int64_t>(12 + 16 * k));
            svg += "\" r=\"";
            svg += radius;
            svg += "\"/>\n";
        }
    }
    svg += "</g>\n</svg>\n";
    return svg;
}

std::expected<ExportFile, std::string> export_cut_test_cards(const ExportInput& input, const CancelFlag& cancel) {
    // Absent or non-array input counts as an empty list, so the loop below finds no stones and the
    // settings decide.
    const json& stones = input.stones && input.stones->is_array() ? *input.stones : empty_array();
    const json& layers = input.layers && input.layers->is_array() ? *input.layers : empty_array();
    std::set<CutTestCombination> combinations;
    if (input.mixed) {
        // The radii are not drawn here; computing them refuses a mixed model the export would refuse.
        auto radii = stone_hole_radii(input);
        if (!radii) return std::unexpected(std::move(radii.error()));
        for (const json& stone : stones) {
            if (is_cancelled(cancel)) return fail(kCuttingExportCancelled);
            auto visibility = resolve_stone_visibility(layers, stone);
            if (!visibility) return std::unexpected(std::move(visibility.error()));
            if (!visibility->visible) continue;
            auto combination = resolve_stone_combination(input, stone);
            if (!combination) return std::unexpected(std::move(combination.error()));
            combinations.insert(std::move(*combination));
        }
    }
    // Reached empty by a uniform layout, whose stones are not walked, and by a mixed one with no
    // visible stone. It also guarantees that the packer gets at least one pair.
    if (combinations.empty()) {
        auto single = settings_combination(input.options ? *input.options : null_json());
        if (!single) return std::unexpected(std::move(single.error()));
        combinations.insert(std::move(*single));
    }
    return pack_cut_test_cards(input, combinations, cancel);
}

std::expected<ExportFile, std::string> pack_cut_test_cards(const ExportInput& input,
                                                           const std::set<CutTestCombination>& combinations,
                                                           const CancelFlag& cancel) {
    if (combinations.empty()) return fail("Invalid calibration hole diameter");
    if (combinations.size() > kMaxCutTestCombinations)
        return fail("Too many calibration combinations for one package");

    // A single card skips the naming and the readme and is returned as plain SVG.
    if (combinations.size() == 1) {
        const CutTestCombination& only = *combinations.begin();
        auto card = write_cut_test_card(only.size, only.hole_units);
        if (!card) return std::unexpected(std::move(card.error()));
        if (is_cancelled(cancel)) return fail(kCuttingExportCancelled);
        return export_file_of(input, std::move(*card), "svg");
    }

    std::string readme =
        "Corvenstead cut-test cards. One card per visible size/hole combination.\n"
        "Each card has five holes per row, with 0.10 mm diameter increments. Keep SVG at original size.\n";
    std::vector<PackageMember> members;
    members.reserve(combinations.size() + 1);
    // Size names of a mixed layout are the project's own texts: two that differ only in case name
    // two files.
    PackageMemberNames names;
    // The set sorts by size as text and then by hole, so "SS10" comes before "SS6". Cards and
    // readme lines share that order.
    for (const CutTestCombination& combination : combinations) {
        if (is_cancelled(cancel)) return fail(kCuttingExportCancelled);
        // The readme must take the name after distinct has settled it, and before it is moved into
        // the member list; otherwise its lines would not match the files in the package.
        std::string name =
            names.distinct(combination.size + "-hole-" + millimetre_text(combination.hole_units) + "-cut-test.svg");
        readme += name;
        readme += ": top to bottom, ";
        readme += row_diameters_text(combination.hole_units);
        readme += " mm\n";
        auto card = write_cut_test_card(combination.size, combination.hole_units);
        if (!card) return std::unexpected(std::move(card.error()));
        members.push_back({std::move(name), std::move(*card)});
    }
    members.push_back({names.distinct("Readme.txt"), std::move(readme)});
    return write_zip_export_file(input, std::move(members), cancel);
}

}  // namespace corv
