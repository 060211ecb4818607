/*
 * Splits the visible stones by material and exports each group as its own SVG over the same design
 * area. The whole layout is exported first and only its failure is used; then the stones are
 * grouped in a sorted map, each group goes through the same layout export, and the resulting text
 * is scanned for circles to verify the hole count and fill in the Readme. The cancel flag is
 * tested for each stone, group and circle, and the package is written only after all groups
 * succeed.
 */
#include "export/aligned_materials.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "common/color_text.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/number_text.hpp"
#include "common/utf8_text.hpp"
#include "document/mixed_export.hpp"
#include "export/cut_test_cards.hpp"
#include "export/layout_export.hpp"
#include "export/stored_zip.hpp"

namespace corv {

using nlohmann::json;

namespace {

// Colour (ASCII lower-cased), size name, hole diameter in 0.0001 mm; compared in that order.
using MaterialKey = std::tuple<std::string, std::string, std::int64_t>;

// Drops the colour's first character, so #a1b2c3 is written as a1b2c3. An empty colour needs its
// own branch because substr(1) on an empty string throws.
std::string material_file_name(const MaterialKey& key) {
    const std::string& colour = std::get<0>(key);
    return "Color-" + (colour.empty() ? std::string() : colour.substr(1)) + "-" + std::get<1>(key) + "-hole-" +
           millimetre_text(std::get<2>(key)) + ".svg";
}

// Replaces only the stones of a clone, so the caller's input stays whole for the next group.
ExportInput with_stones(const ExportInput& input, json stones) {
    ExportInput copy = clone_export_input(input);
    copy.stones = std::make_shared<const json>(std::move(stones));
    return copy;
}

// The bounds start at opposite infinities so that the first circle sets them: a centre x of 10
// with radius 1.5 gives 8.5 to 11.5. Without circles they stay infinite.
struct CircleSummary {
    std::size_t circles = 0;
    double reference_x = 0;
    double reference_y = 0;
    double min_x = std::numeric_limits<double>::infinity();
    double min_y = std::numeric_limits<double>::infinity();
    double max_x = -std::numeric_limits<double>::infinity();
    double max_y = -std::numeric_limits<double>::infinity();
};

// Finds circles by text search, not by parsing XML, so it relies on the circle tag's name being
// followed by a space. The first circle in the text becomes the reference; a tag that is never
// closed runs to the end of the text.
std::expected<CircleSummary, std::string> summarise_circles(std::string_view svg, const CancelFlag& cancel) {
    CircleSummary summary;
    constexpr std::string_view kOpen = "<circle ";
    for (std::size_t at = svg.find(kOpen); at != std::string_view::npos; at = svg.find(kOpen, at + kOpen.size())) {
        if (auto c = check_cutting_export_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
        const std::size_t end = svg.find('>', at);
        const std::string_view tag = svg.substr(at, end == std::string_view::npos ? svg.npos : end - at);
        auto cx = read_circle_coordinate(tag, "cx");
        if (!cx) return std::unexpected(std::move(cx.error()));
        auto cy = read_circle_coordinate(tag, "cy");
        if (!cy) return std::unexpected(std::move(cy.error()));
        // The search matches the first r=" in the tag, so no attribute whose name ends in r may
        // stand before the radius.
        auto r = read_circle_coordinate(tag, "r");
        if (!r) return std::unexpected(std::move(r.error()));
        if (*r <= 0) return fail("Invalid native radius");
        if (summary.circles == 0) {
            summary.reference_x = *cx;
            summary.reference_y = *cy;
        }
        ++summary.circles;
        summary.min_x = std::min(summary.min_x, *cx - *r);
        summary.min_y = std::min(summary.min_y, *cy - *r);
        summary.max_x = std::max(summary.max_x, *cx + *r);
        summary.max_y = std::max(summary.max_y, *cy + *r);
    }
    return summary;
}

}  // namespace

std::expected<double, std::string> read_circle_coordinate(std::string_view tag, std::string_view name) {
    constexpr std::string_view kMissing = "Missing native circle coordinate";
    const std::string needle = std::string(name) + "=\"";
    const std::size_t at = tag.find(needle);
    if (at == std::string_view::npos) return fail(kMissing);
    const std::size_t begin = at + needle.size();
    const std::size_t end = tag.find('"', begin);
    if (end == std::string_view::npos) return fail(kMissing);
    const std::string_view text = tag.substr(begin, end - begin);
    double value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so the end pointer must be compared:
    // 12mm would otherwise read as 12. It also accepts inf and nan, which the finite test refuses.
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || !std::isfinite(value))
        return fail(kMissing);
    return value;
}

std::expected<ExportFile, std::string> export_aligned_materials(const ExportInput& input, bool mirror,
                                                                const CancelFlag& cancel) {
    auto whole = export_layout_g150(clone_export_input(input), ExportFormat::svg, mirror, cancel);
    if (!whole) return std::unexpected(std::move(whole.error()));

    const json& stones = input.stones && input.stones->is_array() ? *input.stones : empty_array();
    const json& layers = input.layers ? *input.layers : null_json();
    std::map<MaterialKey, json> groups;
    for (const json& stone : stones) {
        if (auto c = check_cutting_export_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
        auto visibility = resolve_stone_visibility(layers, stone);
        if (!visibility) return std::unexpected(std::move(visibility.error()));
        // Hidden stones are skipped before their size is resolved, so a size that cannot be
        // resolved is no failure here for them.
        if (!visibility->visible) continue;
        auto combination = resolve_stone_combination(input, stone);
        if (!combination) return std::unexpected(std::move(combination.error()));
        // Lower-casing puts #FF0000 and #ff0000 in one group. The key order, not the order of the
        // stones, decides the order of the files.
        MaterialKey key{ascii_lower(visibility->colour), std::move(combination->size),
                        combination->hole_units};
        auto [group, added] = groups.try_emplace(std::move(key), json::array());
        group->second.push_back(stone);
    }
    if (groups.empty()) return fail("There are no visible stones to export");
    if (groups.size() > kMaxMaterialGroups) return fail("Too many material groups for one aligned export");

    std::string readme =
        "Corvenstead aligned material SVGs\nAll files retain the original design area and global stone positions. "
        "Do not resize. Importers may crop empty borders; align using original coordinates or known reference "
        "holes. Hidden colors are excluded.\n";
    std::vector<PackageMember> members;
    members.reserve(groups.size() + 1);
    PackageMemberNames names;
    std::size_t total = 0;
    for (auto& [key, group_stones] : groups) {
        if (auto c = check_cutting_export_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
        // Must be read before the next line moves the stones out of the group.
        const std::size_t count = group_stones.size();
        auto svg = export_layout_g150(with_stones(input, std::move(group_stones)), ExportFormat::svg, mirror, cancel);
        if (!svg) return std::unexpected(std::move(svg.error()));
        total += svg->bytes.size();
        // Counts the SVG bytes before packing, without the Readme: 30,000,000 + 24,000,000 passes
        // and one byte more fails.
        if (total > kMaxMaterialSvgBytes) return fail("Aligned material ZIP exceeds supported size");
        std::string name = names.distinct(material_file_name(key));
        if (find_utf8_fault(svg->bytes)) return fail("Invalid native SVG UTF8");
        auto summary = summarise_circles(svg->bytes, cancel);
        if (!summary) return std::unexpected(std::move(summary.error()));
        // Each stone must give exactly one hole. Since a group holds at least one stone, this also
        // keeps the infinite bounds of an empty summary out of the Readme.
        if (summary->circles != count) return fail("Separated export hole count mismatch");
        readme += name + ": ";
        append_decimal(readme, static_cast<std::uint64_t>(count));
        // These figures come from the exported text, so they follow the mirror setting.
        readme += " holes; reference center (" + fixed_decimal_text(summary->reference_x, 6) + ", " +
                  fixed_decimal_text(summary->reference_y, 6) + ") mm; visible bounds (" +
                  fixed_decimal_text(summary->min_x, 6) + ", " + fixed_decimal_text(summary->min_y, 6) + ") to (" +
                  fixed_decimal_text(summary->max_x, 6) + ", " + fixed_decimal_text(summary->max_y, 6) + ") mm\n";
        members.push_back({std::move(name), std::move(svg->bytes)});
    }
    // The Readme joins last, once each group has added its line.
    members.push_back({names.distinct("Readme.txt"), std::move(readme)});
    return write_zip_export_file(input, std::move(members), cancel);
}

}  // namespace corv
