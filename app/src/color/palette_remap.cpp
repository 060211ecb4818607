/*
 * Recolours a saved layout to a palette and returns the updated clusters plus one colour text per
 * stone, in stone order. Control runs in one direction: shape checks, palette building, a pass
 * over the clusters, a pass over the stones, then a count of distinct colours against a budget.
 * The cluster pass records each id's colour before and after the remap, and the stone pass needs
 * both. The fidelity flag decides whether manual edits survive. The first failure ends the call
 * with a message and no partial result.
 */
#include "color/palette_remap.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "color/named_stone_colors.hpp"
#include "color/policy_math.hpp"
#include "color/oklab.hpp"
#include "common/color_text.hpp"
#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "common/stone_protection.hpp"
#include "color/source_color_analysis.hpp"

namespace corv {
namespace {

using Json = nlohmann::json;

constexpr const char* kRemapContract = "Unsupported native palette-remapping contract";
constexpr const char* kRemapClusters = "Invalid saved source colors";
constexpr const char* kRemapAllowedIds = "Missing allowed colors";
constexpr const char* kRemapClusterIdentity = "Invalid source color identity";
constexpr const char* kRemapSavedColor = "Invalid saved color";
constexpr const char* kRemapManualOutside =
    "A manually mapped source color is outside the requested palette. Keep it allowed or explicitly change that "
    "mapping first.";
constexpr const char* kRemapCoordinates = "Invalid stone coordinates";
constexpr const char* kRemapStoneColor = "Invalid stone color";
constexpr const char* kRemapPinnedOutside =
    "A protected or manually recolored stone is outside the requested palette. Keep that color allowed or "
    "explicitly recolor it first.";
constexpr const char* kRemapBudget = "Invalid color budget";
constexpr const char* kRemapMode = "Invalid source color mode";
constexpr const char* kRemapFidelityOver =
    "The requested palette cannot preserve the current edits within the selected color budget. No colors changed.";
constexpr const char* kRemapEightOver = "Merge an existing manual color first; this project supports eight colors.";

template <class T>
using RemapResult = std::expected<T, std::string>;

// A saved colour text, letter case kept.
RemapResult<std::string> read_saved_hex(const Json* value) {
    // A missing key and a non-string value give the same message, while malformed text passes on
    // the parser's own error.
    if (value == nullptr || !value->is_string()) return fail(kRemapSavedColor);
    const std::string& text = value->get_ref<const std::string&>();
    if (auto rgb = parse_hex_rgb(text); !rgb) return std::unexpected(std::move(rgb.error()));
    return text;
}

Oklab oklab_from_hex(std::string_view text) {
    // Only texts that passed parse_hex_rgb reach here.
    const Rgb rgb = *parse_hex_rgb(text);
    return oklab_from_rgb_bytes(static_cast<std::uint8_t>(rgb.r), static_cast<std::uint8_t>(rgb.g),
                                static_cast<std::uint8_t>(rgb.b));
}

bool hex_differs_ignore_case(std::string_view x, std::string_view y) { return !equal_ignoring_ascii_case(x, y); }

// rows and labs run in parallel: labs[i] is the Oklab value of rows[i], so both must grow
// together. The row pointers refer to the NAMED_STONE_COLORS table, not to copies.
struct AllowedPalette {
    bool restricted = false;  // onlySelected is exactly true
    std::vector<const NamedStoneColor*> rows;
    std::vector<Oklab> labs;

    // Without a restriction any colour passes, even one that is not in the table; otherwise it
    // must equal a row's hex, letter case aside.
    bool allows(std::string_view hex) const {
        if (!restricted) return true;
        for (const NamedStoneColor* row : rows) {
            if (!hex_differs_ignore_case(row->hex, hex)) return true;
        }
        return false;
    }
    // Needs at least one row, because the index found in labs is used on rows unchecked. The
    // caller rejects an empty palette before its first call.
    const NamedStoneColor& nearest(std::string_view source) const {
        return *rows[nearest_remap_row(oklab_from_hex(source), labs)];
    }
};

AllowedPalette build_allowed_palette(const Json& settings, const Json& allowed_ids) {
    AllowedPalette palette;
    const Json* only = member(settings, "onlySelected");
    palette.restricted = is_true_boolean(only);
    // The views point into the strings of allowed_ids, so the set must not outlive that array.
    // Entries that are not strings are skipped, and repeated ids collapse.
    std::unordered_set<std::string_view> ids;
    for (const Json& id : allowed_ids) {
        if (id.is_string()) ids.insert(id.get_ref<const std::string&>());
    }
    // Walking the table rather than the ids keeps the rows in table order, whatever the order of
    // allowedIds. An id that names no row adds nothing.
    for (const NamedStoneColor& row : NAMED_STONE_COLORS) {
        if (palette.restricted && !ids.contains(row.name)) continue;
        palette.rows.push_back(&row);
        palette.labs.push_back(oklab_from_hex(row.hex));
    }
    return palette;
}

// Without fidelity the settings are not read at all, so a bad mode cannot fail there. With it,
// "single" gives 1, and "limited" takes maxColors from 2 up to kProjectColorCount; "limited" with
// 1 is an error.
RemapResult<std::uint64_t> remap_color_budget(const Json& settings, bool fidelity) {
    if (!fidelity) return kProjectColorCount;
    const Json* mode = member(settings, "mode");
    if (mode == nullptr || !mode->is_string()) return fail(kRemapMode);
    const std::string& name = mode->get_ref<const std::string&>();
    if (name == "auto") return kProjectColorCount;
    if (name == "single") return 1;
    if (name != "limited") return fail(kRemapMode);
    const auto max_colors = unsigned_value(member(settings, "maxColors"));
    if (!max_colors || *max_colors < 2 || *max_colors > kProjectColorCount) return fail(kRemapBudget);
    return *max_colors;
}

const RecordDecl<PaletteRemapRequest, 6> kRemapRequestDecl{
    "Request",
    {field<&PaletteRemapRequest::schema, read_u32>("schema"),
     field<&PaletteRemapRequest::algorithm, read_string>("algorithm"),
     field<&PaletteRemapRequest::fidelity, read_bool>("fidelity"),
     field<&PaletteRemapRequest::stones, read_any_sequence>("stones"),
     field<&PaletteRemapRequest::layers, read_any_sequence>("layers"),
     field<&PaletteRemapRequest::settings, read_any_json>("settings")}};

}  // namespace

std::expected<PaletteRemapRequest, std::string> read_palette_remap_request(const nlohmann::json& v, RepeatCursor at) {
    return kRemapRequestDecl.read(v, at);
}

std::size_t nearest_remap_row(const Oklab& source, std::span<const Oklab> rows) { return nearest_oklab(rows, source); }

std::expected<nlohmann::json, std::string> remap_palette_r10(const PaletteRemapRequest& request) {
    const Json& stones = request.stones ? *request.stones : empty_array();
    const Json& layers = request.layers ? *request.layers : empty_array();
    const Json& settings = request.settings ? *request.settings : null_json();
    if (request.schema != 1 || request.algorithm != kPaletteRemapAlgorithm || !stones.is_array() ||
        stones.size() > kPaletteRemapMaxStones || !layers.is_array() || layers.size() > kPaletteRemapMaxLayers) {
        return fail(kRemapContract);
    }
    const Json* clusters = member(settings, "clusters");
    if (clusters == nullptr || !clusters->is_array() || clusters->size() > kPaletteRemapMaxClusters) {
        return fail(kRemapClusters);
    }
    const Json* allowed_ids = member(settings, "allowedIds");
    if (allowed_ids == nullptr || !allowed_ids->is_array()) return fail(kRemapAllowedIds);
    const AllowedPalette palette = build_allowed_palette(settings, *allowed_ids);
    // Must stay ahead of the cluster loop, where nearest relies on a non-empty palette.
    if (palette.rows.empty()) return fail(kNoAllowedColor);

    const bool fidelity = request.fidelity;
    // prior maps a cluster id to its saved colour, mapped to its colour after this remap. A
    // repeated id overwrites the earlier entry in both, though each cluster still appears in the
    // output.
    std::unordered_map<std::string, std::string> prior;
    std::unordered_map<std::string, std::string> mapped;
    Json remapped = Json::array();
    for (const Json& cluster : *clusters) {
        const Json* id = member(cluster, "id");
        if (id == nullptr || !id->is_string()) return fail(kRemapClusterIdentity);
        const std::string& key = id->get_ref<const std::string&>();
        auto mapped_hex = read_saved_hex(member(cluster, "mappedHex"));
        if (!mapped_hex) return std::unexpected(std::move(mapped_hex.error()));
        auto source_hex = read_saved_hex(member(cluster, "sourceHex"));
        if (!source_hex) return std::unexpected(std::move(source_hex.error()));
        prior[key] = *mapped_hex;
        // The manual flag counts only under fidelity; otherwise every cluster is matched afresh
        // and its flag cleared.
        const bool manual = fidelity && json_truthy(member(cluster, "manual"));
        const bool allowed = palette.allows(*mapped_hex);
        if (manual && !allowed) return fail(kRemapManualOutside);
        Json copy = cluster;
        // Under fidelity an allowed colour stays as it is, manual or not, and only an automatic
        // one outside the palette moves. The match starts from the source colour, not the current
        // mapped one, so repeated remaps do not compound their error.
        if (!fidelity || (!manual && !allowed)) {
            const NamedStoneColor& row = palette.nearest(*source_hex);
            copy["mappedId"] = row.name;
            copy["mappedHex"] = row.hex;
            copy["manual"] = false;
        }
        // Read back from the copy because the block above may have replaced the colour; this must
        // come before the copy is moved away.
        auto now_mapped = read_saved_hex(member(copy, "mappedHex"));
        if (!now_mapped) return std::unexpected(std::move(now_mapped.error()));
        mapped[key] = std::move(*now_mapped);
        remapped.push_back(std::move(copy));
    }

    // Filled when a stone first uses the layer, so each colour is validated once and a bad colour
    // on an unused layer causes no failure.
    std::vector<std::optional<std::string>> layer_colors(layers.size());
    Json hexes = Json::array();
    // Refers to the array inside hexes, so it may not be used once hexes is moved into the reply.
    auto& out = hexes.get_ref<Json::array_t&>();
    out.reserve(stones.size());
    // A named static lets both arms of the conditional below yield a reference, without copying
    // the id or leaving it dangling.
    static const std::string kNoCluster;
    for (const Json& stone : stones) {
        if (!stone.is_object() || !is_finite_number(member(stone, "x")) || !is_finite_number(member(stone, "y"))) {
            return fail(kRemapCoordinates);
        }
        const auto index = unsigned_value(member(stone, "color"));
        // The range check must precede the indexing of both layer_colors and layers.
        if (!index || *index >= layers.size()) return fail(kRemapStoneColor);
        std::optional<std::string>& layer_color = layer_colors[static_cast<std::size_t>(*index)];
        if (!layer_color) {
            auto read = read_saved_hex(member(layers[static_cast<std::size_t>(*index)], "color"));
            if (!read) return std::unexpected(std::move(read.error()));
            layer_color = std::move(*read);
        }
        const Json* source_id = member(stone, "sourceColorId");
        const std::string& cluster = source_id != nullptr && source_id->is_string()
                                         ? source_id->get_ref<const std::string&>()
                                         : kNoCluster;
        if (fidelity) {
            // A stone whose layer colour differs from its cluster's saved colour was recoloured by
            // itself. The test uses prior: if a cluster moves from red to blue, its red stones
            // still match and follow it, whereas comparing with mapped would pin them all.
            auto before = prior.find(cluster);
            const bool pinned = json_truthy(member(stone, "perStoneManual59")) || is_protected_stone(stone) ||
                                (before != prior.end() && hex_differs_ignore_case(*layer_color, before->second));
            if (pinned) {
                // A pinned stone is never recoloured to fit; one colour outside the palette fails
                // the whole call.
                if (!palette.allows(*layer_color)) return fail(kRemapPinnedOutside);
                out.emplace_back(*layer_color);
                continue;
            }
        }
        // A stone without a matching cluster keeps its layer's colour.
        auto after = mapped.find(cluster);
        out.emplace_back(after != mapped.end() ? after->second : *layer_color);
    }

    std::unordered_set<std::string> distinct;
    // Under fidelity, saved texts keep their letter case, so they are folded first: "AABBCC" and
    // "aabbcc" count as one colour. Without it the texts are compared exactly.
    for (const Json& hex : out) {
        distinct.insert(fidelity ? ascii_lower(hex.get_ref<const std::string&>()) : hex.get<std::string>());
    }
    auto budget = remap_color_budget(settings, fidelity);
    if (!budget) return std::unexpected(std::move(budget.error()));
    // Reaching the budget is fine: with a limit of 3, three distinct colours pass and a fourth
    // fails.
    if (distinct.size() > *budget) return fail(fidelity ? kRemapFidelityOver : kRemapEightOver);

    return Json{{"algorithm", kPaletteRemapAlgorithm}, {"clusters", std::move(remapped)}, {"hexes", std::move(hexes)}};
}

}  // namespace corv
